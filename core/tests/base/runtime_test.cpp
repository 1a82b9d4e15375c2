#include "base/cancel.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/log_output.h"
#include "base/oneshot.h"
#include "base/runtime.h"
#include "base/thread_name.h"

#include "support/thread_joins.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace quorval;
using namespace quorval::rt;

namespace {

// Waits in real time for something another thread does; the limit only keeps a
// broken build from hanging.
template <class Predicate>
bool eventually(Predicate predicate)
{
    auto const give_up = std::chrono::steady_clock::now() + 10s;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A door that jobs wait at until the test opens it.
class Gate {
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int waiting() const
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_waiting = 0;
};



struct ManualRuntime {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Runtime runtime { Runtime::Options { .workers = 2, .max_blocking_threads = 8, .clock = clock } };
};

} // namespace

TEST(ManualClockTimers, FireInDeadlineOrderOnlyWhenAdvancedPastThem)
{
    ManualRuntime m;
    auto const start = m.clock->now();
    std::mutex mutex;
    std::vector<std::pair<int, std::chrono::steady_clock::duration>> fired;
    auto record = [&](int id) {
        return [&, id] {
            std::lock_guard lock(mutex);
            fired.emplace_back(id, m.clock->now() - start);
        };
    };
    m.runtime.call_after(30s, record(3));
    m.runtime.call_after(10s, record(1));
    m.runtime.call_after(60s, record(4));
    m.runtime.call_after(20s, record(2));
    m.runtime.call_after(90s, record(5));

    std::this_thread::sleep_for(20ms); // Real time passing must not matter.
    m.clock->advance(9s);
    EXPECT_TRUE(fired.empty());

    m.clock->advance(52s);
    using Fired = std::vector<std::pair<int, std::chrono::steady_clock::duration>>;
    EXPECT_EQ(fired, (Fired { { 1, 10s }, { 2, 20s }, { 3, 30s }, { 4, 60s } }));
    EXPECT_EQ(m.clock->now() - start, 61s);
    EXPECT_EQ(m.clock->pending_wakeups(), 1u);
}

TEST(ManualClockTimers, TimerArmedByATimerFiresInTheSameAdvance)
{
    ManualRuntime m;
    std::vector<int> fired;
    m.runtime.call_after(1s, [&] {
        fired.push_back(1);
        m.runtime.call_after(1s, [&] { fired.push_back(2); });
        m.runtime.call_after(5s, [&] { fired.push_back(3); });
    });
    m.clock->advance(3s);
    EXPECT_EQ(fired, (std::vector { 1, 2 }));
}

TEST(ManualClockTimers, CancelledTimerNeverFiresAndReleasesItsJob)
{
    ManualRuntime m;
    auto held = std::make_shared<int>(0);
    bool fired = false;
    auto timer = m.runtime.call_after(10s, [&fired, held] { fired = true; });
    m.runtime.call_after(20s, [] {}); // Stays armed: cancelling one timer leaves the others.
    timer.cancel();
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(m.clock->pending_wakeups(), 1u);
    m.clock->advance(60s);
    EXPECT_FALSE(fired);
    timer.cancel(); // Idempotent.
}

TEST(ManualClockTimers, ShutdownCancelsPendingTimers)
{
    ManualRuntime m;
    bool fired = false;
    m.runtime.call_after(1s, [&] { fired = true; });
    m.runtime.shutdown();
    m.clock->advance(2s);
    EXPECT_FALSE(fired);
    m.runtime.shutdown(); // Idempotent.
}

TEST(RealClockTimers, FireOnAWorkerAndCancelStopsThem)
{
    Runtime runtime(Runtime::Options { .workers = 2 });
    auto [tx, rx] = oneshot<std::string>();
    auto const armed = std::chrono::steady_clock::now();
    runtime.call_after(20ms, [tx = std::move(tx)]() mutable { tx.send(current_thread_name()); });
    std::atomic<bool> cancelled_fired = false;
    auto cancelled = runtime.call_after(30ms, [&] { cancelled_fired = true; });
    cancelled.cancel();

    auto const name = rx.wait_for(10s);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, "qv-worker");
    EXPECT_GE(std::chrono::steady_clock::now() - armed, 20ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(cancelled_fired);
}

TEST(Runtime, RunsJobsOnNamedThreadsOfEachPool)
{
    Runtime runtime(Runtime::Options { .workers = 1 });
    auto [worker_tx, worker_rx] = oneshot<std::string>();
    auto [blocking_tx, blocking_rx] = oneshot<std::string>();
    runtime.spawn([tx = std::move(worker_tx)]() mutable { tx.send(current_thread_name()); });
    runtime.spawn_blocking([tx = std::move(blocking_tx)]() mutable { tx.send(current_thread_name()); });
    EXPECT_EQ(worker_rx.wait(), "qv-worker");
    EXPECT_EQ(blocking_rx.wait(), "qv-blocking");
}

TEST(Runtime, JobThatThrowsIsLoggedAndThePoolCarriesOn)
{
    struct Case {
        char const* name;
        bool blocking;
        void (*job)();
        char const* error;
    };
    Case const cases[] = {
        { "worker, std::exception", false, [] { throw std::runtime_error("disk on fire"); }, "disk on fire" },
        { "worker, other value", false, [] { throw 42; }, "unknown exception" },
        { "blocking, std::exception", true, [] { throw std::runtime_error("disk on fire"); }, "disk on fire" },
        { "blocking, other value", true, [] { throw 42; }, "unknown exception" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture capture;
        // One thread per pool: the next job can only run if that thread survived.
        Runtime runtime(Runtime::Options { .workers = 1, .max_blocking_threads = 1 });
        auto [tx, rx] = oneshot<bool>();
        auto spawn = [&](Job job) { c.blocking ? runtime.spawn_blocking(std::move(job)) : runtime.spawn(std::move(job)); };
        spawn([job = c.job] { job(); });
        spawn([tx = std::move(tx)]() mutable { tx.send(true); });
        EXPECT_EQ(rx.wait(), true);

        auto const records = capture.sink().find("job failed", "quorval::rt");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Error);
        ASSERT_NE(records[0].field("error"), nullptr);
        EXPECT_EQ(*records[0].field("error"), c.error);
    }
}

TEST(Runtime, BlockingPoolGrowsUpToItsLimitAndQueuesTheRest)
{
    Runtime runtime(Runtime::Options { .workers = 1, .max_blocking_threads = 3 });
    Gate gate;
    std::atomic<int> done = 0;
    for (int i = 0; i < 4; ++i) {
        runtime.spawn_blocking([&] {
            gate.wait();
            ++done;
        });
    }
    // Three jobs wait side by side, each on its own thread; the fourth queues.
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 3; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(gate.waiting(), 3);
    gate.open();
    EXPECT_TRUE(eventually([&] { return done == 4; }));
}

TEST(Runtime, ShutdownRunsQueuedJobsAndDropsLaterOnes)
{
    Runtime runtime(Runtime::Options { .workers = 1, .max_blocking_threads = 1 });
    std::atomic<int> ran = 0;
    for (int i = 0; i < 20; ++i) {
        runtime.spawn([&] { ++ran; });
        runtime.spawn_blocking([&] { ++ran; });
    }
    runtime.shutdown();
    EXPECT_EQ(ran, 40);

    // A dropped job is destroyed, so whoever waits on it hears the channel close.
    auto [worker_tx, worker_rx] = oneshot<int>();
    auto [blocking_tx, blocking_rx] = oneshot<int>();
    runtime.spawn([tx = std::move(worker_tx)]() mutable { tx.send(1); });
    runtime.spawn_blocking([tx = std::move(blocking_tx)]() mutable { tx.send(1); });
    EXPECT_EQ(worker_rx.wait(), std::nullopt);
    EXPECT_EQ(blocking_rx.wait(), std::nullopt);
}

TEST(Runtime, BlockingThreadThatEndedOnItsOwnIsJoinedByTheNextSpawn)
{
    int const before = test::threads_named("qv-blocking");
    test::g_slow_exits_done = 0;
    Runtime runtime(Runtime::Options { .workers = 1, .blocking_idle_timeout = 20ms });
    auto [tx, rx] = oneshot<bool>();
    runtime.spawn_blocking([tx = std::move(tx)]() mutable {
        test::make_this_thread_slow_to_end();
        tx.send(true);
    });
    ASSERT_EQ(rx.wait(), true);
    // The thread idles out and ends without anyone asking it to.
    ASSERT_TRUE(eventually([&] { return test::threads_named("qv-blocking") == before; }));

    auto [second_tx, second_rx] = oneshot<bool>();
    runtime.spawn_blocking([tx = std::move(second_tx)]() mutable { tx.send(true); });
    // The spawn joined the finished thread, so its unwinding is over.
    EXPECT_EQ(test::g_slow_exits_done, 1);
    EXPECT_EQ(second_rx.wait(), true);
}

TEST(Runtime, DestructionJoinsEveryThreadPromptlyEvenWhileTheyWaitForWork)
{
    int const workers_before = test::threads_named("qv-worker");
    int const blocking_before = test::threads_named("qv-blocking");
    test::g_slow_exits_done = 0;
    // A long idle time: the blocking threads wait for work when the runtime goes.
    auto runtime = std::make_unique<Runtime>(
        Runtime::Options { .workers = 2, .max_blocking_threads = 4, .blocking_idle_timeout = 1h });
    Gate gate;
    for (int i = 0; i < 3; ++i) {
        runtime->spawn_blocking([&] {
            test::make_this_thread_slow_to_end();
            gate.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 3; }));
    gate.open();
    EXPECT_TRUE(eventually([&] { return test::threads_named("qv-worker") == workers_before + 2; }));
    EXPECT_EQ(test::threads_named("qv-blocking"), blocking_before + 3);
    std::this_thread::sleep_for(20ms); // Every blocking thread is back waiting for work.

    auto const start = std::chrono::steady_clock::now();
    runtime.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(test::g_slow_exits_done, 3);
    EXPECT_TRUE(test::threads_named_at_most("qv-blocking", blocking_before));
    EXPECT_TRUE(test::threads_named_at_most("qv-worker", workers_before));
}

TEST(Runtime, AJobMayShutItsOwnRuntimeDownAndTheDestructorJoinsItsThread)
{
    for (bool const blocking : { false, true }) {
        SCOPED_TRACE(blocking ? "blocking job" : "worker job");
        test::g_slow_exits_done = 0;
        auto runtime = std::make_unique<Runtime>(Runtime::Options { .workers = 2, .max_blocking_threads = 2 });
        auto [tx, rx] = oneshot<bool>();
        Job job = [&runtime, tx = std::move(tx)]() mutable {
            test::make_this_thread_slow_to_end();
            runtime->shutdown();
            tx.send(true);
        };
        blocking ? runtime->spawn_blocking(std::move(job)) : runtime->spawn(std::move(job));
        ASSERT_EQ(rx.wait(), true);
        runtime.reset();
        EXPECT_EQ(test::g_slow_exits_done, 1);
    }
}

TEST(Runtime, StopWithinGivesUpOnAJobThatOutlivesTheBoundAndJoinsOnceItEnds)
{
    for (bool const blocking : { false, true }) {
        SCOPED_TRACE(blocking ? "blocking job" : "worker job");
        auto runtime = std::make_unique<Runtime>(Runtime::Options { .workers = 2, .max_blocking_threads = 2 });
        Gate gate;
        Job job = [&] { gate.wait(); };
        blocking ? runtime->spawn_blocking(std::move(job)) : runtime->spawn(std::move(job));
        ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));

