// The widget commands through the dispatcher: routes parked by widget links
// and taken by a page, on a clock the test moves, and the size limits of
// what a page publishes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "app_context.h"
#include "base/clock.h"
#include "base/url.h"
#include "menu/app_menu.h"
#include "state/app_state.h"
#include "support/temp_home.h"
#include "tests/support/command_fixture.h"
#include "widgets/widget_routes.h"
#include "windows/app_windows.h"

using namespace quorval;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Deep links go in through handle_widget_deep_link, and the page's side is played by invoking
// widget_take_pending_route under a window's label. Between the two a route waits in the
// WidgetRouteInbox held as app state, and its age is read from a manual clock, so the lifetime
// tests need no sleeping. The constructor has an order to keep: the clock goes into the services
// before they are bound and before the inbox is built from them, and the state is managed before
// app.build. The publishing test needs no window and compares whole answers from the fixture's
// call.
class WidgetCommandsTest : public test::CommandFixture {
protected:
    WidgetCommandsTest()
    {
        auto services = test::make_test_services(runtime);
        // Advancing this clock is what ages a parked route; an inbox built from services with
        // another clock would ignore the test's advance.
        services.clock = clock;
        bind(services);
        app.manage(std::make_shared<FreshWindows>());
        app.manage(std::make_shared<LastFocusedWindow>());
        app.manage(std::make_shared<QuickEntryState>());
        app.manage(std::make_shared<AppMenuState>());
        app.manage(make_widget_route_inbox(services));
        EXPECT_TRUE(app.build(make_app_context()).has_value());
        fs::create_directories(root / "notes");
        hold_open(root);
    }

    shell::MemoryWindow& open(std::string const& label)
    {
        // Starts from the configuration of "main" and changes only the label, so "main-2" differs
        // from "main" in nothing else until a test focuses it.
        WindowConfig config = *app.context().window("main");
        config.label = label;
        auto built = app.build_window(config, {});
        EXPECT_TRUE(built.has_value());
        return static_cast<shell::MemoryWindow&>(**built);
    }

    // ASSERT_TRUE leaves only this helper, so after a text that does not parse the calling test
    // carries on with no route parked.
    void link(std::string const& text)
    {
        auto url = Url::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_TRUE(handle_widget_deep_link(app, *url));
    }

    Json take_from(std::string const& label)
    {
        // A refused command marks the test failed and its error value is still returned, so the
        // caller's comparison fails as well.
        auto result = app.invoke(label, "widget_take_pending_route", Json::object());
        EXPECT_TRUE(result.wait_for(20s));
        EXPECT_TRUE(result.ok()) << result.value();
        return result.value();
    }

    test::TempHome home;
    // Declared after home because it is built from it; members are initialised in order of
    // declaration.
    fs::path root = home.root() / "lib";
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
};

TEST_F(WidgetCommandsTest, APageTakesTheParkedRouteOnce)
{
    open("main");
    link("orvantis://widget?route=paper&id=W123");
    EXPECT_EQ(take_from("main"), Json::parse(R"({"route":"paper","id":"W123","path":null,"seq":1})"));
    EXPECT_EQ(take_from("main"), Json(nullptr)) << "a route is handed over once";
    link("orvantis://widget?route=search&id=q1");
    link("orvantis://widget?route=paper&id=W7");
    // The three links of this test took the numbers 1, 2 and 3. The search link used up 2 although
    // no page took it, so the route that replaced it carries 3.
    EXPECT_EQ(take_from("main"), Json::parse(R"({"route":"paper","id":"W7","path":null,"seq":3})"))
        << "a newer link replaces the one not taken";
    EXPECT_EQ(take_from("main").dump(), "null");
}

TEST_F(WidgetCommandsTest, AnUnknownRouteIsDroppedAndLeavesTheParkedOneAndTheCount)
{
    open("main");
    link("orvantis://widget?route=search&id=q1");
    // Drops the requests the first link caused, so the check below sees only what the unknown
    // route does.
    app.memory_window("main")->clear_requests();
    auto const events_before = app.events().size();
    link("orvantis://widget?route=settings&id=x");
    EXPECT_TRUE(app.memory_window("main")->requests().empty()) << "no window is raised for it";
    EXPECT_EQ(app.events().size(), events_before);
    EXPECT_EQ(take_from("main"), Json::parse(R"({"route":"search","id":"q1","path":null,"seq":1})"));
    link("orvantis://widget?route=paper");
    EXPECT_EQ(take_from("main").value("seq", 0), 2) << "a dropped link takes no number";
}

