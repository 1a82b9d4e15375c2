// Embedded views in a real window, on the virtual display of
// scripts/gui-session: 1,000 webview_set_bounds calls through the dispatcher
// beside 1,000 gtk_fixed_move + gtk_widget_set_size_request calls on the
// same child in the same run, and the median round trip of
// webview_eval_with_result "1+1" beside evaluate_javascript called directly.
// Both comparisons are alternating pairs after a warm-up; each side first
// lets the loop settle, untimed.
//   scripts/gui-session build-bench/bench/webview_bench
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_context.h"
#include "areas/area_setup.h"
#include "base/runtime.h"
#include "bench_timing.h"
#include "command_areas.h"
#include "dispatch/dispatcher.h"
#include "pairs.h"
#include "services/app_services.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/ipc.h"
#include "tests/gui/gui_widgets.h"
#include "tests/support/test_services.h"

using namespace quorval;

namespace {

// Tests done before each turn of the default main loop, so a condition that already holds returns
// at once without dispatching anything. A false return means the limit passed first. Callers that
// only want to drain the loop ignore the result.
bool spin_until(std::function<bool()> const& done, int limit_ms = 15'000)
{
    bench::Stopwatch waited;
    while (!done()) {
        if (waited.ms() > limit_ms)
            return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// One call made as the page of "main" makes it, answered on the loop.
std::optional<Json> call(Dispatcher& dispatcher, shell::Shell& app, std::string const& command, Json args)
{
    // Shared with the responder, which holds its own reference. If the wait below gives up, an
    // answer that comes later still writes to live memory and not to a dead stack slot.
    auto answer = std::make_shared<std::optional<Json>>();
    shell::IpcRequest request;
    request.webview_label = "main";
    request.window_label = "main";
    request.origin = "quorval://localhost";
    request.command = command;
    request.payload = std::move(args);
    // A refusal is wrapped as an object with an "error" key, so it can't be taken for the JSON
    // null that the callers below read as success, and dump() still shows its reason.
    request.responder = shell::Responder([answer](bool ok, Json value) {
        *answer = ok ? std::move(value) : Json { { "error", std::move(value) } };
    });
    (void)dispatcher.invoke(app, std::move(request));
    // The empty optional stands for no answer in time, which is distinct from an answer whose
    // value is null.
    if (!spin_until([&] { return answer->has_value(); }))
        return std::nullopt;
    return **answer;
}

} // namespace

int main()
{
    shell::GtkShell::Options options;
    options.ephemeral_web_data = true;
    shell::GtkShell app({}, options);
    rt::Runtime runtime;
    auto dispatcher = std::make_shared<Dispatcher>(runtime);
    auto services = test::make_test_services(runtime);
    auto areas = register_all_commands(*dispatcher, services);
    shell::Handlers handlers;
    // The handler captures the shared pointer by value, so the dispatcher lives at least as long
    // as the handlers that call it.
    handlers.invoke = [dispatcher](shell::Shell& s, shell::IpcRequest&& r) { return dispatcher->invoke(s, std::move(r)); };
    app.set_handlers(std::move(handlers));
    if (auto built = app.build(make_app_context()); !built) {
        std::fprintf(stderr, "no display: %s\n", built.error().c_str());
        return 1;
    }
    areas->install_shell_state(app);
    // A copy, so the blank address below changes this window's settings and not the context's. The
    // window then has no page of its own loading beside the measurements.
    auto config = *app.context().window("main");
    config.url = "about:blank";
    if (!app.build_window(config, {})) {
        std::fprintf(stderr, "no window\n");
        return 1;
    }
    auto created = call(*dispatcher, app, "webview_create",
        Json { { "opts", { { "label", "bench" }, { "url", "about:blank" }, { "x", 10 }, { "y", 20 }, { "width", 300 }, { "height", 400 } } } });
    if (!created || !created->is_null()) {
        std::fprintf(stderr, "webview_create: %s\n", created ? created->dump().c_str() : "no answer");
        return 1;
    }
    // The direct side needs the actual widget and its parent. gtk_fixed_move works on children of
    // a GtkFixed, so any other parent ends the run here. A missing child leaves layer null and
    // takes the same exit.
    auto* child = test::marked_webview(test::toplevel_named("main"), "bench", true);
    auto* layer = child != nullptr ? gtk_widget_get_parent(child) : nullptr;
    if (layer == nullptr || !GTK_IS_FIXED(layer)) {
        std::fprintf(stderr, "the view's layer was not found\n");
        return 1;
    }
    spin_until([] { return !g_main_context_pending(nullptr); }, 2'000);

    bench::print_load_average("webview_bench");
    // The two-second limit replaces the 15-second default, and its result is dropped: a loop that
    // stays busy is measured anyway instead of stopping the run.
    auto const settle = [] { spin_until([] { return !g_main_context_pending(nullptr); }, 2'000); };
    constexpr int kMoves = 1000;
    auto const ours_moves = [&] {
        settle();
        // Started after settle(), so layout work left over from the side before isn't charged to
        // this one.
        bench::Stopwatch const through;
        for (int i = 0; i < kMoves; ++i) {
            // call() waits for the answer, so the 1,000 requests run strictly one after another.
            // The bounds change at each step: i = 57 asks for x 7 and width 301, i = 58 for x 8
            // and width 302. No call repeats the bounds of the one before it.
            auto const answer = call(*dispatcher, app, "webview_set_bounds",
                Json { { "opts", Json::array({ "bench", i % 50, 20, 300 + i % 7, 400 }) } });
            if (!answer || !answer->is_null()) {
                std::fprintf(stderr, "webview_set_bounds: %s\n", answer ? answer->dump().c_str() : "no answer");
                std::exit(1);
            }
        }
        return through.ms();
    };
    auto const direct_moves = [&] {
        settle();
        bench::Stopwatch const plain;
        // The same sequence of bounds as the other side. The main loop doesn't turn in here, so
        // the time covers the two GTK calls themselves, and the relayout they queue waits for the
        // next turn of the loop.
        for (int i = 0; i < kMoves; ++i) {
            gtk_fixed_move(GTK_FIXED(layer), child, i % 50, 20);
            gtk_widget_set_size_request(child, 300 + i % 7, 400);
        }
        return plain.ms();
    };
    // One warm-up and five pairs. Both lambdas return their own elapsed time, which keeps settle()
    // out of the figures.
    auto const moves = bench::run_timed_pairs(1, 5, ours_moves, direct_moves);
    std::printf("%d moves each:\n", kMoves);
    bench::print_pairs("webview_set_bounds / gtk_fixed_move + gtk_widget_set_size_request", "webview_set_bounds",
        "gtk", moves);

    auto* view = WEBKIT_WEB_VIEW(child);
    auto const ours_eval = [&] {
        bench::Stopwatch const through;
        auto const answer = call(*dispatcher, app, "webview_eval_with_result", Json { { "label", "bench" }, { "js", "1+1" } });
        // Read before the answer is checked, so the comparison isn't part of the time.
        double const took = through.us();
        // The result comes back as a string, so the expected value is the JSON string "2" and not
        // the number 2.
        if (!answer || *answer != Json("2")) {
            std::fprintf(stderr, "webview_eval_with_result: %s\n", answer ? answer->dump().c_str() : "no answer");
            std::exit(1);
        }
        return took;
    };
    auto const direct_eval = [&] {
        bool done = false;
        bench::Stopwatch const plain;
        // The length -1 marks the script as null-terminated. The call returns at once and the
        // callback runs from the main loop, which is why the wait below has to turn it.
        webkit_web_view_evaluate_javascript(view, "1+1", -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Finish hands over a reference and jsc_value_to_json a newly allocated string, so
                // both are released here. The flag is set even when finish returns null, so a
                // failed script also ends the wait.
                if (auto* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
                    g_free(jsc_value_to_json(value, 0));
                    g_object_unref(value);
                }
                *static_cast<bool*>(data) = true;
            },
            &done);
        spin_until([&] { return done; });
        return plain.us();
    };
    auto const evals = bench::run_timed_pairs(1, 200, ours_eval, direct_eval);
    // Both lambdas return microseconds, so a_ms and b_ms hold microseconds here despite their
    // names. The ratios have no unit and aren't affected.
    std::printf("webview_eval_with_result \"1+1\" median: %.1f us; evaluate_javascript: %.1f us\n",
        bench::median(evals.a_ms), bench::median(evals.b_ms));
    bench::print_ratios("webview_eval_with_result / evaluate_javascript", evals.ratios());

    (void)call(*dispatcher, app, "webview_destroy", Json { { "label", "bench" } });
    // Runs while the shell, the runtime and the services still exist: they are declared before
    // areas in main and so are destroyed after it.
    areas->stop_all();
    return 0;
}
