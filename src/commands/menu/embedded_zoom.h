// Zoom of the outside pages embedded in application windows. This platform
// has no native embedded views yet: a view is known by the address recorded
// for its label, and its level and bounds are kept for when it has one.
#pragma once

#include <string>

#include "base/error.h"

namespace quorval {

namespace shell {
class Shell;
}

/// An embedded view as this platform knows it.
struct EmbeddedWebview {
    std::string label;
    std::string url;
};

/// The embedded view of `label`; fails with "webview '<label>' not found"
/// when none has an address under it.
[[nodiscard]] Result<EmbeddedWebview> find_webview_by_label(shell::Shell& app, std::string const& label);

/// Scales the recorded bounds of every embedded view by the application
/// zoom's factor. With no native view to move, the result is only logged;
/// a view that is gone is logged as a warning.
void reapply_webview_zoom(shell::Shell& app);

/// Sets the page zoom of the embedded view `label` to `level` limited to
/// [-3, 3] and records it; the applied level, or the lookup's error with the
/// table left as it was.
[[nodiscard]] Result<double> set_webview_zoom_level(shell::Shell& app, std::string const& label, double level);

} // namespace quorval
