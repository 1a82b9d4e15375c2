#include "widgets/widget_routes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "shell/shell.h"
#include "windows/app_windows.h"

namespace quorval {

static constexpr std::string_view kWidgetRoutesLogTarget = "orvantis_lib::commands::widgets";

static std::chrono::steady_clock::time_point inbox_now(WidgetRouteInbox const& inbox)
{
    return inbox.clock ? inbox.clock->now() : std::chrono::steady_clock::now();
}

static std::string_view without_leading_slashes(std::string_view path)
{
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return path;
}

// Query values reach the page as JSON text, so bytes that are not UTF-8
// after decoding become U+FFFD.
static std::string utf8_lossy(std::string const& text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        std::size_t const n = utf8_sequence_length(text, i, bad);
        if (n == 0) {
            append_utf8(out, U'\uFFFD');
            i += bad;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

bool is_known_widget_route(std::string_view route)
{
    return std::find(kWidgetRoutes.begin(), kWidgetRoutes.end(), route) != kWidgetRoutes.end();
}

static bool widget_path_allowed(WidgetRouteInbox const& inbox, std::string_view path)
{
    return inbox.path_allowed && inbox.path_allowed(path);
}

bool handle_widget_deep_link(shell::Shell& app, Url const& url)
{
    if (url.host != "widget" && without_leading_slashes(url.path) != "widget")
        return false;
    std::optional<std::string> route, id, path;
    for (auto& [name, value] : form_pairs(url.query.value_or(""))) {
        if (name == "route")
            route = utf8_lossy(value);
        else if (name == "id")
            id = utf8_lossy(value);
        else if (name == "path")
            path = utf8_lossy(value);
    }
    if (!route || route->empty()) {
        log::warn(kWidgetRoutesLogTarget, "widget deep link: missing route= parameter", { { "link", url.text } });
        return true;
    }
    if (!is_known_widget_route(*route)) {
        log::warn(kWidgetRoutesLogTarget, "widget deep link: unknown route dropped", { { "route", *route } });
        return true;
    }
    auto& inbox = app.state<WidgetRouteInbox>();
    if (path && !widget_path_allowed(inbox, *path)) {
        log::warn(kWidgetRoutesLogTarget, "widget deep link: path outside the open universes dropped", { { "route", *route } });
        path.reset();
    }
    auto const target = target_window_label(app);
    log::debug(kWidgetRoutesLogTarget, "widget deep link: parked for the renderer", { { "route", *route }, { "target", target.value_or("") } });
    {
        std::lock_guard seq_lock(inbox.seq_mutex);
        ++inbox.seq;
        std::lock_guard pending_lock(inbox.pending_mutex);
        inbox.pending = PendingWidgetRoute { *route, id, path, inbox.seq, target, inbox_now(inbox) };
    }
    if (auto window = app.window(target.value_or("main"))) {
        (void)window->show();
        (void)window->unminimize();
        (void)window->set_focus();
    }
    if (target)
        (void)app.emit_to(*target, "widget:route-pending", Json(nullptr));
    return true;
}

std::optional<PendingWidgetRoute> take_pending_route(shell::Shell& app, WidgetRouteInbox& inbox, std::string const& caller)
{
    std::optional<PendingWidgetRoute> taken;
    {
        auto const now = inbox_now(inbox);
        std::lock_guard lock(inbox.pending_mutex);
        if (!inbox.pending)
            return std::nullopt;
        // A parking time in the future counts as no wait at all.
        if (now > inbox.pending->received_at && now - inbox.pending->received_at > kWidgetRouteLifetime) {
            inbox.pending.reset();
            return std::nullopt;
        }
        auto const& target = inbox.pending->target;
        if (target && *target != caller && app.window(*target))
            return std::nullopt;
        taken = std::exchange(inbox.pending, std::nullopt);
    }
    // The universe may have closed while the route waited; the check touches
    // the file system, so it runs outside the lock.
    if (taken->path && !widget_path_allowed(inbox, *taken->path))
        taken->path.reset();
    return taken;
}

} // namespace quorval
