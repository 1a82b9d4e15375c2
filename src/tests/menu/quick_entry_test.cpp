// The quick-entry palette on the in-memory shell and a clock the tests move:
// when it shows and hides, where it goes, which window gets its actions, and
// the commands its page calls.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/json_record.h"
#include "base/log_output.h"
#include "menu/app_menu.h"
#include "shell/memory_shell.h"
#include "state/app_state.h"
#include "tests/support/command_fixture.h"
#include "windows/app_windows.h"
#include "windows/quick_entry.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

// The palette's window label. The tests use it to look the window up, to let its window events
// through to the handler, and to pick out the events addressed to its page.
constexpr char const* kQuick = "quick-entry";

TEST(QuickEntryPlacement, CentresOnTheWorkAreaWithTheBottomEdgeOnItsBottom)
{
    // The largest 32-bit coordinate. In the huge-scale row the size stops there, so x is (1000 -
    // 2147483647) / 2 = -1073741323.5, cut to -1073741323, and y is 800 - 2147483647 =
    // -2147482847. In the far-corner row origin plus gap would pass the limit and is held at it
    // instead of wrapping to a negative position.
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    struct Case {
        char const* name;
        shell::Monitor monitor;
        // Position and size are in physical pixels, with the monitor's scale already applied.
        QuickEntryPlacement want;
    };
    // The window is 640 by 580 before scaling. At scale 1.5 that is 960 by 870, so x = (2880 -
    // 960) / 2 = 960 and y = 1560 - 870 = 690. The work area's origin is added at the end: with
    // the panel, x = 100 + (1280 - 640) / 2 = 420 and y = 32 + 992 - 580 = 444.
    Case const cases[] = {
        { "scale 1", { 0, 0, 1920, 1040, 1.0 }, { { 640, 460 }, 640, 580 } },
        { "scale 1.5", { 0, 0, 2880, 1560, 1.5 }, { { 960, 690 }, 960, 870 } },
        { "work area offset by a panel", { 100, 32, 1280, 992, 1.0 }, { { 420, 444 }, 640, 580 } },
        // 640 x 1.25 = 800, 580 x 1.25 = 725; 1.1 gives 704 and 638.
        { "scale 1.25", { 0, 0, 2560, 1400, 1.25 }, { { 880, 675 }, 800, 725 } },
        { "scale 1.1 rounds", { 0, 0, 1000, 1000, 1.1 }, { { 148, 362 }, 704, 638 } },
        // An odd gap truncates toward zero, also when the window is wider.
        { "odd gap", { 0, 0, 1001, 600, 1.0 }, { { 180, 20 }, 640, 580 } },
        { "narrower than the window", { 0, 0, 601, 500, 1.0 }, { { -19, -80 }, 640, 580 } },
        { "second monitor to the left", { -1920, 0, 1920, 1080, 1.0 }, { { -1280, 500 }, 640, 580 } },
        // A NaN scale has no size; a huge one saturates instead of wrapping.
        { "NaN scale", { 0, 0, 1000, 800, std::nan("") }, { { 500, 800 }, 0, 0 } },
        { "huge scale", { 0, 0, 1000, 800, 1e12 }, { { -1073741323, -2147482847 }, kMax, kMax } },
        { "far corner", { kMax - 10, kMax - 10, kMax, kMax, 1.0 }, { { kMax, kMax }, 640, 580 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quick_entry_placement(c.monitor), c.want);
    }
}

TEST(QuickEntryAction, WritesTheKindFirstAndReadsBackTheSame)
{
    struct Case {
        QuickEntryAction action;
        char const* wire;
    };
    // The texts are compared byte for byte, so the order of the members counts. The openItem row
    // is the one that would catch an encoder sorting its keys, because `itemKind` sorts before
    // `kind`; in the other rows sorted and written order agree.
    Case const cases[] = {
        { QuickEntrySearch { "graph neural" }, R"({"kind":"search","query":"graph neural"})" },
        { QuickEntryAsk { "why?" }, R"({"kind":"ask","text":"why?"})" },
        { QuickEntryImport { "10.1000/x" }, R"({"kind":"import","text":"10.1000/x"})" },
        { QuickEntryOpenItem { "paper", "p-1" }, R"({"kind":"openItem","itemKind":"paper","target":"p-1"})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.wire);
        auto const written = encode_quick_entry_action(c.action);
        EXPECT_EQ(written.dump(), c.wire);
        // The decoded action is encoded once more and compared as text, so a field that the
        // decoder drops or swaps shows up without comparing the action types themselves.
        auto const read = decode_quick_entry_action(written);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(encode_quick_entry_action(*read).dump(), c.wire);
    }
}

// Fixture for the tests that need a shell. It manages the states the palette's functions look up,
// puts a hand-moved clock into the services, and routes page commands and the palette's window
// events to the program's own handlers.
class QuickEntryTest : public test::CommandFixture {
protected:
    QuickEntryTest()
    {
        // An earlier test of this process may have run the program to its end.
        set_exit_requested(false);
        app.manage(std::make_shared<QuickEntryState>());
        app.manage(std::make_shared<LastFocusedWindow>());
        app.manage(std::make_shared<AppMenuState>());
        services = test::make_test_services(runtime);
        // The clock is replaced before bind, so commands called through the dispatcher and
        // functions called directly with `services` measure the same time. With two clocks, a hide
        // made by a command would not line up with a later toggle.
        services.clock = clock;
        bind(services);
        // The palette's branch of the window-event handler; the other
        // windows' branch needs state these tests do not set up.
        shell::Handlers handlers;
        // This handler keeps its own copy of the dispatcher handle. The window handler after it
        // reaches `areas` through `this`, so it may run only while the fixture exists.
        handlers.invoke = [d = dispatcher](shell::Shell& s, shell::IpcRequest&& r) { return d->invoke(s, std::move(r)); };
        handlers.window = [this](shell::Shell& s, std::string const& label, shell::WindowEvent const& event) {
            if (label == kQuick)
                on_window_event(s, *areas, label, event);
        };
        app.set_handlers(std::move(handlers));
    }

    QuickEntryState& state() { return app.state<QuickEntryState>(); }

    // The label must name an existing window: memory_window gives a null pointer for an unknown
    // one, and it is dereferenced here without a check.
    shell::MemoryWindow& window(std::string const& label) { return *app.memory_window(label); }

    // Builds a window and writes its universe status straight into the menu state, as if its page
    // had reported it. The requests recorded so far are dropped, so a test sees just what its own
    // actions cause.
    shell::MemoryWindow& open_app_window(std::string const& label, UniverseMenuStatus status)
    {
        WindowConfig config;
        config.label = label;
        EXPECT_TRUE(app.build_window(config, {}).has_value());
        auto& menu = app.state<AppMenuState>();
        // The statuses are shared state, so they are written under their mutex; the lock lasts
        // until the function returns.
        std::lock_guard lock(menu.windows_mutex);
        menu.windows[label].status = status;
        window(label).clear_requests();
        return window(label);
    }

    /// The quick-entry window, built and with its page loaded.
    shell::MemoryWindow& ready_window()
    {
        // Build comes first, then the ready report, since a toggle shows the window only once its
        // page has reported. No show is waiting at this point, so the report leaves the window
        // hidden.
        EXPECT_TRUE(build_quick_entry_window(app).has_value());
        report_quick_entry_ready(app);
        window(kQuick).clear_requests();
        return window(kQuick);
    }

    void toggle()
    {
        // Work that the toggle leaves for the shell's loop is run before returning, so a test can
        // check requests and events right after the call.
        toggle_quick_entry(app, services);
        app.run_pending();
    }

    void advance(std::chrono::milliseconds by)
    {
        // Time moves first and the loop runs second. The other way round, work that has just
        // become due would sit in the queue until some later call.
        clock->advance(by);
        app.run_pending();
    }

    /// The events sent to the quick-entry page, by name.
    std::vector<std::string> page_events()
    {
        // The list covers the whole test, as the shell's events are not cleared between steps.
        // Tests that want just the newest names compare with an earlier copy or look at the last
        // entry.
        std::vector<std::string> names;
        for (auto const& e : app.events()) {
            if (e.target == kQuick)
                names.push_back(e.event);
        }
        return names;
    }

    // Counts since the last clear_requests on the palette's window, not since the test began.
    std::size_t shows() { return std::ranges::count(window(kQuick).requests(), std::string("show")); }

    // The fixture keeps this handle to move the time, while `services` holds the same clock
    // object. Being a member with an initializer, it is ready before the constructor body hands it
    // on.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    AppServices services;
};

TEST_F(QuickEntryTest, ATogglePlacesShowsFocusesThenTellsThePage)
{
    open_app_window("main", UniverseMenuStatus::Open);
    auto& quick = ready_window();
    app.add_monitor({ 0, 0, 1920, 1040, 1.0 });
    app.add_monitor({ 1920, 0, 2880, 1560, 1.5 });
    // The point lies on the second monitor, whose x runs from 1920 up to 4800.
    app.set_pointer(shell::PhysicalPosition { 2000, 10 });
    toggle();
    // On the second monitor the window measures 960 by 870 physical pixels, so x = 1920 + (2880 -
    // 960) / 2 = 2880 and y = 1560 - 870 = 690. set_size still carries the unscaled 640x580. The
    // position is sent again after the size, and the window is shown before it takes the focus.
    EXPECT_EQ(quick.requests(), (std::vector<std::string> {
        "set_position 2880,690", "set_size 640x580", "set_position 2880,690", "show", "set_focus" }));
    auto const events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "quick-entry:open");
    EXPECT_EQ(events[0].target, kQuick);
    // The page is told which window its actions will go to; here "main" is the one with its
    // universe open.
    EXPECT_EQ(events[0].payload.dump(), R"({"target":"main","softwareRendered":false})");
    EXPECT_TRUE(state().visible);
    EXPECT_EQ(state().generation, 1u);
}

TEST_F(QuickEntryTest, PlacesOnThePointersMonitorElseItsOwnElseThePrimary)
{
    // The three differ in origin, and the window's own one also in scale, so a wrong pick cannot
    // compare equal to the wanted one.
    shell::Monitor const primary { 0, 0, 1000, 1000, 1.0 };
    shell::Monitor const second { 1000, 0, 1000, 1000, 1.0 };
    shell::Monitor const own { 5000, 0, 1000, 1000, 2.0 };
    struct Case {
        char const* name;
        std::vector<shell::Monitor> monitors;
        std::optional<shell::PhysicalPosition> pointer;
        std::optional<shell::Monitor> window_monitor;
        bool window_monitor_fails;
        std::optional<shell::Monitor> want;
    };
    // The rows walk down the order of choice. The pointer at 1500,5 is inside the second monitor,
    // which spans x 1000 to 2000, and so beats the window's own monitor; -5,-5 is on neither, so
    // the own monitor is taken. After that comes the primary, here the first one added, and with
    // no monitors the result is empty.
    Case const cases[] = {
        { "under the pointer", { primary, second }, shell::PhysicalPosition { 1500, 5 }, own, false, second },
        { "pointer off every monitor", { primary, second }, shell::PhysicalPosition { -5, -5 }, own, false, own },
        { "pointer unknown", { primary, second }, std::nullopt, own, false, own },
        { "own monitor unknown", { primary, second }, std::nullopt, std::nullopt, false, primary },
        { "own monitor query fails", { primary, second }, std::nullopt, own, true, primary },
        { "no monitor at all", {}, shell::PhysicalPosition { 5, 5 }, std::nullopt, false, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new shell for each row, because monitors added for one row would otherwise still be
        // there for the next.
        shell::MemoryShell shell;
        for (auto const& m : c.monitors)
            shell.add_monitor(m);
        shell.set_pointer(c.pointer);
        shell::MemoryWindow quick(kQuick, false);
        // The failing row sets a monitor too, so getting the primary there proves that an error
        // from the query is treated like an unknown monitor and not passed on.
        quick.set_monitor(c.window_monitor);
        if (c.window_monitor_fails)
            quick.fail("current_monitor", "gone");
        EXPECT_EQ(quick_entry_monitor(shell, quick), c.want);
    }
    // Without any monitor the window is shown where it is.
    auto& quick = ready_window();
    // The fixture's own shell has had no monitor added, so neither set_position nor set_size is
    // sent.
    toggle();
    EXPECT_EQ(quick.requests(), (std::vector<std::string> { "show", "set_focus" }));
}

TEST_F(QuickEntryTest, ATogglePausesFor350MillisecondsAfterAHide)
{
    auto& quick = ready_window();
    struct Case {
        std::chrono::milliseconds after_hide;
        bool shows;
    };
    // The pause ends at exactly 350 ms: 349 is still refused and 350 is accepted.
    Case const cases[] = { { 0ms, false }, { 349ms, false }, { 350ms, true }, { 351ms, true } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.after_hide.count());
        // Each row starts with a fresh hide, which restarts the pause. That holds for a window
        // already hidden as well, as the first row shows: the palette has not been shown yet, and
        // the toggle at 0 ms is still refused.
        hide_quick_entry(app, services);
        quick.clear_requests();
        advance(c.after_hide);
        toggle();
        EXPECT_EQ(shows(), c.shows ? 1u : 0u);
        EXPECT_EQ(state().visible.load(), c.shows);
    }
    // A hide time ahead of the clock counts as just now.
    hide_quick_entry(app, services);
    {
        std::lock_guard lock(state().hidden_at_mutex);
        // The clock then advances 1 s, which leaves the stored time 9 s ahead. The elapsed time
        // counts as zero, below 350 ms, so the toggle is still refused.
        state().hidden_at = clock->now() + 10s;
    }
    quick.clear_requests();
    advance(1s);
    toggle();
    EXPECT_EQ(shows(), 0u);
}

TEST_F(QuickEntryTest, ADismissHides600MillisecondsLaterUnlessShownAgain)
{
    auto& quick = ready_window();
    // With no hide recorded yet there is no pause to wait for, so the very first toggle shows the
    // window.
    toggle();
    ASSERT_TRUE(state().visible);

    // A second toggle dismisses again but does not put the hide off.
    toggle();
    // Counted from the first dismiss, the second toggle comes at 300 ms, and the steps of 299 and
    // 2 ms below land on 599 and 601. Had the second dismiss restarted the wait, the window would
    // stay until 900 ms.
    advance(300ms);
    toggle();
    EXPECT_EQ(page_events(), (std::vector<std::string> { "quick-entry:open", "quick-entry:dismiss", "quick-entry:dismiss" }));
    quick.clear_requests();
    advance(299ms);
    EXPECT_TRUE(state().visible) << "599 ms after the first dismiss";
    EXPECT_TRUE(quick.requests().empty());
    advance(2ms);
    EXPECT_FALSE(state().visible) << "601 ms after the first dismiss";
    EXPECT_EQ(quick.requests(), std::vector<std::string> { "hide" });
    // This passes the 900 ms mark at which the second dismiss's own hide falls due. It also
    // outlasts the 350 ms pause, so the next toggle can show the window.
    advance(1s);
    EXPECT_EQ(quick.requests(), std::vector<std::string> { "hide" }) << "the second dismiss's hide finds it hidden";

    // The page reporting ready while the hide is due shows the window again,
    // and the hide that was due does nothing.
    toggle();
    // Dismisses the window just shown. The ready report comes 300 ms later, and the 400 ms after
    // that carry the clock to 700, past the 600 at which the cancelled hide was due.
    toggle();
    advance(300ms);
    report_quick_entry_ready(app);
    app.run_pending();
    quick.clear_requests();
    advance(400ms);
    EXPECT_TRUE(state().visible);
    EXPECT_TRUE(quick.requests().empty());

    // Loss of focus dismisses a shown window and leaves a hidden one alone.
    auto const lose_focus = [this] {
        // The `false` is the focus state, so the event says that the window lost its focus.
        app.raise_window_event(kQuick, { shell::WindowEventKind::Focused, false, {} });
    };
    std::vector<std::string> const before = page_events();
    lose_focus();
    advance(601ms);
    EXPECT_FALSE(state().visible);
    lose_focus();
    advance(601ms);
    auto after = page_events();
    // The names from before the first focus loss are cut off. One dismiss remains from two losses,
    // so the second, on a hidden window, sent nothing.
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(after, std::vector<std::string> { "quick-entry:dismiss" });
}

TEST_F(QuickEntryTest, AToggleWhileThePageLoadsShowsOnceWhenItIsReady)
{
    // No window yet: the toggle builds it in the background.
    toggle();
    // The build runs on a worker in real time, which the manual clock cannot hurry. The loop waits
    // at most 400 x 5 ms = 2 s, and the check after it fails the test if the build is still going.
    for (int i = 0; i < 400 && state().building; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(state().building);
    // Has to be checked before window() is used, which dereferences the pointer.
    ASSERT_NE(app.memory_window(kQuick), nullptr);
    auto& quick = window(kQuick);
    EXPECT_EQ(quick.is_visible(), Result<bool>(false));
    EXPECT_TRUE(state().show_pending);
    // A second toggle during loading neither cancels the waiting show nor adds another: the first
    // ready report below leads to a single show.
    toggle();
    app.run_pending();
    EXPECT_EQ(shows(), 0u) << "the page is still loading";

    EXPECT_EQ(call("quick_entry_ready", "{}"), answer(nullptr));
    app.run_pending();
    EXPECT_EQ(shows(), 1u);
    EXPECT_EQ(call("quick_entry_ready", "{}"), answer(nullptr));
    app.run_pending();
    EXPECT_EQ(shows(), 2u) << "a shown window is shown again by a later ready report";
    // The hide itself sends the page nothing, so the two opens are the full list of its events at
    // the end.
    hide_quick_entry(app, services);
    EXPECT_EQ(call("quick_entry_ready", "{}"), answer(nullptr));
    app.run_pending();
    EXPECT_EQ(shows(), 2u) << "a hidden window with no show waiting stays hidden";
    EXPECT_EQ(page_events(), (std::vector<std::string> { "quick-entry:open", "quick-entry:open" }));

    // Destroyed: the page must report again before a toggle shows it.
    app.destroy_window(kQuick);
    // The reset comes through the window event raised for the palette's label. If `ready` stayed
    // true, a toggle after a rebuild would show a page that has not loaded.
    EXPECT_FALSE(state().ready);
    EXPECT_FALSE(state().visible);
}

TEST_F(QuickEntryTest, AFailedBuildIsLoggedAndAllowsAnother)
{
    log::ScopedCapture capture;
    // The failure is set up before the toggle, because the toggle is what starts the build.
    app.fail_window_build(kQuick, "no display");
    toggle();
    for (int i = 0; i < 400 && state().building; ++i)
        std::this_thread::sleep_for(5ms);
    // `building` must also be cleared on failure; while it is set, a build counts as still under
    // way.
    EXPECT_FALSE(state().building);
    EXPECT_EQ(capture.sink().find("quick entry: failed to build window: no display").size(), 1u);
}

TEST_F(QuickEntryTest, TheTargetIsAWindowWithItsUniverseOpen)
{
    using S = UniverseMenuStatus;
    struct Window {
        char const* label;
        S status;
        bool focused;
    };
    struct Case {
        char const* name;
        std::vector<Window> windows;
        std::optional<std::string> want;
    };
    // The order of choice is the focused window if its universe is open, then "main" if open, then
    // the first open one. Focus alone is not enough: in the second row "main-2" has it but is
    // still loading, so "main" wins. In the third a focused "main-4" beats "main-3", which was
    // opened earlier.
    Case const cases[] = {
        { "focused window open", { { "main", S::Open, false }, { "main-2", S::Open, true } }, "main-2" },
        { "focused window not open, main open", { { "main", S::Open, false }, { "main-2", S::Loading, true } }, "main" },
        { "neither focused nor main open", { { "main", S::None, false }, { "main-3", S::Open, false }, { "main-4", S::Open, true } },
            "main-4" },
        { "first open one", { { "main", S::None, true }, { "main-3", S::Open, false }, { "main-4", S::Open, false } }, "main-3" },
        { "none open", { { "main", S::Loading, true }, { "main-2", S::None, false } }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& label : app.window_labels())
            app.destroy_window(label);
        {
            // Windows and their statuses are kept apart, so both are emptied between rows; a
            // leftover "main" marked open could change the next answer.
            auto& menu = app.state<AppMenuState>();
            std::lock_guard lock(menu.windows_mutex);
            menu.windows.clear();
        }
        for (auto const& w : c.windows)
            open_app_window(w.label, w.status).set_focused(w.focused);
        EXPECT_EQ(quick_entry_target(app), c.want);
    }
    // A window that reported open but no longer exists is no target.
    app.destroy_window("main");
    app.destroy_window("main-2");
    {
        auto& menu = app.state<AppMenuState>();
        std::lock_guard lock(menu.windows_mutex);
        // Indexing creates the entry, giving a status with no window behind it. The lookup has to
        // check that the window exists as well as its status.
        menu.windows["main-9"].status = S::Open;
    }
    EXPECT_EQ(quick_entry_target(app), std::nullopt);
}

TEST_F(QuickEntryTest, RunHandsTheActionOverAndRaisesUnlessItImports)
{
    struct Case {
        char const* name;
        char const* action;
        bool target_open;
        bool raises;
        bool emits;
    };
    // `raises` and `emits` vary separately. An import with an open target is handed over without
    // bringing the window forward, while without a target even an import raises "main" and the
    // action is not sent.
    Case const cases[] = {
        { "search", R"({"kind":"search","query":"q","extra":1})", true, true, true },
        { "ask", R"({"kind":"ask","text":"t"})", true, true, true },
        { "open item", R"({"kind":"openItem","target":"p","itemKind":"paper"})", true, true, true },
        { "import", R"({"kind":"import","text":"10.1/x"})", true, false, true },
        // With no universe open, "main" is raised and nothing is handed over.
        { "search, no target", R"({"kind":"search","query":"q"})", false, true, false },
        { "import, no target", R"({"kind":"import","text":"x"})", false, true, false },
    };
    auto& quick = ready_window();
    auto& main = open_app_window("main", UniverseMenuStatus::Open);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto& menu = app.state<AppMenuState>();
            std::lock_guard lock(menu.windows_mutex);
            // The window stays in place and just its status changes, so the rows without a target
            // still have a "main" to raise.
            menu.windows["main"].status = c.target_open ? UniverseMenuStatus::Open : UniverseMenuStatus::None;
        }
        // The previous row ended with a hide, so the clock has to pass the 350 ms pause or the
        // toggle below would be refused.
        advance(1s);
        toggle();
        quick.clear_requests();
        main.clear_requests();
        auto const before = app.events().size();
        EXPECT_EQ(call("quick_entry_run", Json { { "action", Json::parse(c.action) } }), answer(nullptr));
        // Running an action hides the palette at once, without the 600 ms that a dismiss waits.
        EXPECT_FALSE(state().visible);
        EXPECT_EQ(quick.requests(), std::vector<std::string> { "hide" });
        EXPECT_EQ(main.requests(), c.raises ? (std::vector<std::string> { "show", "unminimize", "set_focus" })
                                            : std::vector<std::string> {});
        auto const events = app.events();
        ASSERT_EQ(events.size(), before + (c.emits ? 1 : 0));
        if (c.emits) {
            EXPECT_EQ(events.back().event, "quick-entry:run");
            EXPECT_EQ(events.back().target, "main");
            auto want = Json::parse(c.action);
            want.erase("extra");
            // The expected action goes through the decoder and encoder too, since the order of its
            // members may differ from the input: the openItem row gives `target` first, but the
            // encoder writes `itemKind` first.
            EXPECT_EQ(events.back().payload, encode_quick_entry_action(*decode_quick_entry_action(want)));
        }
    }
}

