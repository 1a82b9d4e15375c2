/*
 * Sends deep links through an in-memory shell and checks where each one ends up: in a managed
 * inbox, in the shell's recorded events or in the captured log. One table test asks the two
 * sign-in predicates directly, while the other tests share a fixture that manages the state and
 * registers the import hook. A link is offered to one handler after another, and a handler that
 * returns true ends the search, even if it then drops the link. Import links may be finished on
 * another thread, so their tests poll with a time limit, whereas widget results are checked
 * straight after the call.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "app_context.h"
#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "menu/app_menu.h"
#include "state/app_state.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "base/url.h"
#include "commands/integration/import_bridge.h"
#include "deep_links.h"
#include "shell/memory_shell.h"
#include "support/temp_home.h"
#include "widgets/widget_routes.h"
#include "windows/app_windows.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

TEST(SignInReplies, AreRecognisedByExactSchemeHostAndPath)
{
    // Both predicates are run on every row, so a row also proves that a reply meant for one
    // sign-in is not claimed by the other.
    struct Case {
        char const* url;
        bool sign_in;
        bool alphaxiv;
    };
    // Query and fragment are ignored, but a trailing slash changes the path and so fails. With
    // three slashes the host is empty and `oauth` becomes part of the path, which does not match
    // either. Host case does not matter (`OAUTH` passes), while path case does (`AlphaXiv` fails).
    Case const cases[] = {
        { "orvantis://oauth/quorval", true, false },
        { "orvantis://oauth/quorval?code=1#x", true, false },
        { "orvantis://oauth/quorval/", false, false },
        { "https://oauth/quorval", false, false },
        { "orvantis:///oauth/quorval", false, false },
        { "orvantis://oauth/alphaxiv", false, true },
        { "orvantis://oauth/alphaxiv?state=s", false, true },
        { "orvantis://OAUTH/alphaxiv", false, true },
        { "orvantis://oauth/AlphaXiv", false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const url = Url::parse(c.url);
        // A fatal check, because the next lines dereference the result.
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(is_sign_in_callback_url(*url), c.sign_in);
        EXPECT_EQ(is_alphaxiv_oauth_deep_link(*url), c.alphaxiv);
    }
}

// Members are destroyed in reverse order: the areas and dispatcher go first, then the runtime they
// refer to, then the shell, the log capture and the temporary home.
class DeepLinksTest : public ::testing::Test {
protected:
    // Brings the shell to the point where links can be handled: state first, since the handlers
    // look it up by type, then the build, then this thread adopted as the loop thread. The
    // listener captures `this`, which holds because the shell is itself a member of the fixture.
    DeepLinksTest()
    {
        app.manage(std::make_shared<FreshWindows>());
        app.manage(std::make_shared<LastFocusedWindow>());
        app.manage(std::make_shared<DeepLinkInbox>());
        app.manage(std::make_shared<WidgetRouteInbox>());
        app.manage(std::make_shared<QuickEntryState>());
        app.manage(std::make_shared<AppMenuState>());
        app.manage(std::make_shared<VoiceEngine>());
        EXPECT_TRUE(app.build(make_app_context()).has_value());
        app.adopt_loop_thread();
        // Without this hook nothing would take import links, nor log the unrecognised ones that
        // several tests wait for.
        add_import_deep_links(areas);
        app.listen("deep-link://new-url", [this](Json const& payload) { on_deep_link_urls(app, areas, payload); });
    }

    // Starts from the `main` record and changes just the label, so each window opened here has
    // main's settings. The cast relies on the memory shell building memory windows. The shell
    // keeps the window, so the reference stays usable after the local handle is gone.
    shell::MemoryWindow& open(std::string const& label)
    {
        WindowConfig config = *app.context().window("main");
        config.label = label;
        auto built = app.build_window(config, {});
        EXPECT_TRUE(built.has_value());
        return static_cast<shell::MemoryWindow&>(**built);
    }

    // Names in the order of emission, which lets a test compare the whole sequence at once and so
    // also notice an extra event.
    std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        for (auto const& e : app.events())
            names.push_back(e.event);
        return names;
    }

    // Names the folder that import links are to be saved under. The folder is created first
    // because an output stream does not create it. Each call replaces the file, and the temporary
    // stream closes at the end of its statement, so the text is on disk before a link is sent.
    void set_last_root(std::string const& root)
    {
        std::filesystem::create_directories(home.config() / "orvantis");
        std::ofstream(home.config() / "orvantis" / "settings.json") << Json { { "lastRoot", root } }.dump();
    }

    test::TempHome home;
    log::ScopedCapture capture;
    shell::MemoryShell app;
    // After the shell, so its workers are gone before the shell they reach.
    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    Dispatcher dispatcher { runtime };
    // The integration area's deep-link hook, which takes the links that
    // start-up leaves to the areas.
    AreaSetup areas { dispatcher, std::make_shared<AppServices const>(AppServices { .runtime = &runtime }) };
};

TEST_F(DeepLinksTest, EachLinkGoesToTheFirstHandlerThatTakesIt)
{
    open("main");
    // One payload carries four links with four different outcomes: a parked widget route, a
    // sign-in reply, a link that falls through to the import handler, and a library to add.
    on_deep_link_urls(app, areas, Json::array({
                               "orvantis://widget?route=paper&id=W123",
                               "orvantis://oauth/quorval?code=abc",
                               "orvantis://oauth/quorval/",
                               "orvantis://excalidraw-lib#addLibrary=https%3A%2F%2Flibraries.example%2Fx.excalidrawlib",
                           }));
    auto& inbox = app.state<WidgetRouteInbox>();
    ASSERT_TRUE(inbox.pending.has_value());
    EXPECT_EQ(inbox.pending->route, "paper");
    EXPECT_EQ(inbox.pending->id, "W123");
    // Numbering starts at 1 for the first parked route; the set-up tests use this to tell one
    // routing from two.
    EXPECT_EQ(inbox.pending->seq, 1u);
    // Four links give two events, in link order. Neither the sign-in reply nor the unrecognised
    // link emits one.
    EXPECT_EQ(event_names(), (std::vector<std::string> { "widget:route-pending", "excalidraw:add-library" }));
    EXPECT_EQ(app.events()[0].target, "main");
    EXPECT_EQ(app.events()[1].payload, Json("https://libraries.example/x.excalidrawlib"));
    // The sign-in reply with a trailing slash is not one: the import handler logs it.
    auto const unrecognized = capture.sink().find("deep link: unrecognized route (expected /import)");
    ASSERT_EQ(unrecognized.size(), 1u);
    EXPECT_EQ(*unrecognized[0].field("link"), "orvantis://oauth/quorval/");
}

TEST_F(DeepLinksTest, WidgetLinksParkTheLastKnownRouteAndCountAsTakenWithoutOne)
{
    struct Case {
        char const* url;
        std::optional<std::string> route; // Nothing: counted as taken, nothing parked.
        std::optional<std::string> id;
        char const* warning;
    };
    // The word `widget` may stand as host, or as path when the host is empty, and further path
    // segments are ignored. Of repeated parameters the last wins, so
    // `route=search&route=paper&id=1&id=2` gives paper and 2. Values are decoded before they are
    // judged: `p%61per` is paper, `+` is a space, and the byte FF, which is not valid UTF-8,
    // becomes U+FFFD. Known routes are matched by case, so `Paper` is dropped.
    Case const cases[] = {
        { "orvantis:///widget?route=search", "search", std::nullopt, nullptr },
        { "orvantis://widget/extra?route=paper", "paper", std::nullopt, nullptr },
        { "orvantis://widget?route=search&route=paper&id=1&id=2", "paper", "2", nullptr },
        { "orvantis://widget?route=p%61per&id=two+words%2Fthree", "paper", "two words/three", nullptr },
        { "orvantis://widget?route=paper&id=%FFx", "paper", "\uFFFDx", nullptr },
        { "orvantis://widget?route=x", std::nullopt, std::nullopt, "widget deep link: unknown route dropped" },
        { "orvantis://widget?route=two+words", std::nullopt, std::nullopt, "widget deep link: unknown route dropped" },
        { "orvantis://widget?route=a%2Fb", std::nullopt, std::nullopt, "widget deep link: unknown route dropped" },
        { "orvantis://widget?route=Paper", std::nullopt, std::nullopt, "widget deep link: unknown route dropped" },
        { "orvantis://widget?id=5", std::nullopt, std::nullopt, "widget deep link: missing route= parameter" },
        { "orvantis://widget?route=", std::nullopt, std::nullopt, "widget deep link: missing route= parameter" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto& inbox = app.state<WidgetRouteInbox>();
        // The inbox and the log outlive each round. A route left from an earlier row would look
        // like a parked one, and an old warning would spoil the count of one.
        inbox.pending.reset();
        capture.sink().clear();
        // True even for the rows that only warn: the link counts as taken and is not passed on to
        // a later handler.
        EXPECT_TRUE(handle_widget_deep_link(app, *Url::parse(c.url)));
        EXPECT_EQ(inbox.pending.has_value(), c.route.has_value());
        // Guards the dereference, since the failed expectation above does not leave the loop.
        if (c.route && inbox.pending) {
            EXPECT_EQ(inbox.pending->route, *c.route);
            EXPECT_EQ(inbox.pending->id, c.id);
        }
        if (c.warning) {
            EXPECT_EQ(capture.sink().find(c.warning).size(), 1u);
        }
    }
    // Neither the host `other` nor the path `/widgets` is the word itself, so the link is refused
    // and left to other handlers.
    EXPECT_FALSE(handle_widget_deep_link(app, *Url::parse("orvantis://other/widgets?route=paper")));
}

TEST_F(DeepLinksTest, ImportLinksAreBufferedUntilTheFrontEndIsReady)
{
    // The folder has to exist: a last root that is gone counts as no open workspace and the link
    // would be dropped.
    auto const papers = (home.root() / "papers").string();
    std::filesystem::create_directories(papers);
    set_last_root(papers);
    open("main");
    on_deep_link_urls(app, areas, Json::array({ "orvantis://import?url=https%3A%2F%2Farxiv.org%2Fabs%2F2401.00001" }));
    auto& inbox = app.state<DeepLinkInbox>();
    // Takes the inbox's lock for each look, because the entry can be added by another thread while
    // this one polls.
    auto buffered = [&] {
        std::lock_guard lock(inbox.mutex);
        return inbox.pending.size();
    };
    // Waits at most 200 rounds of 5 ms, about a second, and stops as soon as the entry is there.
    for (int i = 0; i < 200 && buffered() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(buffered(), 1u);
    EXPECT_EQ(inbox.pending[0].url, "https://arxiv.org/abs/2401.00001");
    EXPECT_EQ(inbox.pending[0].kind, "arxiv");
    EXPECT_EQ(inbox.pending[0].parent_dir, papers);

    {
        // Plays the front end reporting ready. The flag changes under the inbox's lock, and from
        // then on an import is emitted as an event instead of being buffered.
        std::lock_guard lock(inbox.mutex);
        inbox.ready = true;
        inbox.pending.clear();
    }
    on_deep_link_urls(app, areas, Json::array({ "orvantis:///import?url=https%3A%2F%2Fopenreview.net%2Fforum%3Fid%3Dabc" }));
    for (int i = 0; i < 200 && app.events().empty(); ++i)
        std::this_thread::sleep_for(5ms);
    // Exactly one event after two links also shows that the first, buffered link emitted none.
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].event, "import-bridge:request");
    // Comparing text pins the key order as well: url, kind, parentDir. An object that sorts its
    // keys would put kind first.
    EXPECT_EQ(app.events()[0].payload.dump(),
        R"({"url":"https://openreview.net/forum?id=abc","kind":"openreview","parentDir":")" + papers + R"("})");
}

TEST_F(DeepLinksTest, ImportLinksWithoutAPaperOrAUniverseAreDroppedWithAWarning)
{
    auto const papers = home.root() / "papers";
    std::filesystem::create_directories(papers);
    struct Case {
        char const* link;
        bool universe; // Whether the last universe's folder still exists.
        std::string warning;
    };
    // An empty first `url=` is not rescued by a later one, unlike widget links, where the last
    // value wins. A bare paper number gets as far as the workspace check, so it needs no full
    // address.
    Case const cases[] = {
        { "orvantis://import?url=https%3A%2F%2Fexample.com%2Fpaper", true, "deep link: unsupported URL: https://example.com/paper" },
        { "orvantis://import?url=2401.00001", false, "deep link: no workspace open - ignoring import" },
        // The universe is looked for before the address is classified.
        { "orvantis://import?url=https%3A%2F%2Fexample.com%2Fpaper", false, "deep link: no workspace open - ignoring import" },
        { "orvantis://import?url=", true, "deep link: missing or empty url= parameter" },
        { "orvantis://import?url=&url=2401.00001", true, "deep link: missing or empty url= parameter" },
        { "orvantis://import?link=2401.00001", true, "deep link: missing or empty url= parameter" },
        { "orvantis://import", true, "deep link: missing or empty url= parameter" },
        { "orvantis://export?url=2401.00001", true, "deep link: unrecognized route (expected /import)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.link);
        // Several rows expect the same message, and one left from an earlier row would end the
        // wait below at once.
        capture.sink().clear();
        // `deleted` is never created, so the settings then name a folder that does not exist.
        set_last_root(c.universe ? papers.string() : (home.root() / "deleted").string());
        on_deep_link_urls(app, areas, Json::array({ c.link }));
        for (int i = 0; i < 200 && capture.sink().find(c.warning).empty(); ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(capture.sink().find(c.warning).size(), 1u);
    }
    auto& inbox = app.state<DeepLinkInbox>();
    // Checked once after the loop, as nothing empties the inbox between rows: a single link
    // buffered by mistake would still be there.
    std::lock_guard lock(inbox.mutex);
    EXPECT_TRUE(inbox.pending.empty());
}

TEST_F(DeepLinksTest, APayloadThatIsNotAnArrayOfUrlsDoesNothing)
{
    // In turn: a string where an array is expected, an array holding a number, and an array
    // holding text that does not parse as a URL.
    for (auto const& payload : { Json("orvantis://widget?route=x"), Json::array({ 1 }), Json::array({ "not a url" }) })
        on_deep_link_urls(app, areas, payload);
    EXPECT_FALSE(app.state<WidgetRouteInbox>().pending.has_value());
    // This check catches the first payload: had its link been routed, the unknown route `x` would
    // have parked nothing but logged a warning.
    EXPECT_TRUE(capture.sink().records().empty());
}

TEST_F(DeepLinksTest, SecondLaunchesRouteTheirLinkOpenWindowsOrRaiseMain)
{
    auto& main = open("main");
    (void)main.hide();

    // The argument list begins with the program's path. A link is read only when exactly one
    // argument follows it, as the calls below show.
    on_second_instance(app, runtime, { "/usr/bin/quorval", "--new-window" }, "/");
    EXPECT_FALSE(main.is_visible().value()) << "--new-window leaves main alone";
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].event, "app:new-window");
    EXPECT_EQ(app.events()[0].payload, Json("main"));

    on_second_instance(app, runtime, { "/usr/bin/quorval", "orvantis://widget?route=paper", "--new-window" }, "/");
    EXPECT_FALSE(app.state<WidgetRouteInbox>().pending.has_value()) << "three arguments carry no link";

    // Host and query match a widget link, so the scheme alone decides. The launch is then treated
    // as a plain one, which shows and focuses main.
    on_second_instance(app, runtime, { "/usr/bin/quorval", "https://widget/?route=paper" }, "/");
    EXPECT_FALSE(app.state<WidgetRouteInbox>().pending.has_value()) << "another scheme is not a link";
    EXPECT_TRUE(main.is_visible().value());
    EXPECT_TRUE(main.is_focused().value());

    (void)main.hide();
    // Main was hidden again just before, so its being visible afterwards is the work of this
    // launch.
    on_second_instance(app, runtime, { "/usr/bin/quorval", "orvantis://widget?route=paper" }, "/");
    ASSERT_TRUE(app.state<WidgetRouteInbox>().pending.has_value());
    EXPECT_TRUE(main.is_visible().value()) << "a link launch also brings main forward";
    // The current link is the one accepted launch link; those passed over in the earlier launches
    // are not in the list.
    EXPECT_EQ(app.deep_links().current(), std::vector<std::string> { "orvantis://widget?route=paper" });
}

} // namespace
