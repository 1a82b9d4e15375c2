/*
 * Exercises the owner of one workspace file through its message queue, and checks when it writes,
 * whom it tells and when it wakes the README. Subscribe and Mutate carry a one-shot reply that the
 * helpers wait for; messages without a reply rely on the queue's order instead. Save and retry
 * delays follow a manual clock, while the work itself runs on a single worker thread. Tests
 * therefore advance the clock and poll for an expected write, or sleep briefly to show that none
 * came.
 */
#include "workspace/workspace_owner.h"

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "shell/memory_shell.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "workspace/workspace_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorval::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls in real time, as advancing the manual clock only makes work due and a worker still has to
// do it. The predicate is tried once more after the last sleep, before the deadline can end the
// loop.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = 5s)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class WorkspaceOwner : public ::testing::Test {
protected:
    // The context keeps plain pointers to the shell and the runtime, and a callback that captures
    // this fixture. No owner may therefore outlive the fixture.
    WorkspaceOwner()
        : clock(std::make_shared<rt::ManualClock>())
        , runtime(rt::Runtime::Options { .workers = 1, .clock = clock })
    {
        context = OwnerContext { &app, &runtime, [this](std::string const&) { ++wakes; } };
    }
    // Closes the owners before any member is destroyed. Without this, `wakes` and `context` would
    // go first, while an owner could still use them.
    ~WorkspaceOwner() override { table.close_all(); }

    std::string root() const { return (folder / "universe").string(); }
    fs::path file() const { return workspace_file_path(root()); }
    // An absent file gets a text of its own, so that tests can compare or wait for absence like
    // any other content.
    std::string disk() const { return fs::exists(file()) ? test::read_text(file()) : std::string("<absent>"); }
    // Starts an owner if the table has none running for that root, and otherwise returns the
    // running one. An empty argument stands for the fixture's own root.
    std::shared_ptr<ActorQueue> owner(std::string const& which = {}) { return workspace_actor_for_root(table, context, which.empty() ? root() : which); }

    // The answer can fail in two ways, as no reply or as an empty snapshot. Both fail the test and
    // yield a default state instead of being dereferenced.
    WorkspaceState subscribe(std::string label, std::string const& which = {})
    {
        auto [reply, answer] = rt::oneshot<StateSnapshot>();
        owner(which)->send(Subscribe { std::move(label), std::move(reply) });
        auto state = answer.wait();
        EXPECT_TRUE(state.has_value() && *state);
        return state && *state ? **state : WorkspaceState {};
    }
    // Takes the action as JSON text and decodes it before sending. The text must be valid JSON,
    // since the parse result is used unchecked. The decoding error is read only when the check
    // fails, because only then is the streamed message evaluated.
    WorkspaceState mutate(std::string_view action, std::string const& which = {})
    {
        auto value = json::parse(action);
        auto decoded = decode_workspace_action(*value);
        EXPECT_TRUE(decoded.has_value()) << decoded.error();
        auto [reply, answer] = rt::oneshot<StateSnapshot>();
        owner(which)->send(Mutate { std::move(*decoded), std::move(reply) });
        auto state = answer.wait();
        EXPECT_TRUE(state.has_value() && *state);
        return state && *state ? **state : WorkspaceState {};
    }
    // The file is written in this same form, so the tests can compare it with a state as exact
    // text.
    std::string pretty(WorkspaceState const& state) const { return workspace_state_to_json(state, JsonForm::Pretty); }
    std::vector<shell::EmittedEvent> events_named(std::string_view name) const
    {
        std::vector<shell::EmittedEvent> found;
        for (auto const& event : app.events()) {
            if (event.event == name)
                found.push_back(event);
        }
        return found;
    }

    // Members are destroyed from the bottom up: the table goes before the shell and the runtime
    // its owners use, and the folder goes last.
    test::TempFolder folder;
    std::shared_ptr<rt::ManualClock> clock;
    rt::Runtime runtime;
    shell::MemoryShell app;
    ActorTable table;
    OwnerContext context;
    // Atomic because the owner's side counts it up while the test thread polls it.
    std::atomic<int> wakes = 0;
};

// Renames a list that the default state already has, so a test gets a list change without creating
// one first. The other action leaves the lists alone, a difference the README tests depend on.
constexpr std::string_view kRename = R"({"type":"renameList","id":"list-favorites","name":"Loved"})";
constexpr std::string_view kWorkspace = R"({"type":"createWorkspace","id":"w","name":"W","createdAt":1})";

