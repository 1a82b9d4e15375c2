#include "commands/web/webview_commands.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/runtime.h"
#include "commands/menu/embedded_zoom.h"
#include "commands/menu/zoom_commands.h"
#include "commands/web/embedded_hooks.h"
#include "commands/web/embedded_page_script.h"
#include "commands/web/page_requests.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "shell/shell.h"
#include "state/embedded_webviews.h"

namespace quorval {

namespace {

constexpr std::string_view kWebviewLogTarget = "orvantis_lib::commands::embedded_webview";

// The front end reloads and makes its views again under their labels; a
// layer left behind is closed first, and the engine is given a moment to
// let it go before the new one takes the label.
constexpr auto kStaleLayerPause = std::chrono::milliseconds(50);
constexpr std::uint64_t kDefaultEvalTimeoutMs = 15'000;

Reply webview_failed(std::string text) { return std::unexpected(Json(std::move(text))); }

double current_zoom_factor(shell::Shell& app)
{
    auto const* zoom = app.try_state<AppZoom>();
    return zoom_factor(zoom ? zoom->level() : 0.0);
}

struct CreatePlan {
    CreateOpts opts;
    std::string parent;
    std::string address;
    double factor = 1;
};

// Steps after a stale layer is gone: record, add, zoom.
Reply finish_create(shell::Shell& app, EmbeddedViewsArea const& area, CreatePlan const& plan)
{
    auto& views = app.state<EmbeddedWebviews>();
    auto const& opts = plan.opts;
    views.set_url(opts.label, opts.url);
    views.set_bounds(opts.label, WebviewBounds { opts.x, opts.y, opts.width, opts.height });

    shell::EmbeddedViewOptions options;
    options.label = opts.label;
    options.url = plan.address;
    options.position = { opts.x * plan.factor, opts.y * plan.factor };
    options.size = { opts.width * plan.factor, opts.height * plan.factor };
    options.init_script = embedded_page_script(area.chat_hosts);
    area.hooks->new_document(opts.label);
    options.hooks = embedded_view_hooks(app, opts.label, area.hooks);
    if (auto added = app.add_embedded_view(plan.parent, std::move(options)); !added) {
        views.forget(opts.label, false);
        return webview_failed(added.error());
    }

    auto view = find_webview_by_label(app, opts.label);
    if (!view) {
        log::warn(kWebviewLogTarget,
            fmt::format("embedded webview '{}' created but could not be reloaded for zoom sync: {}", opts.label, view.error()));
        return Json(nullptr);
    }
    auto const level = views.recorded_zoom_level(opts.label);
    double const factor = level ? zoom_factor(*level) : plan.factor;
    if (auto zoomed = (*view)->set_zoom(factor); !zoomed)
        log::warn(kWebviewLogTarget, fmt::format("failed to sync zoom onto embedded webview '{}': {}", opts.label, zoomed.error()));
    return Json(nullptr);
}

void webview_create(rt::Runtime& runtime, std::shared_ptr<EmbeddedViewsArea> area, CommandCall& call,
    std::function<void(Reply)> done)
{
    auto& app = call.app();
    auto opts = call.arg<CreateOpts>("opts");
    if (!opts)
        return done(webview_failed(opts.error()));
    auto const& label = opts->label;
    if (is_app_window_label(label))
        return done(webview_failed("'" + label + "' is reserved for the app's own windows"));
    if (auto usable = check_embedded_label(label); !usable)
        return done(webview_failed(usable.error()));
    auto const parent = opts->parent.value_or(call.window_label());
    if (!app.window(parent))
        return done(webview_failed("parent window '" + parent + "' not found"));
    auto address = read_web_address(opts->url);
    if (!address)
        return done(webview_failed(address.error()));
    if (auto allowed = check_embedded_scheme(*address); !allowed)
        return done(webview_failed(allowed.error()));

    auto plan = std::make_shared<CreatePlan>(CreatePlan { std::move(*opts), parent, std::move(*address), current_zoom_factor(app) });
    auto stale = app.webview(plan->opts.label);
    if (!stale)
        return done(finish_create(app, *area, *plan));

    log::warn(kWebviewLogTarget,
        fmt::format("embedded webview '{}' already exists at create time; force-closing the stale layer before respawning",
            plan->opts.label));
    (void)stale->close();
    app.state<EmbeddedWebviews>().forget(plan->opts.label, false);
    // The pause holds a timer, not a thread.
    runtime.call_after(kStaleLayerPause,
        [&app, area, plan, done = std::move(done)]() mutable { done(finish_create(app, *area, *plan)); });
}

Reply webview_navigate(CommandCall& call)
{
    auto const label = QV_TRY(call.arg<std::string>("label"));
    auto const url = QV_TRY(call.arg<std::string>("url"));
    auto const address = QV_TRY(read_web_address(url));
    QV_TRY(check_embedded_scheme(address));
    call.app().state<EmbeddedWebviews>().set_url(label, url);
    auto const view = QV_TRY(find_webview_by_label(call.app(), label));
    QV_TRY(view->navigate(address));
    return Json(nullptr);
}

// Runs on the event loop: the front end moves its views with every layout
// change, and a move is two calls into the window system, which live there.
Reply webview_set_bounds(CommandCall& call)
{
    auto const opts = QV_TRY(call.arg<BoundsOpts>("opts"));
    auto const view = QV_TRY(find_webview_by_label(call.app(), opts.label));
    double const factor = current_zoom_factor(call.app());
    call.app().state<EmbeddedWebviews>().set_bounds(opts.label, WebviewBounds { opts.x, opts.y, opts.width, opts.height });
    QV_TRY(view->set_position({ opts.x * factor, opts.y * factor }));
    QV_TRY(view->set_size({ opts.width * factor, opts.height * factor }));
    return Json(nullptr);
}

Reply webview_set_visible(CommandCall& call)
{
    auto const label = QV_TRY(call.arg<std::string>("label"));
    auto const visible = QV_TRY(call.arg<bool>("visible"));
    auto const view = QV_TRY(find_webview_by_label(call.app(), label));
    QV_TRY(view->set_visible(visible));
    return Json(nullptr);
}

Reply webview_set_active(CommandCall& call)
{
    auto label = QV_TRY(call.optional_arg<std::string>("label"));
    call.app().state<EmbeddedWebviews>().set_active(std::move(label));
    return Json(nullptr);
}

// History and reload go through the page, as its own buttons would.
Reply webview_page_script(CommandCall& call, std::string_view script)
{
    auto const label = QV_TRY(call.arg<std::string>("label"));
    auto const view = QV_TRY(find_webview_by_label(call.app(), label));
    QV_TRY(view->run_script(std::string(script)));
    return Json(nullptr);
}

Reply webview_get_url(CommandCall& call)
{
    auto const label = QV_TRY(call.arg<std::string>("label"));
    Json answer = Json::object();
    answer["url"] = call.app().state<EmbeddedWebviews>().url(label).value_or("");
    return answer;
}

void webview_eval_with_result(rt::Runtime& runtime, CommandCall& call, std::function<void(Reply)> done)
{
    auto label = call.arg<std::string>("label");
    if (!label)
        return done(webview_failed(label.error()));
    auto js = call.arg<std::string>("js");
    if (!js)
        return done(webview_failed(js.error()));
    auto timeout = call.optional_arg<std::uint64_t>("timeoutMs");
    if (!timeout)
        return done(webview_failed(timeout.error()));
    auto const timeout_ms = timeout->value_or(kDefaultEvalTimeoutMs);
    auto view = find_webview_by_label(call.app(), *label);
    if (!view)
        return done(webview_failed(view.error()));

    // Whichever comes first answers: the result, or the time-out. A result
    // after the time-out is dropped; the evaluation itself runs on.
    struct Pending {
        std::atomic<bool> answered { false };
        std::function<void(Reply)> done;
        rt::TimerHandle timer;
        std::mutex timer_mutex;
    };
    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    auto answer = [pending](Reply reply) {
        if (pending->answered.exchange(true))
            return;
        rt::TimerHandle timer;
        {
            std::lock_guard lock(pending->timer_mutex);
            timer = std::move(pending->timer);
        }
        timer.cancel();
        auto finish = std::move(pending->done);
        finish(std::move(reply));
    };
    auto started = (*view)->evaluate(std::move(*js), [answer](Result<std::string> result) {
        if (result)
            answer(Json(std::move(*result)));
        else
            answer(webview_failed(std::move(result.error())));
    });
    if (!started)
        return answer(webview_failed(started.error()));
    auto timer = runtime.call_after(std::chrono::milliseconds(timeout_ms),
        [answer, timeout_ms] { answer(webview_failed(fmt::format("webview eval timed out after {}ms", timeout_ms))); });
    std::lock_guard lock(pending->timer_mutex);
    if (pending->answered.load())
        timer.cancel();
    else
        pending->timer = std::move(timer);
}

Reply webview_zoom_get(CommandCall& call)
{
    auto const label = QV_TRY(call.arg<std::string>("label"));
    return Json(call.app().state<EmbeddedWebviews>().zoom_level(label));
}

Reply webview_zoom_set(CommandCall& call)
{
    auto const label = QV_TRY(call.arg<std::string>("label"));
    auto const level = QV_TRY(call.arg<double>("level"));
    return Json(QV_TRY(set_webview_zoom_level(call.app(), label, level)));
}

Reply webview_list_native_labels(CommandCall& call)
{
    auto const& window = call.window_label();
    auto const& views = call.app().state<EmbeddedWebviews>();
    Json labels = Json::array();
    for (auto const& view : call.app().webviews()) {
        if (view->window_label() == window && views.has_url(view->label()))
            labels.push_back(view->label());
    }
    return labels;
}

Reply webview_destroy(EmbeddedViewsArea const& area, CommandCall& call)
{
    auto const label = QV_TRY(call.arg<std::string>("label"));
    if (auto view = call.app().webview(label))
        QV_TRY(view->close());
    call.app().state<EmbeddedWebviews>().forget(label, true);
    area.hooks->forget(label);
    return Json(nullptr);
}

} // namespace

EmbeddedViewsArea::EmbeddedViewsArea()
    : chat_hosts(std::begin(kChatAppHosts), std::end(kChatAppHosts))
    , hooks(std::make_shared<EmbeddedHookState>())
{
}

void register_webview_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto* runtime = setup.services().runtime;
    auto area = setup.state<EmbeddedViewsArea>();
    (void)setup.shell_state<EmbeddedWebviews>();
    dispatcher.set_async_handler(CommandId::webview_create, [runtime, area](CommandCall call, std::function<void(Reply)> done) {
        webview_create(*runtime, area, call, std::move(done));
    });
    dispatcher.set_handler(CommandId::webview_navigate, webview_navigate);
    dispatcher.set_handler(CommandId::webview_set_bounds, webview_set_bounds);
    dispatcher.set_handler(CommandId::webview_set_visible, webview_set_visible);
    dispatcher.set_handler(CommandId::webview_set_active, webview_set_active);
    dispatcher.set_handler(CommandId::webview_back, [](CommandCall& call) { return webview_page_script(call, "history.back()"); });
    dispatcher.set_handler(CommandId::webview_forward,
        [](CommandCall& call) { return webview_page_script(call, "history.forward()"); });
    dispatcher.set_handler(CommandId::webview_reload,
        [](CommandCall& call) { return webview_page_script(call, "location.reload()"); });
    dispatcher.set_handler(CommandId::webview_get_url, webview_get_url);
    dispatcher.set_async_handler(CommandId::webview_eval_with_result,
        [runtime](CommandCall call, std::function<void(Reply)> done) { webview_eval_with_result(*runtime, call, std::move(done)); });
    dispatcher.set_handler(CommandId::webview_zoom_get, webview_zoom_get);
    dispatcher.set_handler(CommandId::webview_zoom_set, webview_zoom_set);
    dispatcher.set_handler(CommandId::webview_list_native_labels, webview_list_native_labels);
    dispatcher.set_handler(CommandId::webview_destroy, [area](CommandCall& call) { return webview_destroy(*area, call); });
}

} // namespace quorval
