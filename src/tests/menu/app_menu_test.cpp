// The application menu as built and as its state keeps it: the item table,
// the enable rules for the target window, the Export submenu, the cache of
// applied states and the snapshot a front end draws the menu from.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/log_output.h"
#include "tests/menu/menu_fixture.h"

using namespace quorval;

namespace {

using Calls = std::vector<std::string>;

// Plays the part of the pages: the helpers send the reports a window would send, and the tests
// then look at the installed items and at the calls made on the native menu. What a window has
// reported stays until it is replaced, so later steps in a test build on earlier ones.
class AppMenuTest : public test::MenuFixture {
protected:
    // Reports the window's universe as none, loading or open; another word is refused, as
    // WindowStateReportsAreDecodedStrictly shows.
    void report_universe(std::string const& label, char const* status)
    {
        EXPECT_EQ(call_from(label, "menu_set_universe_state", Json { { "status", status } }), answer(nullptr));
    }
    // `state` may carry any of the parts available, checked, export and shortcuts. A part that is
    // left out keeps what the window reported before.
    void report_state(std::string const& label, Json state)
    {
        EXPECT_EQ(call_from(label, "menu_set_window_state", Json { { "state", std::move(state) } }), answer(nullptr));
    }
    // Gives the ids of the Export entries, not their labels, with " (disabled)" after an id that
    // can't be chosen. An empty submenu thus reads as "menu:export:empty (disabled)".
    std::vector<std::string> export_labels()
    {
        std::vector<std::string> labels;
        for (auto const& item : installed("menu:export").children)
            labels.push_back(item.id + (item.enabled ? "" : " (disabled)"));
        return labels;
    }
};

TEST_F(AppMenuTest, TheItemTableHoldsEveryItemOnceAndNoSubmenuOrPlaceholder)
{
    auto build = build_app_menu(app);
    ASSERT_TRUE(build.has_value());
    auto const& items = build->items;
    EXPECT_EQ(items.size(), 66u);
    // The set holds views of ids from the records in `build`, which has to stay alive as long as
    // the set is used.
    std::set<std::string_view> ids;
    for (auto const& item : items)
        EXPECT_TRUE(ids.insert(item.id).second) << "twice: " << item.id;
    // These ids do exist in the installed menu, but the enable rules don't run over them as items
    // of the table, so they must stay out of it.
    for (auto const* absent : { "menu:open-recent", "menu:export", "menu:open-recent:empty", "menu:export:empty" })
        EXPECT_FALSE(ids.contains(absent)) << absent;
    EXPECT_EQ(std::count_if(items.begin(), items.end(),
                  [](MenuItemRecord const& item) { return item.kind == MenuItemRecord::Kind::Check; }),
        6);
    // Only these keys are the native menu's own; every other key belongs to
    // the front end, which would otherwise see it fire twice.
    std::set<std::string_view> native;
    // Gathers the ids by the form of their shortcut, so an item that gains or loses a native key
    // shows up in the comparison below.
    for (auto const& item : items) {
        if (item.shortcut.form == ShortcutSpec::Form::Native)
            native.insert(item.id);
    }
    EXPECT_EQ(native,
        (std::set<std::string_view> { "menu:close-tab", "menu:close-window", "menu:settings", "zoom.in", "zoom.out",
            "zoom.reset", "zoom.in.host", "zoom.out.host", "zoom.reset.host", "menu:toggle-fullscreen" }));
}

TEST_F(AppMenuTest, NativeItemsCarryOnlyNativeKeysWhileTheSnapshotReportsTheShownOnes)
{
    // `native_accelerator` is what the installed item holds, with an empty string for none.
    // `accelerator` and `shortcut` are what the snapshot reports, with null for none.
    struct Case {
        char const* id;
        char const* label;
        char const* native_accelerator;
        Json accelerator;
        Json shortcut;
    };
    // The rows cover the combinations. menu:close-tab has the same key in both places. menu:copy
    // has no native key, but the snapshot shows Ctrl+C. menu:new-tab has a key to show and a
    // shortcut name, menu:new-universe just the name, and menu:quit neither.
    Case const cases[] = {
        { "menu:toggle-fullscreen", "Full Screen", "F11", "F11", nullptr },
        { "menu:close-tab", "Close Tab", "CmdOrCtrl+W", "CmdOrCtrl+W", nullptr },
        { "menu:undo", "Undo", "", "CmdOrCtrl+Z", nullptr },
        { "menu:copy", "Copy", "", "Ctrl+C", nullptr },
        { "menu:print", "Print\u2026", "", "CmdOrCtrl+P", nullptr },
        { "menu:new-universe", "New Universe", "", nullptr, "window.newUniverse" },
        { "menu:new-tab", "New Tab", "", "CmdOrCtrl+T", "library.tabs.new" },
        { "menu:split", "Split With\u2026", "", "CmdOrCtrl+\\", "library.tabs.split" },
        { "menu:new-latex", "New Project", "", nullptr, "notes.newProject" },
        { "menu:zoom-window", "Maximize", "", nullptr, nullptr },
        { "menu:quit", "Exit", "", nullptr, nullptr },
    };
    auto const snapshot = build_menu_snapshot(app);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto const item = installed(c.id);
        EXPECT_EQ(item.label, c.label);
        EXPECT_EQ(item.accelerator, c.native_accelerator);
        Json const* found = nullptr;
        // A lambda can't call itself by name, so it is passed to itself as `self`. It goes down
        // through "items" into the submenus. An entry without an id reads as an empty string and
        // matches no case.
        auto search = [&](auto&& self, Json const& entries) -> void {
            for (auto const& entry : entries) {
                if (entry.value("id", "") == c.id)
                    found = &entry;
                if (entry.contains("items"))
                    self(self, entry["items"]);
            }
        };
        search(search, snapshot);
        // Fatal, because the checks below go through the pointer.
        ASSERT_NE(found, nullptr);
        EXPECT_EQ((*found)["accelerator"], c.accelerator);
        EXPECT_EQ((*found)["shortcut"], c.shortcut);
    }
}

