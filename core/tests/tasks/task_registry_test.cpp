/*
 * Tests how background tasks are started, report progress, are cancelled, end and are pruned, by
 * comparing registry state and announced JSON with exact expected values. Most tests share a
 * fixture whose manual clock, predictable ids and capturing sink make the outcome repeatable: a
 * guard or the registry changes a task, the change may reach the sink as a "task:update" event,
 * and the test then reads both the event and the task's snapshot. Time moves when a test advances
 * the clock, so throttle and age limits are checked to the millisecond. Separate tests cover
 * locking during announcements and the registry's own random ids.
 */
#include "base/clock.h"
#include "base/json_write.h"
#include "events/capturing_event_sink.h"
#include "tasks/task_registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <optional>
#include <set>
#include <thread>

using namespace quorval;
using namespace quorval::tasks;
using namespace std::chrono_literals;

namespace {

// 2024-01-01 00:00:00 UTC, where the manual clock starts.
constexpr std::int64_t kStartMs = 1704067200000;

class TaskRegistryTest : public ::testing::Test {
protected:
    // Tasks get their ids in starting order, so the first call in a test yields "task-1" and the
    // second "task-2"; tests look tasks up by those names. The returned guard must be kept,
    // because dropping it ends the task as aborted.
    TaskGuard start(std::string label = "Work", bool cancellable = true)
    {
        return registry.start_task(TaskSpec { .kind = "test.work", .label = std::move(label), .cancellable = cancellable },
            sink);
    }

    std::vector<std::string> updates() const { return sink->texts("task:update"); }
    std::string last_update() const
    {
        // With nothing announced this gives an empty string, which is not valid JSON, so a test
        // that parses the result needs an earlier update.
        auto const all = updates();
        return all.empty() ? std::string() : all.back();
    }
    // Goes through to_json rather than the snapshot's fields, so the tests also pin the key names
    // and which keys are left out.
    Json progress_of(Task const& task) const { return to_json(task.snapshot())["progress"]; }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<events::CapturingEventSink> sink = std::make_shared<events::CapturingEventSink>();
    int next_id = 0;
    // Declared last because its initialiser uses `clock` and its id function uses `next_id`
    // through `this`: both are ready before the registry is built and outlive it. The increment
    // comes before the conversion, so numbering starts at 1.
    TaskRegistry registry { clock, [this] { return "task-" + std::to_string(++next_id); } };
};

TEST_F(TaskRegistryTest, AStartedTaskIsAnnouncedAtOnceWithItsWholeSnapshot)
{
    auto guard = registry.start_task(
        TaskSpec {
            .kind = "pipeline.reprocess",
            .label = "Reprocessing 2 papers",
            .root_path = "/home/u/Universe",
            .meta = std::make_shared<Json const>(Json { { "batchId", 3 }, { "alpha", true } }),
            .cancellable = true,
        },
        sink);
    // Events carry their keys sorted, at every depth.
    EXPECT_EQ(updates(),
        std::vector<std::string> { R"({"cancellable":true,"id":"task-1","kind":"pipeline.reprocess",)"
                                   R"("label":"Reprocessing 2 papers","meta":{"alpha":true,"batchId":3},)"
                                   R"("rootPath":"/home/u/Universe","startedAt":1704067200000,"status":"running"})" });
    // The record itself keeps the declared order, as the task list shows it.
    EXPECT_EQ(json::to_compact(to_json(guard.task().snapshot())),
        R"({"id":"task-1","kind":"pipeline.reprocess","label":"Reprocessing 2 papers","status":"running",)"
        R"("startedAt":1704067200000,"cancellable":true,"rootPath":"/home/u/Universe","meta":{"alpha":true,"batchId":3}})");
    // The clock has not moved since the start, so completedAt equals startedAt. No progress was
    // ever set, and the update has no progress key at all rather than an empty one.
    complete_task(std::move(guard));
    EXPECT_EQ(last_update(),
        R"({"cancellable":true,"completedAt":1704067200000,"id":"task-1","kind":"pipeline.reprocess",)"
        R"("label":"Reprocessing 2 papers","meta":{"alpha":true,"batchId":3},)"
        R"("rootPath":"/home/u/Universe","startedAt":1704067200000,"status":"done"})");
}

TEST_F(TaskRegistryTest, ProgressCloserThanTheThrottleIsStoredButNotAnnounced)
{
    auto guard = start();
    // Drops the start's own announcement, so counting begins at zero and payload 0 below is the
    // first progress update. The start does not open a throttle window: the first step goes out 0
    // ms after it.
    sink->clear();
    struct Step {
        std::chrono::milliseconds wait;
        std::uint64_t completed;
        std::uint64_t total;
        bool announced;
    };
    // Waits add up: the steps fall at 0, 10, 99, 100, 110, 110 and 110 ms. The window is measured
    // from the last announcement, not the last call, so the swallowed steps at 10 and 99 ms do not
    // push back the one at 100. The final step shows that progress may go backwards: 1 of 4 is
    // stored after 5 of 4, but swallowed.
    Step const steps[] = {
        { 0ms, 1, 4, true },    // The first progress update always goes out.
        { 10ms, 2, 4, false },  // 10 ms after it: swallowed.
        { 89ms, 3, 4, false },  // 99 ms after the last announcement.
        { 1ms, 3, 4, true },    // Exactly 100 ms.
        { 10ms, 4, 4, true },   // Reaching the total is never swallowed.
        { 0ms, 5, 4, true },    // Nor going past it.
        { 0ms, 1, 4, false },
    };
    std::size_t announced = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        auto const& step = steps[i];
        SCOPED_TRACE(i);
        clock->advance(step.wait);
        guard.set_progress(step.completed, step.total);
        if (step.announced)
            ++announced;
        // Compared with the running total, so a swallowed step must leave the count as it was and
        // an announced one must add exactly one event.
        EXPECT_EQ(sink->count("task:update"), announced);
        // Swallowed or not, the snapshot holds the latest values.
        EXPECT_EQ(progress_of(guard.task())["completed"], step.completed);
    }
    EXPECT_EQ(sink->payloads("task:update")[0]["progress"].dump(), R"({"completed":1,"fraction":0.25,"total":4})");
}

