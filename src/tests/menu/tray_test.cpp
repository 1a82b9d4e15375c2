// The tray: its menu and the labels of the reported tabs, tray_set_tabs
// through the dispatcher, what each chosen item does (quit included), where a
// chosen tab goes, the click logic a click-reporting host would feed, the
// import item following the windows' universes, and a desktop without a tray
// host.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_context.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/log_output.h"
#include "commands/menu/tray.h"
#include "commands/menu/tray_icon_image.h"
#include "menu/app_menu.h"
#include "state/app_state.h"
#include "support/temp_home.h"
#include "tests/support/command_fixture.h"
#include "windows/app_windows.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

// One line per entry, submenu entries indented: kind, id, label, and
// "disabled" or an accelerator where there is one.
void describe_menu(std::vector<shell::MenuItem> const& items, std::vector<std::string>& out, std::string const& indent = "")
{
    // Entries are written in menu order, with a submenu's children right after it and two spaces
    // deeper. The id and the quoted label are joined by one space, so a submenu without an id
    // reads `sub  "Tabs"` with two spaces. A separator skips the rest, as it has no id or label to
    // show.
    for (auto const& item : items) {
        if (item.kind == shell::MenuItem::Kind::Separator) {
            out.push_back(indent + "---");
            continue;
        }
        std::string line = indent + (item.kind == shell::MenuItem::Kind::Submenu ? "sub " : "") + item.id + " \""
            + item.label + "\"";
        if (!item.enabled)
            line += " disabled";
        if (!item.accelerator.empty())
            line += " accel " + item.accelerator;
        out.push_back(line);
        describe_menu(item.children, out, indent + "  ");
    }
}

std::vector<std::string> described(std::vector<shell::MenuItem> const& items)
{
    std::vector<std::string> out;
    describe_menu(items, out);
    return out;
}

