#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "areas/area_setup.h"
#include "app_context.h"
#include "base/clock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "command_areas.h"
#include "services/app_services.h"
#include "tests/support/test_services.h"
#include "dispatch/dispatcher.h"
#include "git/autocommit_loops.h"
#include "menu/app_menu.h"
#include "state/app_state.h"
#include "platform/credential_store.h"
#include "shell/memory_shell.h"
#include "support/text_files.h"
#include "tests/support/dispatch_harness.h"
#include "support/temp_home.h"
#include "commands/universe/lock_commands.h"
#include "universe/lock_table.h"
#include "universe/readme_refresher.h"
#include "commands/universe/session_commands.h"
#include "universe/universe_lock.h"
#include "universe/universe_settings.h"
#include "startup.h"
#include "workspace/actor_table.h"
#include "workspace/universe_session.h"

using namespace quorval;
using namespace quorval::universe;
using namespace std::chrono_literals;

namespace {

using test::read_text;
using test::write_text;

// GoogleTest builds a new fixture for each test, so the temporary home, lock table and credential
// store carry nothing over from one test to the next.
class UniverseSessionTest : public ::testing::Test {
protected:
    // The locks get a fixed identity, and a lookup that reports any pid as running with the same
    // time value as that identity. Results therefore don't depend on which processes really run on
    // the machine. The locks keep the addresses of the runtime and the table, so both must be
    // declared before them.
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
        // The services borrow the fixture's lock objects here. The lambda returns a reference to a
        // member, and the shared pointer for the table is built with an empty owner, so dropping
        // its last copy never deletes the table, which is a member too.
        services.locks = [this]() -> UniverseLocks& { return locks; };
        // The table the locks fill is the one the commands' path checks ask.
        services.lock_table = std::shared_ptr<LockTable>(std::shared_ptr<void>(), &table);
        // Registration follows the two replacements above, so whatever the commands take from the
        // services is already the fixture's own locks and table.
        areas = register_all_commands(*dispatcher, services);
        app.manage(std::make_shared<AppMenuState>());
        // A window's report refreshes the menu, which asks for the target window.
        app.manage(std::make_shared<LastFocusedWindow>());
        // A constructor can't use the ASSERT macros, because they return from the function on
        // failure. A failed build is therefore recorded and construction goes on.
        EXPECT_TRUE(app.build(make_app_context()).has_value());
        test::route_invokes(app, dispatcher);
        std::filesystem::create_directories(root);
    }
    ~UniverseSessionTest() override
    {
        // The background work for the root has to end before the runtime shuts down. Both calls
        // also run after tests that already closed the universe or never opened it, so they must
        // accept a root with nothing running.
        services.readme_refreshers->close(root);
        services.autocommit->stop(root);
        runtime.shutdown();
    }

    std::pair<bool, Json> call(std::string const& window, std::string const& command, Json const& args)
    {
        // The second half of the pair is the command's answer on success and its error on failure,
        // so tests compare both through the same value. The ten seconds are an upper limit for a
        // hung command, not a delay.
        auto result = app.invoke(window, command, args);
        EXPECT_TRUE(result.wait_for(10s)) << command << " did not answer";
        return { result.ok(), result.value() };
    }

    void open_window(std::string const& label)
    {
        // The new window copies the settings of the context's "main" entry and changes the label
        // alone. The context must therefore define "main", even when the window being opened is
        // another one.
        WindowConfig config = *app.context().window("main");
        config.label = label;
        EXPECT_TRUE(app.build_window(config, {}).has_value());
    }

    void shows(std::string const& label, UniverseMenuStatus status, std::string const& shown)
    {
        // This sets the reported state directly, without a command from the window. A label needs
        // no open window behind it, which the case with "main-7" relies on.
        set_menu_universe_state(app, label, status, shown);
    }

