// The application zoom command through the dispatcher: the level it limits,
// the factor it logs and the event every page hears.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_output.h"
#include "app_context.h"
#include "commands/menu/embedded_zoom.h"
#include "commands/menu/zoom_commands.h"
#include "state/app_state.h"
#include "state/embedded_webviews.h"
#include "support/temp_home.h"
#include "tests/support/command_fixture.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

// Levels enter here by three ways: the zoom_set_level command, handle_zoom_menu with a menu id,
// and set_webview_zoom_level for one view. The first and the ".host" menu ids change the
// application level in AppZoom, which scales the windows and is announced as an event; the others
// change one page's level in EmbeddedWebviews or send an intent to the target window. The tests
// share both state objects with the code they call, take the matching mutex when they touch its
// tables directly, and read results back from memory windows, emitted events and captured log
// lines. Two plain tests at the end run the command line program and the factor formula without
// the fixture.
class ZoomCommandsTest : public test::CommandFixture {
protected:
    ZoomCommandsTest()
    {
        app.manage(std::make_shared<AppZoom>());
        app.manage(std::make_shared<FreshWindows>());
        app.manage(std::make_shared<LastFocusedWindow>());
        // The app gets the same shared object the fixture keeps, so a test can prepare and inspect
        // the tables the commands work on.
        app.manage(embedded);
        bind(test::make_test_services(runtime));
        EXPECT_TRUE(app.build(make_app_context()).has_value());
    }

    shell::MemoryWindow& open(std::string const& label)
    {
        WindowConfig config = *app.context().window("main");
        config.label = label;
        auto built = app.build_window(config, {});
        EXPECT_TRUE(built.has_value());
        return static_cast<shell::MemoryWindow&>(**built);
    }

    // An embedded view in "main" with its address recorded, as creating one leaves it.
    shell::MemoryEmbeddedView& embed(std::string const& label)
    {
        shell::EmbeddedViewOptions options;
        options.label = label;
        options.url = "https://example.org/" + label;
        // The address is recorded while options still holds it; the next statement moves options
        // away.
        embedded->set_url(label, options.url);
        auto added = app.add_embedded_view("main", std::move(options));
        EXPECT_TRUE(added.has_value());
        return *app.memory_embedded_view(label);
    }

    // An empty label means no view is active. The label is not checked against existing views,
    // which lets a test name one that is already closed.
    void activate(std::optional<std::string> label)
    {
        std::unique_lock lock(embedded->active_mutex);
        embedded->active_label = std::move(label);
    }

    // Picks the zoom requests out of a window's recorded requests and keeps their order, so a test
    // can compare the list without knowing what else the window was asked to do.
    std::vector<std::string> zoom_requests(std::string const& label) const
    {
        std::vector<std::string> zooms;
        for (auto const& request : app.memory_window(label)->requests()) {
            if (request.starts_with("set_zoom"))
                zooms.push_back(request);
        }
        return zooms;
    }

    std::shared_ptr<EmbeddedWebviews> embedded = std::make_shared<EmbeddedWebviews>();
    // gtest builds a new fixture for each test, so a test starts with an empty log.
    log::ScopedCapture capture;
};

TEST_F(ZoomCommandsTest, SetLevelLimitsTheLevelAndTellsEveryPage)
{
    // The payload is compared as dumped text because JSON numbers compare by value: 3 and 3.0
    // would be equal, while "3.0" shows that a floating-point number was sent.
    struct Case {
        Json level;
        double applied;
        char const* payload;
        char const* log;
    };
    // Levels are limited to the range -3 to 3, and the scale is 1.2 to the applied level: 10
    // becomes 3 and gives 1.728, -7 becomes -3 and gives 0.579. Inside the range a level is kept
    // as it is, so 0.25 is not rounded to the half steps the menu uses.
    Case const cases[] = {
        { 10, 3.0, "3.0", "zoom: app level 10 requested, applying 3 (scale 1.728)" },
        { -7, -3.0, "-3.0", "zoom: app level -7 requested, applying -3 (scale 0.579)" },
        { 0.25, 0.25, "0.25", "zoom: app level 0.25 requested, applying 0.25 (scale 1.047)" },
        { 0, 0.0, "0.0", "zoom: app level 0 requested, applying 0 (scale 1.000)" },
        { -2.5, -2.5, "-2.5", "zoom: app level -2.5 requested, applying -2.5 (scale 0.634)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.level.dump());
        // Events pile up over the cases, so each case counts from where the last one ended.
        auto const before = app.events().size();
        EXPECT_EQ(call("zoom_set_level", Json { { "level", c.level } }), answer(c.applied));
        auto const events = app.events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().event, "app:zoom-level-changed");
        EXPECT_FALSE(events.back().target.has_value()) << "every page hears the new level";
        EXPECT_EQ(events.back().payload.dump(), c.payload);
        EXPECT_EQ(capture.sink().find(c.log).size(), 1u);
    }
}

