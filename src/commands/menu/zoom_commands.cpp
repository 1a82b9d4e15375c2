/*
 * Handles two kinds of zoom: the application level and the level of a single embedded view. The
 * front end's command and the ".host" menu items meet in apply_app_zoom, which limits the level,
 * stores it, scales the pages and then announces it. The other menu items try the active embedded
 * view first and fall back to an event for the target window. AppZoom is the shared state, and its
 * lock is held only while the number is read or written.
 */
#include "commands/menu/zoom_commands.h"

#include "areas/area_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "commands/menu/embedded_zoom.h"
#include "dispatch/dispatcher.h"
#include "menu/target_window.h"
#include "services/app_services.h"
#include "shell/shell.h"
#include "state/embedded_webviews.h"

namespace quorval {

static constexpr std::string_view kZoomLogTarget = "orvantis_lib::commands::zoom";

double AppZoom::level() const
{
    std::shared_lock lock(m_mutex);
    return m_level;
}

// Stores the number as given, so a caller has to limit it first, as apply_app_zoom does.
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
    // Infinities end at the limits, but a NaN would come back unchanged, because every comparison
    // with it is false; that is why it is caught above.
    return std::clamp(level, kMinZoomLevel, kMaxZoomLevel);
}

double zoom_factor(double level)
{
    // Level 0 gives exactly 1, 0.5 about 1.095, and the limits -3 and 3 about 0.579 and 1.728.
    return std::pow(1.2, level);
}

// Readings for the log only: what the web view reports after the change
// and what the page itself measures. Both arrive later on the loop thread.
static void log_zoom_readings(shell::Shell& app, std::string const& label)
{
    // The window is looked up by label when the task runs, since it may have closed by then. The
    // label is copied into the task, while the shell is held by reference and must outlive it.
    app.post([&app, label] {
        auto window = app.window(label);
        if (!window) {
            log::warn(kZoomLogTarget, fmt::format("zoom: can't reach webview '{}': webview '{}' not found", label, label));
            return;
        }
        auto const factor = window->zoom();
        if (factor)
            log::info(kZoomLogTarget, fmt::format("zoom: webview '{}' has factor {:.3f}", label, *factor));
        else
            log::warn(kZoomLogTarget, fmt::format("zoom: can't read the factor of webview '{}': {}", label, factor.error()));
    });
    auto window = app.window(label);
    if (!window)
        return;
    auto sent = window->evaluate("[window.devicePixelRatio, window.innerWidth]", [label](Result<std::string> page) {
        if (page)
            log::info(kZoomLogTarget, fmt::format("zoom: webview '{}' page [devicePixelRatio, innerWidth] = {}", label, *page));
        else
            log::warn(kZoomLogTarget, fmt::format("zoom: can't query the page in webview '{}': {}", label, page.error()));
    });
    // This reports a query that could not be sent; a query that was sent but failed is reported by
    // the callback above.
    if (!sent)
        log::warn(kZoomLogTarget, fmt::format("zoom: can't query the page in webview '{}': {}", label, sent.error()));
}

Result<double> apply_app_zoom(shell::Shell& app, AppZoom& zoom, double level)
{
    double const applied = clamp_zoom_level(level);
    double const factor = zoom_factor(applied);
    // The lock covers only the number, never the shell, so two changes at
    // once apply in either order and the last one stays.
    zoom.store(applied);
    log::info(kZoomLogTarget, fmt::format("zoom: app level {} requested, applying {} (scale {:.3f})", level, applied, factor));
    auto const* embedded = app.try_state<EmbeddedWebviews>();
    for (auto const& view : app.webviews()) {
        auto const& label = view->label();
        // Embedded pages keep their own page zoom, and the palette keeps its
        // fixed size whatever the application's level.
        if (view->embedded() || label == kQuickEntryLabel || (embedded && embedded->has_url(label)))
            continue;
        if (auto set = view->set_zoom(factor); !set)
            log::warn(kZoomLogTarget, fmt::format("failed to set zoom on webview '{}': {}", label, set.error()));
        // The readings are requested even when setting the factor failed, so the log shows what
        // the view has kept.
        log_zoom_readings(app, label);
    }
    reapply_webview_zoom(app);
    // Pages hear the limited level, not the requested one: a request for 5 is announced and
    // answered as 3.
    QV_TRY(app.emit("app:zoom-level-changed", Json(applied)));
    return applied;
}

static std::optional<std::string_view> zoom_intent(std::string_view id)
{
    if (id == "zoom.in")
        return "in";
    if (id == "zoom.out")
        return "out";
    if (id == "zoom.reset")
        return "reset";
    // The views returned above point at string literals, so they stay valid after the call.
    return std::nullopt;
}

void handle_zoom_menu(shell::Shell& app, std::string const& id)
{
    log::info(kZoomLogTarget, fmt::format("zoom: menu event '{}'", id));
    if (id == "zoom.in.host" || id == "zoom.out.host" || id == "zoom.reset.host") {
        auto& zoom = app.state<AppZoom>();
        // A step is half a level, and limiting is left to apply_app_zoom: at 3.0 a step in asks
        // for 3.5 and stays at 3.0.
        double const level = id == "zoom.reset.host" ? 0.0 : zoom.level() + (id == "zoom.in.host" ? 0.5 : -0.5);
        if (auto applied = apply_app_zoom(app, zoom, level); !applied)
            log::warn(kZoomLogTarget, fmt::format("failed to handle host zoom menu event '{}': {}", id, applied.error()));
        return;
    }
    auto const intent = zoom_intent(id);
    if (!intent)
        return;
    auto const* embedded = app.try_state<EmbeddedWebviews>();
    // An active view is found only when the EmbeddedWebviews state exists, so the pointer can be
    // used here without another check.
    if (auto const active = embedded ? embedded->active() : std::nullopt) {
        double const current = embedded->zoom_level(*active);
        double const level = *intent == "reset" ? 0.0 : current + (*intent == "in" ? 0.5 : -0.5);
        auto const applied = set_webview_zoom_level(app, *active, level);
        // Only success ends the handling here; a failure is logged and goes on to the event below.
        if (applied)
            return;
        log::warn(kZoomLogTarget,
            fmt::format("per-webview zoom for '{}' failed ({}); deferring to renderer", *active, applied.error()));
    }
    auto const target = target_window_label(app);
    if (!target)
        return;
    if (auto sent = app.emit_to(*target, "app:zoom-intent", Json(std::string(*intent))); !sent)
        log::warn(kZoomLogTarget, "failed to emit zoom-intent: " + sent.error());
}

void register_zoom_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::zoom_set_level, [](CommandCall& call) -> Reply {
        auto const level = QV_TRY(call.arg<double>("level"));
        return Json(QV_TRY(apply_app_zoom(call.app(), call.app().state<AppZoom>(), level)));
    });
}

} // namespace quorval
