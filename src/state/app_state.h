// The managed state objects registered at start-up and looked up by type. Each
// area owns its type; the ones whose areas are not built yet are empty here
// and grow with their areas.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorval {

/// Labels of windows opened as new, empty windows, until each asks once.
struct FreshWindows {
    static constexpr std::string_view kStateName = "FreshWindows";
    std::mutex mutex;
    std::set<std::string> labels;
};

/// The application window that last gained the focus, also after it is gone.
struct LastFocusedWindow {
    static constexpr std::string_view kStateName = "LastFocusedWindow";
    std::mutex mutex;
    std::optional<std::string> label;
};

/// The quick-entry palette's flags. Each is read and changed on its own by
/// single atomic operations, from commands, the tray and window events at
/// once; only the hide time needs a lock.
struct QuickEntryState {
    static constexpr std::string_view kStateName = "QuickEntryState";
    /// Counts showings, so a delayed hide can tell whether a newer one happened.
    std::atomic<std::uint64_t> generation { 0 };
    /// When the window was last hidden, on the services' clock.
    std::mutex hidden_at_mutex;
    std::optional<std::chrono::steady_clock::time_point> hidden_at;
    /// The page has reported itself loaded since the window was last built.
    std::atomic<bool> ready { false };
    /// A show was asked for before the page was ready; its ready report shows it.
    std::atomic<bool> show_pending { false };
    /// A background build of the window is under way.
    std::atomic<bool> building { false };
    /// The window is shown, as far as quick entry knows.
    std::atomic<bool> visible { false };
};

/// One release the update server offered, as the updater's check read it.
struct UpdateRelease {
    std::string version;
    /// The running version, as the check compared it.
    std::string current_version;
    std::optional<std::string> notes;
    /// The publication time in the text the front end is sent.
    std::optional<std::string> date;
    std::string download_url;
    /// The base64 of the installer's minisign signature file.
    std::string signature;
    /// The manifest address the release came from.
    std::string endpoint;
};

/// What the updater holds between its commands: the last release a check
/// found and, once downloaded and checked in this process, its installer.
struct PendingUpdateContent {
    UpdateRelease release;
    std::optional<std::string> installer;
};

/// The updater's one slot. The mutex is held only to look at, take or fill
/// the slot, never during network or disk work.
struct PendingUpdate {
    static constexpr std::string_view kStateName = "PendingUpdate";
    std::mutex mutex;
    std::optional<PendingUpdateContent> slot;
    /// What runs just before an installed update restarts the program; set
    /// at start-up, before any command runs.
    std::function<void()> before_exit;
};

/// A playback session's record; defined with the playback code.
struct PlaybackSession;

/// Read-aloud playback: at most one session at a time. `mutex` is held only
/// for the short operations on `session`, never across a wait, a synthesis
/// or a device call.
struct TtsPlayer {
    static constexpr std::string_view kStateName = "TtsPlayer";
    std::mutex mutex;
    /// The current session; null when none is open or opening.
    std::shared_ptr<PlaybackSession> session;
};

struct VoiceSession; // A running voice session; defined with the session code.

struct VoiceSessionEntry {
    /// The window whose `voice_start` made the session.
    std::string window_label;
    std::shared_ptr<VoiceSession> session;
};

/// The running voice sessions. The lock is held only for map work and for
/// posting stop messages, never while a session starts, waits or reports.
struct VoiceEngine {
    static constexpr std::string_view kStateName = "VoiceEngine";
    std::mutex mutex;
    std::map<std::string, VoiceSessionEntry> sessions;
    /// How often a window of each label was destroyed; entries only grow, so
    /// a start can tell that its window went away while it started.
    std::map<std::string, std::uint64_t> window_close_counts;
};

/// The tray icon and the one item of its menu the application menu's
/// refresh keeps up to date. Each slot has its own lock.
struct TrayState {
    static constexpr std::string_view kStateName = "TrayState";
    /// The id of the current menu's "Import…" item; none before the first menu.
    std::mutex import_mutex;
    std::optional<std::string> import_item;
    /// Whether the icon exists: false until it is created, and for good when
    /// the desktop has no tray host to show it.
    std::mutex tray_mutex;
    bool created = false;
    /// The window that last reported its tabs; a chosen tab goes back to it.
    std::mutex tabs_mutex;
    std::optional<std::string> tabs_window;
    /// Set by a double click so that the release ending it does not toggle
    /// quick entry; taken by the next release in one exchange.
    std::atomic<bool> suppress_next_click = false;
};

} // namespace quorval