TEST_F(ZoomCommandsTest, ALevelThatIsNotANumberIsRefused)
{
    auto const [ok, value] = call("zoom_set_level", R"({"level":"big"})");
    EXPECT_FALSE(ok);
    // The refusal comes before anything is announced, so no page hears of a level that was not
    // applied.
    EXPECT_TRUE(app.events().empty());
}

TEST_F(ZoomCommandsTest, TheLevelScalesEveryApplicationWindowButThePaletteAndEmbeddedViews)
{
    open("main");
    // This window refuses the factor, to show that one failure neither stops the others nor
    // reaches the caller.
    open("main-2").fail("set_zoom", "no page");
    open("quick-entry");
    auto& view = embed("embedded-1");
    {
        std::lock_guard lock(embedded->bounds_mutex);
        // The unscaled rectangle. At level 3 the factor is 1.728, so x goes from 10 to 17.28, y
        // from 20 to 34.56, the width from 300 to 518.4 and the height from 200 to 345.6. The
        // block ends before the command is called, so the test does not hold bounds_mutex while
        // the rectangle is being scaled.
        embedded->bounds["embedded-1"] = WebviewBounds { 10, 20, 300, 200 };
    }

    EXPECT_EQ(call("zoom_set_level", R"({"level": 3})"), answer(3.0)) << "a window refusing the factor fails nothing";
    // Lets queued work finish before the windows, the scripts and the log are checked.
    app.run_pending();

    EXPECT_EQ(zoom_requests("main"), std::vector<std::string> { "set_zoom 1.7280" });
    // The memory window records a request even when it is set to refuse it, so this shows the
    // attempt, not a success.
    EXPECT_EQ(zoom_requests("main-2"), std::vector<std::string> { "set_zoom 1.7280" });
    EXPECT_TRUE(zoom_requests("quick-entry").empty());
    for (auto const& request : view.requests())
        EXPECT_FALSE(request.starts_with("set_zoom")) << "an embedded page keeps its own zoom";
    // Its rectangle follows the application's factor.
    EXPECT_NEAR(view.position().x, 17.28, 1e-9);
    EXPECT_NEAR(view.position().y, 34.56, 1e-9);
    EXPECT_NEAR(view.size().width, 518.4, 1e-9);
    EXPECT_NEAR(view.size().height, 345.6, 1e-9);
    EXPECT_EQ(app.memory_window("main")->scripts(), std::vector<std::string> { "[window.devicePixelRatio, window.innerWidth]" });

    // The factor is read back from the window rather than repeated from the request: "main-2"
    // refused 1.728 and so still reports 1.000. The null is what a memory window answers to the
    // page script.
    char const* const logged[] = {
        "failed to set zoom on webview 'main-2': no page",
        "zoom: webview 'main' has factor 1.728",
        "zoom: webview 'main-2' has factor 1.000",
        "zoom: webview 'main' page [devicePixelRatio, innerWidth] = null",
    };
    for (auto const* line : logged) {
        SCOPED_TRACE(line);
        EXPECT_EQ(capture.sink().find(line).size(), 1u);
    }
    // The palette is left out of the reading too, not only out of the scaling.
    EXPECT_TRUE(capture.sink().find("zoom: webview 'quick-entry' has factor 1.000").empty());
}

TEST_F(ZoomCommandsTest, ReadingsThatFailAreLoggedAsWarnings)
{
    auto& main = open("main");
    // Both readings are made to fail at once, which shows that failing to read the factor does not
    // keep the page from being queried.
    main.fail("zoom", "gone");
    main.fail("evaluate", "no page");
    EXPECT_EQ(call("zoom_set_level", R"({"level": 1})"), answer(1.0));
    app.run_pending();
    EXPECT_EQ(capture.sink().find("zoom: can't read the factor of webview 'main': gone").size(), 1u);
    EXPECT_EQ(capture.sink().find("zoom: can't query the page in webview 'main': no page").size(), 1u);
}

