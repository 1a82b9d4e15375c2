/*
 * Sends the app's settings commands through an in-memory shell and checks both what they answer
 * and what reaches settings.json. A call goes from the shell to the dispatcher, which runs the
 * command against services built on the test's own credential store, and comes back as a success
 * flag with a JSON value. Tests may first put the file in a chosen state, then compare the
 * answers, the parsed settings or the raw text. Googletest builds a new fixture for each test, but
 * the cases looped over inside one test share a single file.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "areas/area_setup.h"
#include "base/runtime.h"
#include "command_areas.h"
#include "services/app_services.h"
#include "tests/support/test_services.h"
#include "dispatch/dispatcher.h"
#include "platform/credential_store.h"
#include "settings/app_settings.h"
#include "shell/memory_shell.h"
#include "support/text_files.h"
#include "tests/support/dispatch_harness.h"
#include "support/temp_home.h"

using namespace quorval;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::read_text;
using test::write_text;

// The settings live in a private home and the token in a memory store, so
// the commands never see the user's own files or keyring.
class AppSettingsCommands : public ::testing::Test {
protected:
    AppSettingsCommands()
        : runtime(rt::Runtime::Options { .workers = 1 })
        , dispatcher(std::make_shared<Dispatcher>(runtime))
    {
        areas = register_all_commands(*dispatcher, test::make_test_services(runtime, store));
        test::route_invokes(app, dispatcher);
    }

    // Waits up to five seconds without running the shell's loop, so it suits commands that answer
    // without it. A late answer fails the test, but the pair is still read from the result.
    std::pair<bool, Json> call(std::string const& command, Json args)
    {
        auto result = app.invoke("main", command, std::move(args));
        EXPECT_TRUE(result.wait_for(5s)) << command << " did not answer";
        return { result.ok(), result.value() };
    }

    static std::pair<bool, Json> answer(Json value) { return { true, std::move(value) }; }
    static std::pair<bool, Json> failure(std::string text) { return { false, Json(std::move(text)) }; }

    fs::path settings_file() const { return home.config() / "orvantis" / "settings.json"; }
    void put_settings(std::string_view text) const { write_text(settings_file(), text); }
    // Reads past the commands, so a test can tell what was saved from what was answered.
    settings::AppSettings stored() const { return settings::peek_app_settings(); }

    // A folder that holds a universe's workspace state.
    std::string universe(std::string_view name) const
    {
        auto const root = home.root() / "universes" / name;
        // This file is what makes the folder count as a universe: without it
        // app_has_workspace_state answers false.
        write_text(root / "orvantis.json", "{}");
        return root.string();
    }

    std::vector<std::string> recent() const { return stored().recentRoots.value_or(std::vector<std::string> {}); }

    // Declared first and so destroyed last: the folder outlives the runtime, the dispatcher and
    // the shell that work in it.
    test::TempHome home;
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    // The dispatcher is built from the runtime, so the runtime has to stay above it in this list.
    rt::Runtime runtime;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<AreaSetup> areas;
    shell::MemoryShell app;
};

struct PrefsCase {
    char const* name;
    char const* prefs_json;
    Json want; // What app_get_prefs answers afterwards.
};

TEST_F(AppSettingsCommands, PrefsKeepAnyJsonValueAndComeBackCompactWithSortedKeys)
{
    // The answer is JSON text inside a string, so the string dark keeps its quotes. Saved null is
    // the exception: it is answered as JSON null, as if no prefs were stored. Keys are sorted at
    // each depth: a moves ahead of b, and inside the array c moves ahead of d.
    PrefsCase const cases[] = {
        { "nested object", R"( {"b": 1, "a": [1, {"d": 2.5, "c": null}]} )", R"({"a":[1,{"c":null,"d":2.5}],"b":1})" },
        { "string", R"("dark")", R"("dark")" },
        { "number", "42", "42" },
        { "empty array", "[ ]", "[]" },
        { "boolean", "\ttrue\n", "true" },
        { "null", "null", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("app_set_prefs", { { "prefsJson", c.prefs_json } }), answer(nullptr));
        EXPECT_EQ(call("app_get_prefs", Json::object()), answer(c.want));
    }
}

TEST_F(AppSettingsCommands, PrefsThatAreNotJsonLeaveTheFileAlone)
{
    ASSERT_EQ(call("app_set_prefs", { { "prefsJson", R"({"theme":"dark"})" } }), answer(nullptr));
    // The raw text is kept because the parsed settings would not show a file rewritten with the
    // same meaning.
    auto const before = read_text(settings_file());
    // Columns count from one: the braces are 1 and 2, the space 3 and the stray x 4.
    EXPECT_EQ(call("app_set_prefs", { { "prefsJson", "{} x" } }),
        failure("invalid prefs JSON: trailing characters at line 1 column 4"));
    auto const [ok, error] = call("app_set_prefs", { { "prefsJson", "{\"a\":" } });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(error.get<std::string>().starts_with("invalid prefs JSON: ")) << error;
    EXPECT_EQ(read_text(settings_file()), before);
    EXPECT_EQ(call("app_get_prefs", Json::object()), answer(R"({"theme":"dark"})"));
}

TEST_F(AppSettingsCommands, SettingTheLastRootPutsItFirstAmongTenRecentRoots)
{
    struct Case {
        char const* name;
        std::vector<std::string> before;
        std::string root;
        std::vector<std::string> want;
    };
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back("/r" + std::to_string(i));
    // Gives the new root followed by the first nine of ten, so /r9 falls off the end. It reads ten
    // by reference, which must therefore stay as it is until the cases are built.
    auto ten_with_front = [&ten](std::string front) {
        std::vector<std::string> out { std::move(front) };
        out.insert(out.end(), ten.begin(), ten.end() - 1);
        return out;
    };
    std::vector<std::string> twelve = ten;
    twelve.insert(twelve.end(), { "/r10", "/r11" });
    std::vector<std::string> ten_moved = { "/r4", "/r0", "/r1", "/r2", "/r3", "/r5", "/r6", "/r7", "/r8", "/r9" };
    // Roots are matched by exact text, so /A and /a/ are new entries beside /a. A listed root
    // moves and is not copied: /r4 goes to the front and the other nine keep their order. With
    // twelve in the file, /new and /r0 to /r8 remain, and /r9, /r10 and /r11 go.
    Case const cases[] = {
        { "first root", {}, "/a", { "/a" } },
        { "third moves to the front", { "/a", "/b", "/c" }, "/c", { "/c", "/a", "/b" } },
        { "letter case differs", { "/a" }, "/A", { "/A", "/a" } },
        { "trailing separator differs", { "/a" }, "/a/", { "/a/", "/a" } },
        { "new root drops the tenth", ten, "/new", ten_with_front("/new") },
        { "listed root drops nothing", ten, "/r4", ten_moved },
        { "twelve from the file become ten", twelve, "/new", ten_with_front("/new") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        settings::AppSettings before;
        // An empty case leaves the list unset, so the first one starts from settings without
        // recent roots.
        if (!c.before.empty())
            before.recentRoots = c.before;
        put_settings(settings::app_settings_text(before));
        // The paths are made up, and setting a root does not ask for workspace state; that check
        // comes when the last root is read.
        EXPECT_EQ(call("app_set_last_root", { { "rootPath", c.root } }), answer(nullptr));
        EXPECT_EQ(recent(), c.want);
        EXPECT_EQ(stored().lastRoot, c.root);
    }
}

TEST_F(AppSettingsCommands, LastRootIsAnsweredOnlyWhileItHoldsItsWorkspaceState)
{
    auto const kept = universe("kept");
    EXPECT_EQ(call("app_get_last_root", Json::object()), answer(nullptr));
    EXPECT_FALSE(fs::exists(settings_file())) << "nothing to forget, nothing written";

    ASSERT_EQ(call("app_set_last_root", { { "rootPath", kept } }), answer(nullptr));
    EXPECT_EQ(call("app_get_last_root", Json::object()), answer(kept));

    // The folder stays but its workspace state goes: the root is forgotten as
    // last root and stays in the recent list.
    auto const lost = universe("lost");
    ASSERT_EQ(call("app_set_last_root", { { "rootPath", lost } }), answer(nullptr));
    fs::remove(fs::path(lost) / "orvantis.json");
    // This read also writes: finding the state gone, it clears the saved last root, as the next
    // check shows.
    EXPECT_EQ(call("app_get_last_root", Json::object()), answer(nullptr));
    EXPECT_FALSE(stored().lastRoot.has_value());
    EXPECT_EQ(recent(), (std::vector<std::string> { lost, kept }));
}

TEST_F(AppSettingsCommands, ClearingTheLastRootKeepsTheRecentRoots)
{
    put_settings(R"({"recentRoots": ["/a"]})");
    auto const before = read_text(settings_file());
    EXPECT_EQ(call("app_clear_last_root", Json::object()), answer(nullptr));
    EXPECT_EQ(read_text(settings_file()), before) << "without a last root nothing is written";

    ASSERT_EQ(call("app_set_last_root", { { "rootPath", "/b" } }), answer(nullptr));
    EXPECT_EQ(call("app_clear_last_root", Json::object()), answer(nullptr));
    EXPECT_FALSE(stored().lastRoot.has_value());
    EXPECT_EQ(recent(), (std::vector<std::string> { "/b", "/a" }));
}

TEST_F(AppSettingsCommands, BookmarksAreKeptPerRootExactlyAsSpelled)
{
    EXPECT_EQ(call("app_get_root_bookmark", { { "rootPath", "/u/a" } }), answer(nullptr));
    ASSERT_EQ(call("app_set_root_bookmark", { { "rootPath", "/u/a" }, { "bookmark", "first" } }), answer(nullptr));
    ASSERT_EQ(call("app_set_root_bookmark", { { "rootPath", "/u/b" }, { "bookmark", "" } }), answer(nullptr));
    // The second value replaces the first for the same root. The empty bookmark of /u/b is a value
    // of its own, answered as an empty string and not as null.
    ASSERT_EQ(call("app_set_root_bookmark", { { "rootPath", "/u/a" }, { "bookmark", "second" } }), answer(nullptr));

    struct Case {
        char const* root;
        Json want;
    };
    Case const cases[] = {
        { "/u/a", "second" },
        { "/u/b", "" },
        { "/U/a", nullptr },
        { "/u/a/", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(call("app_get_root_bookmark", { { "rootPath", c.root } }), answer(c.want));
    }
}

TEST_F(AppSettingsCommands, UnreadableSettingsAnswerFromTheDefaults)
{
    // Only the bookmark has the wrong type, a number where text belongs, yet the well-formed prefs
    // are not answered either: one bad field turns the whole file down.
    put_settings(R"({"prefs": {"a": 1}, "bookmarks": {"/u": 1}})");
    EXPECT_EQ(call("app_get_prefs", Json::object()), answer(nullptr));
    EXPECT_EQ(call("app_get_root_bookmark", { { "rootPath", "/u" } }), answer(nullptr));
}

TEST_F(AppSettingsCommands, WorkspaceStateIsAskedOfTheFileSystem)
{
    auto const root = universe("u");
    fs::create_directories(home.root() / "empty");
    EXPECT_EQ(call("app_has_workspace_state", { { "rootPath", root } }), answer(true));
    EXPECT_EQ(call("app_has_workspace_state", { { "rootPath", (home.root() / "empty").string() } }), answer(false));
    // A folder that does not exist is a plain no, not an error.
    EXPECT_EQ(call("app_has_workspace_state", { { "rootPath", (home.root() / "missing").string() } }), answer(false));
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(AppSettingsCommands, SaveFailuresReachTheWindowAndChangeNothing)
{
    // With a token to keep, every save goes through the credential store first.
    put_settings(R"({"mcpToken": "0123456789abcdef0123456789abcdef", "lastRoot": "/old"})");
    // The store keeps failing from here on, so each of the four changes meets the same error.
    store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "no session bus" });
    auto const before = read_text(settings_file());
    std::pair<char const*, Json> const changes[] = {
        { "app_set_last_root", { { "rootPath", "/new" } } },
        { "app_clear_last_root", Json::object() },
        { "app_set_root_bookmark", { { "rootPath", "/u" }, { "bookmark", "b" } } },
        { "app_set_prefs", { { "prefsJson", "{}" } } },
    };
    for (auto const& [command, args] : changes) {
        SCOPED_TRACE(command);
        // The text joins the kind of error, which gives "keychain unavailable", and the store's
        // own message.
        EXPECT_EQ(call(command, args), failure("keychain unavailable: no session bus"));
        EXPECT_EQ(read_text(settings_file()), before);
    }
}

TEST_F(AppSettingsCommands, ArgumentsThatAreMissingOrNotTextAreRefused)
{
    struct Case {
        char const* command;
        char const* args;
        char const* want;
    };
    // The message names the key, the command and the reason. In the bookmark case rootPath is
    // good, so the complaint is about the key that is absent. Null counts as a wrong type and not
    // as a missing key.
    Case const cases[] = {
        { "app_set_prefs", "{}",
            "invalid args `prefsJson` for command `app_set_prefs`: command app_set_prefs missing required key prefsJson" },
        { "app_set_prefs", R"({"prefsJson": {"a": 1}})",
            "invalid args `prefsJson` for command `app_set_prefs`: invalid type: map, expected a string" },
        { "app_set_last_root", R"({"rootPath": null})",
            "invalid args `rootPath` for command `app_set_last_root`: invalid type: null, expected a string" },
        { "app_set_root_bookmark", R"({"rootPath": "/u"})",
            "invalid args `bookmark` for command `app_set_root_bookmark`: command app_set_root_bookmark missing required "
            "key bookmark" },
        { "app_has_workspace_state", R"({"rootPath": 1})",
            "invalid args `rootPath` for command `app_has_workspace_state`: invalid type: integer `1`, expected a string" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        EXPECT_EQ(call(c.command, Json::parse(c.args)), failure(c.want));
    }
    EXPECT_FALSE(fs::exists(settings_file()));
}

} // namespace
