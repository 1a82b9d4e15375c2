/*
 * Holds window geometry by label in one mutex-guarded map, carrying it from a JSON file to restore
 * decisions and back. load() fills the map, update() merges the flagged parts of a live window,
 * write() serialises the whole map, and plan_restore() turns one saved entry into steps for the
 * shell. Denied labels are filtered out at load, update and restore. Run load() before the first
 * write(), because write() replaces the file with just what the map holds. Corruption found by
 * load() is remembered until write() has moved the bad file aside.
 */
#include "shell/desktop/window_state_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "platform/app_dirs.h"
#include "shell/desktop/state_file_internal.h"
#include "shell/facilities.h"

namespace quorval::shell::desktop {

namespace fs = std::filesystem;

static constexpr std::string_view kWindowStateFileLogTarget = "orvantis_lib::window_state";

// An empty clock is replaced here, so write() can call m_now untested; calling an empty
// std::function would throw.
WindowStateFile::WindowStateFile(fs::path file, std::vector<std::string> denylist, Now now)
    : m_file(std::move(file))
    , m_denylist(std::move(denylist))
    , m_now(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); }))
{
}

Result<fs::path> WindowStateFile::default_path()
{
    auto folder = QV_TRY(platform::AppDirs::current().shell_data_dir(platform::kShellIdentifier));
    return folder / kWindowStateFile;
}

// Labels match exactly, case included. The list is fixed at construction, so it is read without
// m_mutex.
bool WindowStateFile::denied(std::string const& label) const
{
    return std::ranges::find(m_denylist, label) != m_denylist.end();
}

// Leaves `out` at its default when the key is missing, is not an integer (1.5 counts as a float)
// or does not fit T.
template <class T>
static void read_integer(Json const& entry, char const* key, T& out)
{
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer())
        return;
    if constexpr (std::is_signed_v<T>) {
        auto const value = it->get<std::int64_t>();
        if (value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max())
            out = static_cast<T>(value);
    } else {
        // The parser stores non-negative integers as unsigned, so a width of -5 stops at the first
        // test instead of converting to a huge value; 4294967296 stops at the second. Both leave
        // 0.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<T>::max())
            out = static_cast<T>(it->get<std::uint64_t>());
    }
}

static void read_flag(Json const& entry, char const* key, bool& out)
{
    if (auto it = entry.find(key); it != entry.end() && it->is_boolean())
        out = it->get<bool>();
}

Result<void> WindowStateFile::load()
{
    auto loaded = QV_TRY(read_json_object(m_file));
    std::map<std::string, WindowGeometry> windows;
    for (auto const& [label, entry] : loaded.object.items()) {
        if (!entry.is_object() || denied(label))
            continue;
        // An entry without usable fields still counts as saved: `{}` gives 0x0 at 0,0, decorated.
        WindowGeometry geometry;
        read_integer(entry, "width", geometry.width);
        read_integer(entry, "height", geometry.height);
        read_integer(entry, "x", geometry.x);
        read_integer(entry, "y", geometry.y);
        read_flag(entry, "maximized", geometry.maximized);
        read_flag(entry, "visible", geometry.visible);
        read_flag(entry, "decorated", geometry.decorated);
        read_flag(entry, "fullscreen", geometry.fullscreen);
        windows.emplace(label, geometry);
    }
    if (loaded.corrupt) {
        log::warn(kWindowStateFileLogTarget, "the window-state file is corrupt; starting without saved windows",
            { { "path", m_file.string() }, { "error", loaded.problem } });
    }
    // Parsing is done on a local map, so a failed read leaves the earlier state alone and other
    // threads see the new map and its corrupt flag change together.
    std::lock_guard lock(m_mutex);
    m_windows = std::move(windows);
    m_corrupt_on_disk = loaded.corrupt;
    return {};
}

