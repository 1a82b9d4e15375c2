// The managed state objects registered at start-up and looked up by type. Each
// area owns its type; the ones whose areas are not built yet are empty here
// and grow with their areas.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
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

struct QuickEntryState {
    static constexpr std::string_view kStateName = "QuickEntryState";
    std::mutex mutex;
    bool ready = false;
    bool open = false;
    /// Counts openings, so a delayed hide can tell whether a newer one happened.
    std::uint64_t generation = 0;
};

struct PendingUpdate {
    static constexpr std::string_view kStateName = "PendingUpdate";
};

struct WordAddin {
    static constexpr std::string_view kStateName = "WordAddin";
};

struct SttEngine {
    static constexpr std::string_view kStateName = "SttEngine";
};

struct TtsEngine {
    static constexpr std::string_view kStateName = "TtsEngine";
};

struct TtsPlayer {
    static constexpr std::string_view kStateName = "TtsPlayer";
};

/// Voice sessions by owning window; only what closing a window touches.
struct VoiceEngine {
    static constexpr std::string_view kStateName = "VoiceEngine";
    std::mutex mutex;
    /// Raised whenever a window's sessions are told to end.
    std::map<std::string, std::uint64_t> generations;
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