    // Members are built in this order and destroyed in reverse. The root path needs the home, the
    // services need the runtime and the store, and the locks need the runtime and the table. The
    // shell goes first at the end and the temporary folder last.
    test::TempHome home;
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    std::string const root = (home.root() / "lib").string();
    rt::Runtime runtime;
    AppServices services = test::make_test_services(runtime, store);
    LockTable table;
    UniverseLocks locks;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<AreaSetup> areas;
    shell::MemoryShell app;
};

TEST_F(UniverseSessionTest, TheLastWindowThatShowsAUniverseWindsItDown)
{
    open_window("main");
    open_window("main-2");
    ASSERT_TRUE(call("main", "universe_lock_acquire", { { "rootPath", root }, { "force", false } }).first);
    ASSERT_TRUE(std::filesystem::exists(lock_file_path(root)));
    GitAutocommitSettings on;
    on.enabled = true;
    // No window subscribes in this test, so no session start brings up the loop and the refresher.
    // They are started by hand to give the close something to stop.
    services.autocommit->start(app, root, on);
    services.readme_refreshers->start(root);

    // A workspace actor that answers flush requests.
    auto queue = std::make_shared<workspace::ActorQueue>(4);
    services.actors->insert(root, queue);
    std::atomic<int> flushes = 0;
    std::jthread actor([queue, &flushes] {
        while (auto message = queue->recv()) {
            if (auto* flush = std::get_if<workspace::Flush>(&*message)) {
                // The count goes up before the reply is sent. Whoever waits for the reply then
                // sees the new number, which the check for exactly one flush depends on.
                ++flushes;
                flush->reply.send(true);
            }
        }
    });
    // Declared after the thread, so it is destroyed before it. Closing the queue ends the receive
    // loop, and the thread's destructor can then join; in the opposite order the join would wait
    // forever. It also covers an early return from a failed ASSERT further down.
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
    // A window that is still loading the root counts as showing it, just like one that has it
    // open.
    shows("main-2", UniverseMenuStatus::Loading, root);
    {
        log::ScopedCapture capture;
        // The close answers success with null although it winds nothing down. The answer looks the
        // same as that of a real close, so the log line and the checks below tell the two apart.
        EXPECT_EQ(call("main", "universe_close", { { "rootPath", root } }), std::pair(true, Json(nullptr)));
        EXPECT_EQ(capture.sink().find("universe close: root still in use by another window").size(), 1u);
    }
    EXPECT_TRUE(std::filesystem::exists(lock_file_path(root)));
    EXPECT_TRUE(services.autocommit->section(root).has_value());
    EXPECT_NE(services.readme_refreshers->for_root(root), nullptr);
    EXPECT_EQ(flushes, 0);

    // The first window has moved on; the second is now the last to show the root.
    shows("main", UniverseMenuStatus::None, root);
    // "main" still carries the same path in its report, but with status None, and that no longer
    // keeps the root open. This close therefore does the full wind-down.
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
    // `other_root` makes the second window report a different path, and `keeps_open` is the
    // expected result when "main" asks whether another window uses the root.
    struct Case {
        char const* name;
        std::string other_label;
        UniverseMenuStatus status;
        bool other_root;
        bool keeps_open;
    };
    Case const cases[] = {
        { "another window shows it", "main-2", UniverseMenuStatus::Open, false, true },
        { "another window reports none", "main-2", UniverseMenuStatus::None, false, false },
        { "another window shows another root", "main-2", UniverseMenuStatus::Open, true, false },
        { "the other window no longer exists", "main-7", UniverseMenuStatus::Open, false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The cases share one shell, so reports from an earlier case would otherwise still be
            // there and could decide this one. The inner block releases the mutex before `shows`
            // runs.
            auto& state = app.state<AppMenuState>();
            std::lock_guard lock(state.windows_mutex);
            state.windows.clear();
        }
        shows("main", UniverseMenuStatus::Open, root);
        // The other root differs by a trailing slash alone: "lib" against "lib/". The expected
        // result is that they don't match, so paths are compared as written and not normalised
        // first.
        shows(c.other_label, c.status, c.other_root ? root + "/" : root);
        EXPECT_EQ(root_in_use_by_other_window(app, "main", root), c.keeps_open);
    }
}