        auto const start = std::chrono::steady_clock::now();
        EXPECT_FALSE(runtime->stop_within(100ms));
        auto const waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 100ms);
        EXPECT_LT(waited, 2s);
        bool ran = false;
        runtime->spawn([&] { ran = true; }); // Refused once stopping.

        gate.open();
        EXPECT_TRUE(runtime->stop_within(5s));
        runtime.reset();
        EXPECT_FALSE(ran);
    }
}

TEST(Runtime, SharedRuntimeIsOneInstanceAndRuns)
{
    auto first = std::async(std::launch::async, [] { return &Runtime::shared(); });
    EXPECT_EQ(first.get(), &Runtime::shared());
    auto [tx, rx] = oneshot<int>();
    Runtime::shared().spawn([tx = std::move(tx)]() mutable { tx.send(7); });
    EXPECT_EQ(rx.wait(), 7);
}

TEST(RunWithTimeout, ReportsAJobThatEndsInTime)
{
    Runtime runtime(Runtime::Options { .workers = 1 });
    std::atomic<bool> ran = false;
    EXPECT_TRUE(run_with_timeout(runtime, 2s, [&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(run_with_timeout(runtime, 2s, [] { throw std::runtime_error("ended badly"); }));
}

TEST(RunWithTimeout, GivesUpWhenTheRuntimeClockPassesTheLimit)
{
    ManualRuntime m;
    Gate gate;
    std::atomic<bool> finished = false;
    auto outcome = std::async(std::launch::async, [&] {
        return run_with_timeout(m.runtime, 2s, [&] {
            gate.wait();
            finished = true;
        });
    });
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1 && m.clock->pending_wakeups() == 1; }));
    m.clock->advance(1999ms);
    EXPECT_EQ(outcome.wait_for(20ms), std::future_status::timeout);
    m.clock->advance(1ms);
    EXPECT_FALSE(outcome.get());
    // The abandoned job is left running, not stopped.
    gate.open();
    EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(OneShot, DeliversOneValue)
{
    auto [tx, rx] = oneshot<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hello")); });
    EXPECT_EQ(rx.wait(), "hello");
    EXPECT_EQ(rx.wait(), std::nullopt); // Taken already.
    sender.join();
}

TEST(OneShot, DroppedSenderClosesTheReceiver)
{
    auto [tx, rx] = oneshot<int>();
    std::thread dropper([tx = std::move(tx)] {});
    EXPECT_EQ(rx.wait(), std::nullopt);
    dropper.join();

    auto [tx2, rx2] = oneshot<int>();
    { auto dropped = std::move(tx2); }
    EXPECT_EQ(rx2.wait_for(std::chrono::steady_clock::duration::max()), std::unexpected(RecvError::Closed));
}

TEST(OneShot, SendFailsOnceTheReceiverIsGone)
{
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, WaitForFollowsTheManualClock)
{
    auto clock = std::make_shared<ManualClock>();
    auto [tx, rx] = oneshot<int>();
    auto waited = std::async(std::launch::async, [&rx = rx, &clock] { return rx.wait_for(2s, *clock); });
    ASSERT_TRUE(eventually([&] { return clock->pending_wakeups() == 1; }));
    std::this_thread::sleep_for(20ms);
    clock->advance(1s);
    EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
    clock->advance(1s);
    EXPECT_EQ(waited.get(), std::unexpected(RecvError::TimedOut));
    EXPECT_EQ(clock->pending_wakeups(), 0u);

    // A value that comes first wins, and the wake-up is taken back.
    auto [tx2, rx2] = oneshot<int>();
    auto got = std::async(std::launch::async, [&rx2 = rx2, &clock] { return rx2.wait_for(2s, *clock); });
    ASSERT_TRUE(eventually([&] { return clock->pending_wakeups() == 1; }));
    tx2.send(9);
    EXPECT_EQ(got.get(), 9);
    EXPECT_EQ(clock->pending_wakeups(), 0u);
}

TEST(OneShot, WaitForFollowsTheRealClock)
{
    auto [tx, rx] = oneshot<int>();
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.wait_for(30ms), std::unexpected(RecvError::TimedOut));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        tx.send(3);
    });
    EXPECT_EQ(rx.wait_for(std::chrono::steady_clock::duration::max()), 3); // Saturates, never overflows.
    sender.join();
}