// Messages bypass the throttle but restart it. The first goes out at 0 ms, its repeat is dropped,
// the progress at 10 ms is swallowed, and the second message still goes out at that same 10 ms,
// which makes two updates.
TEST_F(TaskRegistryTest, AMessageGoesOutAtOnceAndStartsTheThrottleWindow)
{
    auto guard = start();
    sink->clear();
    guard.set_message("Reading papers");
    guard.set_message("Reading papers"); // Same text: nothing to announce.
    clock->advance(10ms);
    guard.set_progress(1, 10); // Within 100 ms of the message.
    guard.set_message("Writing the index");
    EXPECT_EQ(updates().size(), 2u);
    // The swallowed 1 of 10 is still in the record, and the later message is stored beside it
    // without clearing it.
    EXPECT_EQ(json::to_compact(progress_of(guard.task())),
        R"({"message":"Writing the index","completed":1,"total":10,"fraction":0.1})");
}

TEST_F(TaskRegistryTest, ATotalOfZeroLeavesTheFractionOut)
{
    auto guard = start();
    // Gives the task a fraction of 0.5 first, so the next call has to remove an existing fraction,
    // not merely avoid adding one.
    guard.set_progress(3, 6);
    guard.set_progress(0, 0);
    EXPECT_EQ(json::to_compact(progress_of(guard.task())), R"({"completed":0,"total":0})");
    // The second call is announced although no time has passed since the first, because 0 of 0 is
    // not below its total.
    EXPECT_EQ(Json::parse(last_update())["progress"].dump(), R"({"completed":0,"total":0})");
}

TEST_F(TaskRegistryTest, CancellingAsksTheWorkToStopAndItEndsAsCancelled)
{
    auto guard = start("Import", /*cancellable=*/true);
    guard.set_progress(1, 3);
    sink->clear();
    // A cancel request sets the flag and replaces the progress message, keeping the 1 of 3 already
    // reported. Its update goes out although the clock has not moved since the last progress
    // announcement.
    EXPECT_TRUE(registry.cancel_task("task-1"));
    EXPECT_TRUE(guard.is_cancelled());
    // The task runs on until its working code notices.
    EXPECT_EQ(last_update(),
        R"({"cancellable":true,"id":"task-1","kind":"test.work","label":"Import",)"
        R"("progress":{"completed":1,"fraction":0.3333333333333333,"message":"Cancelling…","total":3},)"
        R"("startedAt":1704067200000,"status":"running"})");
    clock->advance(2s);
    // The working code ends the task in the ordinary way; the flag set earlier turns that end into
    // "cancelled" instead of "done", with no error text.
    complete_task(std::move(guard));
    auto const final_state = Json::parse(last_update());
    EXPECT_EQ(final_state["status"], "cancelled");
    EXPECT_EQ(final_state["completedAt"], kStartMs + 2000);
    EXPECT_FALSE(final_state.contains("error"));
    EXPECT_EQ(updates().size(), 2u);
}

