// The saved geometry of the windows, by label, in ".window-state.json" in the
// shell's data folder, and what restoring it means for a set of state flags.
// No GTK here: the shell reads its windows into WindowGeometry and applies the
// RestorePlan it gets back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorval::shell::desktop {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

/// A window as saved: its inner size, its outer position (both in the shell's
/// window units) and its states.
struct WindowGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool maximized = false;
    bool visible = false;
    bool decorated = true;
    bool fullscreen = false;
    /// Never saved: a minimized window's size and position say nothing about
    /// where it will be shown, so they leave the saved ones alone.
    bool minimized = false;

    friend bool operator==(WindowGeometry const&, WindowGeometry const&) = default;
};

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// What to do to a window, in this order: decorations, position, size,
/// maximize, fullscreen, then show and focus.
struct RestorePlan {
    std::optional<bool> decorated;
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    bool maximize = false;
    std::optional<bool> fullscreen;
    bool show_and_focus = false;

    friend bool operator==(RestorePlan const&, RestorePlan const&) = default;
};

class WindowStateFile {
public:
    using Now = std::function<std::chrono::system_clock::time_point()>;

    /// `denylist`: labels whose geometry is never saved or restored. `now`
    /// names the copy of a corrupt file (the system clock when empty).
    WindowStateFile(std::filesystem::path file, std::vector<std::string> denylist, Now now = {});

    /// The file in `AppDirs::current().shell_data_dir("com.orvantis")`.
    [[nodiscard]] static Result<std::filesystem::path> default_path();

    /// Reads the file. A missing file, or one that is not a JSON object, gives
    /// no saved state; a corrupt file is renamed to "<name>.corrupt-<ms>"
    /// before the first write replaces it. Fails only when the file exists
    /// and cannot be read. Entries with a field of the wrong type keep the
    /// default for that field.
    [[nodiscard]] Result<void> load();

    /// Records the parts of `geometry` that `flags` select (the WindowStateFlags
    /// bits); the other parts keep what was saved. Size and position are kept
    /// from before while the window is maximized, fullscreen or minimized.
    /// Returns false (and records nothing) for a denied label.
    bool update(std::string const& label, WindowGeometry const& geometry, std::uint32_t flags);
    /// Writes every recorded window to the file, atomically.
    [[nodiscard]] Result<void> write();
    /// update() and write(); a denied label writes nothing.
    [[nodiscard]] Result<void> save_window(std::string const& label, WindowGeometry const& geometry, std::uint32_t flags);

    std::optional<WindowGeometry> saved(std::string const& label) const;

    /// What restoring `label` with `flags` does. With saved state: each
    /// flagged part, the position only when the saved window overlaps one of
    /// `monitors` (any position when none are given), maximize only when it was
    /// maximized, show and focus (visible flag) only when it was visible.
    /// Without saved state only the visible flag acts: show and focus. A denied
    /// label gets an empty plan.
    RestorePlan plan_restore(std::string const& label, std::uint32_t flags, std::span<Rect const> monitors = {}) const;

    bool denied(std::string const& label) const;
    std::filesystem::path const& path() const { return m_file; }

private:
    std::filesystem::path m_file;
    std::vector<std::string> m_denylist;
    Now m_now;
    mutable std::mutex m_mutex;
    std::map<std::string, WindowGeometry> m_windows;
    bool m_corrupt_on_disk = false;
};

} // namespace quorval::shell::desktop