TEST_F(UniverseSessionTest, ClosingARootThisProcessDoesNotHoldLeavesItsLockFile)
{
    open_window("main");
    // The file is written directly and no acquire runs, so the lock table has no entry for this
    // root. Closing still succeeds, and the file must keep its exact text, because the process it
    // names is not the one closing.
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
    // Alphabetical order would put "git_autocommit" before "openalex". The answer keeps the order
    // of the settings themselves, so the JSON type here preserves insertion order.
    EXPECT_EQ(answer.begin().key(), "openalex");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root) / ".orvantis"));
}

TEST_F(UniverseSessionTest, SettingsSetKeepsStoredUnknownKeysAndMovesCredentials)
{
    test::hold_universe_open(services, root);
    open_window("main");
    // The stored file has an unknown section, an unknown key inside a known section, and two known
    // values that the command is about to replace. Each takes a different path through the merge.
    write_text(universe_settings_path(root),
        R"({"custom_section": {"b": 1, "a": [true]}, "zotero": {"extra": "kept", "user_id": "old"}, "readme_index": false})");
    auto settings = universe_settings_to_json(universe_settings_default());
    settings["openalex"]["api_key"] = "secret-key";
    settings["zotero"]["user_id"] = "new";
    settings["not_ours"] = 1;
    // One unknown key is added and one known section is left out. The save must drop "not_ours"
    // although it keeps the unknown "custom_section" already on disk, and must still write an
    // "epo" section.
    settings.erase("epo");
    ASSERT_EQ(call("main", "universe_settings_set", { { "args", { { "rootPath", root }, { "settings", settings } } } }),
        std::pair(true, Json(nullptr)));

    auto const text = read_text(universe_settings_path(root));
    EXPECT_NE(text.back(), '\n');
    auto const written = Json::parse(text);
    // Parsing keeps the order of the file, so this list checks the order of the keys as well as
    // their presence. They are written alphabetically, unlike the order in which the get command
    // answers.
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

    // The arguments may also come as an array in positional order, here just the root, instead of
    // an object with named fields.
    auto [ok, answer] = call("main", "universe_settings_get", { { "args", Json::array({ root }) } });
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(answer["openalex"]["api_key"], "secret-key");

    settings["openalex"]["api_key"] = "";
    ASSERT_TRUE(call("main", "universe_settings_set", { { "args", Json::array({ root, settings }) } }).first);
    // The earlier save sent a key that the get command returned. After this second save the
    // credential store must hold no entry at all, so the old one was removed.
    EXPECT_EQ(store->entry_count(), 0u);
}

TEST_F(UniverseSessionTest, SettingsSetRefusalsAndFailures)
{
    test::hold_universe_open(services, root);
    open_window("main");
    auto const defaults = universe_settings_to_json(universe_settings_default());
    // The root and the settings are valid, so the third element alone causes the refusal. Too many
    // elements are an error and are not ignored.
    auto [ok, answer] = call("main", "universe_settings_set", { { "args", Json::array({ root, defaults, 3 }) } });
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "invalid args `args` for command `universe_settings_set`: invalid length 3, expected fewer elements in array");

    auto wrong = defaults;
    // A string stands where a boolean belongs. The command must refuse it and not convert "yes" to
    // true.
    wrong["readme_index"] = "yes";
    std::tie(ok, answer) = call("main", "universe_settings_set", { { "args", { { "rootPath", root }, { "settings", wrong } } } });
    EXPECT_FALSE(ok);

    // The settings folder's place is taken by a file.
    write_text(std::filesystem::path(root) / ".orvantis", "x");
    GitAutocommitSettings on;
    // Autocommit is switched on in the settings whose save is bound to fail. If the command
    // applied settings before storing them, a loop would be running afterwards, and the last check
    // would find it.
    auto enabled = defaults;
    enabled["git_autocommit"]["enabled"] = true;
    std::tie(ok, answer) = call("main", "universe_settings_set", { { "args", { { "rootPath", root }, { "settings", enabled } } } });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(answer.get<std::string>().starts_with("create settings dir: ")) << answer;
    EXPECT_FALSE(services.autocommit->section(root).has_value());
}

