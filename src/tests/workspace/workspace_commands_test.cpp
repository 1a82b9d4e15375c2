/*
 * Sends workspace, universe and window commands through an in-memory shell into the dispatcher,
 * and checks three things: the answer, the events the shell recorded, and the file under `root`. A
 * request is blocking for the test, but saves and README updates happen later on worker threads.
 * Such a test therefore changes something, advances the manual clock past the delay, and then
 * polls in real time until the result shows. The event record is never cleared within a test, so
 * later expectations include the earlier events.
 */
#include <gtest/gtest.h>

#include <thread>

#include "areas/area_setup.h"
#include "app_context.h"
#include "base/clock.h"
#include "base/json_strict.h"
#include "base/runtime.h"
#include "command_areas.h"
#include "dispatch/dispatcher.h"
#include "git/autocommit_loops.h"
#include "menu/app_menu.h"
#include "services/app_services.h"
#include "shell/memory_shell.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/dispatch_harness.h"
#include "tests/support/test_services.h"
#include "universe/readme_refresher.h"
#include "universe/readme_render.h"
#include "workspace/actor_table.h"
#include "workspace/workspace_file.h"

namespace quorval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The limit runs on the real clock, because the work polled for happens on real threads even when
// its delay is on the manual clock. The predicate is tried before the deadline is looked at, so it
// runs at least once and gets a last try after the final sleep. It may run many times and should
// have no side effects.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = 10s)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The commands through the dispatcher, on a runtime whose clock the test
// moves, so the save delay and the README refresher's delays are exact.
class WorkspaceCommands : public ::testing::Test {
protected:
    // The runtime takes the same clock object that the tests advance, and the services and the
    // dispatcher are both built on that runtime. The checks in here are EXPECT, since a
    // constructor cannot use the ASSERT forms, which return from the function.
    WorkspaceCommands()
        : clock(std::make_shared<rt::ManualClock>())
        , runtime(rt::Runtime::Options { .workers = 2, .clock = clock })
        , services(test::make_test_services(runtime))
        , dispatcher(std::make_shared<Dispatcher>(runtime))
    {
        areas = register_all_commands(*dispatcher, services);
        test::hold_universe_open(services, root);
        app.manage(std::make_shared<AppMenuState>());
        EXPECT_TRUE(app.build(make_app_context()).has_value());
        test::route_invokes(app, dispatcher);
        // Both windows copy the configuration of `main` and differ only in label, the name under
        // which the tests subscribe and by which they tell event targets apart.
        for (auto const* label : { "main", "main-2" }) {
            WindowConfig config = *app.context().window("main");
            config.label = label;
            EXPECT_TRUE(app.build_window(config, {}).has_value());
        }
    }
    // This body runs before any member is destroyed, so the refresher, the autocommit loop and the
    // owners are stopped while the runtime they work on still exists. The runtime goes last for
    // that reason.
    ~WorkspaceCommands() override
    {
        services.readme_refreshers->close(root);
        services.autocommit->stop(root);
        services.actors->close_all();
        runtime.shutdown();
    }

    // Blocks until the command is answered and returns the success flag with the value. For a
    // refused command the value is the error message as a JSON string, which is what the argument
    // tests compare.
    std::pair<bool, Json> call(std::string const& window, std::string const& command, Json args)
    {
        auto result = app.invoke(window, command, std::move(args));
        EXPECT_TRUE(result.wait_for(10s)) << command << " did not answer";
        return { result.ok(), result.value() };
    }
    std::pair<bool, Json> mutate(std::string const& window, std::string_view action)
    {
        return call(window, "workspace_mutate", { { "rootPath", root }, { "action", Json::parse(action) } });
    }
    // Needs a file that exists and parses, because the result is dereferenced unchecked. Call it
    // only after something has written the state.
    Json file_state() const { return *json::parse_strict(test::read_text(workspace::workspace_file_path(root))); }
    // Lists the targets in the order of sending, over the whole test so far. An event without a
    // target appears as `*`, so a broadcast could not pass for one sent to a subscriber.
    std::vector<std::string> state_event_targets() const
    {
        std::vector<std::string> targets;
        for (auto const& event : app.events()) {
            if (event.event == "workspace:state-changed")
                targets.push_back(event.target.value_or("*"));
        }
        return targets;
    }

