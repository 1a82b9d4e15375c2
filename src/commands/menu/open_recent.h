// The File menu's Open Recent submenu and the list of recent universes it
// shows, kept in the application settings.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "menu/app_menu.h"

namespace quorval {

class AreaSetup;

namespace shell {
class Shell;
}
struct AppServices;

/// The Open Recent rebuilds of one shell, kept on it by the menu area. A
/// rebuild reads the list and then replaces the submenu; two running side by
/// side could finish in the wrong order and leave an older list showing, so
/// one runs at a time and a later ask has it go round once more.
class OpenRecentRebuilds {
public:
    static constexpr std::string_view kStateName = "OpenRecentRebuilds";

    /// True when the caller is to run the rebuilds; false when one already
    /// runs, which is then asked to go round again.
    [[nodiscard]] bool claim();
    /// After one round: true when another was asked for, else the rebuilds
    /// are over and waiters are woken.
    [[nodiscard]] bool again();
    /// Waits until no rebuild runs or is queued.
    void wait_idle();

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_running = false;
    bool m_again = false;
};

/// The id of an entry is this prefix followed by the root exactly as stored.
inline constexpr std::string_view kOpenRecentPathPrefix = "menu:open-recent:path:";
inline constexpr std::string_view kOpenRecentClearId = "menu:open-recent:clear";
/// Longest label, in code points, before it is cut with "…".
inline constexpr std::size_t kOpenRecentLabelLimit = 60;

/// The labels the submenu shows for `roots`, in order: the folder name, or
/// the whole root where another root has the same folder name (or where the
/// root has no folder name, as "/"), cut to 60 code points: a label holding a
/// path separator keeps its end, any other keeps its start.
[[nodiscard]] std::vector<std::string> open_recent_labels(std::vector<std::string> const& roots);

/// Replaces the submenu's items with one entry per root, a separator and
/// "Clear Menu", or the disabled "No Recent Universes" alone. Does nothing
/// before the menu is installed; the error is the menu call's.
[[nodiscard]] Result<void> build_open_recent_menu(shell::Shell& app, std::vector<std::string> const& roots);

/// Rebuilds the submenu from the recent universes that still exist (an
/// unreadable list shows as empty); a failing menu call is logged. One
/// rebuild runs at a time per shell: a call made while one runs returns at
/// once and has the running one go round once more, so the submenu ends with
/// the list as it stands after the last call.
void open_recent_rebuild_task(shell::Shell& app, AppServices const& services);
/// The same on the blocking pool; returns at once.
void start_open_recent_rebuild(shell::Shell& app, AppServices const& services);
/// Waits until no rebuild for `app` runs or is queued: a shell must not go
/// while one may still reach it. A shell without the menu area's state has
/// none to wait for.
void wait_for_open_recent_rebuilds(shell::Shell const& app);

/// Empties the stored list (a save failure is logged), rebuilds the submenu
/// and tells the target window with "menu:open-recent-changed".
void clear_recent_universes_task(shell::Shell& app, AppServices const& services);

/// menu_refresh_recent and app_get_recent_roots.
void register_recent_commands(AreaSetup& setup);

} // namespace quorval