TEST_F(UniverseSessionTest, SettingsSetSwitchesTheIndexAndTheAutocommitLoop)
{
    test::hold_universe_open(services, root);
    open_window("main");
    auto settings = universe_settings_to_json(universe_settings_default());
    settings["readme_index"] = false;
    ASSERT_TRUE(call("main", "universe_settings_set", { { "args", { { "rootPath", root }, { "settings", settings } } } }).first);
    // The refresher starts after the index was switched off. It exists all the same, but takes the
    // stored setting and comes up disabled.
    services.readme_refreshers->start(root);
    auto refresher = services.readme_refreshers->for_root(root);
    ASSERT_NE(refresher, nullptr);
    EXPECT_FALSE(refresher->enabled);

    settings["readme_index"] = true;
    settings["git_autocommit"]["enabled"] = true;
    settings["git_autocommit"]["interval_minutes"] = 9;
    ASSERT_TRUE(call("main", "universe_settings_set", { { "args", { { "rootPath", root }, { "settings", settings } } } }).first);
    // `refresher` was fetched before the second save, so this shows that the command changes the
    // running object. A replacement would leave this pointer disabled.
    EXPECT_TRUE(refresher->enabled);
    ASSERT_TRUE(services.autocommit->section(root).has_value());
    EXPECT_EQ(services.autocommit->section(root)->interval_minutes, 9u);

    settings["git_autocommit"]["enabled"] = false;
    ASSERT_TRUE(call("main", "universe_settings_set", { { "args", { { "rootPath", root }, { "settings", settings } } } }).first);
    EXPECT_FALSE(services.autocommit->section(root).has_value());
}

// A session participant that writes down when it joins and leaves, and what
// the universe's own parts were doing at that moment.
class RecordingPart final : public workspace::SessionParticipant {
public:
    // The mutex and the log are kept by reference and belong to the caller, so both must outlive
    // the part.
    RecordingPart(std::string name, workspace::SessionStage stage, std::function<std::string(std::string const&)> look,
        std::mutex& mutex, std::vector<std::string>& log)
        : m_name(std::move(name))
        , m_stage(stage)
        , m_look(std::move(look))
        , m_mutex(mutex)
        , m_log(log)
    {
    }
    std::string_view name() const override { return m_name; }
    workspace::SessionStage stage() const override { return m_stage; }
    void join(workspace::UniverseSession const& session) override { note("join", session); }
    void leave(workspace::UniverseSession const& session) override { note("leave", session); }

private:
    void note(std::string const& step, workspace::UniverseSession const& session)
    {
        // The line is put together before the mutex is taken, so `m_look` runs unlocked and may
        // take its time. The mutex guards the append alone, and the log order is the order of the
        // appends.
        auto line = step + " " + m_name + ": " + m_look(session.root());
        std::lock_guard lock(m_mutex);
        m_log.push_back(std::move(line));
    }
    std::string m_name;
    workspace::SessionStage m_stage;
    std::function<std::string(std::string const&)> m_look;
    std::mutex& m_mutex;
    std::vector<std::string>& m_log;
};