TEST_F(WorkspaceOwner, OneWriteAQuarterSecondAfterTheLastChangeOfABurst)
{
    auto const initial = subscribe("main");
    EXPECT_EQ(disk(), pretty(initial)); // An absent file gets the defaults at once.
    mutate(kWorkspace);
    clock->advance(100ms);
    // Sent at 100 ms, this moves the due time to 350 ms. The next advance stops at 349 ms, where
    // the file must still hold the defaults, and the last millisecond releases the write.
    auto const last = mutate(R"({"type":"renameWorkspace","id":"w","name":"Second"})");
    clock->advance(249ms); // The first change's writer was due at 250 ms and was cancelled.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(disk(), pretty(initial));
    clock->advance(1ms);
    EXPECT_TRUE(wait_until([&] { return disk() == pretty(last); }));
}

TEST_F(WorkspaceOwner, FlushWritesAtOnceAndTheDelayedWriteNeverHappens)
{
    auto const changed = mutate(kWorkspace);
    ASSERT_TRUE(workspace_state_flush(*owner()).has_value());
    EXPECT_EQ(disk(), pretty(changed));
    // With the file gone, a delayed write that survived the flush would show itself by bringing
    // the file back.
    fs::remove(file());
    clock->advance(1s);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(file())); // The cancelled writer wrote nothing.
    ASSERT_TRUE(workspace_state_flush(*owner()).has_value());
    EXPECT_EQ(disk(), pretty(changed)); // A flush writes even without a change.
}

TEST_F(WorkspaceOwner, EventsGoOnlyToSubscribedLabels)
{
    subscribe("main");
    // Subscribing the same label twice must not double its events: exactly one is expected below.
    subscribe("main");
    subscribe("main-2");
    // These two have no reply to wait for. The queue handles them before the change sent next, so
    // no pause is needed, and a label that never subscribed is simply ignored.
    owner()->send(Unsubscribe { "main-2" });
    owner()->send(Unsubscribe { "never" });
    auto const state = mutate(R"({"type":"deleteList","id":"none"})"); // Changes nothing; still sent.
    // Read without polling, so the owner has to send this event before it answers the change.
    auto const events = events_named("workspace:state-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "main");
    EXPECT_EQ(events[0].payload, Json::array({ root(), workspace_state_json(state) }));
    EXPECT_TRUE(events_named("workspace:read-only").empty());
}

TEST_F(WorkspaceOwner, ReadmeWakesOncePerListChangeAfterASuccessfulSave)
{
    mutate(kWorkspace);
    ASSERT_TRUE(workspace_state_flush(*owner()).has_value());
    EXPECT_EQ(wakes, 0); // Workspaces alone do not touch the README.

    // A list change is remembered until a save succeeds, and that save wakes the README once. The
    // flush after it writes again but has no list change left to report, so the count stays at 1.
    mutate(kRename);
    clock->advance(250ms);
    EXPECT_TRUE(wait_until([&] { return wakes == 1; }));
    ASSERT_TRUE(workspace_state_flush(*owner()).has_value());
    EXPECT_EQ(wakes, 1);

    // A failed save keeps the change pending: the next good one wakes.
    fs::remove(file());
    // A folder with something in it cannot be overwritten by a file, so the save fails. The old
    // file has to be removed first, or no folder could be made under its name.
    fs::create_directories(file() / "in-the-way");
    mutate(R"({"type":"renameList","id":"list-favorites","name":"Again"})");
    EXPECT_FALSE(workspace_state_flush(*owner()).has_value());
    EXPECT_EQ(wakes, 1);
    fs::remove_all(file());
    ASSERT_TRUE(workspace_state_flush(*owner()).has_value());
    EXPECT_EQ(wakes, 2);
}

// A save that cannot write (here a folder stands where the file goes, as a
// full disk or a read-only folder would refuse it) is logged, told to the
// windows once, and tried again on the clock, each wait twice the last, until
// it succeeds.
TEST_F(WorkspaceOwner, AFailedSaveIsToldAndTriedAgainUntilItSucceeds)
{
    // Must exist before the first failing save, since the test counts failures by the log lines it
    // captures.
    log::ScopedCapture capture;
    auto const failures = [&] {
        return capture.sink().find("workspace state could not be saved; trying again later").size();
    };
    subscribe("main"); // Writes the default state.
    fs::remove(file());
    fs::create_directories(file() / "in-the-way");
    mutate(kWorkspace);
    // On the manual clock the first try fails at 250 ms and asks for 1000 ms. The second fails at
    // 1250 ms and asks for 2000 ms, which makes the third due at 3250 ms.
    clock->advance(250ms);
    ASSERT_TRUE(wait_until([&] { return failures() == 1; }));
    // The windows are told after the log line, on the owner's thread.
    ASSERT_TRUE(wait_until([&] { return !events_named("workspace:read-only").empty(); }));
    auto const told = events_named("workspace:read-only");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].target, "main");
    EXPECT_EQ(told[0].payload, Json(root()));
    auto const first = capture.sink().find("workspace state could not be saved; trying again later");
    ASSERT_NE(first[0].field("error"), nullptr);
    EXPECT_EQ(*first[0].field("retry_ms"), "1000");

    clock->advance(1000ms);
    ASSERT_TRUE(wait_until([&] { return failures() == 2; }));
    EXPECT_EQ(*capture.sink().find("workspace state could not be saved; trying again later")[1].field("retry_ms"),
        "2000");
    EXPECT_EQ(events_named("workspace:read-only").size(), 1u); // Told once per run of failures.

    // The way is clear from here on, but the owner does not watch the folder: it writes only when
    // the retry falls due.
    fs::remove_all(file());
    clock->advance(1999ms);
    EXPECT_EQ(disk(), "<absent>"); // Not yet due.
    clock->advance(1ms);
    ASSERT_TRUE(wait_until([&] { return disk() != "<absent>"; }));
    EXPECT_NE(disk().find("\"name\": \"W\""), std::string::npos) << disk();
    EXPECT_TRUE(wait_until([&] { return !capture.sink().find("workspace state saved again").empty(); }));
    // Still two, so the third try was the one that succeeded.
    EXPECT_EQ(failures(), 2u);
}

