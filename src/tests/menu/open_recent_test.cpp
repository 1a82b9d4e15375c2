// The Open Recent submenu and the recent-universe commands: the labels, the
// submenu built from the stored list, which roots are hidden and which are
// forgotten, Clear Menu, rebuilds that overlap, and the commands through
// quorval-cli.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app_context.h"
#include "base/log.h"
#include "base/log_output.h"
#include "commands/menu/open_recent.h"
#include "menu/app_menu.h"
#include "platform/credential_store.h"
#include "settings/app_settings.h"
#include "shell/facilities.h"
#include "state/app_state.h"
#include "support/temp_home.h"
#include "tests/support/command_fixture.h"

using namespace quorval;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// `times` counts pieces, not bytes: a three-byte character repeated 61 times gives 61 characters
// in 183 bytes. The label cases depend on that difference.
std::string repeated_text(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Calls open_recent_labels directly with whole lists of roots, since a label depends on the other
// roots in the list as well as on its own.
TEST(OpenRecentLabels, NameClashesShowPathsAndLongLabelsAreCutByCodePoints)
{
    // Seventy characters are ten over the longest label. The cut keeps 59 of them and adds the
    // ellipsis as the sixtieth.
    auto const long_name = repeated_text("n", 70);
    auto const e_acute = std::string("\u00e9");
    struct Case {
        std::string name;
        std::vector<std::string> roots;
        std::vector<std::string> want;
    };
    // The side that is cut depends on the text shown. A plain folder name loses its end, while a
    // label that holds a separator loses its start, so that the folder at the end stays readable.
    // For "D:\" and 70 letters the whole root is the label, and its last 59 characters follow the
    // ellipsis. A trailing slash is ignored when the folder name is taken: "/data/thesis/" gives
    // "thesis".
    Case const cases[] = {
        { "folder names", { "/home/me/Papers", "/data/thesis/" }, { "Papers", "thesis" } },
        { "a clash shows both paths, not the third",
            { "/home/me/lib", "/mnt/disk/lib", "/home/me/other" }, { "/home/me/lib", "/mnt/disk/lib", "other" } },
        { "names compare case-sensitively", { "/a/Lib", "/b/lib" }, { "Lib", "lib" } },
        { "a long name keeps its start", { "/x/" + long_name }, { repeated_text("n", 59) + "\u2026" } },
        { "a long clashing path keeps its end", { "/p/" + repeated_text("q", 66), "/r/" + repeated_text("q", 66) },
            { "\u2026" + repeated_text("q", 59), "\u2026" + repeated_text("q", 59) } },
        { "exactly sixty stays", { "/x/" + repeated_text("s", 60) }, { repeated_text("s", 60) } },
        { "roots without a folder name", { "/", "C:\\", "//" }, { "/", "C:\\", "//" } },
        { "sixty two-byte characters stay whole", { "/x/" + repeated_text(e_acute, 60) }, { repeated_text(e_acute, 60) } },
        { "multi-byte names are cut between characters", { "/x/" + repeated_text("\u4e2d", 61) },
            { repeated_text("\u4e2d", 59) + "\u2026" } },
        { "a backslash counts as a separator for the cut", { "D:\\" + repeated_text("w", 70) },
            { "\u2026" + repeated_text("w", 59) } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_recent_labels(c.roots), c.want);
    }
}

// Runs the tasks and commands against a temporary home, with a menu that holds nothing but File
// and its Open Recent submenu. Tests write the settings file, run a task, then compare the
// installed submenu, the stored file, the events or the log.
class OpenRecentTest : public test::CommandFixture {
protected:
    // The body runs after the members below are initialised, so `store` exists when the services
    // take it. A test can then make the credential store fail for the very services the commands
    // use.
    OpenRecentTest()
    {
        services = test::make_test_services(runtime, store);
        bind(services);
        app.manage(std::make_shared<FreshWindows>());
        app.manage(std::make_shared<LastFocusedWindow>());
        app.manage(std::make_shared<AppMenuState>());
        app.manage(std::make_shared<OpenRecentRebuilds>());
        EXPECT_TRUE(app.build(make_app_context()).has_value());
        // The submenu starts without children, so each line that submenu() returns later was put
        // there by a rebuild.
        shell::MenuItem recent;
        recent.kind = shell::MenuItem::Kind::Submenu;
        recent.id = "menu:open-recent";
        recent.label = "Open Recent";
        shell::MenuItem file;
        file.kind = shell::MenuItem::Kind::Submenu;
        file.id = "file";
        file.label = "File";
        // The braces copy `recent`, so its kind, id and label have to be set before this line.
        file.children = { recent };
        EXPECT_TRUE(app.menus().set_app_menu({ file }).has_value());
        {
            // The rebuild finds its target through this id. It has to match the id of the item
            // installed above, which is also the one submenu() looks up. The lock covers the field
            // as the mutex's name says, and the block releases it at once.
            auto& state = app.state<AppMenuState>();
            std::lock_guard lock(state.open_recent_mutex);
            state.open_recent_menu = "menu:open-recent";
        }
        // Three kinds of root come out of this: "alpha" and "R&D" have a folder and an
        // orvantis.json, "gone" has a folder without one, and "away", which tests name but the
        // fixture does not create, has no folder at all.
        for (auto const* name : { "alpha", "R&D", "gone" })
            fs::create_directories(home.root() / name);
        std::ofstream(home.root() / "alpha" / "orvantis.json") << "{}";
        std::ofstream(home.root() / "R&D" / "orvantis.json") << "{}";
    }

    // Builds the path text without looking at the disk, so it serves for roots that do not exist
    // too.
    std::string root(std::string_view name) const { return (home.root() / name).string(); }
    fs::path settings_file() const { return home.config() / "orvantis" / "settings.json"; }

    // Replaces the whole file, so no key from an earlier case is left over. The temporary stream
    // closes at the end of its statement, and the text is on disk before a task reads it.
    void store_settings(Json const& settings)
    {
        fs::create_directories(settings_file().parent_path());
        std::ofstream(settings_file()) << settings.dump();
    }

    // Reads the file afresh at each call, which shows what a command saved rather than what the
    // program holds in memory.
    Json stored_settings() const
    {
        std::ifstream in(settings_file());
        return Json::parse(in);
    }

    // Copies the configuration of "main" and changes just the label. The window stays until the
    // test destroys it, so a loop that opens the same label again must destroy it first.
    void open_window(std::string const& label)
    {
        WindowConfig config = *app.context().window("main");
        config.label = label;
        EXPECT_TRUE(app.build_window(config, {}).has_value());
    }

    // The submenu as installed: one "id|label|enabled" line per item, "-"
    // for a separator.
    std::vector<std::string> submenu()
    {
        // `recent` points into this local menu, which therefore has to live until the lines are
        // built. A missing menu and a missing submenu both give an empty list. No test expects
        // that, because even a submenu without universes holds one disabled item.
        auto menu = app.menus().installed_menu();
        if (!menu)
            return {};
        auto* recent = shell::find_menu_item(*menu, "menu:open-recent");
        if (recent == nullptr)
            return {};
        std::vector<std::string> lines;
        for (auto const& item : recent->children) {
            if (item.kind == shell::MenuItem::Kind::Separator)
                lines.push_back("-");
            else
                lines.push_back(item.id + "|" + item.label + "|" + (item.enabled ? "on" : "off"));
        }
        return lines;
    }

    test::TempHome home;
    // Collects the log for the whole test, so a search covers all the rebuilds run so far, not
    // just the last.
    log::ScopedCapture capture;
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    AppServices services;
};

// The cases share one fixture, so each rebuild also has to replace the items the case before it
// left.
TEST_F(OpenRecentTest, TheSubmenuShowsTheUniversesThatAreThere)
{
    struct Case {
        std::string name;
        Json settings;
        std::vector<std::string> want;
    };
    // In the last case four roots are stored and two are shown, in stored order. The label doubles
    // the ampersand because menus take a single one as the mark of a shortcut letter; the id keeps
    // the path as it is, "R&D" with one.
    Case const cases[] = {
        { "no list", Json::object(), { "menu:open-recent:empty|No Recent Universes|off" } },
        { "an empty list", Json { { "recentRoots", Json::array() } }, { "menu:open-recent:empty|No Recent Universes|off" } },
        { "only roots that are gone", Json { { "recentRoots", { root("gone"), root("away") } } },
            { "menu:open-recent:empty|No Recent Universes|off" } },
        { "entries, separator, Clear Menu",
            Json { { "recentRoots", { root("R&D"), root("away"), root("gone"), root("alpha") } } },
            { "menu:open-recent:path:" + root("R&D") + "|R&&D|on", "menu:open-recent:path:" + root("alpha") + "|alpha|on", "-",
                "menu:open-recent:clear|Clear Menu|on" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        store_settings(c.settings);
        // Called directly, the task does its work on this thread, so the submenu can be read on
        // the next line without waiting.
        open_recent_rebuild_task(app, services);
        EXPECT_EQ(submenu(), c.want);
    }
    EXPECT_TRUE(capture.sink().find("failed to rebuild the Open Recent menu: ", {}).empty());
}

// Hiding and forgetting are separate: a root on a disk that is not mounted should come back by
// itself, while a folder that is there but has lost its orvantis.json is dropped from the
// settings.
TEST_F(OpenRecentTest, AMissingFolderIsHiddenButOnlyAFolderWithoutItsUniverseIsForgotten)
{
    store_settings(Json { { "recentRoots", { root("away"), root("gone"), root("alpha") } }, { "lastRoot", root("away") } });
    EXPECT_EQ(call("app_get_recent_roots", "{}"), answer(Json::array({ root("alpha") })));
    // Of the three stored roots the reply held one, yet two stay in the file: "gone" was removed,
    // "away" was only left out of the reply. `lastRoot` still names "away", so the pruning does
    // not touch it.
    auto const stored = stored_settings();
    EXPECT_EQ(stored["recentRoots"], Json::array({ root("away"), root("alpha") }));
    EXPECT_EQ(stored["lastRoot"], Json(root("away")));

    // The disk comes back: the universe shows again.
    fs::create_directories(home.root() / "away");
    std::ofstream(home.root() / "away" / "orvantis.json") << "{}";
    // The settings are not written again in between. "away" returns in its old first place because
    // the earlier call kept it in the list.
    EXPECT_EQ(call("app_get_recent_roots", "{}"), answer(Json::array({ root("away"), root("alpha") })));
}

TEST_F(OpenRecentTest, AFailingReadOrMenuCallShowsInTheCommandOrTheLog)
{
    // A token in the file makes the pruning save go through the failing store.
    store_settings(Json { { "mcpToken", "t" }, { "recentRoots", { root("gone"), root("alpha") } } });
    // The failure lasts until it is cleared below, so it meets both the command and the rebuild
    // that follows. "gone" is in the list to make the pruning, and with it the save, necessary.
    store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "locked" });
    EXPECT_EQ(call("app_get_recent_roots", "{}"), failure("keychain unavailable: locked"));
    // The same failure that the command returned as its reply has no caller to go to here, so the
    // submenu falls back to its single disabled item.
    open_recent_rebuild_task(app, services);
    EXPECT_EQ(submenu(), std::vector<std::string> { "menu:open-recent:empty|No Recent Universes|off" })
        << "an unreadable list shows as empty";
    // With the store working again the next rebuild gets past the settings, and the menu call is
    // the one step left to fail.
    store->fail_with(std::nullopt);

    app.facilities().fail_next("set_submenu", "menu gone");
    open_recent_rebuild_task(app, services);
    EXPECT_EQ(capture.sink().find("failed to rebuild the Open Recent menu: menu gone").size(), 1u);
}

// `saved` says whether the settings file is written, `window` whether there is a window to receive
// the event. The submenu is rebuilt in all four cases.
TEST_F(OpenRecentTest, ClearMenuSavesOnlyAListThenRebuildsAndTellsTheTargetWindow)
{
    struct Case {
        std::string name;
        Json settings;
        bool window;
        bool saved;
    };
    Case const cases[] = {
        { "no list", Json { { "lastRoot", "/kept" } }, true, false },
        { "an empty list", Json { { "recentRoots", Json::array() }, { "lastRoot", "/kept" } }, true, false },
        { "a list", Json { { "recentRoots", { root("alpha") } }, { "lastRoot", "/kept" } }, true, true },
        { "no window to tell", Json { { "recentRoots", { root("alpha") } }, { "lastRoot", "/kept" } }, false, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        store_settings(c.settings);
        // Moving the file's time back one hour makes a write visible even when it falls within the
        // same clock tick as store_settings. An unchanged time then means that nothing was saved.
        auto const before = fs::last_write_time(settings_file());
        fs::last_write_time(settings_file(), before - 1h);
        if (c.window)
            open_window("main");
        // Events pile up over the cases, so each case counts from here.
        auto const events_before = app.events().size();

        clear_recent_universes_task(app, services);

        EXPECT_EQ(fs::last_write_time(settings_file()) != before - 1h, c.saved);
        auto const stored = stored_settings();
        EXPECT_EQ(stored["lastRoot"], Json("/kept"));
        // In the first case the file has no `recentRoots` key, and indexing a const JSON object
        // needs the key to exist, so the list is read only where a save has put it there.
        if (c.saved) {
            EXPECT_EQ(stored["recentRoots"], Json::array());
        }
        EXPECT_EQ(submenu(), std::vector<std::string> { "menu:open-recent:empty|No Recent Universes|off" });
        auto const events = app.events();
        // Stops the test before events.back() could read an empty list or an event from an earlier
        // case.
        ASSERT_EQ(events.size(), events_before + (c.window ? 1 : 0));
        if (c.window) {
            EXPECT_EQ(events.back().event, "menu:open-recent-changed");
            EXPECT_EQ(events.back().target, std::optional<std::string>("main"));
            EXPECT_EQ(events.back().payload, Json(nullptr));
            // Frees the label for the next case and makes sure that the last one, which expects no
            // event, has no window left.
            app.destroy_window("main");
        }
    }
}

// The store keeps failing while the rebuild runs, yet the list can still be read: "alpha" has its
// universe, so nothing is pruned and no second save is tried.
TEST_F(OpenRecentTest, ClearMenuGoesOnWhenTheSaveFails)
{
    store_settings(Json { { "mcpToken", "t" }, { "recentRoots", { root("alpha") } } });
    open_window("main");
    store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "locked" });
    clear_recent_universes_task(app, services);
    EXPECT_EQ(capture.sink().find("failed to clear recent universes: keychain unavailable: locked").size(), 1u);
    EXPECT_EQ(submenu(), (std::vector<std::string> { "menu:open-recent:path:" + root("alpha") + "|alpha|on", "-",
                             "menu:open-recent:clear|Clear Menu|on" }))
        << "the old entries show again";
    ASSERT_FALSE(app.events().empty());
    EXPECT_EQ(app.events().back().event, "menu:open-recent-changed");
}