// A workspace owner that answers subscriptions with an empty state and
// counts the flushes it is asked for.
class FlushCountingOwner {
public:
    FlushCountingOwner(workspace::ActorTable& actors, std::string root)
        : m_actors(actors)
        , m_root(std::move(root))
    {
        // The queue is registered before the thread runs, so early messages wait in it. The thread
        // holds its own pointer to the queue but a plain reference to the counter, so it has to be
        // joined while the counter still exists.
        m_actors.insert(m_root, m_queue);
        m_thread = std::jthread([queue = m_queue, &flushes = m_flushes] {
            while (auto message = queue->recv()) {
                if (auto* subscribe = std::get_if<workspace::Subscribe>(&*message))
                    subscribe->reply.send(std::make_shared<workspace::WorkspaceState const>());
                else if (auto* flush = std::get_if<workspace::Flush>(&*message)) {
                    // Counting comes before replying, so a caller that has its reply can't read
                    // the old number. The expected "flushes 1" lines rely on this. Messages of
                    // other kinds are taken from the queue and left without a reply.
                    ++flushes;
                    flush->reply.send(true);
                }
            }
        });
    }
    ~FlushCountingOwner()
    {
        // The table entry goes first, so that new lookups no longer find a queue about to close.
        // Closing ends the receive loop, and the thread, declared last, is then joined before the
        // counter and the queue are destroyed.
        m_actors.remove(m_root);
        m_queue->close();
    }
    int flushes() const { return m_flushes; }

private:
    workspace::ActorTable& m_actors;
    std::string m_root;
    std::shared_ptr<workspace::ActorQueue> m_queue = std::make_shared<workspace::ActorQueue>(8);
    std::atomic<int> m_flushes = 0;
    std::jthread m_thread;
};

template <class Predicate>
bool wait_for_session(Predicate predicate)
{
    // The predicate is tested before the deadline, so a condition that already holds returns at
    // once. It runs on the calling thread about every five milliseconds and must take any lock it
    // needs itself.
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class UniverseSessionPartsTest : public UniverseSessionTest {
protected:
    UniverseSessionPartsTest()
    {
        // The autocommit part starts a loop only where the settings ask for one.
        auto settings = universe_settings_default();
        settings.git_autocommit.enabled = true;
        EXPECT_TRUE(save_universe_settings_blocking(*store, root, settings).has_value());
    }
    // The base destructor closes the refresher of `root` alone. This one runs first, while the
    // services are still alive, and covers the second root.
    ~UniverseSessionPartsTest() override { services.readme_refreshers->close(other_root); }

    std::shared_ptr<RecordingPart> part(std::string name, workspace::SessionStage stage)
    {
        // The part refers to this fixture and to its log and mutex, while the session service that
        // receives it belongs to the base class and lives longer. It may be called only while this
        // class's own members exist.
        return std::make_shared<RecordingPart>(std::move(name), stage,
            [this](std::string const& of) { return parts_of(of); }, log_mutex, log);
    }
    void add_parts(std::initializer_list<std::pair<char const*, workspace::SessionStage>> parts)
    {
        for (auto const& [name, stage] : parts)
            ASSERT_TRUE(services.sessions->add_participant(part(name, stage)));
    }

    // What the universe area's own parts are doing for `of`.
    std::string parts_of(std::string const& of)
    {
        // The result is a snapshot such as "loop runs, readme stopped, flushes 0, lock held". The
        // lock is judged by its file on disk and not by the lock table. Any path other than `root`
        // is counted under the second owner, and flush counts add up over the whole test.
        std::string const loop = services.autocommit->section(of) ? "runs" : "stopped";
        std::string const readme = services.readme_refreshers->for_root(of) ? "runs" : "stopped";
        auto const* owner = of == root ? &owner_a : &owner_b;
        bool const held = std::filesystem::exists(lock_file_path(of));
        return "loop " + loop + ", readme " + readme + ", flushes " + std::to_string(owner->flushes()) + ", lock "
            + (held ? "held" : "gone");
    }

    std::vector<std::string> taken_log()
    {
        std::lock_guard lock(log_mutex);
        // Reading also empties the log, so each comparison covers just the lines added since the
        // previous one.
        return std::exchange(log, {});
    }
    std::size_t log_size()
    {
        std::lock_guard lock(log_mutex);
        return log.size();
    }

    std::string const other_root = (home.root() / "other").string();
    // Both roots have an owner from the start, so a flush is counted even for a root that no
    // window subscribed to. `other_root` has to be declared before the owner that uses it.
    FlushCountingOwner owner_a { *services.actors, root };
    FlushCountingOwner owner_b { *services.actors, other_root };
    std::mutex log_mutex;
    std::vector<std::string> log;
};

using workspace::SessionStage;

TEST_F(UniverseSessionPartsTest, OpeningJoinsEveryStageUpwardAndClosingLeavesDownward)
{
    open_window("main");
    add_parts({ { "lock watcher", SessionStage::Lock }, { "workspace watcher", SessionStage::Workspace },
        { "index watcher", SessionStage::Index }, { "sync timer", SessionStage::Loop } });
    ASSERT_TRUE(call("main", "universe_lock_acquire", { { "rootPath", root }, { "force", false } }).first);
    ASSERT_TRUE(call("main", "workspace_subscribe", { { "rootPath", root } }).first);
    // The subscription may answer before the session has finished starting, so the test waits for
    // one line from each of the four watchers.
    ASSERT_TRUE(wait_for_session([&] { return log_size() == 4; }));
    // Stages join from the lock up to the loops, and within a stage the universe's own part comes
    // before the watcher. The index watcher therefore already sees the readme refresher running,
    // and the sync timer sees the loop.
    EXPECT_EQ(taken_log(), (std::vector<std::string> {
                               "join lock watcher: loop stopped, readme stopped, flushes 0, lock held",
                               "join workspace watcher: loop stopped, readme stopped, flushes 0, lock held",
                               "join index watcher: loop stopped, readme runs, flushes 0, lock held",
                               "join sync timer: loop runs, readme runs, flushes 0, lock held",
                           }));

    // A part that only this universe has joins at once and leaves first.
    auto session = services.sessions->find(root);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->join(part("keeper", SessionStage::Loop)));
    EXPECT_EQ(taken_log(), std::vector<std::string> { "join keeper: loop runs, readme runs, flushes 0, lock held" });

    shows("main", UniverseMenuStatus::Open, root);
    ASSERT_EQ(call("main", "universe_close", { { "rootPath", root } }), std::pair(true, Json(nullptr)));
    // Leaving mirrors joining, also within a stage: the sync timer leaves while the loop still
    // runs, and the index watcher next finds it stopped. The flush falls between the workspace
    // watcher and the lock watcher, so the count turns from 0 to 1 there. The lock file outlasts
    // all parts, so no other process can take the universe before its state is flushed.
    EXPECT_EQ(taken_log(), (std::vector<std::string> {
                               "leave keeper: loop runs, readme runs, flushes 0, lock held",
                               "leave sync timer: loop runs, readme runs, flushes 0, lock held",
                               "leave index watcher: loop stopped, readme runs, flushes 0, lock held",
                               "leave workspace watcher: loop stopped, readme stopped, flushes 0, lock held",
                               "leave lock watcher: loop stopped, readme stopped, flushes 1, lock held",
                           }));
    EXPECT_EQ(parts_of(root), "loop stopped, readme stopped, flushes 1, lock gone");
    EXPECT_EQ(services.sessions->find(root), nullptr);
    // The test's pointer keeps the closed session alive, but the session refuses new parts.
    // Otherwise a late part would join and never be told to leave.
    EXPECT_FALSE(session->join(part("too late", SessionStage::Loop)));
}

