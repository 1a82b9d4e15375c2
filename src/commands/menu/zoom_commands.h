// The application zoom: one level for every application page, set by the
// front end; the factor a page gets is 1.2 raised to the level.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorval {

class AreaSetup;

namespace shell {
class Shell;
}

inline constexpr double kMinZoomLevel = -3.0;
inline constexpr double kMaxZoomLevel = 3.0;

/// The application zoom level, already limited; it starts at 0 in every run
/// and is never saved.
class AppZoom {
public:
    static constexpr std::string_view kStateName = "AppZoom";

    double level() const;
    void store(double level);

private:
    mutable std::shared_mutex m_mutex;
    double m_level = 0.0;
};

/// `level` limited to [-3, 3].
[[nodiscard]] double clamp_zoom_level(double level);
/// 1.2 raised to `level`.
[[nodiscard]] double zoom_factor(double level);

/// Stores the limited level, scales every application window's page by its
/// factor (not "quick-entry", not an embedded view, whose bounds are scaled
/// instead) and tells every page with "app:zoom-level-changed". A window that
/// refuses the factor is logged and passed over. The level is stored and
/// applied even when the event cannot be sent; the error is then the event's
/// failure.
[[nodiscard]] Result<double> apply_app_zoom(shell::Shell& app, AppZoom& zoom, double level);

/// Acts on the six zoom items of the View menu: the ".host" ones step the
/// application zoom; the others step the page zoom of the active embedded
/// view, or, without one or when that fails, send "app:zoom-intent" to the
/// target window only. Logs and ignores other ids.
void handle_zoom_menu(shell::Shell& app, std::string const& id);

void register_zoom_commands(AreaSetup& setup);

} // namespace quorval