// One rebuild is held in the middle on another thread, so the overlap is certain and does not hang
// on timing.
TEST_F(OpenRecentTest, RebuildsAskedForDuringOneRunOnceMoreAfterIt)
{
    store_settings(Json { { "recentRoots", { root("alpha") } } });
    app.facilities().clear_menu_calls();
    // Has to be set before the thread starts, or the first rebuild could pass the menu call before
    // the hold is in place.
    app.facilities().hold_next_submenu();
    std::thread first([this] { open_recent_rebuild_task(app, services); });
    ASSERT_TRUE(app.facilities().wait_until_submenu_held(20s));

    // The first rebuild has read the old list and is held as it sets the
    // menu; the list changes and two more rebuilds are asked for meanwhile.
    store_settings(Json { { "recentRoots", { root("R&D"), root("alpha") } } });
    // Both calls return while the first rebuild is still held. They leave a request behind instead
    // of waiting, otherwise this thread would never get to the release below.
    open_recent_rebuild_task(app, services);
    open_recent_rebuild_task(app, services);
    EXPECT_TRUE(app.facilities().menu_calls().empty())
        << "a request made during a rebuild does not build beside it";
    // The release comes before the join, since the held thread cannot end without it.
    app.facilities().release_held_submenu();
    first.join();

    // The number is the count of items set. The first build has "alpha", the separator and Clear
    // Menu, which makes 3; the second read the new list and adds "R&D", which makes 4. Three
    // requests thus give two builds.
    EXPECT_EQ(app.facilities().menu_calls(),
        (std::vector<std::string> { "set_submenu menu:open-recent 3", "set_submenu menu:open-recent 4" }))
        << "the requests made meanwhile share one more build";
    EXPECT_EQ(submenu().front(), "menu:open-recent:path:" + root("R&D") + "|R&&D|on");
}

