// What choosing a menu item does, through `menu_invoke` as the front end
// triggers items: the event the target window hears, or the work done here.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "base/log_output.h"
#include "platform/app_dirs.h"
#include "support/golden.h"
#include "tests/menu/menu_fixture.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

// Items are chosen by id through the command, and the outcome is then read from the in-memory
// shell: emitted events, requests made to a window, calls on the native menu, or trace entries for
// work done on the runtime.
class MenuEventsTest : public test::MenuFixture {
protected:
    // The reply is a null success even for an id that nothing acts on, so it proves nothing about
    // the effect. A test has to look at the shell's records as well.
    void invoke(std::string const& id)
    {
        EXPECT_EQ(call("menu_invoke", Json { { "id", id } }), answer(nullptr));
    }

    // Work started on the runtime is awaited by its trace entry.
    bool traced(std::string const& entry)
    {
        // Polls up to 500 times with 5 ms between tries, so a missing entry fails after about 2.5
        // seconds and a present one returns at once. The whole trace is searched, so an equal
        // entry from an earlier step matches too.
        for (int i = 0; i < 500; ++i) {
            auto const trace = app.trace();
            if (std::find(trace.begin(), trace.end(), entry) != trace.end())
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

struct Forwarded {
    char const* id;
    char const* event;
    Json payload;
};

// The three keys are present even when they hold null. Payloads are compared whole, and a null
// value does not equal a missing key.
Json action(char const* id, Json shortcut, Json arg = nullptr)
{
    return Json { { "id", id }, { "shortcut", std::move(shortcut) }, { "arg", std::move(arg) } };
}

// Every id the front end hears of, with what it hears.
std::vector<Forwarded> forwarded_ids()
{
    // Ids with a variable tail are split. "menu:export:cmd:bibtex" is sent as id "menu:export"
    // with arg "bibtex", and an empty tail gives the arg "" and not null. For a recent item the
    // tail itself is the payload. Theme and view ids have no such tail and are sent whole.
    std::vector<Forwarded> rows = {
        { "menu:new-tab", "menu:action", action("menu:new-tab", "library.tabs.new") },
        { "menu:reopen-tab", "menu:action", action("menu:reopen-tab", "library.tabs.reopen") },
        { "menu:print", "menu:action", action("menu:print", nullptr) },
        { "menu:reveal-universe", "menu:action", action("menu:reveal-universe", "root.open") },
        { "menu:undo", "menu:action", action("menu:undo", nullptr) },
        { "menu:redo", "menu:action", action("menu:redo", nullptr) },
        { "menu:cut", "menu:action", action("menu:cut", nullptr) },
        { "menu:copy", "menu:action", action("menu:copy", nullptr) },
        { "menu:paste", "menu:action", action("menu:paste", nullptr) },
        { "menu:select-all", "menu:action", action("menu:select-all", nullptr) },
        { "menu:find", "menu:action", action("menu:find", nullptr) },
        { "menu:find-library", "menu:action", action("menu:find-library", nullptr) },
        { "menu:command-palette", "menu:action", action("menu:command-palette", nullptr) },
        { "menu:toggle-sidebar", "menu:action", action("menu:toggle-sidebar", "sidebar.toggle") },
        { "menu:toggle-side-pane", "menu:action", action("menu:toggle-side-pane", "quickWeb.toggle") },
        { "menu:split", "menu:action", action("menu:split", "library.tabs.split") },
        { "menu:separate-split", "menu:action", action("menu:separate-split", "library.tabs.separate") },
        { "menu:theme:system", "menu:action", action("menu:theme:system", nullptr) },
        { "menu:theme:light", "menu:action", action("menu:theme:light", nullptr) },
        { "menu:theme:dark", "menu:action", action("menu:theme:dark", nullptr) },
        { "menu:go:notebook", "menu:action", action("menu:go:notebook", "view.notes") },
        { "menu:go:spaces", "menu:action", action("menu:go:spaces", "view.workspaces") },
        { "menu:go:library", "menu:action", action("menu:go:library", "view.knowledgeBase") },
        { "menu:go:calendar", "menu:action", action("menu:go:calendar", nullptr) },
        { "menu:go:discover", "menu:action", action("menu:go:discover", nullptr) },
        { "menu:go:routines", "menu:action", action("menu:go:routines", "routines.open") },
        { "menu:go:openreview", "menu:action", action("menu:go:openreview", "openreview.open") },
        { "menu:next-tab", "menu:action", action("menu:next-tab", "library.tabs.next") },
        { "menu:prev-tab", "menu:action", action("menu:prev-tab", "library.tabs.prev") },
        { "menu:next-space", "menu:action", action("menu:next-space", "workspace.next") },
        { "menu:prev-space", "menu:action", action("menu:prev-space", "workspace.prev") },
        { "menu:search-tabs", "menu:action", action("menu:search-tabs", "library.tabs.search") },
        { "menu:ultraresearch", "menu:action", action("menu:ultraresearch", "ai.ultraresearch") },
        { "menu:move-tab-to-window", "menu:action", action("menu:move-tab-to-window", "window.tearOffTab") },
        { "menu:export:cmd:bibtex", "menu:action", action("menu:export", nullptr, "bibtex") },
        { "menu:export:cmd:", "menu:action", action("menu:export", nullptr, "") },
        { "menu:open-recent:path:/home/u/Universe", "menu:open-recent", "/home/u/Universe" },
        { "menu:open-recent:path:", "menu:open-recent", "" },
    };
    // These use their own id as the event name and carry no payload.
    for (auto const* id : { "menu:new-window", "menu:new-note", "menu:new-canvas", "menu:new-folder", "menu:new-latex",
             "menu:new-space", "menu:open-import", "menu:close-universe", "menu:settings", "menu:dashboard",
             "menu:research-assistant", "menu:laser-pointer", "menu:shortcuts", "menu:feedback",
             "menu:check-updates", "menu:about" })
        rows.push_back({ id, id, nullptr });
    // The payload is the label of the target window, so a test that uses these rows must make
    // "main-2" the target.
    rows.push_back({ "menu:close-tab", "app:close-tab", "main-2" });
    return rows;
}

TEST_F(MenuEventsTest, EveryForwardedIdReachesTheTargetWindowOrNobody)
{
    // The focused window is not the one opened last, so the target has to come from focus and not
    // from the order of opening.
    open("main-2");
    open("main-3");
    focus("main-2");
    for (auto const& row : forwarded_ids()) {
        SCOPED_TRACE(row.id);
        auto const before = app.events().size();
        invoke(row.id);
        auto const events = app.events();
        // Exactly one event per item. This has to stop the test on failure, since the lines below
        // read the last event and there may be none.
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().event, row.event);
        // Close Tab names the target window and goes to every window.
        auto const target = row.event == std::string_view("app:close-tab") ? std::nullopt
                                                                           : std::optional<std::string>("main-2");
        EXPECT_EQ(events.back().target, target);
        EXPECT_EQ(events.back().payload, row.payload);
    }
    // No focused window, the last focused one gone and no "main": nobody.
    app.destroy_window("main-2");
    // "main-3" is still open but has no focus, and it must not be picked just because it is there.
    // Close Tab also stays silent: it goes to every window, but it has no target label to carry.
    app.memory_window("main-3")->set_focused(false);
    for (auto const& row : forwarded_ids()) {
        SCOPED_TRACE(row.id);
        auto const before = app.events().size();
        invoke(row.id);
        EXPECT_EQ(app.events().size(), before);
    }
}

TEST_F(MenuEventsTest, IdsNoItemActsOnChangeNothing)
{
    open("main");
    focus("main");
    // The two ":empty" ids lack the "path:" or "cmd:" part, so they are not the same as an id with
    // an empty tail, which is forwarded. The others are an unknown item, an id with another prefix
    // and an empty id.
    for (auto const* id : { "menu:open-recent:empty", "menu:export:empty", "menu:nothing", "tray:quit", "" }) {
        SCOPED_TRACE(id);
        // Menu calls and window requests are cleared on each round so that they can be checked for
        // emptiness. Events are not cleared, which is why they are compared by count.
        app.facilities().clear_menu_calls();
        app.memory_window("main")->clear_requests();
        auto const before = app.events().size();
        invoke(id);
        EXPECT_EQ(app.events().size(), before);
        EXPECT_TRUE(app.facilities().menu_calls().empty());
        EXPECT_TRUE(app.memory_window("main")->requests().empty());
    }
}

TEST_F(MenuEventsTest, WindowItemsActOnTheTargetWindow)
{
    struct Case {
        char const* id;
        char const* failing_query; // made to fail first, or nullptr
        bool maximized;
        bool fullscreen;
        std::vector<std::string> requests;
    };
    // Zoom and full screen first ask the window for its state and then request the opposite. If
    // that query fails, the state counts as off: a maximized window whose is_maximized fails gets
    // "maximize", not "unmaximize".
    Case const cases[] = {
        { "menu:minimize", nullptr, false, false, { "minimize" } },
        { "menu:zoom-window", nullptr, false, false, { "maximize" } },
        { "menu:zoom-window", nullptr, true, false, { "unmaximize" } },
        { "menu:zoom-window", "is_maximized", true, false, { "maximize" } },
        { "menu:toggle-fullscreen", nullptr, false, false, { "set_fullscreen true" } },
        { "menu:toggle-fullscreen", nullptr, false, true, { "set_fullscreen false" } },
        { "menu:toggle-fullscreen", "is_fullscreen", false, true, { "set_fullscreen true" } },
        { "menu:close-window", nullptr, false, false, { "close" } },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        // A new window for each case keeps marks and injected failures from reaching the next one.
        // The labels run from "main-1" to "main-8".
        auto const label = "main-" + std::to_string(++n);
        auto& window = open(label);
        focus(label);
        window.mark_maximized(c.maximized);
        window.mark_fullscreen(c.fullscreen);
        if (c.failing_query != nullptr)
            window.fail(c.failing_query, "the window system did not answer");
        // Drops whatever the set-up above requested, so that the list holds only what the item
        // caused.
        window.clear_requests();
        invoke(c.id);
        EXPECT_EQ(window.requests(), c.requests);
    }
}

TEST_F(MenuEventsTest, BackEndItemsWorkWithoutATargetWindow)
{
    // Capturing has to start before the first item runs, because the failure further down is
    // reported only in the log. No window is opened in this test, so the items have no target.
    log::ScopedCapture capture;
    invoke("menu:website");
    EXPECT_TRUE(traced("opener open_url https://orvantis.app"));
    invoke("menu:terms");
    EXPECT_TRUE(traced("opener open_url https://orvantis.app/research-info"));
    auto const logs = platform::log_dir_path();
    // The log folder has to lie under the test's own home directory, as the item below works on
    // the real file system.
    EXPECT_TRUE(logs.string().starts_with(home.root().string()));
    invoke("menu:open-logs");
    EXPECT_TRUE(traced("opener open_path " + logs.string()));
    // Checked after the wait, since the work runs on the runtime. The test does not make the
    // folder itself, so it must exist once the opener has been called.
    EXPECT_TRUE(std::filesystem::is_directory(logs));

    // Makes the next opener call fail. The trace already holds an entry for this address from the
    // first call, so waiting for it would prove nothing, and the log is polled instead.
    app.facilities().fail_next("opener", "no handler for https");
    invoke("menu:website");
    for (int i = 0; i < 500 && capture.sink().find("failed to open the Quorval website: no handler for https").empty(); ++i)
        std::this_thread::sleep_for(5ms);
    // The loop above ends on the first match or after its last try. This check then tells a
    // missing message from a repeated one.
    EXPECT_EQ(capture.sink().find("failed to open the Quorval website: no handler for https").size(), 1u);

    // Counted as a difference, so the check does not depend on how many windows exist beforehand.
    auto const windows = app.window_labels().size();
    invoke("menu:new-universe");
    EXPECT_EQ(app.window_labels().size(), windows + 1);
}

TEST_F(MenuEventsTest, ExitRecordsTheOpenWindowsAndAsksTheLoopToEnd)
{
    // Clears the flag before quitting, so that a request left from earlier cannot affect the
    // result.
    set_exit_requested(false);
    open("main");
    open("main-4");
    invoke("menu:quit");
    // Of the two open windows only "main-4" is recorded, and "main" is left out. The text is
    // compared exactly, so the file must hold compact JSON with no newline at the end.
    std::ifstream in(windows_json_path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"(["main-4"])");
    // The loop ends at once with the code asked for.
    EXPECT_EQ(app.run([](shell::Shell&, shell::RunEvent) { }), 0);
}

TEST_F(MenuEventsTest, ACheckItemClickPutsTheReportedMarkBackBeforeForwarding)
{
    open("main");
    focus("main");
    EXPECT_EQ(call("menu_set_universe_state", Json { { "status", "open" } }), answer(nullptr));
    // The front end's report is what decides a mark. The sidebar is reported as checked here and
    // the laser pointer is made active below, while the side pane and the dark theme are not
    // reported and so count as unchecked.
    EXPECT_EQ(call("menu_set_window_state", Json { { "state", { { "checked", { { "menu:toggle-sidebar", true } } } } } }),
        answer(nullptr));
    EXPECT_EQ(call("laser_set_active", Json { { "active", true } }), answer(false));
    struct Case {
        char const* id;
        bool reported;
        char const* event;
    };
    Case const cases[] = {
        { "menu:toggle-sidebar", true, "menu:action" },
        { "menu:toggle-side-pane", false, "menu:action" },
        { "menu:laser-pointer", true, "menu:laser-pointer" },
        { "menu:theme:dark", false, "menu:action" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        // The click flips the native mark before the handler hears of it.
        ASSERT_TRUE(app.menus().set_checked(c.id, !c.reported).has_value());
        // Cleared after the simulated click, so that the list holds only what the handler does.
        app.facilities().clear_menu_calls();
        invoke(c.id);
        EXPECT_EQ(installed(c.id).checked, c.reported);
        // The handler applies the enabled state first and the mark second, and the order is part
        // of the check. For the sidebar, reported as true, the click leaves the mark at false and
        // the handler sets it back to true.
        EXPECT_EQ(app.facilities().menu_calls(),
            (std::vector<std::string> { std::string("set_enabled ") + c.id + " true",
                std::string("set_checked ") + c.id + (c.reported ? " true" : " false") }));
        EXPECT_EQ(app.events().back().event, c.event);
    }
    // A normal item's click leaves the applied states alone.
    app.facilities().clear_menu_calls();
    invoke("menu:new-tab");
    EXPECT_TRUE(app.facilities().menu_calls().empty());
}

} // namespace

namespace {

// quorval-cli runs the real start-up on the in-memory shell, so these see the
// menu exactly as the program builds, installs and refreshes it.
std::vector<Json> run_menu_cli(test::TempHome const& home, std::string const& input)
{
    auto const in = home.root() / "menu-in.jsonl";
    auto const out = home.root() / "menu-out.jsonl";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(in) << input;
    // Standard error is dropped, so the output file holds only what the program writes to standard
    // output, one JSON value per line.
    std::string const command = std::string(QV_CLI_PATH) + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<Json> lines;
    std::ifstream read(out);
    // A line that is not JSON makes the parser throw, which fails the test. Stray output therefore
    // does not go unnoticed.
    for (std::string line; std::getline(read, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

// Returns the first match, or null if there is none. The pointer leads into the given vector, so
// that vector must outlive it. The key is looked up with contains first, because reading a missing
// key of a const object is not allowed.
Json const* line_with(std::vector<Json> const& lines, char const* key, Json const& value)
{
    for (auto const& line : lines) {
        if (line.contains(key) && line[key] == value)
            return &line;
    }
    return nullptr;
}

TEST(MenuCli, TheSnapshotAfterStartUpMatchesTheGoldenMenu)
{
    test::TempHome home;
    auto const lines = run_menu_cli(home, R"({"id": 1, "cmd": "menu_snapshot", "args": {}})"
                                          "\n");
    auto const* answer = line_with(lines, "id", 1);
    // Must stop the test on failure, as the pointer is used right below.
    ASSERT_NE(answer, nullptr);
    ASSERT_TRUE(answer->contains("ok")) << answer->dump();
    // The comparison is by text, so the golden file needs the same two-space indent and the
    // newline at the end.
    test::expect_matches_golden((*answer)["ok"].dump(2) + "\n", test::golden_path("menu", "menu_snapshot.json"));
}

TEST(MenuCli, WindowReportsAndInvocationsReachTheMenuAndTheWindow)
{
    test::TempHome home;
    // One request per line. The newlines are separate literals because a raw string would keep the
    // backslash and the n as they are. The ids tie each reply to its request.
    auto const lines = run_menu_cli(home,
        R"({"id": 1, "cmd": "menu_set_universe_state", "label": "main", "args": {"status": "open", "rootPath": null}})"
        "\n"
        R"({"id": 2, "cmd": "menu_set_window_state", "label": "main", "args": {"state": {"export": [["bib", "BibTeX"]]}}})"
        "\n"
        R"({"id": 3, "cmd": "laser_set_active", "label": "main", "args": {"active": true}})"
        "\n"
        R"({"id": 4, "cmd": "menu_invoke", "label": "main", "args": {"id": "menu:new-tab"}})"
        "\n"
        R"({"id": 5, "cmd": "menu_set_universe_state", "label": "main", "args": {"status": "opened"}})"
        "\n"
        R"({"id": 6, "cmd": "menu_invoke", "label": "main", "args": {"id": 7}})"
        "\n");
    struct Case {
        int id;
        Json line;
    };
    // Requests 5 and 6 are refused with a message that names the argument and the command. The run
    // goes on after a refusal, since 6 is still answered after 5 has failed, and the program still
    // ends with status 0.
    Case const cases[] = {
        { 1, Json { { "id", 1 }, { "ok", nullptr } } },
        { 2, Json { { "id", 2 }, { "ok", nullptr } } },
        { 3, Json { { "id", 3 }, { "ok", false } } },
        { 4, Json { { "id", 4 }, { "ok", nullptr } } },
        { 5, Json { { "id", 5 }, { "error", "invalid args `status` for command `menu_set_universe_state`: unknown "
                                             "variant `opened`, expected one of `none`, `loading`, `open`" } } },
        { 6, Json { { "id", 6 }, { "error", "invalid args `id` for command `menu_invoke`: invalid type: integer `7`, "
                                             "expected a string" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        // Replies are found by id and not by position, because event lines share the same output.
        auto const* line = line_with(lines, "id", c.id);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(*line, c.line);
    }
    // Request 4 gets a plain null reply, and its effect shows up as this separate event line. The
    // input opens no window, so the target "main" has to come from the start-up itself.
    auto const* event = line_with(lines, "event", "menu:action");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(*event, (Json { { "event", "menu:action" }, { "target", "main" },
                          { "payload", { { "id", "menu:new-tab" }, { "shortcut", "library.tabs.new" }, { "arg", nullptr } } } }));

}

} // namespace
