// The analytics flusher on a clock the test moves: a run every 60 seconds
// and on a wake-up, a full batch that was deleted waking it again, and no
// wake-up after a failed or refused send until the next tick. Beside it the
// store's own rules that the commands cannot show: batch order and size,
// deleting ids twice, the fallback location and a failed open retried.
#include "services/analytics.h"
#include "services/analytics_ship.h"
#include "services/analytics_store.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono_literals;
using analytics::AnalyticsFlushSignal;
using analytics::ShipReport;
using Kind = ShipReport::Kind;

// A flusher whose runs report what the test scripted, one report a run.
class FlusherRig {
public:
    explicit FlusherRig(std::deque<ShipReport> reports)
        : m_reports(std::move(reports))
    {
        m_flusher.emplace(m_clock, 60s, m_signal, [this] {
            {
                std::unique_lock lock(m_mutex);
                if (m_hold) {
                    m_held = true;
                    m_gate.notify_all();
                    m_gate.wait(lock, [this] { return !m_hold; });
                    m_held = false;
                }
            }
            ShipReport report;
            {
                std::lock_guard lock(m_mutex);
                if (!m_reports.empty()) {
                    report = m_reports.front();
                    m_reports.pop_front();
                }
            }
            m_signal.after_ship(report);
            ++m_runs;
        });
    }
    ~FlusherRig() { m_flusher.reset(); }

    AnalyticsFlushSignal& signal() { return m_signal; }

    /// The next run waits inside the flusher until release(): what comes
    /// meanwhile comes while a run is under way, whatever the scheduler does.
    void hold_next_run()
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    /// Whether a held run started within five seconds.
    bool wait_until_held()
    {
        std::unique_lock lock(m_mutex);
        return m_gate.wait_for(lock, 5s, [this] { return m_held; });
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_hold = false;
        }
        m_gate.notify_all();
    }
    rt::ManualClock& clock() { return *m_clock; }

    /// The runs once `expected` have happened and the flusher waits on its
    /// tick again (within five seconds), looked at once more a little later
    /// so that a run too many shows.
    int runs_settling_at(int expected)
    {
        auto const limit = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < limit && !(m_runs.load() >= expected && m_clock->pending_wakeups() == 1))
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);
        while (std::chrono::steady_clock::now() < limit && m_clock->pending_wakeups() != 1)
            std::this_thread::sleep_for(5ms);
        return m_runs.load();
    }

private:
    std::shared_ptr<rt::ManualClock> m_clock = std::make_shared<rt::ManualClock>();
    AnalyticsFlushSignal m_signal;
    std::mutex m_mutex;
    std::condition_variable m_gate;
    bool m_hold = false;
    bool m_held = false;
    std::deque<ShipReport> m_reports;
    std::atomic<int> m_runs { 0 };
    std::optional<analytics::AnalyticsFlusher> m_flusher;
};

TEST(AnalyticsFlusher, RunsEveryMinuteAndAtOnceOnAWakeUp)
{
    FlusherRig rig({});
    EXPECT_EQ(rig.runs_settling_at(0), 0);
    rig.clock().advance(59s);
    EXPECT_EQ(rig.runs_settling_at(0), 0);
    rig.clock().advance(1s);
    EXPECT_EQ(rig.runs_settling_at(1), 1);
    // A wake-up runs at once; two that come while a run is under way are one
    // run after it. Each round waits a fresh minute.
    rig.clock().advance(30s);
    rig.hold_next_run();
    rig.signal().wake();
    ASSERT_TRUE(rig.wait_until_held()) << "the woken run never started";
    rig.signal().wake();
    rig.signal().wake();
    rig.release();
    EXPECT_EQ(rig.runs_settling_at(3), 3);
    rig.clock().advance(59s);
    EXPECT_EQ(rig.runs_settling_at(3), 3);
    rig.clock().advance(1s);
    EXPECT_EQ(rig.runs_settling_at(4), 4);
}

