#include "widgets/widget_routes.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "shell/shell.h"
#include "windows/app_windows.h"

namespace quorval {

static constexpr std::string_view kWidgetRoutesLogTarget = "orvantis_lib::commands::widgets";

static std::string_view without_leading_slashes(std::string_view path)
{
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return path;
}

// Query values reach the page as JSON text, so bytes that are not UTF-8
// after decoding become U+FFFD.
static std::string lossy_utf8(std::string const& text)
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

bool handle_widget_deep_link(shell::Shell& app, Url const& url)
{
    if (url.host != "widget" && without_leading_slashes(url.path) != "widget")
        return false;
    std::optional<std::string> route, id, path;
    for (auto& [name, value] : form_pairs(url.query.value_or(""))) {
        if (name == "route")
            route = lossy_utf8(value);
        else if (name == "id")
            id = lossy_utf8(value);
        else if (name == "path")
            path = lossy_utf8(value);
    }
    if (!route || route->empty()) {
        log::warn(kWidgetRoutesLogTarget, "widget deep link: missing route= parameter", { { "link", url.text } });
        return true;
    }
    auto const target = target_window_label(app);
    log::debug(kWidgetRoutesLogTarget, "widget deep link: parked for the renderer", { { "route", *route }, { "target", target.value_or("") } });
    auto& inbox = app.state<WidgetRouteInbox>();
    {
        std::lock_guard seq_lock(inbox.seq_mutex);
        ++inbox.seq;
        std::lock_guard pending_lock(inbox.pending_mutex);
        inbox.pending = PendingWidgetRoute { *route, id, path, inbox.seq, target, std::chrono::steady_clock::now() };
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

} // namespace quorval