TEST_F(UniverseSessionPartsTest, ASecondWindowThatShowsTheUniverseKeepsItsSessionOpen)
{
    open_window("main");
    open_window("main-2");
    add_parts({ { "sync timer", SessionStage::Loop } });
    ASSERT_TRUE(call("main", "universe_lock_acquire", { { "rootPath", root }, { "force", false } }).first);
    ASSERT_TRUE(call("main", "workspace_subscribe", { { "rootPath", root } }).first);
    ASSERT_TRUE(call("main-2", "workspace_subscribe", { { "rootPath", root } }).first);
    // Waiting for `started` and not for a log line leaves room to notice a second join. Two
    // windows subscribed, yet the sync timer must have joined once.
    ASSERT_TRUE(wait_for_session([&] { return services.sessions->find(root)->started(); }));
    std::this_thread::sleep_for(50ms); // Room for a second start, which must join nothing.
    EXPECT_EQ(taken_log(), std::vector<std::string> { "join sync timer: loop runs, readme runs, flushes 0, lock held" });

    shows("main", UniverseMenuStatus::Open, root);
    shows("main-2", UniverseMenuStatus::Open, root);
    ASSERT_TRUE(call("main", "universe_close", { { "rootPath", root } }).first);
    EXPECT_EQ(taken_log(), std::vector<std::string> {});
    EXPECT_NE(services.sessions->find(root), nullptr);
    EXPECT_EQ(parts_of(root), "loop runs, readme runs, flushes 0, lock held");

    shows("main", UniverseMenuStatus::None, root);
    ASSERT_TRUE(call("main-2", "universe_close", { { "rootPath", root } }).first);
    EXPECT_EQ(taken_log(), std::vector<std::string> { "leave sync timer: loop runs, readme runs, flushes 0, lock held" });
    EXPECT_EQ(parts_of(root), "loop stopped, readme stopped, flushes 1, lock gone");
}

