/*
 * Runs universe commands against an in-memory shell and checks what they leave on disk and in the
 * shared services. A call goes from the shell through the dispatcher to the registered handler,
 * and its answer comes back as a success flag and a JSON value. Handlers and tests work on the
 * same services object, so a test can start a lock, a refresher or an autocommit loop directly and
 * then watch a command change it. Which window shows which root lives in the menu state, which the
 * tests write by hand before a close. A window has to be opened before a command is invoked from
 * it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "app_context.h"
#include "base/clock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "command_areas.h"
#include "services/app_services.h"
#include "tests/test_services.h"
#include "dispatch/dispatcher.h"
#include "git/autocommit_loops.h"
#include "menu/app_menu.h"
#include "platform/credential_store.h"
#include "shell/memory_shell.h"
#include "support/text_files.h"
#include "tests/dispatch_harness.h"
#include "support/temp_home.h"
#include "commands/universe/lock_commands.h"
#include "universe/lock_table.h"
#include "universe/readme_refresher.h"
#include "commands/universe/session_commands.h"
#include "universe/universe_lock.h"
#include "universe/universe_settings.h"
#include "workspace/actor_table.h"

using namespace quorval;
using namespace quorval::universe;
using namespace std::chrono_literals;

namespace {

using test::read_text;
using test::write_text;

class UniverseSessionTest : public ::testing::Test {
protected:
    // The lookup reports any process id as running, with the same number that self carries, so
    // lock decisions don't depend on the processes of the machine that runs the tests. The
    // initialisers run in the order the members are declared, not in the order of this list:
    // services is built between runtime and locks.
    UniverseSessionTest()
        : runtime(rt::Runtime::Options { .workers = 2 })
        , locks(UniverseLocks::Options {
              .runtime = &runtime,
              .table = &table,
              .self = ProcessIdentity { 4242, "here", "1.1.117", "machine-a", 1'700'000'000'000 },
              .lookup = [](std::uint32_t) { return ProcessStatus { ProcessStatus::State::Running, 1'700'000'000'000 }; },
          })
        , dispatcher(std::make_shared<Dispatcher>(runtime))
    {
        // Points the commands at the fixture's own locks, which carry the fixed identity above.
        // The lambda captures this, so it must not be called after the fixture is gone.
        services.locks = [this]() -> UniverseLocks& { return locks; };
        register_all_commands(*dispatcher, services);
        // Must be managed here because shows() and the window checks fetch this state from the app
        // by its type.
        app.manage(std::make_shared<AppMenuState>());
        EXPECT_TRUE(app.build(make_app_context()).has_value());
        test::route_invokes(app, dispatcher);
        // The temporary home doesn't hold this folder yet, and tests write a lock file and
        // settings below it.
        std::filesystem::create_directories(root);
    }
    // Ends the work tied to the root while the runtime still runs, and only then shuts the runtime
    // down. This body runs before any member is destroyed, so tasks that finish late still find
    // the app, the locks and the services. Tests that started neither a refresher nor a loop come
    // through here too.
    ~UniverseSessionTest() override
    {
        services.readme_refreshers->close(root);
        services.autocommit->stop(root);
        runtime.shutdown();
    }

    // Blocks until the command answers. A timeout is recorded as a failure but doesn't end the
    // test, because EXPECT carries on. When the flag is false, the value holds the error text.
    std::pair<bool, Json> call(std::string const& window, std::string const& command, Json const& args)
    {
        auto result = app.invoke(window, command, args);
        EXPECT_TRUE(result.wait_for(10s)) << command << " did not answer";
        return { result.ok(), result.value() };
    }

    // Copies the configured "main" window and changes only the label, so the context's own
    // configuration stays as it was. Even "main" has to be built this way before it counts as a
    // live window.
    void open_window(std::string const& label)
    {
        WindowConfig config = *app.context().window("main");
        config.label = label;
        EXPECT_TRUE(app.build_window(config, {}).has_value());
    }

    // Replaces what the menu state holds for this label, under the state's mutex because handlers
    // may run on runtime threads. The label needn't belong to an open window, which one case below
    // relies on.
    void shows(std::string const& label, UniverseMenuStatus status, std::string const& shown)
    {
        auto& state = app.state<AppMenuState>();
        std::lock_guard lock(state.mutex);
        state.universes[label] = WindowUniverseState { status, shown };
    }

    test::TempHome home;
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    // Reads home, so it must stay declared after it.
    std::string const root = (home.root() / "lib").string();
    // Declared before services, locks, dispatcher and app, so it is destroyed after all of them;
    // the first three are built from it.
    rt::Runtime runtime;
    AppServices services = test::make_test_services(runtime, store);
    LockTable table;
    UniverseLocks locks;
    std::shared_ptr<Dispatcher> dispatcher;
    shell::MemoryShell app;
};

// Closes the same root from two windows in turn. The first close must leave the lock file, the
// autocommit loop, the refresher and the actor alone; the second must end the first three and
// flush the actor once.
TEST_F(UniverseSessionTest, TheLastWindowThatShowsAUniverseWindsItDown)
{
    open_window("main");
    open_window("main-2");
    ASSERT_TRUE(call("main", "universe_lock_acquire", { { "rootPath", root }, { "force", false } }).first);
    ASSERT_TRUE(std::filesystem::exists(lock_file_path(root)));
    GitAutocommitSettings on;
    on.enabled = true;
    services.autocommit->start(app, root, on);
    services.readme_refreshers->start(root);

    // A workspace actor that answers flush requests.
    auto queue = std::make_shared<workspace::ActorQueue>(4);
    services.actors->insert(root, queue);
    std::atomic<int> flushes = 0;
    // Loops until recv returns nothing, which happens once the queue is closed. The jthread joins
    // when it is destroyed, so a queue left open would hang the test there.
    std::jthread actor([queue, &flushes] {
        while (auto message = queue->recv()) {
            if (auto* flush = std::get_if<workspace::Flush>(&*message)) {
                ++flushes;
                flush->reply.send(true);
            }
        }
    });
    // Declared after the thread and so destroyed before it: the queue closes first, then the join
    // can finish, and the flush counter outlives both. The brace list fills the fields in
    // declaration order, with queue_root last.
    struct CloseOnExit {
        workspace::ActorTable& actors;
        std::shared_ptr<workspace::ActorQueue> queue;
        ~CloseOnExit()
        {
            actors.remove(queue_root);
            queue->close();
        }
        std::string queue_root;
    } close_on_exit { *services.actors, queue, root };

    shows("main", UniverseMenuStatus::Open, root);
    // Loading counts as showing the root, just as Open does.
    shows("main-2", UniverseMenuStatus::Loading, root);
    {
        log::ScopedCapture capture;
        // The close still answers success with null when another window keeps the root; only the
        // log line tells the two outcomes apart.
        EXPECT_EQ(call("main", "universe_close", { { "rootPath", root } }), std::pair(true, Json(nullptr)));
        EXPECT_EQ(capture.sink().find("universe close: root still in use by another window").size(), 1u);
    }
    EXPECT_TRUE(std::filesystem::exists(lock_file_path(root)));
    EXPECT_TRUE(services.autocommit->section(root).has_value());
    EXPECT_NE(services.readme_refreshers->for_root(root), nullptr);
    EXPECT_EQ(flushes, 0);

    // The first window has moved on; the second is now the last to show the root.
    shows("main", UniverseMenuStatus::None, root);
    EXPECT_EQ(call("main-2", "universe_close", { { "rootPath", root } }), std::pair(true, Json(nullptr)));
    EXPECT_FALSE(std::filesystem::exists(lock_file_path(root)));
    EXPECT_FALSE(services.autocommit->section(root).has_value());
    EXPECT_EQ(services.readme_refreshers->for_root(root), nullptr);
    EXPECT_EQ(flushes, 1);
}

TEST_F(UniverseSessionTest, OnlyLiveWindowsThatShowTheRootKeepItOpen)
{
    open_window("main");
    open_window("main-2");
    struct Case {
        char const* name;
        std::string other_label;
        UniverseMenuStatus status;
        bool other_root;
        bool keeps_open;
    };
    // The third case compares root with root + "/", so the match is on the exact text and not on
    // the folder it names. In the last case "main-7" has an entry in the menu state but was never
    // opened, so it must not count.
    Case const cases[] = {
        { "another window shows it", "main-2", UniverseMenuStatus::Open, false, true },
        { "another window reports none", "main-2", UniverseMenuStatus::None, false, false },
        { "another window shows another root", "main-2", UniverseMenuStatus::Open, true, false },
        { "the other window no longer exists", "main-7", UniverseMenuStatus::Open, false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The lock sits in its own block because shows() takes the same mutex right after;
            // holding it until then would lock it twice on one thread.
            auto& state = app.state<AppMenuState>();
            std::lock_guard lock(state.mutex);
            state.universes.clear();
        }
        shows("main", UniverseMenuStatus::Open, root);
        shows(c.other_label, c.status, c.other_root ? root + "/" : root);
        EXPECT_EQ(root_open_in_other_window(app, "main", root), c.keeps_open);
    }
}

TEST_F(UniverseSessionTest, ClosingARootThisProcessDoesNotHoldLeavesItsLockFile)
{
    open_window("main");
    // Written by hand, with no acquire through this process's locks. The close must answer success
    // and leave the file's text unchanged.
    write_text(lock_file_path(root), "{\"pid\":1}");
    EXPECT_EQ(call("main", "universe_close", { { "rootPath", root } }), std::pair(true, Json(nullptr)));
    EXPECT_EQ(read_text(lock_file_path(root)), "{\"pid\":1}");
}

TEST_F(UniverseSessionTest, SettingsGetAnswersTheDefaultsAndCreatesNothing)
{
    test::hold_universe_open(services, root);
    open_window("main");
    auto [ok, answer] = call("main", "universe_settings_get", { { "args", { { "rootPath", root } } } });
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(answer, universe_settings_to_json(universe_settings_default()));
    // The stored file lists its sections sorted by name, with epo ahead of openalex. The answer
    // starts with openalex, so it keeps an order of its own.
    EXPECT_EQ(answer.begin().key(), "openalex");
    // Reading settings must not create the settings folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root) / ".orvantis"));
}

TEST_F(UniverseSessionTest, SettingsSetKeepsStoredUnknownKeysAndMovesCredentials)
{
    test::hold_universe_open(services, root);
    open_window("main");
    // Holds a section and a zotero field that the settings don't know, plus two known values that
    // the set must overwrite.
    write_text(universe_settings_path(root),
        R"({"custom_section": {"b": 1, "a": [true]}, "zotero": {"extra": "kept", "user_id": "old"}, "readme_index": false})");
    auto settings = universe_settings_to_json(universe_settings_default());
    settings["openalex"]["api_key"] = "secret-key";
    settings["zotero"]["user_id"] = "new";
    // An unknown key that is sent is dropped, unlike custom_section, which was already in the
    // file. The epo section erased next is missing from the request but still gets written.
    settings["not_ours"] = 1;
    settings.erase("epo");
    ASSERT_EQ(call("main", "universe_settings_set", { { "args", { { "rootPath", root }, { "settings", settings } } } }),
        std::pair(true, Json(nullptr)));

    auto const text = read_text(universe_settings_path(root));
    EXPECT_NE(text.back(), '\n');
    auto const written = Json::parse(text);
    std::vector<std::string> keys;
    for (auto const& [key, value] : written.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "custom_section", "epo", "git_autocommit", "obsidian_export",
                        "ocr_scanned_pdfs", "openalex", "readme_index", "semantic_scholar", "zotero" }));
    EXPECT_EQ(written["custom_section"], Json::parse(R"({"a": [true], "b": 1})"));
    EXPECT_EQ(written["zotero"]["extra"], "kept");
    EXPECT_EQ(written["zotero"]["user_id"], "new");
    EXPECT_EQ(written["readme_index"], true);
    EXPECT_EQ(written["openalex"]["api_key"], "");
    EXPECT_EQ(written["epo"]["consumer_key"], "");
    EXPECT_FALSE(written.contains("not_ours"));

    // The arguments may also come as an array in order, here just the root. The answer holds the
    // key that was sent, although the written file doesn't show it.
    auto [ok, answer] = call("main", "universe_settings_get", { { "args", Json::array({ root }) } });
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(answer["openalex"]["api_key"], "secret-key");

    settings["openalex"]["api_key"] = "";
    ASSERT_TRUE(call("main", "universe_settings_set", { { "args", Json::array({ root, settings }) } }).first);
    EXPECT_EQ(store->entry_count(), 0u);
}

TEST_F(UniverseSessionTest, SettingsSetRefusalsAndFailures)
{
    test::hold_universe_open(services, root);
    open_window("main");
    auto const defaults = universe_settings_to_json(universe_settings_default());
    // One value more than the two this command takes is refused, not ignored.
    auto [ok, answer] = call("main", "universe_settings_set", { { "args", Json::array({ root, defaults, 3 }) } });
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "invalid args `args` for command `universe_settings_set`: invalid length 3, expected fewer elements in array");

    auto wrong = defaults;
    wrong["readme_index"] = "yes";
    std::tie(ok, answer) = call("main", "universe_settings_set", { { "args", { { "rootPath", root }, { "settings", wrong } } } });
    EXPECT_FALSE(ok);

    // The settings folder's place is taken by a file.
    write_text(std::filesystem::path(root) / ".orvantis", "x");
    GitAutocommitSettings on;
    auto enabled = defaults;
    enabled["git_autocommit"]["enabled"] = true;
    std::tie(ok, answer) = call("main", "universe_settings_set", { { "args", { { "rootPath", root }, { "settings", enabled } } } });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(answer.get<std::string>().starts_with("create settings dir: ")) << answer;
    // The request asked for autocommit, but the write failed, so no loop may run on settings that
    // were never stored.
    EXPECT_FALSE(services.autocommit->section(root).has_value());
}

TEST_F(UniverseSessionTest, SettingsSetSwitchesTheIndexAndTheAutocommitLoop)
{
    test::hold_universe_open(services, root);
    open_window("main");
    auto settings = universe_settings_to_json(universe_settings_default());
    settings["readme_index"] = false;
    ASSERT_TRUE(call("main", "universe_settings_set", { { "args", { { "rootPath", root }, { "settings", settings } } } }).first);
    // Started after readme_index was stored as false, so the new refresher begins disabled.
    services.readme_refreshers->start(root);
    auto refresher = services.readme_refreshers->for_root(root);
    ASSERT_NE(refresher, nullptr);
    EXPECT_FALSE(refresher->enabled);

    settings["readme_index"] = true;
    settings["git_autocommit"]["enabled"] = true;
    settings["git_autocommit"]["interval_minutes"] = 9;
    ASSERT_TRUE(call("main", "universe_settings_set", { { "args", { { "rootPath", root }, { "settings", settings } } } }).first);
    // This is the pointer fetched before the set, so the running refresher was switched in place
    // and not replaced by another.
    EXPECT_TRUE(refresher->enabled);
    ASSERT_TRUE(services.autocommit->section(root).has_value());
    EXPECT_EQ(services.autocommit->section(root)->interval_minutes, 9u);

    settings["git_autocommit"]["enabled"] = false;
    ASSERT_TRUE(call("main", "universe_settings_set", { { "args", { { "rootPath", root }, { "settings", settings } } } }).first);
    EXPECT_FALSE(services.autocommit->section(root).has_value());
}

} // namespace
