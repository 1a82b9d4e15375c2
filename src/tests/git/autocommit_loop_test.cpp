// The autocommit loops' timing: a first cycle at once, the interval between
// cycles, wakes that come during a cycle, and the end of a loop on disable
// or close. The cycle here only counts; the clock is moved by hand, and no
// check depends on how fast the loop's thread runs: the waits below last
// until what they wait for has happened (their limit only turns a hang into
// a failure), and ManualClock::advance runs every wake-up it makes due before
// it returns, so a loop still armed right after it has not been woken. Two
// checks that a stopped or replaced loop stays quiet keep a short real pause,
// which gives a faulty loop the time to show itself and cannot fail a sound one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "git/autocommit_loops.h"
#include "shell/memory_shell.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

class AutocommitLoopTest : public ::testing::Test {
protected:
    AutocommitLoopTest()
        : clock(std::make_shared<rt::ManualClock>())
        , runtime(rt::Runtime::Options { .workers = 1, .clock = clock })
    {
        loops.set_cycle([this](shell::Shell&, AutocommitLoops&, std::string const& root,
                            universe::GitAutocommitSettings const& section) {
            std::unique_lock lock(mutex);
            ++cycles;
            last_interval = section.interval_minutes;
            last_root = root;
            changed.notify_all();
            changed.wait(lock, [&] { return !hold; });
        });
    }
    ~AutocommitLoopTest() override
    {
        release();
        loops.stop("/u");
    }

    universe::GitAutocommitSettings section(bool enabled, std::uint32_t interval = 5)
    {
        universe::GitAutocommitSettings on;
        on.enabled = enabled;
        on.interval_minutes = interval;
        return on;
    }

    /// Waits until `count` cycles have started.
    bool cycles_reach(int count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHangLimit, [&] { return cycles >= count; });
    }
    /// Waits until `count` loops sleep on the clock: with one, moving the
    /// clock ends its pause; with none, a stopped loop has let go of the clock.
    bool loops_wait(std::size_t count)
    {
        auto const give_up = std::chrono::steady_clock::now() + kHangLimit;
        while (clock->pending_wakeups() != count) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            std::this_thread::sleep_for(1ms); // a poll, not a deadline: it only spares the CPU
        }
        return true;
    }
    bool loop_waits() { return loops_wait(1); }
    int cycle_count()
    {
        std::lock_guard lock(mutex);
        return cycles;
    }
    void release()
    {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }

    /// Only a loop that never gets there takes this long, however loaded the machine.
    static constexpr auto kHangLimit = 120s;

    std::shared_ptr<rt::ManualClock> clock;
    rt::Runtime runtime;
    shell::MemoryShell app;
    std::mutex mutex;
    std::condition_variable changed;
    int cycles = 0;
    std::uint32_t last_interval = 0;
    std::string last_root;
    bool hold = false;
    // Last, so that its loops end before the members they use go.
    AutocommitLoops loops { runtime };
};

TEST_F(AutocommitLoopTest, RunsAtOnceThenAfterEachInterval)
{
    struct Case {
        std::uint32_t interval_minutes;
        std::chrono::seconds pause;
    };
    for (auto const c : { Case { 0, 60s }, Case { 5, 300s } }) {
        SCOPED_TRACE(c.interval_minutes);
        loops.stop("/u");
        // A stopped loop ends on its own thread; until it has, its sleep on
        // the clock would pass for the new loop's.
        ASSERT_TRUE(loops_wait(0));
        int const before = cycle_count();
        loops.start(app, "/u", section(true, c.interval_minutes));
        ASSERT_TRUE(cycles_reach(before + 1)) << "no first cycle before any time passed";
        ASSERT_TRUE(loop_waits());
        clock->advance(c.pause - 1s);
        EXPECT_EQ(clock->pending_wakeups(), 1u) << "woken before its pause was over";
        EXPECT_EQ(cycle_count(), before + 1) << "ran before its pause was over";
        clock->advance(1s);
        EXPECT_TRUE(cycles_reach(before + 2));
        ASSERT_TRUE(loop_waits());
    }
}

TEST_F(AutocommitLoopTest, WakesDuringACycleMakeOneMoreCycle)
{
    {
        std::lock_guard lock(mutex);
        hold = true;
    }
    loops.start(app, "/u", section(true));
    ASSERT_TRUE(cycles_reach(1));
    // Settings saved twice while the cycle runs.
    loops.start(app, "/u", section(true, 7));
    loops.start(app, "/u", section(true, 9));
    release();
    ASSERT_TRUE(cycles_reach(2));
    // Armed again: the loop found no wake left over, so no third cycle is on its way.
    ASSERT_TRUE(loop_waits());
    EXPECT_EQ(cycle_count(), 2);
    EXPECT_EQ(last_interval, 9u) << "the extra cycle runs with the settings saved last";

    // A wake while it waits starts a cycle without any time passing.
    loops.wake("/u");
    EXPECT_TRUE(cycles_reach(3));
    loops.wake("/elsewhere");
}

TEST_F(AutocommitLoopTest, DisablingOrClosingEndsTheLoopAndForgetsTheRecord)
{
    for (bool close : { false, true }) {
        SCOPED_TRACE(close ? "closed" : "disabled");
        ASSERT_TRUE(loops_wait(0));
        int const before = cycle_count();
        loops.start(app, "/u", section(true));
        ASSERT_TRUE(cycles_reach(before + 1));
        ASSERT_TRUE(loop_waits());
        loops.mark_pushed("/u");
        ASSERT_TRUE(loops.git_sync_snapshot("/u").has_value());

        log::ScopedCapture capture;
        if (close)
            loops.stop("/u");
        else
            loops.start(app, "/u", section(false));
        EXPECT_FALSE(loops.section("/u").has_value());
        EXPECT_FALSE(loops.git_sync_snapshot("/u").has_value());
        EXPECT_EQ(capture.sink().find("git autocommit loop stopped (universe closed)").size(), close ? 1u : 0u);
        clock->advance(10min);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(cycle_count(), before + 1);
    }
    log::ScopedCapture capture;
    loops.stop("/never-registered");
    EXPECT_TRUE(capture.sink().find("git autocommit loop stopped (universe closed)").empty());
}

TEST_F(AutocommitLoopTest, AQuickDisableAndEnableLeavesOneLoop)
{
    {
        std::lock_guard lock(mutex);
        hold = true;
    }
    loops.start(app, "/u", section(true));
    ASSERT_TRUE(cycles_reach(1));
    // The first loop is still inside its cycle when the root is registered again.
    loops.start(app, "/u", section(false));
    loops.start(app, "/u", section(true));
    release();
    ASSERT_TRUE(cycles_reach(2)); // the new registration's first cycle
    ASSERT_TRUE(loop_waits());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(cycle_count(), 2);
    clock->advance(5min);
    ASSERT_TRUE(cycles_reach(3));
    ASSERT_TRUE(loop_waits());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(cycle_count(), 3) << "two loops ran for one root";
}

TEST_F(AutocommitLoopTest, RootsAreKeyedByTheirExactText)
{
    loops.start(app, "/u", section(true));
    ASSERT_TRUE(cycles_reach(1));
    EXPECT_FALSE(loops.section("/u/").has_value());
    EXPECT_FALSE(loops.section("/U").has_value());
    loops.stop("/u/");
    EXPECT_TRUE(loops.section("/u").has_value());
}

} // namespace