TEST_F(AppMenuTest, WithoutAnyWindowOnlyAlwaysItemsAreEnabledAndExportIsEmpty)
{
    auto build = build_app_menu(app);
    ASSERT_TRUE(build.has_value());
    // No window has been opened, so there is no universe to satisfy the other rules, and no window
    // that could have reported a check mark.
    for (auto const& record : build->items) {
        SCOPED_TRACE(record.id);
        auto const item = installed(std::string(record.id));
        EXPECT_EQ(item.enabled, record.rule == EnableRule::Always);
        EXPECT_FALSE(item.checked);
    }
    // The two submenus differ when they are empty: Export is disabled along with its placeholder,
    // while Open Recent stays enabled and just its placeholder is disabled.
    EXPECT_FALSE(installed("menu:export").enabled);
    EXPECT_EQ(export_labels(), (std::vector<std::string> { "menu:export:empty (disabled)" }));
    EXPECT_TRUE(installed("menu:open-recent").enabled);
    EXPECT_FALSE(installed("menu:open-recent:empty").enabled);
}

TEST_F(AppMenuTest, EnableRulesFollowTheTargetWindowsStatusAvailabilityMarksAndLaser)
{
    struct Case {
        char const* name;
        char const* status;
        Json available; // the window's `available` report
        Json checked;   // its `checked` report
        bool laser;
        char const* id;
        bool enabled;
        bool checked_mark;
    };
    Json const none = Json::object();
    // An item is enabled when its rule holds for the status and, with an open universe, the window
    // hasn't reported it unavailable. So a false disables even menu:new-window, is ignored while
    // loading, and a true can't enable menu:new-tab without a universe. Check marks come from the
    // window's report even on a disabled item, but the laser item's mark follows the laser switch
    // alone.
    Case const cases[] = {
        { "always item, no universe", "none", none, none, false, "menu:new-window", true, false },
        { "open item, no universe", "none", none, none, false, "menu:new-tab", false, false },
        { "present item, no universe", "none", none, none, false, "menu:close-universe", false, false },
        { "open item while loading", "loading", none, none, false, "menu:new-tab", false, false },
        { "present item while loading", "loading", none, none, false, "menu:close-universe", true, false },
        { "availability ignored while loading", "loading", Json { { "menu:close-universe", false } }, none, false,
            "menu:close-universe", true, false },
        { "open item, open universe", "open", none, none, false, "menu:new-tab", true, false },
        { "availability disables an open item", "open", Json { { "menu:print", false } }, none, false, "menu:print",
            false, false },
        { "availability disables an always item", "open", Json { { "menu:new-window", false } }, none, false,
            "menu:new-window", false, false },
        { "availability true keeps it", "open", Json { { "menu:print", true } }, none, false, "menu:print", true,
            false },
        { "availability of an unknown id changes nothing", "open", Json { { "menu:nothing", false } }, none, false,
            "menu:print", true, false },
        { "availability cannot enable a failing rule", "none", Json { { "menu:new-tab", true } }, none, false,
            "menu:new-tab", false, false },
        { "check mark while open", "open", none, Json { { "menu:toggle-sidebar", true } }, false,
            "menu:toggle-sidebar", true, true },
        { "check mark kept without a universe", "none", none, Json { { "menu:theme:dark", true } }, false,
            "menu:theme:dark", true, true },
        { "check mark on a disabled item", "none", none, Json { { "menu:toggle-sidebar", true } }, false,
            "menu:toggle-sidebar", false, true },
        { "laser ignores the checked map", "open", none, Json { { "menu:laser-pointer", true } }, false,
            "menu:laser-pointer", true, false },
        { "laser follows the laser switch", "open", none, none, true, "menu:laser-pointer", true, true },
        { "laser without a universe", "none", none, none, true, "menu:laser-pointer", false, true },
    };
    // The window must have the focus, or at least be the target, for its reports to show in the
    // menu.
    open("main");
    focus("main");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sends the status, both maps and the laser switch again. The state outlives a
        // case, so an empty map is needed to clear what the case before had set.
        report_universe("main", c.status);
        report_state("main", Json { { "available", c.available }, { "checked", c.checked } });
        // The command answers false in every case, whether the laser is being turned on or off, so
        // the answer is not the new state.
        EXPECT_EQ(call_from("main", "laser_set_active", Json { { "active", c.laser } }), answer(false));
        auto const item = installed(c.id);
        EXPECT_EQ(item.enabled, c.enabled);
        EXPECT_EQ(item.checked, c.checked_mark);
    }
}