TEST(OneShot, OnReadyRunsOnceWithTheOutcome)
{
    std::vector<std::optional<int>> seen;
    auto record = [&](std::optional<int> value) { seen.push_back(value); };

    auto [early_tx, early_rx] = oneshot<int>();
    std::move(early_rx).on_ready(record);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(early_tx.send(1)); // The callback counts as a live receiver.

    auto [late_tx, late_rx] = oneshot<int>();
    late_tx.send(2);
    std::move(late_rx).on_ready(record);

    auto [dropped_tx, dropped_rx] = oneshot<int>();
    std::move(dropped_rx).on_ready(record);
    { auto dropped = std::move(dropped_tx); }

    EXPECT_EQ(seen, (std::vector<std::optional<int>> { 1, 2, std::nullopt }));
}

TEST(Channel, SendWaitsOnlyForRoom)
{
    Channel<int> channel(2);
    EXPECT_TRUE(channel.send(1));
    EXPECT_TRUE(channel.send(2));
    int third = 3;
    EXPECT_EQ(channel.try_send(std::move(third)), TrySend::Full);
    EXPECT_EQ(third, 3);

    auto sent = std::async(std::launch::async, [channel]() mutable { return channel.send(3); });
    EXPECT_EQ(sent.wait_for(30ms), std::future_status::timeout);
    EXPECT_EQ(channel.recv(), 1);
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(channel.recv(), 2);
    EXPECT_EQ(channel.recv(), 3);
    EXPECT_EQ(channel.try_recv(), std::nullopt);
}