TEST(AnalyticsFlusher, AFullBatchWakesItAgainOnlyWhenItsDeletionSucceeded)
{
    struct Case {
        char const* what;
        std::deque<ShipReport> reports;
        int runs_after_one_wake;
    };
    std::vector<Case> const cases = {
        { "full, deleted, then short", { { Kind::Delivered, 200, true }, { Kind::Delivered, 200, true }, { Kind::Delivered, 50, true } }, 3 },
        { "full but not deleted", { { Kind::Delivered, 200, false }, { Kind::Delivered, 200, true } }, 1 },
        { "short", { { Kind::Delivered, 199, true } }, 1 },
        { "nothing to send", { { Kind::Nothing } }, 1 },
    };
    for (auto const& c : cases) {
        FlusherRig rig(c.reports);
        ASSERT_EQ(rig.runs_settling_at(0), 0) << c.what;
        rig.signal().wake();
        EXPECT_EQ(rig.runs_settling_at(c.runs_after_one_wake), c.runs_after_one_wake) << c.what;
    }
}

TEST(AnalyticsFlusher, AfterAFailedOrRefusedSendWakeUpsWaitForTheTick)
{
    for (auto const kind : { Kind::SendFailed, Kind::Refused }) {
        FlusherRig rig({ { kind }, { kind }, { Kind::Delivered, 10, true } });
        ASSERT_EQ(rig.runs_settling_at(0), 0);
        rig.signal().wake();
        ASSERT_EQ(rig.runs_settling_at(1), 1);
        // Every reported event of a backlog wakes it; none gets through.
        for (int i = 0; i < 5; ++i)
            rig.signal().wake();
        EXPECT_EQ(rig.runs_settling_at(1), 1);
        rig.clock().advance(60s);
        EXPECT_EQ(rig.runs_settling_at(2), 2); // Failed again: still held.
        rig.signal().wake();
        EXPECT_EQ(rig.runs_settling_at(2), 2);
        rig.clock().advance(60s);
        EXPECT_EQ(rig.runs_settling_at(3), 3); // Delivered: wake-ups count again.
        rig.signal().wake();
        EXPECT_EQ(rig.runs_settling_at(4), 4);
    }
}

TEST(AnalyticsStore, BatchesAreTheOldest200AndDeletingTwiceChangesNothing)
{
    test::TempHome home;
    auto store = analytics::EventStore::open(home.root() / "store" / "analytics.db");
    ASSERT_TRUE(store.has_value()) << store.error();
    auto empty = (*store)->select_batch();
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    for (int i = 0; i < 250; ++i)
        ASSERT_EQ((*store)->insert_event(i, "e" + std::to_string(i), std::nullopt).value_or(-1), i + 1);
    auto batch = (*store)->select_batch();
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->size(), 200u);
    for (std::size_t i = 0; i < batch->size(); ++i)
        EXPECT_EQ((*batch)[i].id, static_cast<std::int64_t>(i + 1));
    ASSERT_TRUE((*store)->delete_ids({ 1, 2, 3 }).has_value());
    ASSERT_TRUE((*store)->delete_ids({ 3, 2, 999 }).has_value());
    ASSERT_TRUE((*store)->delete_ids({}).has_value());
    batch = (*store)->select_batch();
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->front().id, 4);
    EXPECT_EQ(batch->size(), 200u);
    (*store)->close();
    EXPECT_FALSE((*store)->select_batch().has_value());
}

TEST(AnalyticsStore, WithoutARecordedPathTheStoreLiesInLocalDataAndAFailedOpenIsRetried)
{
    test::TempHome home;
    {
        Analytics analytics;
        auto store = analytics.open_store();
        ASSERT_TRUE(store.has_value()) << store.error();
        EXPECT_TRUE(std::filesystem::exists(home.data() / "orvantis" / "analytics.db"));
    }
    Analytics analytics;
    auto const blocked = home.root() / "blocked";
    std::ofstream(blocked) << "a file where the folder should be";
    analytics.record_db_path_once(blocked / "orvantis" / "analytics.db");
    EXPECT_FALSE(analytics.open_store().has_value());
    analytics.emit("lost", nullptr);
    std::filesystem::remove(blocked);
    auto store = analytics.open_store();
    ASSERT_TRUE(store.has_value()) << store.error();
    analytics.emit("kept", nullptr);
    auto batch = (*store)->select_batch();
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ(batch->front().event_type, "kept");
}

} // namespace
} // namespace quorval