TEST_F(QuickEntryTest, ARefusedActionChangesNothing)
{
    struct Case {
        char const* args;
        char const* error;
    };
    // Each row breaks one thing, and the error names the argument, the command and the field or
    // value. The kind is matched with its case, so `Search` is unknown although `search` is
    // accepted.
    Case const cases[] = {
        { R"({"action":{"kind":"Search","query":"q"}})",
            "invalid args `action` for command `quick_entry_run`: unknown variant `Search`, expected one of `search`, `ask`, `import`, `openItem`" },
        { R"({"action":{"kind":"search"}})", "invalid args `action` for command `quick_entry_run`: missing field `query`" },
        { R"({"action":{"kind":"openItem","target":"p"}})",
            "invalid args `action` for command `quick_entry_run`: missing field `itemKind`" },
        { R"({"action":{"kind":"ask","text":"a","text":"b"}})",
            "invalid args `action` for command `quick_entry_run`: duplicate field `text`" },
        { R"({"action":{"kind":"import","kind":"import","text":"a"}})",
            "invalid args `action` for command `quick_entry_run`: duplicate field `kind`" },
        { R"({"action":{"kind":"ask","text":5}})",
            "invalid args `action` for command `quick_entry_run`: invalid type: integer `5`, expected a string" },
        { R"({"action":{"query":"q"}})", "invalid args `action` for command `quick_entry_run`: missing field `kind`" },
    };
    auto& quick = ready_window();
    open_app_window("main", UniverseMenuStatus::Open);
    // The palette is shown and a target is open, so an action let through by mistake would be
    // visible as a hide, a raise or an event.
    toggle();
    quick.clear_requests();
    auto const before = app.events().size();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        // The program's own reader, which keeps a key given twice.
        auto const args = json::parse(c.args);
        ASSERT_TRUE(args.has_value()) << args.error();
        EXPECT_EQ(call("quick_entry_run", *args), failure(c.error));
    }
    // Work that a refused call might have queued gets its chance to run before the checks that
    // nothing changed.
    app.run_pending();
    EXPECT_TRUE(state().visible);
    EXPECT_TRUE(quick.requests().empty());
    EXPECT_EQ(app.events().size(), before);
}

