#include "commands/menu/embedded_zoom.h"

#include <fmt/format.h>

#include "base/log.h"
#include "commands/menu/zoom_commands.h"
#include "shell/shell.h"
#include "state/embedded_webviews.h"

namespace quorval {

static constexpr std::string_view kEmbeddedZoomLogTarget = "orvantis_lib::commands::webview_zoom";

Result<EmbeddedWebview> find_webview_by_label(shell::Shell& app, std::string const& label)
{
    auto const* views = app.try_state<EmbeddedWebviews>();
    auto url = views ? views->url(label) : std::nullopt;
    if (!url)
        return std::unexpected("webview '" + label + "' not found");
    return EmbeddedWebview { label, std::move(*url) };
}

void reapply_webview_zoom(shell::Shell& app)
{
    auto const* views = app.try_state<EmbeddedWebviews>();
    if (views == nullptr)
        return;
    auto const* zoom = app.try_state<AppZoom>();
    double const factor = zoom_factor(zoom ? zoom->level() : 0.0);
    for (auto const& [label, bounds] : views->all_bounds()) {
        if (auto found = find_webview_by_label(app, label); !found) {
            log::warn(kEmbeddedZoomLogTarget, fmt::format("zoom: can't rescale embedded webview '{}': {}", label, found.error()));
            continue;
        }
        log::info(kEmbeddedZoomLogTarget,
            fmt::format("zoom: embedded webview '{}' bounds scaled to {:.2f},{:.2f} {:.2f}x{:.2f} (scale {:.3f}); no native view to move", label,
                bounds.x * factor, bounds.y * factor, bounds.width * factor, bounds.height * factor, factor));
    }
}

Result<double> set_webview_zoom_level(shell::Shell& app, std::string const& label, double level)
{
    auto const view = QV_TRY(find_webview_by_label(app, label));
    double const applied = clamp_zoom_level(level);
    // Without a native view there is nothing to hand the factor to; the level
    // is what the view's bounds and the page-zoom readers go by.
    app.state<EmbeddedWebviews>().set_zoom_level(view.label, applied);
    log::info(kEmbeddedZoomLogTarget,
        fmt::format("zoom: webview '{}' page level {} (scale {:.3f})", view.label, applied, zoom_factor(applied)));
    return applied;
}

} // namespace quorval