TEST_F(ZoomCommandsTest, MenuItemsStepThePageZoomOfTheActiveViewOrAskTheTargetWindow)
{
    struct Case {
        std::string name;
        std::string id;
        std::optional<std::string> active;   // The active label; "embedded-1" exists.
        double page_level;                   // Level of "embedded-1" before.
        double app_level;                    // Application level before.
        double want_page_level;
        double want_app_level;
        std::optional<std::string> intent;   // Sent to "main-2" only.
        std::optional<std::string> warning;
    };
    // A step is 0.5 and the result is limited as elsewhere: 1 goes to 1.5, while -3 would become
    // -3.5 and stays -3. Plain ids act on the active view; with none, or with one that no longer
    // exists, the page level stays and the target window gets the intent instead, with a warning
    // only in the second case. The ".host" ids change the application level even while a view is
    // active. An unknown id changes nothing on either path.
    Case const cases[] = {
        { "in on the active view", "zoom.in", "embedded-1", 1, 0.5, 1.5, 0.5, std::nullopt, std::nullopt },
        { "out stops at -3", "zoom.out", "embedded-1", -3, 0, -3, 0, std::nullopt, std::nullopt },
        { "reset", "zoom.reset", "embedded-1", 2, 0, 0, 0, std::nullopt, std::nullopt },
        { "closed active view falls back", "zoom.in", "closed-1", 1, 0, 1, 0, "in",
            "per-webview zoom for 'closed-1' failed (webview 'closed-1' not found); deferring to renderer" },
        { "no active view", "zoom.out", std::nullopt, 1, 0, 1, 0, "out", std::nullopt },
        { "reset without active view", "zoom.reset", std::nullopt, 1, 0, 1, 0, "reset", std::nullopt },
        { "other ids do nothing", "menu:new-tab", "embedded-1", 1, 0, 1, 0, std::nullopt, std::nullopt },
        { "other ids without active view", "zoom.sideways", std::nullopt, 1, 0, 1, 0, std::nullopt, std::nullopt },
        { "host in at the top re-applies 3", "zoom.in.host", "embedded-1", 1, 3, 1, 3, std::nullopt, std::nullopt },
        { "host out", "zoom.out.host", "embedded-1", 1, 0, 1, -0.5, std::nullopt, std::nullopt },
        { "host reset", "zoom.reset.host", std::nullopt, 1, 2, 1, 0, std::nullopt, std::nullopt },
    };
    open("main");
    // The focused window is the one an intent goes to; "main" is open too, so a wrong choice would
    // show.
    open("main-2").set_focused(true);
    embed("embedded-1");
    auto& zoom = app.state<AppZoom>();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        activate(c.active);
        // The view, the state and the log live through the whole loop, so both levels are set anew
        // and the old requests and records are dropped before each case.
        embedded->set_zoom_level("embedded-1", c.page_level);
        zoom.store(c.app_level);
        auto const events_before = app.events().size();
        app.memory_window("main")->clear_requests();
        capture.sink().clear();

        handle_zoom_menu(app, c.id);

        EXPECT_EQ(capture.sink().find("zoom: menu event '" + c.id + "'").size(), 1u);
        EXPECT_DOUBLE_EQ(embedded->zoom_level("embedded-1"), c.want_page_level);
        EXPECT_DOUBLE_EQ(zoom.level(), c.want_app_level);
        auto const events = app.events();
        // Only the events this case added. The cast gives the iterator the signed offset it needs.
        std::vector<shell::EmittedEvent> const sent(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end());
        bool const host = c.id.ends_with(".host");
        // An assertion, not an expectation, because the checks below read sent[0].
        ASSERT_EQ(sent.size(), (c.intent || host) ? 1u : 0u);
        if (c.intent) {
            EXPECT_EQ(sent[0].event, "app:zoom-intent");
            EXPECT_EQ(sent[0].target, std::optional<std::string>("main-2")) << "the target window only";
            EXPECT_EQ(sent[0].payload, Json(*c.intent));
        }
        if (host) {
            EXPECT_EQ(sent[0].event, "app:zoom-level-changed");
            EXPECT_EQ(sent[0].payload, Json(c.want_app_level));
            // This holds at the limit too: stepping in from 3 leaves the level at 3, yet the
            // window is asked again and the event is sent.
            EXPECT_EQ(zoom_requests("main").size(), 1u) << "the windows follow the application level";
        } else {
            EXPECT_TRUE(zoom_requests("main").empty());
        }
        if (c.warning) {
            EXPECT_EQ(capture.sink().find(*c.warning).size(), 1u);
        }
    }
}