// Counts pieces, not bytes: 61 times a two-byte character gives 61 characters in 122 bytes, which
// is what the label limits are tested with.
std::string repeated(std::string const& piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Fixture that builds the shell from the program's own context and manages the states the tray's
// actions look up. The icon itself is left to start_tray, so a test can first arrange for a
// missing host or a failure.
class TrayTest : public test::CommandFixture {
protected:
    TrayTest()
    {
        services = test::make_test_services(runtime);
        bind(services);
        app.manage(std::make_shared<FreshWindows>());
        app.manage(std::make_shared<LastFocusedWindow>());
        app.manage(std::make_shared<QuickEntryState>());
        app.manage(std::make_shared<AppMenuState>());
        EXPECT_TRUE(app.build(make_app_context()).has_value());
    }

    void start_tray()
    {
        // The assertion returns from this helper but not from the test that called it; it is
        // allowed here because the function returns void.
        auto built = build_tray(app, services);
        ASSERT_TRUE(built.has_value()) << built.error();
    }

    shell::MemoryWindow& open(std::string const& label)
    {
        // Takes a copy of the "main" window's configuration and changes its label, so the context
        // has to be built before this is called.
        WindowConfig config = *app.context().window("main");
        config.label = label;
        auto built = app.build_window(config, {});
        EXPECT_TRUE(built.has_value());
        // The cast holds because the fixture's shell is the in-memory one, whose windows are
        // MemoryWindow objects.
        auto& window = static_cast<shell::MemoryWindow&>(**built);
        window.clear_requests();
        return window;
    }

    // Read as the bridge reads a page's call, so a key given twice reaches
    // the command as given.
    std::pair<bool, Json> call_from(std::string const& label, std::string const& command, char const* args)
    {
        auto payload = json::parse(args);
        EXPECT_TRUE(payload.has_value()) << args;
        auto result = app.invoke(label, command, payload.value_or(Json()));
        // The wait is in real time, as a command may finish on another thread; the limit turns a
        // lost answer into a failure instead of a hang.
        EXPECT_TRUE(result.wait_for(20s)) << command << " did not answer";
        return { result.ok(), result.value() };
    }

    std::vector<shell::MenuItem> icon_menu() const
    {
        // facilities() cannot be called on a const shell, hence the cast; nothing is changed
        // through it. The menu is returned as a copy, a snapshot that later changes do not touch,
        // and it is empty when there is no icon.
        auto icon = const_cast<shell::MemoryShell&>(app).facilities().tray_icon();
        return icon ? icon->menu : std::vector<shell::MenuItem> {};
    }

    // Member order puts this in place before the constructor body builds the shell, and removes it
    // after `services`.
    test::TempHome home;
    AppServices services;
};

std::vector<std::string> const kMenuWithoutTabs = {
    R"(tray:show "Show Quorval")",
    "tray:quick-entry \"Search Quorval\u2026\"",
    "---",
    R"(sub  "Tabs")",
    R"(  tray:tabs:empty "No open tabs" disabled)",
    "tray:import \"Import\u2026\" disabled",
    "---",
    R"(tray:quit "Quit")",
};

TEST_F(TrayTest, TheIconStartsWithNoTabsItsOwnImageAndTheMenuOnTheRightButtonOnly)
{
    start_tray();
    auto const icon = app.facilities().tray_icon();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->id, "main");
    EXPECT_EQ(icon->tooltip, "Quorval");
    // The left button is kept free for the click logic, where its release toggles the palette.
    EXPECT_FALSE(icon->menu_on_left_click);
    EXPECT_EQ(described(icon->menu), kMenuWithoutTabs);

    // A 128x128 PNG with 8-bit RGBA pixels: the signature, then IHDR.
    auto const png = tray_icon_png();
    // With both ends given, std::equal also compares the lengths, so a truncated image would not
    // pass.
    EXPECT_TRUE(std::equal(icon->image.begin(), icon->image.end(), png.begin(), png.end()));
    // Must stop the test when it fails: the next line copies the first 26 bytes and would read
    // past the end of a shorter image.
    ASSERT_GT(png.size(), 33u);
    std::vector<std::uint8_t> const head(png.begin(), png.begin() + 26);
    std::vector<std::uint8_t> const want = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D',
        'R', 0, 0, 0, 128, 0, 0, 0, 128, 8, 6 };
    EXPECT_EQ(head, want);

    // The fixture does not manage this state; it is there because build_tray ran.
    auto const& state = app.state<TrayState>();
    EXPECT_TRUE(state.created);
    EXPECT_EQ(state.import_item, "tray:import");
}

TEST(TrayTabLabel, BlankTitlesAreUntitledAndLongOnesAreCutByCharacters)
{
    struct Case {
        char const* name;
        TrayTab tab;
        std::string want;
    };
    std::string const a60 = repeated("a", 60);
    // The limit is 60 characters and includes the mark and its space. An active title of 58 gives
    // 2 + 58 = 60 and fits; with 59 it would be 61, so the first 59 characters are kept, 2 of mark
    // and 57 of title, and the ellipsis makes 60. Blankness is judged on the title alone, before
    // the mark is added.
    Case const cases[] = {
        { "plain", { "t", "Attention Is All You Need", false }, "Attention Is All You Need" },
        { "active", { "t", "Notes", true }, "\u25CF Notes" },
        { "empty", { "t", "", false }, "Untitled" },
        { "spaces", { "t", "   ", false }, "Untitled" },
        { "active spaces", { "t", "   ", true }, "\u25CF Untitled" },
        { "unicode spaces", { "t", "\u3000\u00A0\t\u2028\u0085", false }, "Untitled" },
        // U+200B is not white space, so the title is not blank.
        { "zero width space", { "t", "\u200B", false }, "\u200B" },
        { "kept untrimmed", { "t", "  padded  ", false }, "  padded  " },
        { "60 characters", { "t", a60, false }, a60 },
        { "61 characters", { "t", a60 + "b", false }, repeated("a", 59) + "\u2026" },
        { "active 58", { "t", repeated("a", 58), true }, "\u25CF " + repeated("a", 58) },
        { "active 59", { "t", repeated("a", 59), true }, "\u25CF " + repeated("a", 57) + "\u2026" },
        { "two-byte characters", { "t", repeated("\u00E9", 61), false }, repeated("\u00E9", 59) + "\u2026" },
        { "four-byte characters", { "t", repeated("\U0001D6FC", 70), true },
            "\u25CF " + repeated("\U0001D6FC", 57) + "\u2026" },
        { "mixed widths at the cut", { "t", repeated("a", 58) + "\u4E2D\U0001F600x", false },
            repeated("a", 58) + "\u4E2D\u2026" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tray_tab_label(c.tab), c.want);
    }
}