    // The order of the members matters: `root` is built from `home`, and the runtime from the
    // clock. Destruction runs in reverse, so the temporary home outlasts everything that may use
    // files in it.
    test::TempHome home;
    std::string const root = (home.root() / "lib").string();
    std::shared_ptr<rt::ManualClock> clock;
    rt::Runtime runtime;
    AppServices services;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<AreaSetup> areas;
    shell::MemoryShell app;
};

TEST_F(WorkspaceCommands, SubscribeAnswersTheDefaultsAndWritesThem)
{
    // The clock is not moved before the file is read, so the defaults must be on disk by the time
    // the answer arrives, without the save delay.
    auto const [ok, state] = call("main", "workspace_subscribe", { { "rootPath", root } });
    ASSERT_TRUE(ok) << state;
    EXPECT_EQ(state, file_state());
    EXPECT_EQ(state["lists"].size(), 2u);
    EXPECT_EQ(state["settings"]["theme"], "dark");
}

TEST_F(WorkspaceCommands, MutateAnswersTheNewStateAndTellsOnlySubscribers)
{
    ASSERT_TRUE(call("main", "workspace_subscribe", { { "rootPath", root } }).first);
    ASSERT_TRUE(call("main-2", "workspace_subscribe", { { "rootPath", root } }).first);
    auto const [ok, state] = mutate("main", R"({"type":"createWorkspace","id":"w","name":"W","createdAt":7})");
    ASSERT_TRUE(ok) << state;
    EXPECT_EQ(state["workspaces"][0]["name"], "W");
    EXPECT_EQ(state_event_targets(), (std::vector<std::string> { "main", "main-2" }));

    ASSERT_EQ(call("main-2", "workspace_unsubscribe", { { "rootPath", root } }), std::pair(true, Json(nullptr)));
    // The caller has not subscribed, yet its change is accepted. It gets the new state as its
    // answer only, while the event goes to `main`, the one subscriber left.
    auto const [from_stranger, second] = mutate("quick-entry", R"({"type":"renameWorkspace","id":"w","name":"V"})");
    ASSERT_TRUE(from_stranger);
    // The first two entries are from the earlier change; this one adds just the final `main`.
    EXPECT_EQ(state_event_targets(), (std::vector<std::string> { "main", "main-2", "main" }));
    auto const last = app.events().back();
    EXPECT_EQ(last.payload, Json::array({ root, second }));

    clock->advance(250ms);
    EXPECT_TRUE(wait_until([&] { return file_state() == second; }));
}