TEST_F(ZoomCommandsTest, AMenuIntentWithoutAWindowGoesNowhere)
{
    // No window is open and no view is active, so the intent has no one to go to; that passes
    // without a warning.
    handle_zoom_menu(app, "zoom.out");
    EXPECT_TRUE(app.events().empty());
    auto const records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u) << "only the menu event is logged";
    EXPECT_EQ(records[0].message, "zoom: menu event 'zoom.out'");
}

TEST_F(ZoomCommandsTest, APageZoomNeedsAViewAndIsLimited)
{
    open("main");
    auto& view = embed("embedded-1");
    struct Case {
        std::string label;
        double level;
        Result<double> want;
    };
    // The order matters for the checks after the loop: "embedded-1" is set to 3 first and then to
    // -1.5, so -1.5 is what its zoom and the table must show. An application window such as "main"
    // is accepted as well and gets its own entry.
    Case const cases[] = {
        { "embedded-1", 7, 3.0 },
        { "embedded-1", -1.5, -1.5 },
        { "main", 1, 1.0 },
        { "nowhere", 1, std::unexpected(std::string("webview 'nowhere' not found")) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label + " " + std::to_string(c.level));
        EXPECT_EQ(set_webview_zoom_level(app, c.label, c.level), c.want);
    }
    // 1.2 to the power -1.5 is about 0.761.
    EXPECT_NEAR(view.zoom(), std::pow(1.2, -1.5), 1e-9);
    EXPECT_EQ(zoom_requests("main"), std::vector<std::string> { "set_zoom 1.2000" });
    // A factor the view refuses is not recorded.
    view.fail("set_zoom", "the page is gone");
    // The view had -1.5 and refuses 2, so its entry must still read -1.5 below.
    EXPECT_EQ(set_webview_zoom_level(app, "embedded-1", 2), Result<double>(std::unexpected(std::string("the page is gone"))));
    std::lock_guard lock(embedded->zoom_mutex);
    EXPECT_EQ(embedded->zoom_levels, (std::map<std::string, double> { { "embedded-1", -1.5 }, { "main", 1 } }))
        << "a failed lookup or zoom leaves the table alone";
}

TEST(ZoomCli, TheFrontEndSetsTheLevelThroughTheProgram)
{
    test::TempHome home;
    auto const in = home.root() / "in.jsonl";
    auto const out = home.root() / "out.jsonl";
    // The stream is a temporary, closed at the end of this statement, so both requests are on disk
    // before the program starts.
    std::ofstream(in) << R"({"id": 1, "cmd": "zoom_set_level", "args": {"level": 10}})" "\n"
                      << R"({"id": 2, "cmd": "zoom_set_level", "args": {"level": "big"}})" "\n";
    std::string const command = std::string(QV_CLI_PATH) + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    // The program ends with 0 although the second request is refused; the refusal shows only in
    // that request's answer.
    ASSERT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);
    std::vector<nlohmann::json> lines;
    std::ifstream read(out);
    for (std::string line; std::getline(read, line);)
        lines.push_back(nlohmann::json::parse(line));
    // Answers and events share the output, so lines are found by content and no order between them
    // is assumed. Without a match the result is null, which has no keys.
    auto const find = [&](auto const& match) -> nlohmann::json {
        for (auto const& line : lines) {
            if (match(line))
                return line;
        }
        return nullptr;
    };
    EXPECT_EQ(find([](auto const& l) { return l.value("id", 0) == 1; }).value("ok", nlohmann::json()), nlohmann::json(3.0));
    EXPECT_TRUE(find([](auto const& l) { return l.value("id", 0) == 2; }).contains("error"));
    auto const event = find([](auto const& l) { return l.value("event", "") == "app:zoom-level-changed"; });
    ASSERT_TRUE(event.is_object());
    // Checked as text to see that the level stays a floating-point number on its way through the
    // program.
    EXPECT_EQ(event["payload"].dump(), "3.0");
    EXPECT_TRUE(event["target"].is_null());
}

TEST(ZoomFactor, IsOnePointTwoToTheLevel)
{
    EXPECT_DOUBLE_EQ(zoom_factor(0), 1.0);
    // 1.2 cubed is 1.728, and level -3 gives its inverse, about 0.5787. The wider tolerance on the
    // next two lines matches constants written to four decimals.
    EXPECT_NEAR(zoom_factor(3), 1.728, 1e-12);
    EXPECT_NEAR(zoom_factor(-3), 0.5787, 1e-4);
    EXPECT_NEAR(zoom_factor(1.5), 1.3145, 1e-4);
}

} // namespace