bool WindowStateFile::update(std::string const& label, WindowGeometry const& geometry, std::uint32_t flags)
{
    if (denied(label))
        return false;
    std::lock_guard lock(m_mutex);
    // A label seen for the first time gets the WindowGeometry defaults, which stay in place for
    // the parts `flags` leaves out.
    auto& saved = m_windows[label];
    if (flags & kStateMaximized)
        saved.maximized = geometry.maximized;
    if (flags & kStateVisible)
        saved.visible = geometry.visible;
    if (flags & kStateDecorations)
        saved.decorated = geometry.decorated;
    if (flags & kStateFullscreen)
        saved.fullscreen = geometry.fullscreen;
    // A maximized or fullscreen window fills the screen; saving that size would
    // make the window come back screen-sized once it is un-maximized.
    bool const normal = !geometry.maximized && !geometry.fullscreen && !geometry.minimized;
    // With flags 7, a saved 800x600 and a maximized 1920x1080 window, `maximized` becomes true
    // while 800x600 stays.
    if ((flags & kStateSize) && normal && geometry.width > 0 && geometry.height > 0) {
        saved.width = geometry.width;
        saved.height = geometry.height;
    }
    // No position is ruled out: 0 and negative coordinates are valid, for example on a monitor
    // left of the origin.
    if ((flags & kStatePosition) && normal) {
        saved.x = geometry.x;
        saved.y = geometry.y;
    }
    return true;
}

Result<void> WindowStateFile::write()
{
    // Held until the file is written, so concurrent writes cannot interleave.
    std::lock_guard lock(m_mutex);
    Json document = Json::object();
    for (auto const& [label, geometry] : m_windows) {
        Json entry = Json::object();
        entry["width"] = geometry.width;
        entry["height"] = geometry.height;
        entry["x"] = geometry.x;
        entry["y"] = geometry.y;
        entry["maximized"] = geometry.maximized;
        entry["visible"] = geometry.visible;
        entry["decorated"] = geometry.decorated;
        entry["fullscreen"] = geometry.fullscreen;
        document[label] = std::move(entry);
    }
    // The bad file has to move before the new one takes its name. If moving fails, the function
    // returns with the flag still set, so the file stays and the next write tries again.
    if (m_corrupt_on_disk) {
        auto aside = QV_TRY(set_aside_corrupt(m_file, m_now()));
        log::warn(kWindowStateFileLogTarget, "kept the corrupt window-state file aside", { { "path", aside.string() } });
        m_corrupt_on_disk = false;
    }
    return write_pretty_json(m_file, document);
}

Result<void> WindowStateFile::save_window(std::string const& label, WindowGeometry const& geometry, std::uint32_t flags)
{
    // update() releases the mutex before write() takes it; std::mutex is not recursive, so holding
    // it across both would deadlock.
    if (!update(label, geometry, flags))
        return {};
    return write();
}

std::optional<WindowGeometry> WindowStateFile::saved(std::string const& label) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return std::nullopt;
    return it->second;
}

// Edges are half-open: on a monitor spanning 0 to 1920, a window at x 1920 is outside and one at
// 1919 overlaps. Sums use 64 bits so large coordinates cannot overflow, and a zero size counts as
// 1 so a window without a saved size can still be placed.
static bool overlaps(Rect const& a, Rect const& b)
{
    auto const right = [](Rect const& r) { return std::int64_t(r.x) + std::max<std::uint32_t>(r.width, 1); };
    auto const bottom = [](Rect const& r) { return std::int64_t(r.y) + std::max<std::uint32_t>(r.height, 1); };
    return a.x < right(b) && b.x < right(a) && a.y < bottom(b) && b.y < bottom(a);
}

RestorePlan WindowStateFile::plan_restore(std::string const& label, std::uint32_t flags, std::span<Rect const> monitors) const
{
    RestorePlan plan;
    if (denied(label))
        return plan;
    // A copy taken under the lock; the rest of the plan works on it unlocked.
    auto const state = saved(label);
    if (!state) {
        plan.show_and_focus = (flags & kStateVisible) != 0;
        return plan;
    }
    if (flags & kStateDecorations)
        plan.decorated = state->decorated;
    if (flags & kStatePosition) {
        // A window saved on a monitor that is gone would open where nobody can see it.
        Rect const window { state->x, state->y, state->width, state->height };
        bool const on_screen = monitors.empty()
            || std::ranges::any_of(monitors, [&](Rect const& monitor) { return overlaps(window, monitor); });
        if (on_screen)
            plan.position = std::pair { state->x, state->y };
    }
    // Zero means no normal size was recorded, as for a window first saved while maximized.
    if ((flags & kStateSize) && state->width > 0 && state->height > 0)
        plan.size = std::pair { state->width, state->height };
    if (flags & kStateMaximized)
        plan.maximize = state->maximized;
    // Optional, unlike `maximize`, so a saved false is passed on as a value and differs from "not
    // asked for".
    if (flags & kStateFullscreen)
        plan.fullscreen = state->fullscreen;
    plan.show_and_focus = (flags & kStateVisible) && state->visible;
    return plan;
}

} // namespace quorval::shell::desktop
