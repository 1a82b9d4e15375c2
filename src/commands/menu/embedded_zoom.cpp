#include "commands/menu/embedded_zoom.h"

#include <fmt/format.h>

#include "base/log.h"
#include "commands/menu/zoom_commands.h"
#include "shell/shell.h"
#include "state/embedded_webviews.h"

namespace quorval {

static constexpr std::string_view kEmbeddedZoomLogTarget = "orvantis_lib::commands::webview_zoom";

Result<std::shared_ptr<shell::WebView>> find_webview_by_label(shell::Shell& app, std::string const& label)
{
    if (auto view = app.webview(label))
        return view;
    return std::unexpected("webview '" + label + "' not found");
}

void reapply_webview_zoom(shell::Shell& app)
{
    auto const* views = app.try_state<EmbeddedWebviews>();
    if (views == nullptr)
        return;
    auto const* zoom = app.try_state<AppZoom>();
    double const factor = zoom_factor(zoom ? zoom->level() : 0.0);
    // A copy, so no registry lock is held while the shell works.
    for (auto const& [label, bounds] : views->all_bounds()) {
        auto view = app.webview(label);
        if (!view)
            continue;
        if (auto moved = view->set_position({ bounds.x * factor, bounds.y * factor }); !moved)
            log::warn(kEmbeddedZoomLogTarget, fmt::format("zoom reapply: set_position failed for '{}': {}", label, moved.error()));
        if (auto sized = view->set_size({ bounds.width * factor, bounds.height * factor }); !sized)
            log::warn(kEmbeddedZoomLogTarget, fmt::format("zoom reapply: set_size failed for '{}': {}", label, sized.error()));
    }
}

Result<double> set_webview_zoom_level(shell::Shell& app, std::string const& label, double level)
{
    auto const view = QV_TRY(find_webview_by_label(app, label));
    double const applied = clamp_zoom_level(level);
    QV_TRY(view->set_zoom(zoom_factor(applied)));
    app.state<EmbeddedWebviews>().set_zoom_level(label, applied);
    log::info(kEmbeddedZoomLogTarget, fmt::format("zoom: webview '{}' page level {} (scale {:.3f})", label, applied, zoom_factor(applied)));
    return applied;
}

} // namespace quorval
