// Zoom of the outside pages embedded in application windows: each view's own
// page zoom, and its rectangle following the application zoom.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace quorval {

namespace shell {
class Shell;
class WebView;
} // namespace shell

/// The web view of `label` among every view of the application, the windows'
/// own pages included; fails with "webview '<label>' not found".
[[nodiscard]] Result<std::shared_ptr<shell::WebView>> find_webview_by_label(shell::Shell& app, std::string const& label);

/// Puts every embedded view with recorded bounds back in place at the
/// application zoom's current factor. A label without a view is skipped and
/// keeps its bounds; a view that cannot be moved or resized is logged.
void reapply_webview_zoom(shell::Shell& app);

/// Sets the page zoom of the view `label` to 1.2^`level`, `level` limited to
/// [-3, 3], and records the level; the applied level, or the lookup's or the
/// shell's error with nothing recorded. The view's rectangle stays.
[[nodiscard]] Result<double> set_webview_zoom_level(shell::Shell& app, std::string const& label, double level);

} // namespace quorval
