#include "commands/menu/zoom_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "shell/shell.h"

namespace quorval {

static constexpr std::string_view kZoomLogTarget = "orvantis_lib::commands::zoom";

double AppZoom::level() const
{
    std::shared_lock lock(m_mutex);
    return m_level;
}

void AppZoom::store(double level)
{
    std::unique_lock lock(m_mutex);
    m_level = level;
}

double clamp_zoom_level(double level)
{
    // A NaN level would reach every page as a factor; treat it as no zoom.
    if (std::isnan(level))
        return 0.0;
    return std::clamp(level, kMinZoomLevel, kMaxZoomLevel);
}

double zoom_factor(double level)
{
    return std::pow(1.2, level);
}

Result<double> apply_app_zoom(shell::Shell& app, AppZoom& zoom, double level)
{
    double const applied = clamp_zoom_level(level);
    double const factor = zoom_factor(applied);
    // The lock covers only the number, never the shell, so two changes at
    // once apply in either order and the last one stays.
    zoom.store(applied);
    log::info(kZoomLogTarget, fmt::format("zoom: app level {} requested, applying {} (scale {:.3f})", level, applied, factor));
    QV_TRY(app.emit("app:zoom-level-changed", Json(applied)));
    return applied;
}

void handle_zoom_menu(shell::Shell&, std::string const&) { }

void register_zoom_commands(Dispatcher& dispatcher, AppServices const&)
{
    dispatcher.set_handler(CommandId::zoom_set_level, [](CommandCall& call) -> Reply {
        auto const level = QV_TRY(call.arg<double>("level"));
        return Json(QV_TRY(apply_app_zoom(call.app(), call.app().state<AppZoom>(), level)));
    });
}

} // namespace quorval