TEST_F(AppMenuTest, TheMenuFollowsTheFocusedWindowAndItsExportEntries)
{
    open("main");
    open("main-2");
    report_universe("main", "open");
    // An export entry may come as an object with id and label or, as for main-2 below, as a pair.
    // Either way its id goes behind "menu:export:cmd:", so "bib" becomes menu:export:cmd:bib.
    report_state("main", Json { { "export", Json::array({ Json { { "id", "bib" }, { "label", "BibTeX" } } }) } });
    report_universe("main-2", "open");
    report_state("main-2", Json { { "export", Json::array({ Json::array({ "md", "Markdown" }) }) } });
    struct Case {
        char const* focus;
        std::vector<std::string> entries;
        bool rebuilt;
    };
    // `rebuilt` is true just where the target's entries differ from those shown. Going to main-2
    // replaces bib by md, staying there changes nothing, and going back brings bib in again.
    Case const cases[] = {
        { "main", { "menu:export:cmd:bib" }, false }, // "main" was the target before it had the focus
        { "main-2", { "menu:export:cmd:md" }, true },
        { "main-2", { "menu:export:cmd:md" }, false },
        { "main", { "menu:export:cmd:bib" }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.focus);
        // The recorded calls are cleared before the focus moves, so what is found afterwards was
        // caused by this one step.
        app.facilities().clear_menu_calls();
        focus(c.focus);
        EXPECT_EQ(export_labels(), c.entries);
        EXPECT_TRUE(installed("menu:export").enabled);
        auto const calls = menu_calls();
        bool const rebuilt = std::find(calls.begin(), calls.end(), "set_submenu menu:export 1") != calls.end();
        EXPECT_EQ(rebuilt, c.rebuilt);
    }
    // Equal lists in two windows: moving between them leaves the submenu.
    report_state("main-2", Json { { "export", Json::array({ Json::array({ "bib", "BibTeX" }) }) } });
    focus("main");
    app.facilities().clear_menu_calls();
    focus("main-2");
    focus("main");
    EXPECT_EQ(menu_calls(), Calls {});
    // A window still loading shows the placeholder whatever it reported.
    report_universe("main", "loading");
    EXPECT_EQ(export_labels(), (std::vector<std::string> { "menu:export:empty (disabled)" }));
    EXPECT_FALSE(installed("menu:export").enabled);
}

TEST_F(AppMenuTest, ARefreshTouchesOnlyWhatChanged)
{
    open("main");
    open("main-2");
    report_universe("main", "open");
    report_universe("main-2", "open");
    focus("main");
    app.facilities().clear_menu_calls();
    // Moving there and back refreshes the menu twice. Both windows have an open universe and
    // nothing else reported, so no native call may result.
    focus("main-2");
    focus("main");
    EXPECT_EQ(menu_calls(), Calls {}) << "nothing differs between the two windows";

    report_state("main", Json { { "available", Json { { "menu:print", false } } },
                              { "checked", Json { { "menu:toggle-sidebar", true } } } });
    // An item that changed has its whole state sent again: menu:toggle-sidebar gets set_enabled as
    // well as set_checked, though it was enabled before. menu:print gets set_enabled alone. Items
    // that didn't change don't appear.
    EXPECT_EQ(menu_calls(),
        (Calls { "set_enabled menu:print false", "set_enabled menu:toggle-sidebar true",
            "set_checked menu:toggle-sidebar true" }));
}

