/*
 * Decodes a whole batch of links, then offers each to the widget routes, the sign-in check and the
 * areas, in that order, until one applies. A second launch passes its link to announce instead of
 * routing it itself. It then opens a new window or raises `main`.
 */
#include "deep_links.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/url.h"
#include "areas/area_setup.h"
#include "base/log.h"
#include "shell/facilities.h"
#include "shell/shell.h"
#include "widgets/widget_routes.h"
#include "windows/app_windows.h"

namespace quorval {

namespace {
constexpr std::string_view kDeepLinkLogTarget = "orvantis_lib::deep_links";
}

bool is_sign_in_callback_url(Url const& url)
{
    return url.scheme == "orvantis" && url.host == "oauth" && url.path == "/quorval";
}

bool is_alphaxiv_oauth_deep_link(Url const& url)
{
    return url.scheme == "orvantis" && url.host == "oauth" && url.path == "/alphaxiv";
}

void on_deep_link_urls(shell::Shell& app, AreaSetup const& areas, Json const& payload)
{
    if (!payload.is_array())
        return;
    // Links are collected before any is routed, so one bad item drops the batch: two good links
    // followed by the number 5 route nothing.
    std::vector<Url> urls;
    for (auto const& item : payload) {
        if (!item.is_string())
            return;
        auto url = Url::parse(item.get<std::string>());
        if (!url)
            return;
        urls.push_back(std::move(*url));
    }
    for (auto const& url : urls) {
        if (handle_widget_deep_link(app, url))
            continue;
        // Sign-in replies are read by the sign-in flows that wait for them.
        if (is_sign_in_callback_url(url) || is_alphaxiv_oauth_deep_link(url))
            continue;
        if (!areas.deep_link(app, url))
            log::warn(kDeepLinkLogTarget, "deep link: no part of the program takes it", { { "link", url.text } });
    }
}

void on_second_instance(shell::Shell& app, rt::Runtime& runtime, std::vector<std::string> const& args, std::string const&)
{
    auto& links = app.deep_links();
    auto const schemes = links.schemes();
    // Exactly one argument after the program's path counts as a link; with `--new-window` added
    // there are three, and the link is not announced.
    if (!schemes.empty() && args.size() == 2) {
        if (auto url = Url::parse(args[1]); url && std::ranges::find(schemes, url->scheme) != schemes.end())
            links.announce({ args[1] });
    }
    // Reached after an announced link too, so a link launch also raises `main`.
    if (std::ranges::find(args, "--new-window") != args.end()) {
        request_new_window(app, runtime);
        return;
    }
    if (auto main = app.window("main")) {
        (void)main->show();
        (void)main->unminimize();
        (void)main->set_focus();
    }
}

} // namespace quorval