TEST_F(WorkspaceOwner, AFinalSaveThatCannotWriteSaysSo)
{
    log::ScopedCapture capture;
    subscribe("main");
    mutate(kWorkspace);
    fs::remove_all(file());
    fs::create_directories(file() / "in-the-way");
    // This message has no reply, so the log line is what tells the test that the last attempt was
    // made. The clock has not moved, so the change was still unsaved at this point.
    owner()->send(ActorMessage { FinalSave {} });
    ASSERT_TRUE(wait_until([&] {
        return !capture.sink().find("workspace state could not be saved at close; its latest changes are lost").empty();
    }));
    auto const told = events_named("workspace:read-only");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].target, "main");
}

TEST_F(WorkspaceOwner, NewerFileIsReadOnlyUntilReloadedAsVersionFive)
{
    fs::create_directories(root());
    // Version 6 is above the known 5. The extra field `later` stands for data that a rewrite from
    // the owner's own state could lose, hence the comparison with the exact text.
    std::string const newer = R"({"schemaVersion":6,"workspaces":[],"shortcuts":{},"settings":{"theme":"t"},"later":1})";
    // The file must be in place before the first message, because the owner loads it when it
    // starts.
    test::write_text(file(), newer);
    subscribe("main");
    ASSERT_TRUE(wait_until([&] { return !events_named("workspace:read-only").empty(); })); // Sent after the answer.
    auto read_only = events_named("workspace:read-only");
    ASSERT_EQ(read_only.size(), 1u);
    EXPECT_EQ(read_only[0].payload, Json(root()));

    auto const changed = mutate(kWorkspace);
    EXPECT_EQ(changed.workspaces.size(), 1u);
    // The subscription gave one read-only notice, and the change adds two events: the new state,
    // then the notice again.
    auto const all = app.events();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[all.size() - 2].event, "workspace:state-changed");
    EXPECT_EQ(all.back().event, "workspace:read-only");
    // A flush in read-only state reports success although it leaves the file alone.
    ASSERT_TRUE(workspace_state_flush(*owner()).has_value());
    clock->advance(1s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(disk(), newer);

    test::write_text(file(), R"({"schemaVersion":5,"workspaces":[],"shortcuts":{},"settings":{"theme":"t"}})");
    // Read-only is decided anew at each load, so reading a version 5 file makes the next change
    // reach the disk.
    ASSERT_TRUE(workspace_state_reload(*owner()).has_value());
    auto const now_writable = mutate(kWorkspace);
    ASSERT_TRUE(workspace_state_flush(*owner()).has_value());
    EXPECT_EQ(disk(), pretty(now_writable));
}

