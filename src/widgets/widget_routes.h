// Widget routes: links "orvantis://widget?route=…" park a route here until
// the target window's page takes it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorval {

struct Url;
namespace rt {
class Clock;
}
namespace shell {
class Shell;
}

struct PendingWidgetRoute {
    std::string route;
    std::optional<std::string> id;
    std::optional<std::string> path;
    std::uint64_t seq = 0;
    std::optional<std::string> target;
    std::chrono::steady_clock::time_point received_at;
};

struct WidgetRouteInbox {
    static constexpr std::string_view kStateName = "WidgetRouteInbox";
    /// Times parking and taking; the real steady clock when null.
    std::shared_ptr<rt::Clock> clock;
    /// Whether a link's "path" may reach the page: a link is outside input,
    /// so only a path inside a universe the program holds open is kept.
    /// Without it no path is kept.
    std::function<bool(std::string_view path)> path_allowed;
    std::mutex seq_mutex;
    std::uint64_t seq = 0;
    std::mutex pending_mutex;
    std::optional<PendingWidgetRoute> pending;
};

/// The routes the program's own links carry ("paper" from exported notes,
/// "search"); a link is outside input, so no other route reaches a page.
inline constexpr std::array<std::string_view, 2> kWidgetRoutes { "paper", "search" };
[[nodiscard]] bool is_known_widget_route(std::string_view route);

/// Takes a widget link (host "widget", or the path "widget"): parks its
/// route, raises the target window and tells its page. A link without a
/// route or with an unknown one is logged and dropped; its "path" is kept
/// only inside an open universe. False for any other link.
bool handle_widget_deep_link(shell::Shell& app, Url const& url);

/// How long a parked route waits for its page.
inline constexpr std::chrono::seconds kWidgetRouteLifetime { 120 };

/// The parked route for the page of window `caller`, taken out of the inbox;
/// nothing when none is parked, when it has waited too long (it is dropped)
/// or when it was meant for another window that still exists. Its path is
/// left out when it no longer lies inside an open universe.
[[nodiscard]] std::optional<PendingWidgetRoute> take_pending_route(shell::Shell& app, WidgetRouteInbox& inbox,
    std::string const& caller);

} // namespace quorval