TEST(Channel, CloseWakesWaitersAndKeepsWhatWasSent)
{
    Channel<int> full(1);
    full.send(1);
    auto blocked_send = std::async(std::launch::async, [full]() mutable { return full.send(2); });
    Channel<int> empty(1);
    auto blocked_recv = std::async(std::launch::async, [empty]() mutable { return empty.recv(); });
    EXPECT_EQ(blocked_send.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(blocked_recv.wait_for(0ms), std::future_status::timeout);

    full.close();
    empty.close();
    EXPECT_FALSE(blocked_send.get());
    EXPECT_EQ(blocked_recv.get(), std::nullopt);

    // A closed queue refuses new values but still drains the old ones.
    EXPECT_TRUE(full.is_closed());
    EXPECT_FALSE(full.send(3));
    EXPECT_EQ(full.try_send(3), TrySend::Closed);
    EXPECT_EQ(full.recv(), 1);
    EXPECT_EQ(full.recv(), std::nullopt);
}

TEST(Channel, RecvForFollowsTheManualClock)
{
    ManualClock clock;
    Channel<int> channel(4);
    auto received = std::async(std::launch::async, [&] { return channel.recv_for(250ms, clock); });
    ASSERT_TRUE(eventually([&] { return clock.pending_wakeups() == 1; }));
    clock.advance(250ms);
    EXPECT_EQ(received.get(), std::unexpected(RecvError::TimedOut));

    channel.send(5);
    EXPECT_EQ(channel.recv_for(250ms, clock), 5);
    channel.close();
    EXPECT_EQ(channel.recv_for(250ms, clock), std::unexpected(RecvError::Closed));
}

TEST(Channel, ManySendersAndReceiversPassEveryValueOnce)
{
    constexpr int kSenders = 4;
    constexpr int kPerSender = 2000;
    Channel<int> channel(8);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([channel, s]() mutable {
            for (int i = 0; i < kPerSender; ++i)
                channel.send(s * kPerSender + i);
        });
    }
    std::vector<std::future<std::vector<int>>> receivers;
    for (int r = 0; r < 3; ++r) {
        receivers.push_back(std::async(std::launch::async, [channel]() mutable {
            std::vector<int> got;
            while (auto value = channel.recv())
                got.push_back(*value);
            return got;
        }));
    }
    for (auto& sender : senders)
        sender.join();
    channel.close();
    std::vector<int> all;
    for (auto& receiver : receivers) {
        auto got = receiver.get();
        all.insert(all.end(), got.begin(), got.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected(kSenders * kPerSender);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
}

TEST(Cancellation, CallbacksRunOnceForEveryCopyOfTheToken)
{
    CancellationToken token;
    auto copy = token;
    int first = 0;
    int dropped = 0;
    auto registration = copy.on_cancel([&] { ++first; });
    {
        auto gone = token.on_cancel([&] { ++dropped; });
    }
    EXPECT_FALSE(copy.is_cancelled());

    token.cancel();
    token.cancel();
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(dropped, 0);

    int late = 0;
    auto late_registration = copy.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1); // Already cancelled: runs at once.
}

TEST(TimerThread, StopJoinsItWhileItWaitsAndALaterWakeUpStartsItAgain)
{
    auto clock = system_clock();
    std::atomic<bool> far_fired = false;
    auto far = clock->wake_at(deadline_after(clock->now(), 1h), [&] { far_fired = true; });
    ASSERT_TRUE(eventually([] { return test::threads_named("qv-timer") == 1; }));

    auto const start = std::chrono::steady_clock::now();
    stop_timer_thread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(test::threads_named_at_most("qv-timer", 0));
    stop_timer_thread(); // Already stopped.

    // The pending wake-up survived the stop and can still be cancelled.
    EXPECT_TRUE(far.cancel());
    EXPECT_FALSE(far_fired);

    auto woken = std::make_shared<std::atomic<bool>>(false);
    clock->wake_at(deadline_after(clock->now(), 10ms), [woken] { *woken = true; });
    EXPECT_TRUE(eventually([&] { return woken->load(); }));
    EXPECT_TRUE(eventually([] { return test::threads_named("qv-timer") == 1; }));
}