TEST_F(WorkspaceOwner, ReloadTakesAnOutsideEditButKeepsChangesWhenTheFileIsStillOurs)
{
    subscribe("main");
    // The clock never moves in this half, so the change exists only in memory when the reload is
    // asked for.
    auto const ours = mutate(kWorkspace);
    // Nobody touched the file: the change is written before reading it back.
    auto const reloaded = workspace_state_reload(*owner());
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(*reloaded, ours);
    EXPECT_EQ(disk(), pretty(ours));
    EXPECT_EQ(wakes, 1); // Every reload wakes the README.

    // A merge rewrote the file: the change made since is dropped.
    mutate(R"({"type":"renameWorkspace","id":"w","name":"lost"})");
    // This text has neither a version nor lists, and is still accepted as a state.
    std::string const merged = R"({"workspaces":[],"shortcuts":{"k":"K"},"settings":{"theme":"merged"}})";
    test::write_text(file(), merged);
    auto const theirs = workspace_state_reload(*owner());
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(theirs->settings.theme, "merged");
    EXPECT_TRUE(theirs->workspaces.empty());
    auto const changed = events_named("workspace:state-changed");
    EXPECT_EQ(changed.back().payload[1], workspace_state_json(*theirs));
    // The dropped change was due at 250 ms. Its write must have been cancelled by the reload, or
    // it would now overwrite the merged file.
    clock->advance(1s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(disk(), merged);
}

TEST_F(WorkspaceOwner, FileThatIsNotJsonIsSetAsideAndReplacedOnTheFirstSave)
{
    fs::create_directories(root());
    test::write_text(file(), "{ not json");
    auto const state = subscribe("main");
    EXPECT_TRUE(state.workspaces.empty());
    // An absent file gets the defaults at once, but here the name stays empty until the first
    // save. The unreadable text is kept unchanged under the new name.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(test::read_text(fs::path(root()) / "orvantis.json.corrupt-1704067200"), "{ not json");
    ASSERT_TRUE(workspace_state_flush(*owner()).has_value());
    EXPECT_EQ(disk(), pretty(state));
}

TEST_F(WorkspaceOwner, TwoSpellingsOfOneFolderAreTwoOwners)
{
    // The root is compared as text, not as a path, so a trailing slash makes another key. The
    // second owner loads the same file, where the first one's change is not yet written, and so
    // sees no workspace.
    auto const other = root() + "/";
    mutate(kWorkspace);
    EXPECT_TRUE(subscribe("main", other).workspaces.empty());
    EXPECT_EQ(table.snapshot().size(), 2u);
    EXPECT_EQ(find_workspace_actor(table, other), owner(other));
    // A third spelling finds nothing, as this lookup does not start an owner.
    EXPECT_EQ(find_workspace_actor(table, root() + "//"), nullptr);
}

TEST_F(WorkspaceOwner, FinalSaveWritesAndAStartedAgainOwnerReadsIt)
{
    auto const changed = mutate(kWorkspace);
    // Held here so that its closing can be observed, and so that the flush below goes to the
    // closed owner. Calling `owner()` again could start a new one.
    auto const first = owner();
    send_final_save_to_all(table);
    EXPECT_TRUE(wait_until([&] { return first->is_closed(); }));
    EXPECT_EQ(disk(), pretty(changed));
    // A closed owner refuses a flush with an error instead of leaving the caller waiting.
    EXPECT_FALSE(workspace_state_flush(*first).has_value());
    // A window still open after `main` went keeps working on the saved state.
    EXPECT_EQ(subscribe("main-2").workspaces, changed.workspaces);
}

// Uses no fixture, as an empty table needs neither a runtime nor a folder. The 100 ms bound is
// real time and shows that the call does not sit out a wait when there is no owner to answer.
TEST(WorkspaceOwners, FlushAllWithoutOwnersReturnsAtOnce)
{
    ActorTable table;
    auto const started = std::chrono::steady_clock::now();
    flush_all_workspace_states(table);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
}

} // namespace
} // namespace quorval::workspace
