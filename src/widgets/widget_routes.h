// Widget routes: links "orvantis://widget?route=…" park a route here until
// the target window's page takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorval {

struct Url;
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
    std::mutex seq_mutex;
    std::uint64_t seq = 0;
    std::mutex pending_mutex;
    std::optional<PendingWidgetRoute> pending;
};

/// Takes a widget link (host "widget", or the path "widget"): parks its
/// route, raises the target window and tells its page. False for any other link.
bool handle_widget_deep_link(shell::Shell& app, Url const& url);

} // namespace quorval