TEST_F(UniverseSessionPartsTest, ACloseThatComesBeforeTheStartLeavesNothingRunning)
{
    add_parts({ { "sync timer", SessionStage::Loop } });
    auto session = services.sessions->open(app, root);
    // Opening joins nothing by itself, so no part has joined yet. The close still calls `leave` on
    // the participant and asks for the flush, which means a participant must cope with a leave
    // that had no join before it.
    services.sessions->close(app, root);
    // Starting a session that was already closed does nothing, so an activation that lost the race
    // can't bring the loop back after the wind-down.
    session->start();
    EXPECT_EQ(taken_log(), std::vector<std::string> { "leave sync timer: loop stopped, readme stopped, flushes 0, lock gone" });
    EXPECT_EQ(parts_of(root), "loop stopped, readme stopped, flushes 1, lock gone");
}

TEST_F(UniverseSessionPartsTest, TheProgramsExitEndsEverySessionStageByStage)
{
    add_parts({ { "sync timer", SessionStage::Loop }, { "lock watcher", SessionStage::Lock } });
    // Locks as the program holds them, in the services' table; the one of
    // the other root was taken by a window that never subscribed.
    auto const me = this_process();
    for (auto const& held : { root, other_root }) {
        // No acquire command runs in this test, so both halves of a held lock are made by hand:
        // the file on disk and the table entry.
        write_text(lock_file_path(held), nlohmann::json { { "pid", me.pid }, { "hostname", me.hostname } }.dump());
        // The callback copies `held`, because it runs long after the loop variable is gone. It
        // also takes the log mutex, so it must not be called by code that already holds it.
        services.lock_table->insert(HeldLock { held, [this, held] {
            std::lock_guard lock(log_mutex);
            log.push_back("heartbeat of " + std::filesystem::path(held).filename().string() + " stopped");
        } });
    }
    universe::spawn_universe_activation(app, services, root);
    ASSERT_TRUE(wait_for_session([&] { return log_size() == 2; }));
    (void)taken_log();

    shutdown_on_exit(*areas);
    // Sessions end before the heartbeats stop, so a lock stays alive while its universe is still
    // being flushed. The other root never had a session and thus logs no leave lines, but its
    // heartbeat is stopped as well.
    EXPECT_EQ(taken_log(), (std::vector<std::string> {
                               "leave sync timer: loop runs, readme runs, flushes 0, lock held",
                               "leave lock watcher: loop stopped, readme stopped, flushes 1, lock held",
                               "heartbeat of lib stopped",
                               "heartbeat of other stopped",
                           }));
    EXPECT_EQ(parts_of(root), "loop stopped, readme stopped, flushes 1, lock gone");
    // Exit goes by the held locks and not just by the open sessions: this root is flushed once and
    // its lock file removed too.
    EXPECT_EQ(parts_of(other_root), "loop stopped, readme stopped, flushes 1, lock gone");

    // An activation still queued at exit starts nothing.
    universe::spawn_universe_activation(app, services, root);
    // There is no event to wait for when nothing should happen, so a fixed pause gives a wrongly
    // started session time to show up in the log.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(taken_log(), std::vector<std::string> {});
    EXPECT_FALSE(services.autocommit->section(root).has_value());
}

} // namespace