TEST_F(WorkspaceCommands, ArgumentFailuresComeBeforeTheOwner)
{
    struct Case {
        Json args;
        std::string message;
    };
    // An absent key, a null value and an action lacking one of its own fields each have their own
    // message. The last case has a valid action, so only the missing root can refuse it.
    Case const cases[] = {
        { { { "rootPath", root } }, "invalid args `action` for command `workspace_mutate`: command workspace_mutate missing required key action" },
        { { { "rootPath", root }, { "action", nullptr } },
            "invalid args `action` for command `workspace_mutate`: invalid type: null, expected internally tagged enum WorkspaceAction" },
        { { { "rootPath", root }, { "action", { { "type", "deleteList" } } } },
            "invalid args `action` for command `workspace_mutate`: missing field `id`" },
        { { { "action", { { "type", "deleteList" }, { "id", "x" } } } },
            "invalid args `rootPath` for command `workspace_mutate`: command workspace_mutate missing required key rootPath" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(call("main", "workspace_mutate", c.args), std::pair(false, Json(c.message)));
    }
    EXPECT_FALSE(fs::exists(workspace::workspace_file_path(root))); // No owner was started.

    // Unsubscribing where no window ever subscribed has nobody to remove.
    EXPECT_EQ(call("main", "workspace_unsubscribe", { { "rootPath", root } }), std::pair(true, Json(nullptr)));
    // The lookup does not start an owner, so a null result shows that neither the refused calls
    // nor the unsubscribe started one.
    EXPECT_EQ(workspace::find_workspace_actor(*services.actors, root), nullptr);
}

TEST_F(WorkspaceCommands, ReadOnlyUniverseChangesInMemoryOnly)
{
    fs::create_directories(root);
    // Version 9 is above the 5 that this program writes, which makes the universe read-only. The
    // change below still succeeds and is answered, but must stay in memory.
    std::string const newer = R"({"schemaVersion":9,"workspaces":[],"shortcuts":{},"settings":{"theme":"x"}})";
    test::write_text(workspace::workspace_file_path(root), newer);
    ASSERT_TRUE(call("main", "workspace_subscribe", { { "rootPath", root } }).first);
    auto const [ok, state] = mutate("main", R"({"type":"setShortcutBinding","action":"a","accelerator":"A"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(state["shortcuts"]["a"], "A");
    auto const events = app.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().event, "workspace:read-only");
    EXPECT_EQ(events.back().payload, Json(root));
    clock->advance(1s);
    // That nothing is written cannot be polled for, so a wrong write gets a short real time to
    // happen after the clock has passed the 250 ms delay.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(test::read_text(workspace::workspace_file_path(root)), newer);
}

TEST_F(WorkspaceCommands, SubscribeStartsTheReadmeRefresherWhichFollowsListChanges)
{
    fs::create_directories(fs::path(root) / "attention");
    test::write_text(fs::path(root) / "attention" / "metadata.yaml", "title: Attention Is All You Need\n");
    ASSERT_TRUE(call("main", "workspace_subscribe", { { "rootPath", root } }).first);
    // The refresher may start after the answer. Waiting for it comes before the clock moves, since
    // a delay that begins after the advance would not have run out.
    ASSERT_TRUE(wait_until([&] { return services.readme_refreshers->for_root(root) != nullptr; }));
    auto const readme = fs::path(root) / "README.md";
    clock->advance(5s);
    ASSERT_TRUE(wait_until([&] {
        return fs::exists(readme) && test::read_text(readme).find(universe::kReadmeBeginPrefix) != std::string::npos;
    }));
    // The name must be absent now, or finding it later would not prove that the list change
    // reached the README.
    EXPECT_EQ(test::read_text(readme).find("Reading group"), std::string::npos);

    ASSERT_TRUE(mutate("main", R"({"type":"createList","id":"l","name":"Reading group","createdAt":1})").first);
    ASSERT_TRUE(mutate("main", R"({"type":"addToList","listId":"l","paperIds":["attention"]})").first);
    clock->advance(250ms); // The save, which wakes the refresher...
    // Two default lists and the new one make three. Both changes fall in one burst, so a single
    // save carries them.
    ASSERT_TRUE(wait_until([&] { return file_state()["lists"].size() == 3u; }));
    // Gives the refresher real time to notice the save and begin its quiet time before the clock
    // jumps over it.
    std::this_thread::sleep_for(50ms);
    clock->advance(2s); // ...whose own quiet time then ends.
    EXPECT_TRUE(wait_until([&] { return test::read_text(readme).find("Reading group") != std::string::npos; }));
}

TEST_F(WorkspaceCommands, UniverseCloseFlushesTheOwner)
{
    ASSERT_TRUE(call("main", "workspace_subscribe", { { "rootPath", root } }).first);
    auto const [ok, state] = mutate("main", R"({"type":"createFolder","id":"f","name":"F","createdAt":3})");
    ASSERT_TRUE(ok);
    // The clock stands still throughout, so the delayed save cannot have run: the new folder can
    // be on disk only because closing wrote it.
    ASSERT_EQ(call("main", "universe_close", { { "rootPath", root } }), std::pair(true, Json(nullptr)));
    EXPECT_EQ(file_state(), state);
}

TEST_F(WorkspaceCommands, FullScreenIsTheCallingWindows)
{
    EXPECT_EQ(call("main-2", "window_is_fullscreen", Json::object()), std::pair(true, Json(false)));
    // The cast reaches the in-memory window's own setter. Changing `main-2` alone shows that the
    // answer depends on the calling window, as the command has no argument naming one.
    std::dynamic_pointer_cast<shell::MemoryWindow>(app.window("main-2"))->set_fullscreen(true);
    EXPECT_EQ(call("main-2", "window_is_fullscreen", Json::object()), std::pair(true, Json(true)));
    EXPECT_EQ(call("main", "window_is_fullscreen", Json::object()), std::pair(true, Json(false)));
}

} // namespace
} // namespace quorval