TEST_F(TrayTest, ReportedTabsReplaceTheMenuAndBadReportsChangeNothing)
{
    start_tray();
    // The first tab carries an unknown field, which is ignored. The second leaves out `active`,
    // which then counts as false, and has a blank title, which becomes Untitled.
    EXPECT_EQ(call("tray_set_tabs",
                  R"({"tabs":[{"id":"a1","title":"Reading list","active":true,"extra":1},{"id":"b2","title":" "}]})"),
        answer(nullptr));
    // The reported tabs take the place of the disabled placeholder, each with its id appended to
    // `tray:tab:`. The rest of the menu is the same as without tabs.
    std::vector<std::string> const with_tabs = {
        R"(tray:show "Show Quorval")",
        "tray:quick-entry \"Search Quorval\u2026\"",
        "---",
        R"(sub  "Tabs")",
        "  tray:tab:a1 \"\u25CF Reading list\"",
        R"(  tray:tab:b2 "Untitled")",
        "tray:import \"Import\u2026\" disabled",
        "---",
        R"(tray:quit "Quit")",
    };
    EXPECT_EQ(described(icon_menu()), with_tabs);

    struct Case {
        char const* args;
        char const* error;
    };
    // `id` and `title` are required and `active` is checked for its type when given. A lone tab
    // that is not wrapped in a list is refused as well.
    Case const refused[] = {
        { R"({})", "invalid args `tabs` for command `tray_set_tabs`: command tray_set_tabs missing required key tabs" },
        { R"({"tabs":[{"title":"x"}]})", "invalid args `tabs` for command `tray_set_tabs`: missing field `id`" },
        { R"({"tabs":[{"id":"x"}]})", "invalid args `tabs` for command `tray_set_tabs`: missing field `title`" },
        { R"({"tabs":[{"id":"x","title":3}]})",
            "invalid args `tabs` for command `tray_set_tabs`: invalid type: integer `3`, expected a string" },
        { R"({"tabs":[{"id":"x","title":"t","active":"yes"}]})",
            "invalid args `tabs` for command `tray_set_tabs`: invalid type: string \"yes\", expected a boolean" },
        { R"({"tabs":[{"id":"x","id":"y","title":"t"}]})",
            "invalid args `tabs` for command `tray_set_tabs`: duplicate field `id`" },
        { R"({"tabs":{"id":"x","title":"t"}})",
            "invalid args `tabs` for command `tray_set_tabs`: invalid type: map, expected a sequence" },
    };
    // The menu still shows the two tabs after each refusal, so a report has to be read completely
    // before anything is replaced.
    for (auto const& c : refused) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(call_from("main", "tray_set_tabs", c.args), failure(c.error));
        EXPECT_EQ(described(icon_menu()), with_tabs);
    }

    // An empty list is a valid report, not a refusal, and brings the placeholder back.
    EXPECT_EQ(call("tray_set_tabs", R"({"tabs":[]})"), answer(nullptr));
    EXPECT_EQ(described(icon_menu()), kMenuWithoutTabs);
}