TEST_F(TaskRegistryTest, TheOnCancelHookRunsOnceForTheFirstAcceptedCancelOnly)
{
    enum class When { BeforeCancel, AfterCancel, DroppedBeforeCancel, NonCancellable, AfterFinish };
    struct Case {
        char const* name;
        When when;
        int calls;
    };
    Case const cases[] = {
        { "registered, then cancelled twice", When::BeforeCancel, 1 },
        { "registered once already cancelled", When::AfterCancel, 1 },
        { "unregistered before the cancel", When::DroppedBeforeCancel, 0 },
        { "the cancel is refused", When::NonCancellable, 0 },
        { "the task finished first", When::AfterFinish, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto guard = start("Work", /*cancellable=*/c.when != When::NonCancellable);
        auto& task = guard.task();
        int calls = 0;
        bool flag_seen = false;
        auto const hook = [&] {
            ++calls;
            flag_seen = task.is_cancelled();
        };
        // Holds the hook's registration for one case; resetting it unregisters the hook. It is
        // declared after the variables the hook captures by reference, so it is destroyed before
        // they are.
        std::optional<rt::CancelRegistration> registration;
        if (c.when != When::AfterCancel)
            registration.emplace(task.on_cancel(hook));
        if (c.when == When::DroppedBeforeCancel)
            registration.reset();
        // Ends the task directly and leaves the guard in place, so guard.id() still works below
        // and the guard's later drop finds the task already ended.
        if (c.when == When::AfterFinish)
            task.finish(TaskStatus::Done, std::nullopt);
        (void)registry.cancel_task(guard.id());
        // The cancel above was already accepted, so on_cancel runs the hook inside the call. The
        // second cancel below must then not run it again.
        if (c.when == When::AfterCancel) {
            registration.emplace(task.on_cancel(hook));
            EXPECT_EQ(calls, 1) << "a late registration runs at once";
        }
        (void)registry.cancel_task(guard.id());
        EXPECT_EQ(calls, c.calls);
        if (c.calls > 0)
            EXPECT_TRUE(flag_seen) << "the hook runs once the flag is set";
    }
}

TEST_F(TaskRegistryTest, CancelIsRefusedForUnknownFinishedAndNonCancellableTasks)
{
    auto fixed = start("Fixed", /*cancellable=*/false);
    auto done = start("Done");
    complete_task(std::move(done));
    sink->clear();
    EXPECT_FALSE(registry.cancel_task("task-1"));
    EXPECT_FALSE(registry.cancel_task("task-2"));
    EXPECT_FALSE(registry.cancel_task("task-99"));
    // A refused cancel leaves no trace: no event, no flag and no "Cancelling…" message, which is
    // why the fixed task still has no progress. The finished task keeps its Done status.
    EXPECT_TRUE(sink->events().empty());
    EXPECT_FALSE(fixed.is_cancelled());
    EXPECT_FALSE(fixed.task().snapshot().progress.has_value());
    EXPECT_EQ(registry.find("task-2")->snapshot().status, TaskStatus::Done);
}

TEST_F(TaskRegistryTest, CancelAllAsksOnlyRunningCancellableTasks)
{
    auto import = start("Import", /*cancellable=*/true);
    auto sync = start("Sync", /*cancellable=*/true);
    auto fixed = start("Fixed", /*cancellable=*/false);
    auto done = start("Done", /*cancellable=*/true);
    complete_task(std::move(done));
    int hooks = 0;
    // The registration has to stay alive until cancel_all; if it were discarded here, the hook
    // would be unregistered and never counted.
    auto const hook = sync.task().on_cancel([&] { ++hooks; });

    // The count covers Import and Sync. Fixed cannot be cancelled and Done has ended, so neither
    // is asked.
    EXPECT_EQ(registry.cancel_all(), 2u);
    EXPECT_TRUE(import.is_cancelled());
    EXPECT_TRUE(sync.is_cancelled());
    EXPECT_EQ(hooks, 1);
    EXPECT_FALSE(fixed.is_cancelled());
    EXPECT_EQ(registry.cancel_all(), 0u) << "a task asked once is not asked again";
}

TEST_F(TaskRegistryTest, AGuardDroppedBeforeTheEndStillEndsTheTask)
{
    struct Case {
        char const* name;
        bool cancel;
        char const* status;
        char const* error; // nullptr: no error key
    };
    Case const cases[] = {
        { "returned early", false, "error", "task aborted unexpectedly" },
        { "stopped after a cancel", true, "cancelled", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied out of the inner block because the guard is gone by the time the task is looked
        // up.
        std::string id;
        {
            auto guard = start();
            id = guard.id();
            if (c.cancel) {
                ASSERT_TRUE(registry.cancel_task(id));
            }
        }
        auto const info = to_json(registry.find(id)->snapshot());
        EXPECT_EQ(info["status"], c.status);
        EXPECT_EQ(info.contains("error"), c.error != nullptr);
        if (c.error) {
            EXPECT_EQ(info["error"], c.error);
        }
        EXPECT_EQ(Json::parse(last_update())["status"], c.status);
    }
}

TEST_F(TaskRegistryTest, ATaskEndsOnceAndIgnoresEverythingAfterwards)
{
    auto guard = start();
    // Shared ownership keeps the task reachable after its guard has been given away, so the late
    // calls below act on the same ended task.
    auto const task = guard.shared();
    {
        TaskGuard moved = std::move(guard);
        fail_task(std::move(moved), "The universe folder is gone.");
    } // The guard's drop finds the task ended.
    // On a running task, reaching the total and setting a new message would both be announced at
    // once. The silence here therefore comes from the task having ended, not from the throttle.
    task->set_progress(1, 1);
    task->set_message("late");
    task->finish(TaskStatus::Done, std::nullopt);
    auto const all = updates();
    ASSERT_EQ(all.size(), 2u); // The start and the one end.
    EXPECT_EQ(all.back(),
        R"({"cancellable":true,"completedAt":1704067200000,"error":"The universe folder is gone.",)"
        R"("id":"task-1","kind":"test.work","label":"Work","startedAt":1704067200000,"status":"error"})");
}

TEST_F(TaskRegistryTest, MovingAGuardOntoAnotherEndsTheTaskItHeld)
{
    auto first = start();
    auto second = start();
    // The assignment drops task-1, which ends with the same error as an abandoned guard, and
    // `first` takes over task-2 still running.
    first = std::move(second);
    EXPECT_EQ(registry.find("task-1")->snapshot().error, std::optional<std::string>("task aborted unexpectedly"));
    EXPECT_FALSE(registry.find("task-2")->is_finished());
    EXPECT_EQ(first.id(), "task-2");
}

TEST_F(TaskRegistryTest, OnlyTheFiftyMostRecentlyFinishedTasksAreKept)
{
    // Keeps the guards of the two running tasks alive; dropped guards would end them and make them
    // count as finished.
    std::vector<TaskGuard> running;
    running.push_back(start("running early"));
    for (int i = 0; i < 60; ++i) {
        // Gives the tasks distinct finishing times, so which ones are oldest is never a tie. The
        // whole loop spans 60 seconds, well under the ten-minute age limit, so the count limit
        // alone decides here.
        clock->advance(1s);
        complete_task(start());
    }
    running.push_back(start("running late"));
    // task-1 runs, task-2 .. task-61 finished one second apart, task-62 runs;
    // the start of task-62 pruned the ten that finished first.
    EXPECT_EQ(registry.size(), 52u);
    for (int i = 2; i <= 11; ++i)
        EXPECT_EQ(registry.find("task-" + std::to_string(i)), nullptr) << i;
    for (int i = 12; i <= 62; ++i)
        EXPECT_NE(registry.find("task-" + std::to_string(i)), nullptr) << i;
    EXPECT_NE(registry.find("task-1"), nullptr);

    // Listing prunes too, and finds nothing more to drop.
    EXPECT_EQ(registry.list_tasks().size(), 52u);
}

TEST_F(TaskRegistryTest, FinishedTasksOlderThanTenMinutesArePruned)
{
    auto older = start();
    auto newer = start();
    complete_task(std::move(older));
    clock->advance(1ms);
    complete_task(std::move(newer));
    auto running = start();

    clock->advance(10min); // task-2 finished exactly ten minutes ago, task-1 one millisecond before that.
    // Listing prunes before it answers. task-1 is 600001 ms past its end and goes; task-2 is at
    // exactly 600000 ms and stays, so the limit itself is still inside. The two listed are task-2
    // and the running task-3.
    auto const listed = registry.list_tasks();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(registry.find("task-1"), nullptr);
    EXPECT_NE(registry.find("task-2"), nullptr);

    clock->advance(1h); // Running tasks stay however old they are.
    // By now task-2 ended 70 minutes ago and is dropped, leaving task-3.
    registry.prune_finished_tasks();
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.find("task-3")->id(), "task-3");
}

TEST_F(TaskRegistryTest, TheListShowsTheNewestStartedTaskFirst)
{
    auto a = start("a");
    // Starts fall at 0, 5 and 10 ms, so the order does not rest on a tie. That b has finished does
    // not move it: the list sorts by start, running or not.
    clock->advance(5ms);
    auto b = start("b");
    complete_task(std::move(b));
    clock->advance(5ms);
    auto c = start("c");
    std::vector<std::string> labels;
    for (auto const& info : registry.list_tasks())
        labels.push_back(info.label);
    EXPECT_EQ(labels, (std::vector<std::string> { "c", "b", "a" }));
}

TEST_F(TaskRegistryTest, AClockBefore1970GivesZeroTimes)
{
    // One hour before the epoch would be -3600000 ms; the task records 0 instead. The completion
    // time is a present zero, not a missing value, so the task still reads as ended.
    clock->set_system_time(rt::SystemTime(-std::chrono::hours(1)));
    auto guard = start();
    fail_task(std::move(guard), "x");
    auto const info = registry.find("task-1")->snapshot();
    EXPECT_EQ(info.started_at, 0);
    EXPECT_EQ(info.completed_at, std::optional<std::int64_t>(0));
}

// A sink that looks at the registry from inside emit(), as a front end
// answering an event with task_list could; it must never find a lock held.
class ReentrantSink final : public events::EventSink {
public:
    // Must be set before the first task starts, since emit() uses it without a check.
    TaskRegistry* registry = nullptr;
    std::vector<std::size_t> seen;
    void emit(std::string, Json payload) override
    {
        auto const task = registry->find(payload["id"].get<std::string>());
        static_cast<void>(task->snapshot());
        seen.push_back(registry->list_tasks().size());
        // An unknown id is refused without an announcement, so this call tries the cancel path
        // without emit() calling itself.
        static_cast<void>(registry->cancel_task("none"));
    }
};

TEST(TaskRegistryLocks, NothingIsAnnouncedWhileALockIsHeld)
{
    auto const clock = std::make_shared<rt::ManualClock>();
    // No id function is passed, so the ids cannot be known beforehand; the sink takes them from
    // the payload and the thread from its guard.
    TaskRegistry registry(clock);
    auto const sink = std::make_shared<ReentrantSink>();
    sink->registry = &registry;
    std::promise<void> finished;
    auto done = finished.get_future();
    // On its own thread, so a deadlock fails the test instead of hanging it.
    std::thread([&registry, &clock, sink, finished = std::move(finished)]() mutable {
        auto guard = registry.start_task(TaskSpec { .kind = "k", .label = "l", .cancellable = true }, sink);
        guard.set_progress(1, 2);
        guard.set_message("m");
        static_cast<void>(registry.cancel_task(guard.id()));
        clock->advance(1s);
        complete_task(std::move(guard));
        finished.set_value();
    }).detach();
    // A ready future also means the thread's writes to `seen` are visible here, so reading them
    // below is no race.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "an announcement waited on a lock";
    // Five announcements: start, progress, message, cancel and end. The list holds one task at
    // each, including the last, because a task that has just finished is not yet pruned.
    EXPECT_EQ(sink->seen, (std::vector<std::size_t> { 1, 1, 1, 1, 1 }));
}

// Accepts lower-case hex in groups of 8-4-4-4-12. The length test comes first, so the fixed
// positions read later exist. Position 14 holds the version digit, and position 19 the variant,
// whose top bits 10 allow 8, 9, a or b.
bool is_uuid_v4(std::string_view id)
{
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool const hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        bool const hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
        if (hyphen ? id[i] != '-' : !hex)
            return false;
    }
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(TaskIds, AreRandomVersionFourUuids)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto const id = random_task_id();
        ASSERT_TRUE(is_uuid_v4(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);

    TaskRegistry registry;
    // A task may be started without a sink; the guard's drop at the end of the test then ends it
    // with nobody listening.
    auto guard = registry.start_task(TaskSpec { .kind = "k", .label = "l" }, nullptr);
    EXPECT_TRUE(is_uuid_v4(guard.id())) << guard.id();
}

} // namespace
