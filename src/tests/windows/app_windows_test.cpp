/*
 * Checks how application windows are named, placed, seeded, chosen as a target and remembered in
 * windows.json, all on the in-memory shell. A test opens windows, and the shell passes their
 * events to on_window_event, which keeps the fresh marks, the last focused window and the recorded
 * list up to date. The test's own thread serves as the shell's loop, so work asked for from other
 * threads happens when the test calls run_pending(). The exit flag is shared by the whole process,
 * so it is reset around the tests that depend on it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <sys/stat.h>

#include "dispatch/dispatcher.h"
#include "areas/area_setup.h"
#include "app_context.h"
#include "menu/app_menu.h"
#include "state/app_state.h"
#include "base/runtime.h"
#include "shell/memory_shell.h"
#include "startup.h"
#include "support/temp_home.h"
#include "tests/support/test_services.h"
#include "windows/app_windows.h"
#include "workspace/actor_table.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

// Numbers start at 2 because main itself stands for the first window, and this holds even when
// main is not open.
TEST(WindowLabels, TakeTheSmallestFreeNumberFromTwo)
{
    struct Case {
        std::vector<std::string> open;
        std::string want;
    };
    // With main, main-2 and main-4 open the gap at 3 is filled and not 5 taken. The order of the
    // labels does not matter, and quick-entry takes up no number.
    Case const cases[] = {
        { {}, "main-2" },
        { { "main" }, "main-2" },
        { { "main", "main-2", "main-4" }, "main-3" },
        { { "main", "main-2", "main-3" }, "main-4" },
        { { "main-3", "quick-entry" }, "main-2" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(next_window_label(c.open), c.want);
    }
}

// The script is compared letter by letter. It writes each seed to localStorage, and a seed with
// appendLabel gets the window's label behind its key: tab: becomes tab:main-3, while theme stays
// as it is. An error in one seed is caught inside the loop, so the others are still written.
TEST(SeedingScript, IsExactlyTheFiveLines)
{
    std::vector<SeedEntry> const seeds = { { "tab:", "{\"x\":1}", true }, { "theme", "dark", false } };
    EXPECT_EQ(seeding_script("main-3", seeds),
        "(function(){try{\n"
        "var L=\"main-3\";\n"
        "var S=[{\"key\":\"tab:\",\"value\":\"{\\\"x\\\":1}\",\"appendLabel\":true},{\"key\":\"theme\",\"value\":\"dark\",\"appendLabel\":false}];\n"
        "for(var i=0;i<S.length;i++){try{var k=S[i].appendLabel?S[i].key+L:S[i].key;localStorage.setItem(k,S[i].value);}catch(e){}}\n"
        "}catch(e){}})();");
    // Text that cannot be written as JSON gives an empty label and no seeds.
    EXPECT_EQ(seeding_script("main-\xff", { { "k\xfe", "v", false } }),
        "(function(){try{\n"
        "var L=\"\";\n"
        "var S=[];\n"
        "for(var i=0;i<S.length;i++){try{var k=S[i].appendLabel?S[i].key+L:S[i].key;localStorage.setItem(k,S[i].value);}catch(e){}}\n"
        "}catch(e){}})();");
}

// Opens windows on a shell whose window events go to on_window_event, as the tests need for
// destroyed windows to be noticed.
class AppWindowsTest : public ::testing::Test {
protected:
    AppWindowsTest()
    {
        // The exit flag belongs to the process: a test before this one may
        // have asked to exit (app_quit does).
        set_exit_requested(false);
        // These states are looked up by their type, so they have to be in place before the first
        // window event arrives.
        app.manage(std::make_shared<FreshWindows>());
        app.manage(std::make_shared<LastFocusedWindow>());
        app.manage(std::make_shared<QuickEntryState>());
        app.manage(std::make_shared<AppMenuState>());
        app.manage(std::make_shared<VoiceEngine>());
        EXPECT_TRUE(app.build(make_app_context()).has_value());
        shell::Handlers handlers;
        handlers.window = [this](shell::Shell& s, std::string const& label, shell::WindowEvent const& event) {
            on_window_event(s, areas, label, event);
        };
        // From here destroy_window() leads to on_window_event without a test calling it.
        app.set_handlers(std::move(handlers));
        // Makes this thread the loop, so calls from the tests run directly while those from other
        // threads wait for run_pending().
        app.adopt_loop_thread();
    }

    // Opens a window directly, without the cascade or the fresh mark that open_fresh_window()
    // gives. The reference does not keep the window alive, so it must not be used after the window
    // is destroyed.
    shell::MemoryWindow& open(std::string const& label, shell::PhysicalPosition at = {})
    {
        // Copies the configured main window and changes the label alone.
        WindowConfig config = *app.context().window("main");
        config.label = label;
        auto built = app.build_window(config, {});
        EXPECT_TRUE(built.has_value());
        auto& window = static_cast<shell::MemoryWindow&>(**built);
        (void)window.set_position(at);
        return window;
    }

    // A file that does not exist reads as an empty text, which differs from the [] of an empty
    // list.
    std::string windows_json() const
    {
        std::ifstream in(windows_json_path());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool fresh(std::string const& label)
    {
        auto& state = app.state<FreshWindows>();
        std::lock_guard lock(state.mutex);
        return state.labels.contains(label);
    }

    // Members are built in this order: the home comes first, the runtime stands before the
    // services and the dispatcher that use it, and areas comes last because it needs both.
    test::TempHome home;
    shell::MemoryShell app;
    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    AppServices services = test::make_test_services(runtime);
    Dispatcher dispatcher { runtime };
    // No area registers: the window handler's own work is what these tests check.
    AreaSetup areas { dispatcher, std::make_shared<AppServices const>(services) };
};

// A new window is moved by 40 in both directions for each window already open. With one open at
// 100, 50 it lands at 140, 90.
TEST_F(AppWindowsTest, CascadesFreshWindowsFromTheFocusedWindow)
{
    auto& main = open("main", { 100, 50 });
    main.set_focused(true);
    ASSERT_TRUE(open_fresh_window(app).has_value());
    auto second = app.window("main-2");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->outer_position()->x, 140);
    EXPECT_EQ(second->outer_position()->y, 90);
    EXPECT_TRUE(second->is_focused().value());
    EXPECT_TRUE(fresh("main-2"));
    // main is left out of the recorded list.
    EXPECT_EQ(windows_json(), R"(["main-2"])");
}

// Three windows are counted, main, main-2 and main-4, so the step is 3 * 40 = 120: 500 becomes 620
// and 400 becomes 520.
TEST_F(AppWindowsTest, FillsTheGapAndCountsEveryOpenWindowButQuickEntry)
{
    open("main", { 10, 10 });
    open("main-2");
    open("main-4");
    auto& quick = open("quick-entry", { 500, 400 });
    quick.set_focused(true);
    ASSERT_TRUE(open_fresh_window(app).has_value());
    auto third = app.window("main-3");
    ASSERT_NE(third, nullptr);
    // Placed from the focused quick-entry window, three windows counted.
    EXPECT_EQ(third->outer_position()->x, 620);
    EXPECT_EQ(third->outer_position()->y, 520);
}

// The position stays at its default of 0, where a moved window would be at 140.
TEST_F(AppWindowsTest, AFullscreenSourceGivesAFullscreenWindowThatIsNotMoved)
{
    auto& main = open("main", { 100, 100 });
    main.set_fullscreen(true);
    auto label = open_seeded_window(app, { { "k", "v", true } });
    ASSERT_TRUE(label.has_value());
    EXPECT_EQ(*label, "main-2");
    EXPECT_EQ(app.window("main-2")->outer_position()->x, 0);
    EXPECT_FALSE(fresh("main-2")) << "seeded windows are not fresh";
}

TEST_F(AppWindowsTest, OpensWindowsFromTaskThreadsOnTheLoop)
{
    open("main");
    // Both slots exist before the threads start, and each thread writes its own one, so no lock is
    // needed.
    std::vector<Result<void>> results(2);
    std::thread first([&] { results[0] = open_fresh_window(app); });
    std::thread second([&] { results[1] = open_fresh_window(app); });
    // Both requests wait for the loop; run it until both windows exist.
    for (int i = 0; i < 200 && app.window_labels().size() < 3; ++i) {
        app.run_pending();
        std::this_thread::sleep_for(5ms);
    }
    // Joined after the loop has run: the threads wait for the loop, so joining them first would
    // never end.
    first.join();
    second.join();
    EXPECT_TRUE(results[0].has_value());
    EXPECT_TRUE(results[1].has_value());
    // Two different labels came out although both requests were under way together, so the number
    // is settled on the loop, one request after the other.
    EXPECT_EQ(app.window_labels(), (std::vector<std::string> { "main", "main-2", "main-3" }));
}

// The choice falls on the last focused window while it is open, then on main, and on nothing when
// no window fits.
TEST_F(AppWindowsTest, TargetWindowFallsBackToLastFocusedThenMain)
{
    EXPECT_EQ(target_window_label(app), std::nullopt);
    auto& main = open("main");
    (void)main.hide();
    EXPECT_EQ(target_window_label(app), "main") << "a hidden main still counts";
    open("main-2");
    // The event is handed in directly, which records main-2 as last focused without touching the
    // shell's own focus.
    on_window_event(app, areas, "main-2", shell::WindowEvent { shell::WindowEventKind::Focused, true, {} });
    EXPECT_EQ(target_window_label(app), "main-2");
    auto& quick = open("quick-entry");
    quick.set_focused(true);
    EXPECT_EQ(target_window_label(app), "main-2") << "the quick-entry window is never the target";
    // Once it is destroyed, the last focused label no longer counts and the choice falls back.
    app.destroy_window("main-2");
    EXPECT_EQ(target_window_label(app), "main");
}

// With a window to ask, a new one is requested from its page by an event; with none, the window is
// opened at once and gets main-2, not main.
TEST_F(AppWindowsTest, RequestNewWindowAsksTheTargetPageOrOpensOne)
{
    request_new_window(app, runtime);
    // The opening goes through the runtime, so the loop is run until it appears, for about a
    // second at most.
    for (int i = 0; i < 200 && app.window_labels().empty(); ++i) {
        app.run_pending();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(app.window_labels(), std::vector<std::string> { "main-2" }) << "with no window at all, one is opened";

    open("main");
    request_new_window(app, runtime);
    auto const events = app.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "app:new-window");
    // main-2 is the target although main was opened later, since a freshly opened window takes the
    // focus.
    EXPECT_EQ(events.back().payload, Json("main-2"));
}

TEST_F(AppWindowsTest, WindowEventsFollowTheTable)
{
    auto& main = open("main");
    auto& second = open("main-2");
    second.set_fullscreen(true);

    // A resize is also how a change to or from fullscreen shows itself; the payload is the
    // window's state and not part of the event.
    on_window_event(app, areas, "main-2", shell::WindowEvent { shell::WindowEventKind::Resized, false, {} });
    auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "window:fullscreen-changed");
    EXPECT_EQ(events[0].target, "main-2") << "sent to the window concerned only";
    EXPECT_EQ(events[0].payload, Json(true));

    bool prevented = false;
    // The third member is what the handler calls to stop the close. main is stopped and hidden, so
    // it can be shown again.
    on_window_event(app, areas, "main", shell::WindowEvent { shell::WindowEventKind::CloseRequested, false, [&] { prevented = true; } });
    EXPECT_TRUE(prevented);
    EXPECT_FALSE(main.is_visible().value()) << "closing main hides it";

    prevented = false;
    // A further window is not stopped, so its close goes ahead.
    on_window_event(app, areas, "main-2", shell::WindowEvent { shell::WindowEventKind::CloseRequested, false, [&] { prevented = true; } });
    EXPECT_FALSE(prevented);

    // Destroying a further window drops it from windows.json and its fresh mark.
    {
        // The mark is set by hand because open() gives none. The lock ends with this block, before
        // the handler needs it.
        auto& state = app.state<FreshWindows>();
        std::lock_guard lock(state.mutex);
        state.labels.insert("main-2");
    }
    record_open_windows(app);
    EXPECT_EQ(windows_json(), R"(["main-2"])");
    app.destroy_window("main-2");
    EXPECT_EQ(windows_json(), "[]");
    EXPECT_FALSE(fresh("main-2"));
}

TEST_F(AppWindowsTest, AfterAnExitRequestDestroyedWindowsKeepWindowsJson)
{
    open("main");
    open("main-2");
    open("main-3");
    // Set before the windows are destroyed, or the first of them would already shorten the list.
    set_exit_requested(true);
    record_open_windows(app);
    app.destroy_window("main-3");
    app.destroy_window("main-2");
    // Cleared before the check, so that the flag does not reach later tests even when the check
    // fails.
    set_exit_requested(false);
    EXPECT_EQ(windows_json(), R"(["main-2","main-3"])");
}

// The inode tells whether the file was replaced: a new file in the old one's place has another
// number, while a file left alone keeps it.
TEST_F(AppWindowsTest, RecordingTheSameListAgainLeavesTheFileAsItWas)
{
    open("main");
    open("main-2");
    auto const inode = [] {
        struct stat st {};
        // 0 stands for a missing file, which the check after the first recording rules out.
        return ::stat(windows_json_path().c_str(), &st) == 0 ? st.st_ino : 0;
    };
    record_open_windows(app);
    auto const first = inode();
    ASSERT_NE(first, 0u);
    record_open_windows(app);
    EXPECT_EQ(inode(), first) << "the same list was written again";
    EXPECT_EQ(windows_json(), R"(["main-2"])");

    open("main-3");
    record_open_windows(app);
    EXPECT_NE(inode(), first) << "a changed list replaces the file";
    EXPECT_EQ(windows_json(), R"(["main-2","main-3"])");
}

// Anything but an array made up of texts gives an empty list. One wrong element drops the whole
// list: ["main-2", 3] does not give main-2.
TEST(WindowsJson, ReadsOnlyAnArrayOfTexts)
{
    test::TempHome home;
    struct Case {
        char const* text;
        std::vector<std::string> want;
    };
    Case const cases[] = {
        { R"(["main-2","main-3"])", { "main-2", "main-3" } },
        { "[]", {} },
        { "", {} },
        { "not json", {} },
        { R"({"main-2": true})", {} },
        { R"(["main-2", 3])", {} },
    };
    auto const path = home.root() / "windows.json";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // The stream is a temporary, so the text is written out and the file closed at the end of
        // this statement, before it is read. Opening it also empties what the case before left.
        std::ofstream(path) << c.text;
        EXPECT_EQ(read_window_labels(path), c.want);
    }
    // A missing file counts as an empty list and not as an error.
    EXPECT_TRUE(read_window_labels(home.root() / "missing.json").empty());
}

} // namespace
