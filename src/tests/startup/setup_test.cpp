/*
 * Runs the application's set-up against an in-memory shell and checks the calls it makes, the
 * windows it opens, what it logs and which failures it returns. Each test follows the same path:
 * files are written to a temporary home, `prepare_shell` registers facilities and areas, the shell
 * is built, and `app_setup` runs with the areas from the returned handle. Set-up can leave
 * rebuilds of the recent list running, so they are waited for before a shell is destroyed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "app_context.h"
#include "state/app_state.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "openreview/openreview_api.h"
#include "commands/menu/open_recent.h"
#include "services/app_services.h"
#include "setup.h"
#include "shell/facilities.h"
#include "shell/memory_shell.h"
#include "startup.h"
#include "support/temp_home.h"
#include "widgets/widget_routes.h"
#include "windows/app_windows.h"

using namespace quorval;

namespace {

// The home is declared before the shell and so outlives it. Preparation is a separate step rather
// than part of the constructor, which leaves a test time to write files first.
class SetupTest : public ::testing::Test {
protected:
    explicit SetupTest(std::vector<std::string> args = {})
        : app(std::move(args))
    {
    }
    // This body runs before the members are destroyed, so pending rebuilds end while the shell and
    // home still exist. Some tests use shells of their own and never call `prepare()`, so the wait
    // also has to work on an unprepared shell.
    ~SetupTest() override { wait_for_open_recent_rebuilds(app); }

    // The handle is kept in the fixture because set-up needs its areas later. Call this once per
    // test, before `app_setup` and `setup_trace`.
    void prepare()
    {
        handle = prepare_shell(app, rt::Runtime::shared());
        EXPECT_TRUE(app.build(make_app_context()).has_value());
        app.adopt_loop_thread();
    }

    // The calls the set-up made, without the preparation before it.
    std::vector<std::string> setup_trace() const
    {
        auto trace = app.trace();
        // The shell records `build` between the two phases, so what follows it belongs to set-up.
        // The marker is there only once `prepare()` has run.
        auto const start = std::find(trace.begin(), trace.end(), "build");
        return std::vector<std::string>(start + 1, trace.end());
    }

    // Takes raw text rather than a list so that malformed content can be written too. The home is
    // a parameter because some tests make a fresh one per case.
    void write_windows_json(std::string const& text, test::TempHome const& where)
    {
        std::filesystem::create_directories(where.data() / "orvantis");
        std::ofstream(where.data() / "orvantis" / "windows.json") << text;
    }

    test::TempHome home;
    shell::MemoryShell app;
    std::shared_ptr<App> handle;
};

TEST_F(SetupTest, RunsItsStepsInOrder)
{
    // `main` is listed although it is opened anyway, and `main-3` is listed twice; the expected
    // trace builds each of them once.
    write_windows_json(R"(["main","main-3","main-3"])", home);
    prepare();
    // The OpenReview area installs its session keeper as it registers; set-up
    // only gives it the windows to tell.
    EXPECT_TRUE(handle->services->openreview->has_session_hooks()) << "the session keeper is installed";
    ASSERT_TRUE(app_setup(app, *handle->areas).has_value());
    // The route inbox is managed before the listener that may park a route in it, and the tray's
    // state before the tray. Main comes before the remembered windows, and the quick-entry window
    // gets its capability before it is built.
    std::vector<std::string> const want = {
        "menu set_app_menu",
        "manage WidgetRouteInbox",
        "listen deep-link://new-url",
        "deep-link register_schemes",
        "manage TrayState",
        "tray create",
        "build_window main",
        "window-state restore main 47",
        "build_window main-3",
        "window-state restore main-3 47",
        "capability quick-entry",
        "build_window quick-entry",
    };
    EXPECT_EQ(setup_trace(), want);
    EXPECT_TRUE(app.window("main")->is_visible().value());
    // Built in advance but left hidden.
    EXPECT_FALSE(app.window("quick-entry")->is_visible().value());
}

TEST_F(SetupTest, ABrokenWindowsJsonReopensNothingAndLogsNothing)
{
    // An empty file, text that is not JSON, and valid JSON of the wrong shape: an object instead
    // of an array.
    for (char const* text : { "", "not json", R"({"main-2": 1})" }) {
        SCOPED_TRACE(text);
        // A new home for each round, declared before the shell so that it is still there when the
        // shell goes.
        test::TempHome again;
        write_windows_json(text, again);
        shell::MemoryShell other;
        auto const other_handle = prepare_shell(other, rt::Runtime::shared());
        ASSERT_TRUE(other.build(make_app_context()).has_value());
        // Capturing begins after the build, so records from the preparation do not count, and it
        // reaches down to info level, so more than warnings would be noticed.
        log::ScopedCapture capture(log::Filter::info());
        ASSERT_TRUE(app_setup(other, *other_handle->areas).has_value());
        wait_for_open_recent_rebuilds(other);
        EXPECT_EQ(other.window_labels(), (std::vector<std::string> { "main", "quick-entry" }));
        // The import server's thread and the push relay announce their
        // listeners on their own time.
        auto records = capture.sink().records();
        std::erase_if(records, [](log::Record const& record) {
            return record.thread == "import-bridge" || record.target == "orvantis_lib::git_push_relay";
        });
        EXPECT_TRUE(records.empty());
    }
}

TEST_F(SetupTest, AWindowThatCannotBeRestoredIsLoggedAndSkipped)
{
    write_windows_json(R"(["main-2","main-5"])", home);
    prepare();
    // Only `main-2` is made to fail. `main-5` comes after it in the list, so its presence shows
    // that the loop went on.
    app.fail_window_build("main-2", "no more windows");
    log::ScopedCapture capture;
    ASSERT_TRUE(app_setup(app, *handle->areas).has_value());
    EXPECT_EQ(capture.sink().find("failed to restore window main-2: no more windows", "orvantis_lib").size(), 1u);
    EXPECT_NE(app.window("main-5"), nullptr);
}

TEST_F(SetupTest, ReturnsTheErrorsThatStopTheProgram)
{
    struct Case {
        char const* name;
        std::function<void(shell::MemoryShell&)> arrange;
        std::string want;
    };
    // These three failures end set-up, unlike a remembered window that cannot be restored. The
    // text given to the shell must come back unchanged as the error.
    Case const cases[] = {
        { "menu", [](shell::MemoryShell& s) { s.facilities().fail_next("set_app_menu", "menu refused"); }, "menu refused" },
        { "tray", [](shell::MemoryShell& s) { s.facilities().fail_next("tray create", "no tray"); }, "no tray" },
        { "main window", [](shell::MemoryShell& s) { s.fail_window_build("main", "no display"); }, "no display" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome again;
        shell::MemoryShell other;
        auto const other_handle = prepare_shell(other, rt::Runtime::shared());
        ASSERT_TRUE(other.build(make_app_context()).has_value());
        // Arranged after the build and before set-up, so the failure meets set-up's own call.
        c.arrange(other);
        auto result = app_setup(other, *other_handle->areas);
        // Stands before the fatal check, which would leave the test and destroy the shell while a
        // rebuild might still be using it.
        wait_for_open_recent_rebuilds(other);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want);
    }
    // Without a `main` record the set-up cannot open its first window.
    shell::MemoryShell other;
    auto const other_handle = prepare_shell(other, rt::Runtime::shared());
    auto context = make_app_context();
    // Cleared before the build, because the shell takes its window records from this context.
    context.windows.clear();
    ASSERT_TRUE(other.build(context).has_value());
    auto result = app_setup(other, *other_handle->areas);
    wait_for_open_recent_rebuilds(other);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "main window config missing");
}

TEST_F(SetupTest, RemovesTheLegacyEmbeddingsFolder)
{
    auto const legacy = home.data() / "com.orvantis" / "embeddings";
    std::filesystem::create_directories(legacy / "nested");
    // A file in a nested folder makes the removal recursive; deleting an empty directory would not
    // be enough.
    std::ofstream(legacy / "nested" / "vectors.bin") << "x";
    prepare();
    ASSERT_TRUE(app_setup(app, *handle->areas).has_value());
    // The removal may finish after set-up has returned, so this polls for up to about a second.
    for (int i = 0; i < 200 && std::filesystem::exists(legacy); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(std::filesystem::exists(legacy));
}

// Hands the shell a command line with both the hidden flag and a link, so that the two are tested
// together.
class HiddenLaunch : public SetupTest {
protected:
    HiddenLaunch()
        : SetupTest({ "--start-hidden", "orvantis://widget?route=paper&id=7" })
    {
    }
};

TEST_F(HiddenLaunch, KeepsMainHiddenAndRoutesTheLaunchLinkOnce)
{
    write_windows_json(R"(["main-2"])", home);
    prepare();
    ASSERT_TRUE(app_setup(app, *handle->areas).has_value());
    EXPECT_FALSE(app.window("main")->is_visible().value());
    EXPECT_TRUE(app.window("main-2")->is_visible().value()) << "remembered windows are restored visible";
    auto const trace = setup_trace();
    // Main is restored with 39 here, against 47 in the ordinary launch above.
    EXPECT_NE(std::find(trace.begin(), trace.end(), "window-state restore main 39"), trace.end());
    auto& inbox = app.state<WidgetRouteInbox>();
    ASSERT_TRUE(inbox.pending.has_value());
    EXPECT_EQ(inbox.pending->route, "paper");
    // A second routing of the same link would have raised the number to 2.
    EXPECT_EQ(inbox.pending->seq, 1u);
}

} // namespace