TEST_F(OpenRecentTest, RefreshRepliesAtOnceAndRebuildsInTheBackground)
{
    store_settings(Json { { "recentRoots", { root("alpha") } } });
    EXPECT_EQ(call("menu_refresh_recent", "{}"), answer(nullptr));
    auto const want = std::vector<std::string> { "menu:open-recent:path:" + root("alpha") + "|alpha|on", "-",
        "menu:open-recent:clear|Clear Menu|on" };
    // The reply says nothing about when the rebuild ends, so the submenu is polled for up to 400
    // times 5 ms, about two seconds. The check after the loop prints the last state if the time
    // runs out.
    for (int i = 0; i < 400 && submenu() != want; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(submenu(), want);
}

// Runs quorval-cli as a separate process on its own temporary home, with one JSON request per line
// on its input and the answers read back from a file.
TEST(OpenRecentCli, TheFrontEndGetsTheRecentRootsAndAsksForARebuild)
{
    test::TempHome home;
    for (auto const* name : { "alpha", "gone" })
        fs::create_directories(home.root() / name);
    std::ofstream(home.root() / "alpha" / "orvantis.json") << "{}";
    auto const alpha = (home.root() / "alpha").string();
    auto const away = (home.root() / "away").string();
    auto const settings_file = home.config() / "orvantis" / "settings.json";
    fs::create_directories(settings_file.parent_path());
    std::ofstream(settings_file) << Json { { "recentRoots", { (home.root() / "gone").string(), away, alpha } } }.dump();

    auto const in = home.root() / "in.jsonl";
    auto const out = home.root() / "out.jsonl";
    std::ofstream(in) << R"({"id": 1, "cmd": "app_get_recent_roots", "args": {}})" "\n"
                      << R"({"id": 2, "cmd": "menu_refresh_recent", "args": {}})" "\n";
    // Error output is dropped so that the file holds standard output alone, which is parsed line
    // by line below.
    std::string const command = std::string(QV_CLI_PATH) + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    // std::system returns a wait status, not the exit code, so the code is taken out with
    // WEXITSTATUS.
    ASSERT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);

    // Keyed by request id, so the order of the answers does not matter. Lines without an id are
    // passed over.
    std::map<int, nlohmann::json> answers;
    std::ifstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto const parsed = nlohmann::json::parse(line);
        if (parsed.contains("id"))
            answers[parsed["id"].get<int>()] = parsed;
    }
    ASSERT_TRUE(answers.contains(1) && answers.contains(2));
    EXPECT_EQ(answers[1].value("ok", nlohmann::json()), nlohmann::json::array({ alpha }));
    // The default of 1 keeps a missing "ok" from passing as the null that is expected here. The
    // check above can use null as its default because it expects an array.
    EXPECT_EQ(answers[2].value("ok", nlohmann::json(1)), nlohmann::json(nullptr));
    std::ifstream stored(settings_file);
    EXPECT_EQ(nlohmann::json::parse(stored)["recentRoots"], nlohmann::json::array({ away, alpha }))
        << "the folder without its universe is forgotten, the missing one kept";
}

} // namespace
