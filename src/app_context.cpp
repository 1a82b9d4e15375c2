#include "app_context.h"

#include "base/env.h"
#include "net/service_urls.h"

#include <nlohmann/json.hpp>

namespace quorval {

// The public half of the update signing key (the base64 of the release
// signer's minisign .pub file), a build setting; the secret half never enters
// the repository. The installer check of the updater uses the same text.
#ifndef QV_UPDATER_PUBKEY
#error "QV_UPDATER_PUBKEY is set by the build"
#endif
static constexpr std::string_view kUpdaterPubkey = QV_UPDATER_PUBKEY;
static constexpr std::string_view kUpdateManifestTemplate = "/updates/app/{{target}}-{{arch}}/latest.json";

// The update server's address comes from the service table, the one place
// that names its host.
static std::string update_endpoint_template()
{
    return net::ServiceUrls(process_environment()).url(net::Service::Updates, kUpdateManifestTemplate);
}

static WindowConfig main_window_config()
{
    WindowConfig w;
    w.label = "main";
    w.create = false;
    w.url = "index.html";
    w.title = "Quorval";
    w.width = 1400;
    w.height = 900;
    w.min_width = 900;
    w.min_height = 600;
    return w;
}

ShellConfig make_app_context()
{
    ShellConfig context;
    context.product_name = "Quorval";
    context.version = "1.1.117";
    context.identifier = "com.orvantis";
    context.windows.push_back(main_window_config());
    context.dev_url = "http://localhost:5173/";
    context.frontend_dist = "../dist";

    Json deep_link = Json::object();
    deep_link["desktop"]["schemes"] = Json::array({ "orvantis" });
    context.facility_settings.emplace("deep-link", std::move(deep_link));
    Json updater = Json::object();
    updater["endpoints"] = Json::array({ update_endpoint_template() });
    updater["pubkey"] = std::string(kUpdaterPubkey);
    context.facility_settings.emplace("updater", std::move(updater));

    context.package.name = "Quorval";
    context.package.version = { 1, 1, 117 };
    context.package.authors = "The Quorval developers <hello@orvantis.app>";
    context.package.description = "A desktop library for scholarly papers: workspaces, widget grid, PDF viewer";
    context.package.package_name = "orvantis";
    context.package.homepage = "https://orvantis.app";
    return context;
}

} // namespace quorval