TEST_F(WidgetCommandsTest, ARouteWaitsUpToItsLifetime)
{
    struct Case {
        std::chrono::seconds wait;
        bool taken;
    };
    // The limit is inclusive: at 120 seconds the route is still handed over, at 121 it is gone.
    // The clock runs on from case to case, but each case parks its own link first, so its wait
    // counts from there.
    Case const cases[] = { { 0s, true }, { 119s, true }, { 120s, true }, { 121s, false } };
    open("main");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.wait.count());
        link("orvantis://widget?route=paper");
        clock->advance(c.wait);
        EXPECT_EQ(take_from("main").is_object(), c.taken);
        EXPECT_EQ(take_from("main"), Json(nullptr)) << "a route too old is dropped, not kept";
    }
}

TEST_F(WidgetCommandsTest, ARouteWaitsForItsTargetWhileThatWindowExists)
{
    open("main");
    // Focus makes "main-2" the target of the link. The early take from "main" gets null and must
    // not use the route up, since "main" gets it later.
    open("main-2").set_focused(true);
    link("orvantis://widget?route=paper&id=1");
    EXPECT_EQ(take_from("main"), Json(nullptr));
    app.destroy_window("main-2");
    EXPECT_EQ(take_from("main").value("id", ""), "1") << "once the target is gone any window takes it";
}

TEST_F(WidgetCommandsTest, ALinkKeepsAPathOnlyInsideAnOpenUniverse)
{
    std::ofstream(root / "notes" / "a.md") << "note";
    fs::create_directories(home.root() / "elsewhere");
    fs::create_symlink(home.root() / "elsewhere", root / "notes" / "out");
    struct Case {
        std::string path;
        bool kept;
    };
    // Two refused paths look inside the library when read as text: "notes/out" is a symlink to the
    // outside folder, and "notes/../../elsewhere" climbs out of it. The relative "notes/a.md" is
    // refused even though such a file exists under the library.
    Case const cases[] = {
        { (root / "notes" / "a.md").string(), true },
        { root.string(), true },
        { (home.root() / "elsewhere").string(), false },
        { (root / "notes" / "out").string(), false },
        { (root / "notes" / ".." / ".." / "elsewhere").string(), false },
        { "notes/a.md", false },
    };
    open("main");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        link("orvantis://widget?route=paper&path=" + c.path);
        auto const taken = take_from("main");
        ASSERT_TRUE(taken.is_object()) << "the route is parked either way";
        EXPECT_EQ(taken["path"], c.kept ? Json(c.path) : Json(nullptr));
    }
}

TEST_F(WidgetCommandsTest, APathWhoseUniverseClosedWhileWaitingIsLeftOut)
{
    open("main");
    auto const note = (root / "notes").string();
    link("orvantis://widget?route=paper&id=1&path=" + note);
    auto& inbox = app.state<WidgetRouteInbox>();
    // A copy, not a reference, so the real check survives the assignment below and can be put
    // back.
    auto const allowed = inbox.path_allowed;
    inbox.path_allowed = [](std::string_view) { return false; }; // The universe is closed now.
    EXPECT_EQ(take_from("main"), Json::parse(R"({"route":"paper","id":"1","path":null,"seq":1})"));
    inbox.path_allowed = allowed;
    link("orvantis://widget?route=paper&id=2&path=" + note);
    // With the real check back the same path is kept, so the null above came from the check made
    // when the route was taken, not from the path itself.
    EXPECT_EQ(take_from("main")["path"], Json(note));
}

TEST_F(WidgetCommandsTest, PublishedTextsAreHeldToTheirLimits)
{
    struct Case {
        char const* command;
        std::size_t size;
        std::pair<bool, Json> answer;
    };
    // Both limits are inclusive, and one byte more is refused. The size is that of the text alone:
    // 65536 letters pass, though quoting them as JSON adds two bytes. A run of "x" is not valid
    // JSON either, so these commands accept text they could not parse.
    Case const cases[] = {
        { "widget_publish_snapshot", 65536, answer(nullptr) },
        { "widget_publish_snapshot", 65537, failure("widget snapshot is 65537 bytes, over the 65536-byte limit") },
        { "widget_publish_index", 4194304, answer(nullptr) },
        { "widget_publish_index", 4194305, failure("library index is 4194305 bytes, over the 4194304-byte limit") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.size));
        EXPECT_EQ(call(c.command, Json { { "json", std::string(c.size, 'x') } }), c.answer);
    }
    EXPECT_EQ(call("widget_clear_snapshot", "{}"), answer(nullptr));
    EXPECT_EQ(call("widget_clear_index", "{}"), answer(nullptr));
}

} // namespace