TEST_F(AppMenuTest, AFailedNativeUpdateIsTriedAgainAtTheNextRefresh)
{
    log::ScopedCapture capture;
    open("main");
    focus("main");
    // The two failures last differently. This one holds for the item until it is lifted with
    // nullopt below, while fail_next spoils a single set_submenu call.
    app.facilities().fail_menu_item("menu:new-tab", "the item is busy");
    app.facilities().fail_next("set_submenu", "the submenu is busy");
    report_universe("main", "open");
    report_state("main", Json { { "export", Json::array({ Json::array({ "bib", "BibTeX" }) }) } });
    // Each of the two reports refreshes the menu, and menu:new-tab fails both times, so there are
    // two lines. The submenu has something new to show just at the second report, so its failure
    // is logged once.
    EXPECT_EQ(capture.sink().find("failed to update menu item menu:new-tab: the item is busy").size(), 2u);
    EXPECT_EQ(capture.sink().find("failed to rebuild the Export menu: the submenu is busy").size(), 1u);
    // The item was disabled before the universe opened and keeps that state, as the update never
    // reached it.
    EXPECT_FALSE(installed("menu:new-tab").enabled);

    app.facilities().fail_menu_item("menu:new-tab", std::nullopt);
    app.facilities().clear_menu_calls();
    refresh_app_menu(app);
    // A failed update must not be remembered as applied, or this refresh would find nothing to do.
    // The item comes first, then the submenu, and Export is enabled after its entries are in
    // place; that last call is due now because the rebuild had failed.
    EXPECT_EQ(menu_calls(), (Calls { "set_enabled menu:new-tab true", "set_submenu menu:export 1",
                                "set_enabled menu:export true" }));
    EXPECT_TRUE(installed("menu:new-tab").enabled);
    app.facilities().clear_menu_calls();
    refresh_app_menu(app);
    EXPECT_EQ(menu_calls(), Calls {}) << "once applied, nothing is repeated";
}

TEST_F(AppMenuTest, AForgottenWindowNoLongerSteersTheMenu)
{
    open("main");
    open("main-2");
    report_universe("main-2", "open");
    EXPECT_EQ(call_from("main-2", "laser_set_active", Json { { "active", true } }), answer(false));
    focus("main-2");
    // Checked first with the window present, so the false results below are known to come from
    // forgetting it.
    EXPECT_TRUE(installed("menu:laser-pointer").checked);
    EXPECT_TRUE(any_universe_open(app));
    // The window goes first and its menu entry after it. What is left is main, which has reported
    // nothing, so the laser mark, the open items and the open universe all have to go.
    app.destroy_window("main-2");
    forget_menu_window(app, "main-2");
    EXPECT_FALSE(installed("menu:laser-pointer").checked);
    EXPECT_FALSE(installed("menu:new-tab").enabled);
    EXPECT_FALSE(any_universe_open(app));
    // A label without an entry still refreshes.
    app.facilities().clear_menu_calls();
    report_universe("main", "open");
    app.facilities().clear_menu_calls();
    // The refresh that follows finds the menu as it should be and makes no native call; main's
    // entry is untouched.
    forget_menu_window(app, "main-9");
    EXPECT_EQ(menu_calls(), Calls {});
    EXPECT_TRUE(installed("menu:new-tab").enabled);
}

TEST_F(AppMenuTest, TheTrayImportItemFollowsWhetherAnyUniverseIsOpen)
{
    // The test puts a tray icon with one item into the shell, so the menu code has something real
    // to enable and disable.
    shell::TrayIcon icon;
    icon.id = "main";
    shell::MenuItem import_item;
    import_item.id = "tray:open-import";
    import_item.label = "Import\u2026";
    icon.menu.push_back(import_item);
    ASSERT_TRUE(app.tray().create(icon).has_value());
    {
        auto& tray = app.state<TrayState>();
        // import_item is written under its mutex. The block ends the lock before the first report,
        // which has to look at the same tray state.
        std::lock_guard lock(tray.import_mutex);
        tray.import_item = "tray:open-import";
    }
    open("main");
    // Asks the shell anew at each call, so it sees the item as it stands after the latest report.
    // The icon has one item, so the front one is the import item.
    auto tray_enabled = [&] { return app.facilities().tray_icon()->menu.front().enabled; };
    // A universe that is still loading doesn't count as open.
    report_universe("main", "loading");
    EXPECT_FALSE(tray_enabled());
    report_universe("main", "open");
    EXPECT_TRUE(tray_enabled());
}

