#include "app_context.h"

#include <nlohmann/json.hpp>

namespace quorval {

// The public half of the update signing key; the secret half never enters the
// repository. The installer check of the application services uses the same text.
static constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IENDN0JDMThFMUE2RUY0NEUKUldSTzlHNGFqc0Y3ekpveWcwdXpEa3ZUYVZFSk5adzY5L25EN25haURLeFdBQWs5S0cvckNIYjcK";
static constexpr std::string_view kUpdateEndpoint = "https://orvantis.app/updates/app/{{target}}-{{arch}}/latest.json";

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
    updater["endpoints"] = Json::array({ std::string(kUpdateEndpoint) });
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