TEST_F(QuickEntryTest, TheOtherCommandsHideRaiseAndAnswerNull)
{
    auto& quick = ready_window();
    auto& main = open_app_window("main", UniverseMenuStatus::None);
    // This is the one window with an open universe, so open_app below has to raise it and leave
    // "main" alone.
    auto& second = open_app_window("main-2", UniverseMenuStatus::Open);

    EXPECT_EQ(call("quick_action_take_pending", "{}"), answer(nullptr));

    toggle();
    quick.clear_requests();
    EXPECT_EQ(call("quick_entry_hide", "{}"), answer(nullptr));
    EXPECT_EQ(quick.requests(), std::vector<std::string> { "hide" });
    EXPECT_FALSE(state().visible);
    EXPECT_EQ(page_events(), std::vector<std::string> { "quick-entry:open" }) << "no dismiss is sent";

    // Passes the pause left by the hide, so that the toggle shows the palette again.
    advance(1s);
    toggle();
    quick.clear_requests();
    EXPECT_EQ(call("quick_entry_open_app", "{}"), answer(nullptr));
    EXPECT_EQ(quick.requests(), std::vector<std::string> { "hide" });
    EXPECT_EQ(second.requests(), (std::vector<std::string> { "show", "unminimize", "set_focus" }));
    EXPECT_TRUE(main.requests().empty());

    second.clear_requests();
    // The call comes from the page of "main", and raise acts on the calling window: "main" comes
    // forward although its universe is not open and "main-2" has one that is.
    auto raised = app.invoke("main", "quick_entry_raise", Json::object());
    ASSERT_TRUE(raised.wait_for(20s));
    EXPECT_TRUE(raised.ok());
    EXPECT_EQ(main.requests(), (std::vector<std::string> { "show", "unminimize", "set_focus" }));
    EXPECT_TRUE(second.requests().empty());

    // The toggle command shows a ready window, then dismisses it.
    advance(1s);
    quick.clear_requests();
    EXPECT_EQ(call("quick_entry_toggle", "{}"), answer(nullptr));
    app.run_pending();
    EXPECT_EQ(shows(), 1u);
    EXPECT_EQ(call("quick_entry_toggle", "{}"), answer(nullptr));
    EXPECT_EQ(page_events().back(), "quick-entry:dismiss");
}

