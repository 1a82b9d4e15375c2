// The application menu's refresh on the in-memory shell: a focus change with
// nothing changed, one window report, and a full refresh of every item.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "app_context.h"
#include "menu/app_menu.h"
#include "shell/memory_shell.h"
#include "state/app_state.h"

using namespace quorval;

namespace {

// Two windows with open universes, "main" focused, the menu refreshed once.
struct MenuBench {
    // The universe states are set only after init_app_menu_state has taken the items. The closing
    // focus("main") then does the first refresh with the focus settled.
    MenuBench()
    {
        app.manage(std::make_shared<LastFocusedWindow>());
        app.manage(std::make_shared<AppMenuState>());
        (void)app.build(make_app_context());
        app.adopt_loop_thread();
        for (auto const* label : { "main", "main-2" }) {
            // The result of window("main") is dereferenced unchecked, so the app context must
            // configure a window of that label. Both windows are copies of it and differ in label
            // only.
            WindowConfig config = *app.context().window("main");
            config.label = label;
            (void)app.build_window(config, {});
        }
        auto menu = build_app_menu(app);
        (void)app.menus().set_app_menu(menu->menu);
        init_app_menu_state(app, std::move(menu->items), menu->open_recent_menu, menu->export_menu);
        set_menu_universe_state(app, "main", UniverseMenuStatus::Open, "/u/a");
        set_menu_universe_state(app, "main-2", UniverseMenuStatus::Open, "/u/b");
        focus("main");
    }

    // Sets the flag on every window, true for the match and false for the rest, before the one
    // refresh. A label no window has would leave them all unfocused.
    void focus(std::string const& label)
    {
        for (auto const& other : app.window_labels())
            app.memory_window(other)->set_focused(other == label);
        refresh_app_menu(app);
    }

    std::size_t calls() { return app.facilities().menu_calls().size(); }

    shell::MemoryShell app;
};

void MenuRefreshAfterFocusChangeWithNothingChanged(benchmark::State& state)
{
    MenuBench bench;
    // Drops the calls made while the fixture was built. The log is not cleared again, so the check
    // after the loop covers every iteration.
    bench.app.facilities().clear_menu_calls();
    bool other = false;
    for (auto _ : state) {
        // The fixture ends with "main" focused, so starting with "main-2" makes the first
        // iteration a real focus change too.
        other = !other;
        bench.focus(other ? "main-2" : "main");
    }
    if (bench.calls() != 0)
        state.SkipWithError("a refresh with nothing changed made native calls");
}
BENCHMARK(MenuRefreshAfterFocusChangeWithNothingChanged);

void MenuRefreshAfterOneWindowReport(benchmark::State& state)
{
    MenuBench bench;
    // Starts enabled, so every report flips it.
    bool print = true;
    std::size_t touched = 0;
    for (auto _ : state) {
        print = !print;
        // Cleared before each report, so touched ends as the count of the last report alone.
        bench.app.facilities().clear_menu_calls();
        set_menu_window_state(bench.app, "main",
            MenuWindowReport { .available = std::map<std::string, bool> { { "menu:print", print } } });
        touched = bench.calls();
    }
    if (touched != 1)
        state.SkipWithError(("one changed item should make one native call, made " + std::to_string(touched)).c_str());
    state.counters["native_calls"] = static_cast<double>(touched);
}
BENCHMARK(MenuRefreshAfterOneWindowReport);

void MenuFullRefresh(benchmark::State& state)
{
    MenuBench bench;
    auto& menu = bench.app.state<AppMenuState>();
    std::size_t calls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard lock(menu.applied_mutex);
            // With the record of applied values emptied, the refresh has nothing to match the
            // items against. The lock ends with this block, before refresh_app_menu runs.
            menu.applied.clear();
        }
        bench.app.facilities().clear_menu_calls();
        state.ResumeTiming();
        refresh_app_menu(bench.app);
        state.PauseTiming();
        calls = bench.calls();
        // The timer must run again before the iteration ends, because the library stops it itself
        // after the last one.
        state.ResumeTiming();
    }
    state.counters["native_calls"] = static_cast<double>(calls);
}
BENCHMARK(MenuFullRefresh);

} // namespace
BENCHMARK_MAIN();