TEST_F(TrayTest, AFailedMenuChangeIsTheAnswer)
{
    start_tray();
    // Set after start_tray, so it strikes the menu change made by the report and not the creation
    // of the icon.
    app.facilities().fail_next("tray set_menu", "the indicator went away");
    // The shell's message becomes the command's error word for word, and the icon keeps the menu
    // it had.
    EXPECT_EQ(call("tray_set_tabs", R"({"tabs":[{"id":"a","title":"A"}]})"), failure("the indicator went away"));
    EXPECT_EQ(described(icon_menu()), kMenuWithoutTabs);
}

TEST_F(TrayTest, ChosenItemsRaiseMainAndTellEveryPage)
{
    start_tray();
    auto& main = open("main");
    open("main-2");
    struct Case {
        char const* id;
        std::vector<std::string> main_requests;
        char const* event; // nullptr: none
        Json payload;
    };
    std::vector<std::string> const raised = { "show", "unminimize", "set_focus" };
    // Everything after `tray:tab:` is the tab's id, so it may be empty or hold a colon itself:
    // `tray:tab:a:b` sends "a:b". `tray:tabs:empty` does not match that prefix, as an `s` stands
    // where the colon should be. The other ids are compared whole, so `tray:shows` does nothing.
    Case const cases[] = {
        { "tray:show", raised, nullptr, nullptr },
        { "tray:import", raised, "tray:open-import", nullptr },
        // No window has reported tabs yet, so the tab goes to "main" and every page.
        { "tray:tab:abc", raised, "tray:activate-tab", "abc" },
        { "tray:tab:", raised, "tray:activate-tab", "" },
        { "tray:tab:a:b", raised, "tray:activate-tab", "a:b" },
        { "tray:tabs:empty", {}, nullptr, nullptr },
        { "tray:shows", {}, nullptr, nullptr },
        { "menu:show", {}, nullptr, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        // Both the requests and the event count are taken anew for each row, so a row sees just
        // its own effects.
        main.clear_requests();
        auto const before = app.events().size();
        on_tray_menu_event(app, services, c.id);
        EXPECT_EQ(main.requests(), c.main_requests);
        auto const events = app.events();
        if (c.event == nullptr) {
            EXPECT_EQ(events.size(), before);
            continue;
        }
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().event, c.event);
        // An event without a target goes to all pages, so "main-2" hears it although it is not
        // raised.
        EXPECT_FALSE(events.back().target.has_value()) << "every page hears it";
        EXPECT_EQ(events.back().payload, c.payload);
    }
}

TEST_F(TrayTest, ATabGoesToTheWindowThatReportedItWhileThatWindowExists)
{
    start_tray();
    auto& main = open("main");
    auto& second = open("main-2");
    // The report comes from "main-2", and that window is remembered along with the tabs.
    EXPECT_EQ(call_from("main-2", "tray_set_tabs", R"({"tabs":[{"id":"x","title":"X"}]})"), answer(nullptr));

    on_tray_menu_event(app, services, "tray:tab:x");
    EXPECT_EQ(second.requests(), (std::vector<std::string> { "show", "unminimize", "set_focus" }));
    EXPECT_TRUE(main.requests().empty());
    auto events = app.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "tray:activate-tab");
    // With a known reporter the event is addressed to that page alone, unlike the broadcast used
    // when no window has reported.
    EXPECT_EQ(events.back().target, "main-2");
    EXPECT_EQ(events.back().payload, "x");

    // The remembered label now names no window. The choice must not be lost, so it falls back to
    // raising "main" and telling all pages.
    app.destroy_window("main-2");
    on_tray_menu_event(app, services, "tray:tab:x");
    EXPECT_EQ(main.requests(), (std::vector<std::string> { "show", "unminimize", "set_focus" }));
    events = app.events();
    EXPECT_EQ(events.back().event, "tray:activate-tab");
    EXPECT_FALSE(events.back().target.has_value());
    EXPECT_EQ(events.back().payload, "x");
}