TEST_F(AppMenuTest, WindowStateReportsAreDecodedStrictly)
{
    struct Case {
        Json state;
        char const* error; // nullptr: accepted
    };
    // Strict applies to what is known: an unknown key such as "other", an extra "icon" in an entry
    // and a null for shortcuts are accepted. A wrong type, a missing label or a pair of the wrong
    // length is refused. A list with one element and one with three get different sentences.
    Case const cases[] = {
        { Json::object(), nullptr },
        { Json { { "shortcuts", nullptr }, { "other", 1 } }, nullptr },
        { Json { { "export", Json::array({ Json { { "id", "a" }, { "label", "A" }, { "icon", "x" } } }) } }, nullptr },
        { Json { { "available", Json { { "menu:print", "no" } } } },
            "invalid type: string \"no\", expected a boolean" },
        { Json { { "shortcuts", Json { { "a", 1 } } } }, "invalid type: integer `1`, expected a string" },
        { Json { { "checked", Json::array() } }, "invalid type: sequence, expected a map" },
        { Json { { "export", Json::array({ Json { { "id", "a" } } }) } }, "missing field `label`" },
        { Json { { "export", Json::array({ Json::array({ "a" }) }) } },
            "invalid length 1, expected struct MenuExportEntry with 2 elements" },
        { Json { { "export", Json::array({ Json::array({ "a", "b", "c" }) }) } },
            "invalid length 3, expected fewer elements in array" },
        { Json { { "export", Json::object() } }, "invalid type: map, expected a sequence" },
        { Json::array(), "invalid type: sequence, expected struct MenuWindowState" },
    };
    open("main");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state.dump());
        // The whole answer is compared, with the sentence naming the argument and the command in
        // front of the reason.
        auto const result = call_from("main", "menu_set_window_state", Json { { "state", c.state } });
        if (c.error == nullptr)
            EXPECT_EQ(result, answer(nullptr));
        else
            EXPECT_EQ(result, failure(std::string("invalid args `state` for command `menu_set_window_state`: ") + c.error));
    }
    // A key given twice: the payload keeps both, as the page sent them.
    auto payload = json::parse(R"({"state": {"checked": {}, "checked": {"menu:theme:dark": true}}})");
    // The text is parsed by the app's own json::parse because a Json literal could not hold the
    // same key twice. Without this check one of the two maps would win silently.
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(call_from("main", "menu_set_window_state", *payload),
        failure("invalid args `state` for command `menu_set_window_state`: duplicate field `checked`"));
    // The status is decoded just as strictly, and the error lists the words that are allowed.
    EXPECT_EQ(call_from("main", "menu_set_universe_state", Json { { "status", "ready" } }),
        failure("invalid args `status` for command `menu_set_universe_state`: unknown variant `ready`, expected one "
                "of `none`, `loading`, `open`"));
}

TEST_F(AppMenuTest, AReportReplacesOnlyThePartsItCarries)
{
    open("main");
    focus("main");
    report_universe("main", "open");
    report_state("main", Json { { "available", Json { { "menu:print", false } } },
                              { "checked", Json { { "menu:toggle-sidebar", true } } } });
    // This report has no `available`, so menu:print stays disabled from the one before. Its
    // `checked` replaces the earlier map as a whole, so the sidebar loses its mark although the
    // report doesn't mention it.
    report_state("main", Json { { "checked", Json { { "menu:toggle-side-pane", true } } } });
    EXPECT_FALSE(installed("menu:print").enabled) << "availability kept";
    EXPECT_FALSE(installed("menu:toggle-sidebar").checked) << "checked replaced whole, not merged";
    EXPECT_TRUE(installed("menu:toggle-side-pane").checked);
    // Reporting "none" keeps the rest of the entry for the next "open".
    report_universe("main", "none");
    // Nothing but the status is reported here, so a disabled menu:print shows that the
    // availability outlived the time without a universe.
    report_universe("main", "open");
    EXPECT_FALSE(installed("menu:print").enabled);
}

TEST(AppMenuSnapshot, IsEmptyBeforeAnyMenuIsInstalled)
{
    shell::MemoryShell app;
    // The shell is built by hand instead of through the fixture, which would install a menu. The
    // state has to be there for the snapshot to read, and with no menu in it the result is an
    // empty array, not null, so a front end can go through it as usual.
    app.manage(std::make_shared<AppMenuState>());
    EXPECT_EQ(build_menu_snapshot(app), Json::array());
}

} // namespace
