/*
 * Covers both ends of the program's life: what `prepare_shell` registers before the build, a
 * complete run from set-up to exit, and the shutdown that saves workspaces and gives up locks.
 * Shutdown asks the actors in a table to flush and waits a limited time for their replies, then
 * removes the lock files that still name this process. The tests stand in for actors with bare
 * queues, answered by a thread, left unread or already closed, so that each outcome can be timed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <unistd.h>

#include "menu/app_menu.h"
#include "state/app_state.h"
#include "areas/area_setup.h"
#include "base/runtime.h"
#include "commands/universe/session_commands.h"
#include "dispatch/dispatcher.h"
#include "shell/memory_shell.h"
#include "startup.h"
#include "support/temp_home.h"
#include "tests/support/test_services.h"
#include "universe/lock_table.h"
#include "windows/app_windows.h"
#include "workspace/actor_table.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

TEST(Startup, AddsFacilitiesStateAndHandlersInTheFixedOrder)
{
    shell::MemoryShell app;
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
    prepare_shell(app, runtime);
    // The whole trace is compared, so a new facility or state has to be added at its exact place.
    // The widget route inbox and the tray's state are absent because `app_setup` manages them
    // later, after the build.
    std::vector<std::string> const want = {
        "facility single-instance",
        "facility dialog",
        "facility shell",
        "facility opener",
        "facility store",
        "facility notification",
        "manage FreshWindows",
        "facility updater",
        "facility autostart",
        "facility deep-link",
        "facility window-state",
        "manage LastFocusedWindow",
        // The areas' state, in the order the areas register.
        "manage McpServer",
        "manage DeepLinkInbox",
        "manage ExtensionSightings",
        "manage ExtensionFolderWrites",
        "manage WordAddin",
        "manage SttEngine",
        "manage TtsEngine",
        "manage TtsPlayer",
        "manage VoiceEngine",
        "manage QuickEntryState",
        "manage AppMenuState",
        "manage AppZoom",
        "manage EmbeddedWebviews",
        "manage OpenRecentRebuilds",
        "manage PendingUpdate",
        "manage Analytics",
        "manage Routines",
        "handlers",
    };
    EXPECT_EQ(app.trace(), want);
    auto autostart = app.facility(shell::Facility::Autostart);
    ASSERT_TRUE(autostart.has_value());
    // A start at login passes this flag, the one that keeps main hidden in the run below.
    EXPECT_EQ(autostart->args, std::vector<std::string> { "--start-hidden" });
    auto window_state = app.facility(shell::Facility::WindowState);
    ASSERT_TRUE(window_state.has_value());
    EXPECT_EQ(window_state->denylist, std::vector<std::string> { "quick-entry" });
}

TEST(Startup, RegisteringAStateTwiceEndsTheProcess)
{
    // A fork of this process, whose earlier tests left threads running, can
    // hang for good on a lock one of them held (seen under the sanitizers);
    // a fresh copy of the program cannot.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // `prepare_shell` already manages FreshWindows, so the second call is the one that ends the
    // process. Everything is created inside the statement, so the shell and the runtime exist only
    // in the child process. The message is matched against the child's error output.
    EXPECT_DEATH(
        {
            shell::MemoryShell app;
            rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
            prepare_shell(app, runtime);
            app.manage(std::make_shared<FreshWindows>());
        },
        "state already managed for FreshWindows");
}

TEST(Startup, RunsSetupThenTheLoopAndRecordsFurtherWindowsAtExit)
{
    test::TempHome home;
    shell::MemoryShell app({ "--start-hidden" });
    // Declared after the shell, so its worker is gone before the shell is.
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
    auto handle = prepare_shell(app, runtime);
    // Queued before the loop starts and run by it once set-up is done, which is why the
    // quick-entry window already exists inside.
    app.post([&] {
        // A further window is open, beside the quick-entry window that the
        // set-up made, when the exit is asked for.
        WindowConfig config = *app.context().window("main");
        config.label = "main-3";
        EXPECT_TRUE(app.build_window(config, {}).has_value());
        EXPECT_NE(app.window("quick-entry"), nullptr);
        app.request_exit(0);
    });
    // The value returned is the code given to `request_exit`.
    EXPECT_EQ(build_and_run(app, handle), 0);

    auto main = app.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(main->is_visible().value()) << "--start-hidden keeps main hidden";
    std::ifstream in(windows_json_path());
    // Three windows were open, but only `main-3` is written: main and quick-entry are left out, as
    // set-up opens those itself.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"(["main-3"])");
}

// An actor whose queue nobody reads: the flush request is accepted, but no
// answer ever comes.
struct StuckActor {
    StuckActor(workspace::ActorTable& table, std::filesystem::path root)
        : table(table)
        , root(std::move(root))
        , queue(std::make_shared<workspace::ActorQueue>(4))
    {
        // `this->` matters: the parameter of the same name has been moved from by now.
        table.insert(this->root, queue);
    }
    ~StuckActor()
    {
        table.remove(root);
        // Dropping the unanswered request closes its reply, which lets the
        // abandoned flush finish so the runtime can be torn down.
        queue->close();
        // Each request taken out is destroyed at once. The queue is closed first, so no new one
        // can slip in behind the drain.
        while (queue->try_recv()) { }
    }
    // A reference, so the table has to outlive this object, whose destructor still removes the
    // entry.
    workspace::ActorTable& table;
    std::filesystem::path root;
    std::shared_ptr<workspace::ActorQueue> queue;
};

// Imitates a lock held by the given process. The folder is made first, since opening an output
// stream does not create it.
void write_lock(std::filesystem::path const& root, std::int64_t pid, std::string const& hostname)
{
    std::filesystem::create_directories(root / ".orvantis");
    std::ofstream(universe::lock_file_path(root)) << nlohmann::json { { "pid", pid }, { "hostname", hostname } }.dump();
}

TEST(Shutdown, GivesUpOnAStuckActorAfterTwoSecondsAndReleasesOurLocks)
{
    test::TempHome home;
    auto const ours = home.root() / "ours";
    auto const taken_over = home.root() / "taken-over";
    auto const me = universe::this_process();
    write_lock(ours, me.pid, me.hostname);
    // The same host with a different process number is enough to make the lock someone else's.
    write_lock(taken_over, me.pid + 1, me.hostname);
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
    auto const services = test::make_test_services(runtime);
    bool heartbeat_stopped = false;
    // Both locks are in our table, though only one file still names us. The first callback records
    // that its heartbeat was stopped; the second is empty, which shutdown has to tolerate.
    services.lock_table->insert(universe::HeldLock { ours, [&] { heartbeat_stopped = true; } });
    services.lock_table->insert(universe::HeldLock { taken_over, {} });

    Dispatcher dispatcher(runtime);
    // The copy and `services` refer to the same lock table and actors, so the checks below see
    // what shutdown did.
    AreaSetup areas { dispatcher, std::make_shared<AppServices const>(services) };
    // `shutdown_on_exit` is given nothing but the areas, so the exit work has to be registered
    // here first.
    universe::register_universe_session_commands(areas);

    StuckActor stuck(*services.actors, ours); // Goes before the runtime, so the abandoned flush can end.
    auto const started = std::chrono::steady_clock::now();
    shutdown_on_exit(areas);
    auto const took = std::chrono::steady_clock::now() - started;

    // The lower bound shows that shutdown really waited for the silent actor, the upper one that
    // it gave up after about two seconds. Both leave some room for timing.
    EXPECT_GE(took, 1900ms);
    EXPECT_LE(took, 2500ms);
    EXPECT_TRUE(heartbeat_stopped);
    EXPECT_FALSE(std::filesystem::exists(universe::lock_file_path(ours)));
    EXPECT_TRUE(std::filesystem::exists(universe::lock_file_path(taken_over))) << "a lock naming another process stays";
    // Both entries have been taken out, including the one whose file was left in place.
    EXPECT_TRUE(services.lock_table->take_all().empty());
}

TEST(Shutdown, FlushesAnsweringActorsWithoutWaitingForTheLimit)
{
    workspace::ActorTable actors;
    auto queue = std::make_shared<workspace::ActorQueue>(4);
    actors.insert("/universe/a", queue);
    std::atomic<int> flushes = 0;
    std::thread actor([&] {
        // `recv` yields nothing once the queue is closed and empty, which is how this thread ends.
        while (auto message = queue->recv()) {
            if (auto* flush = std::get_if<workspace::Flush>(&*message)) {
                // Counted before the reply is sent, so the count is complete once the flush has
                // returned. It is atomic because the test's own thread reads it.
                ++flushes;
                flush->reply.send(true);
            }
        }
    });
    // A second actor whose queue is already closed is skipped.
    auto closed = std::make_shared<workspace::ActorQueue>(1);
    closed->close();
    actors.insert("/universe/b", closed);

    rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
    auto const started = std::chrono::steady_clock::now();
    // True means that the actors asked have answered; the closed queue does not turn it into a
    // failure.
    EXPECT_TRUE(exit_flush_with_timeout(runtime, actors));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(flushes, 1);

    // Has to come before the join, or the actor would wait for messages for ever and the join with
    // it.
    queue->close();
    actor.join();
}

TEST(Shutdown, MainClosingSendsEveryActorItsFinalSave)
{
    workspace::ActorTable actors;
    auto queue = std::make_shared<workspace::ActorQueue>(4);
    actors.insert("/universe/c", queue);
    // Nobody reads the queue here, so the call must post its message and return without waiting
    // for an answer.
    workspace::send_final_save_to_all(actors);
    auto message = queue->try_recv();
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(std::holds_alternative<workspace::FinalSave>(*message));
}

} // namespace