TEST_F(TrayTest, QuitRecordsTheOpenWindowsAndLeavesThroughTheShell)
{
    start_tray();
    open("main");
    open("main-3");
    on_tray_menu_event(app, services, "tray:quit");
    std::ifstream in(windows_json_path());
    // Both windows were open, yet only "main-3" is recorded: "main" is left out of the list.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"(["main-3"])");
    // Had the quit not asked the shell to exit, this job would end the loop with 7.
    app.post([this] { app.request_exit(7); });
    // The result is the exit code of the request that came first. The quit's request gives 0.
    EXPECT_EQ(app.run({}), 0);
}

TEST(TrayIconClicks, ADoubleClickKeepsItsClosingReleaseFromTogglingAgain)
{
    using Kind = TrayIconEvent::Kind;
    using Button = TrayIconEvent::Button;
    using Action = TrayIconAction;
    // The last field tells a release (true) from a press (false). A click toggles on the release,
    // so one press and release together toggle once.
    TrayIconEvent const release { Kind::Click, Button::Left, true };
    TrayIconEvent const press { Kind::Click, Button::Left, false };
    TrayIconEvent const twice { Kind::DoubleClick, Button::Left, true };
    TrayIconEvent const right_release { Kind::Click, Button::Right, true };
    TrayIconEvent const right_twice { Kind::DoubleClick, Button::Right, true };
    TrayIconEvent const middle_release { Kind::Click, Button::Middle, true };
    struct Case {
        char const* name;
        std::vector<TrayIconEvent> events;
        std::vector<Action> want;
    };
    // A double click ends with a release of its own, and a flag makes the next left release count
    // for nothing. In the third row the release after `twice` is swallowed and the one after that
    // toggles again. The flag is on or off, not a count, so two double clicks still swallow a
    // single release. Presses and other buttons leave it set.
    Case const cases[] = {
        { "a release toggles", { release, release }, { Action::ToggleQuickEntry, Action::ToggleQuickEntry } },
        { "a press does nothing", { press }, { Action::None } },
        { "double click then releases", { press, release, twice, release, release },
            { Action::None, Action::ToggleQuickEntry, Action::DismissAndRaiseMain, Action::None,
                Action::ToggleQuickEntry } },
        { "two double clicks still swallow one release", { twice, twice, release, release },
            { Action::DismissAndRaiseMain, Action::DismissAndRaiseMain, Action::None, Action::ToggleQuickEntry } },
        { "a press does not take the flag", { twice, press, release, release },
            { Action::DismissAndRaiseMain, Action::None, Action::None, Action::ToggleQuickEntry } },
        { "right and middle buttons never toggle", { right_release, right_twice, middle_release, release },
            { Action::None, Action::None, Action::None, Action::ToggleQuickEntry } },
        { "a right release does not take the flag", { twice, right_release, release },
            { Action::DismissAndRaiseMain, Action::None, Action::None } },
        { "hovering does nothing",
            { { Kind::Enter, Button::Left, true }, { Kind::Move, Button::Left, true },
                { Kind::Leave, Button::Left, true } },
            { Action::None, Action::None, Action::None } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts unset for each row and is kept across that row's events, since the decision for
        // one click depends on those before it.
        std::atomic<bool> suppress_next_click = false;
        std::vector<Action> got;
        for (auto const& event : c.events)
            got.push_back(decide_tray_icon_event(suppress_next_click, event));
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(TrayTest, ADoubleClickOnTheIconRaisesMain)
{
    start_tray();
    auto& main = open("main");
    on_tray_icon_event(app, services, { TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left, true });
    EXPECT_EQ(main.requests(), (std::vector<std::string> { "show", "unminimize", "set_focus" }));
    // Here the flag lives in the TrayState, so it carries over from one event to the next.
    EXPECT_TRUE(app.state<TrayState>().suppress_next_click.load());
    main.clear_requests();
    // The right release leaves the flag set; the left one after it uses the flag up, and neither
    // raises "main".
    on_tray_icon_event(app, services, { TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, true });
    on_tray_icon_event(app, services, { TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, true });
    EXPECT_FALSE(app.state<TrayState>().suppress_next_click.load());
    EXPECT_TRUE(main.requests().empty());
}

// The application menu's refresh keeps the icon's item in step as windows
// report; that step is written beside the refresh, so here the item is
// checked as each newly built menu decides it.
TEST_F(TrayTest, ImportIsEnabledWhileAnExistingWindowHasItsUniverseOpen)
{
    start_tray();
    open("main");
    open("main-2");
    // The icon's own item: the application menu's refresh keeps it up to
    // date as windows report their universes.
    auto import_enabled = [this] {
        // The copy needs a name of its own, because the pointer found below points into it.
        auto menu = icon_menu();
        auto* item = shell::find_menu_item(menu, "tray:import");
        EXPECT_NE(item, nullptr);
        // A failed EXPECT does not stop the test, so a missing item is checked again here before
        // it is read.
        return item != nullptr && item->enabled;
    };
    struct Step {
        char const* what;
        std::function<void()> act;
        bool enabled;
    };
    // The steps build on each other and depend on their order. Loading does not count as open, so
    // the item turns on at the third step, stays on through a plain refresh and goes off with the
    // last open window. At the end "main" shows that going back to None turns it off without
    // closing anything.
    Step const steps[] = {
        { "no universe open", [] {}, false },
        { "main-2 loading",
            [this] { set_menu_universe_state(app, "main-2", UniverseMenuStatus::Loading, "/lib"); }, false },
        { "main-2 open", [this] { set_menu_universe_state(app, "main-2", UniverseMenuStatus::Open, "/lib"); }, true },
        { "a refresh changes nothing", [this] { refresh_app_menu(app); }, true },
        { "main-2 closed",
            [this] {
                // Closing takes two calls here: one removes the window, the other its entry in the
                // menu state.
                app.destroy_window("main-2");
                forget_menu_window(app, "main-2");
            },
            false },
        { "main open", [this] { set_menu_universe_state(app, "main", UniverseMenuStatus::Open, "/lib"); }, true },
        { "main back to none", [this] { set_menu_universe_state(app, "main", UniverseMenuStatus::None, {}); }, false },
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(import_enabled(), step.enabled);
        EXPECT_EQ(app.state<TrayState>().import_item, "tray:import");
    }
}

TEST_F(TrayTest, WithoutATrayHostTheProgramStartsWithoutAnIcon)
{
    // Capturing starts before the tray is built, as the warning is written during the build.
    log::ScopedCapture capture;
    app.facilities().set_tray_host_available(false);
    // start_tray asserts success, so a missing host must be reported as a warning and not as an
    // error.
    start_tray();
    EXPECT_FALSE(app.facilities().tray_icon().has_value());
    EXPECT_FALSE(app.state<TrayState>().created);
    auto const warnings = capture.sink().find("tray: no tray host is running; continuing without a tray icon");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    // The page gets the usual answer and need not know that there is no icon to change.
    EXPECT_EQ(call("tray_set_tabs", R"({"tabs":[{"id":"a","title":"A"}]})"), answer(nullptr));
    EXPECT_FALSE(app.facilities().tray_icon().has_value());
}

TEST_F(TrayTest, AnIconTheShellCannotCreateFailsTheStart)
{
    app.facilities().fail_next("tray create", "no indicator");
    auto const built = build_tray(app, services);
    // Unlike a missing host, an icon that the host refuses to create is an error, and the shell's
    // message is passed on unchanged.
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "no indicator");
    // The state can be read even after the failed start, so it was managed before the creation
    // gave up, and it says that no icon exists.
    EXPECT_FALSE(app.state<TrayState>().created);
    // No icon: a report is remembered and answered, nothing more.
    EXPECT_EQ(call("tray_set_tabs", R"({"tabs":[]})"), answer(nullptr));
}

} // namespace