TEST_F(QuickEntryTest, ACloseRequestIsRefusedAndDismisses)
{
    ready_window();
    toggle();
    bool prevented = false;
    // The callback is how a handler refuses the close. If it were not called, `prevented` would
    // stay false.
    app.raise_window_event(kQuick, { shell::WindowEventKind::CloseRequested, false, [&prevented] { prevented = true; } });
    EXPECT_TRUE(prevented);
    EXPECT_EQ(page_events().back(), "quick-entry:dismiss");
    // Exactly 600 ms is enough for the hide. The window is then hidden but still exists, so its
    // page need not load again.
    advance(600ms);
    EXPECT_FALSE(state().visible);
    EXPECT_NE(app.window(kQuick), nullptr);
}

// Uses no fixture, so no QuickEntryState is managed. Toggle, dismiss and the ready report must
// cope with that and leave the window as it is.
TEST(QuickEntryWithoutState, DoesNothingButHide)
{
    shell::MemoryShell app;
    app.adopt_loop_thread();
    // Declared before the services that point to it, so it is destroyed after them.
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
    AppServices services;
    services.runtime = &runtime;
    services.clock = std::make_shared<rt::ManualClock>();
    ASSERT_TRUE(build_quick_entry_window(app).has_value());
    app.memory_window(kQuick)->clear_requests();
    toggle_quick_entry(app, services);
    dismiss_quick_entry(app, services);
    report_quick_entry_ready(app);
    app.run_pending();
    hide_quick_entry(app, services);
    // The single request comes from hide_quick_entry, which works on the window even without the
    // state.
    EXPECT_EQ(app.memory_window(kQuick)->requests(), std::vector<std::string> { "hide" });
    EXPECT_TRUE(app.events().empty());
}

} // namespace
