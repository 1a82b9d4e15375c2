#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "support/temp_home.h"
#include "platform/credential_store.h"
#include "universe/readme_refresher.h"

using namespace quorval;
using namespace quorval::universe;
using namespace std::chrono_literals;

namespace {

// Builds are counted with the second of the manual clock at which they ran;
// the clock only moves when a test advances it, one second at a time.
class ReadmeRefresherTest : public ::testing::Test {
protected:
    ReadmeRefresherTest()
        : clock(std::make_shared<rt::ManualClock>())
        , runtime(rt::Runtime::Options { .workers = 1, .clock = clock })
        , start(clock->now())
        , refreshers(runtime, std::make_shared<platform::MemoryCredentialStore>(),
              [this](ReadmeIndexState&, std::filesystem::path const&) { return build(); })
    {
    }
    ~ReadmeRefresherTest() override { runtime.shutdown(); }

    Result<bool> build()
    {
        std::unique_lock lock(mutex);
        builds.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start).count());
        changed.notify_all();
        changed.wait(lock, [&] { return !hold_builds; });
        return outcome;
    }

    // Registers a refresher the way an open universe does, without reading
    // settings from disk.
    std::shared_ptr<ReadmeRefresher> open(bool enabled = true)
    {
        auto refresher = std::make_shared<ReadmeRefresher>("/lib", runtime, [this](ReadmeIndexState&, std::filesystem::path const&) { return build(); });
        refresher->enabled = enabled;
        refresher->start_task();
        return refresher;
    }

    void settle(ReadmeRefresher const& refresher)
    {
        for (int i = 0; i < 2000 && refresher.building(); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(refresher.building()) << "a build did not end";
    }

    // Moves to second `until`, waking the refresher at each second listed.
    void run_until(ReadmeRefresher& refresher, long until, std::vector<long> const& wakes = {})
    {
        while (now() < until) {
            clock->advance(1s);
            settle(refresher);
            if (std::ranges::find(wakes, now()) != wakes.end()) {
                refresher.wake();
                settle(refresher);
            }
        }
    }

    long now() const { return std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start).count(); }

    std::vector<long> built()
    {
        std::lock_guard lock(mutex);
        return builds;
    }

    std::shared_ptr<rt::ManualClock> clock;
    rt::Runtime runtime;
    rt::SteadyTime start;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<long> builds;
    bool hold_builds = false;
    Result<bool> outcome = true;
    ReadmeRefreshers refreshers;
};

TEST_F(ReadmeRefresherTest, BuildsFollowTheFirstDelayAndTheDebounce)
{
    std::vector<long> every_second;
    for (long t = 6; t <= 45; ++t)
        every_second.push_back(t);

    struct Case {
        char const* name;
        std::vector<long> wakes;
        long until;
        std::vector<long> builds;
    };
    Case const cases[] = {
        { "no wake-ups: one build at 5 s", {}, 30, { 5 } },
        { "a wake-up in the first wait changes nothing", { 1 }, 30, { 5 } },
        { "a single wake-up: a build 2 s later", { 10 }, 30, { 5, 12 } },
        { "wake-ups 1 s apart: quiet never comes", { 10, 11, 12, 13 }, 30, { 5, 15 } },
        // Each 15-s cap counts from the first wake-up after the previous build.
        { "a long burst is cut every 15 s", every_second, 60, { 5, 21, 37, 47 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        builds.clear();
        auto refresher = open();
        auto const began = now();
        std::vector<long> wakes;
        for (auto t : c.wakes)
            wakes.push_back(began + t);
        run_until(*refresher, began + c.until, wakes);
        std::vector<long> relative;
        for (auto t : built())
            relative.push_back(t - began);
        EXPECT_EQ(relative, c.builds);
        refresher->close();
        EXPECT_TRUE(refresher->task_ended());
    }
}

TEST_F(ReadmeRefresherTest, AWakeUpDuringABuildLeadsToOneMoreBuild)
{
    auto refresher = open();
    hold_builds = true;
    clock->advance(5s);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return builds.size() == 1; });
    }
    refresher->wake();
    refresher->wake();
    {
        std::lock_guard lock(mutex);
        hold_builds = false;
    }
    changed.notify_all();
    settle(*refresher);
    run_until(*refresher, 20);
    EXPECT_EQ(built(), (std::vector<long> { 5, 7 }));
}

TEST_F(ReadmeRefresherTest, ASwitchedOffRefresherWaitsButNeverBuilds)
{
    auto refresher = open(false);
    run_until(*refresher, 20, { 8, 12 });
    EXPECT_TRUE(built().empty());

    refresher->enabled = true;
    refresher->wake();
    run_until(*refresher, 30);
    EXPECT_EQ(built(), (std::vector<long> { 22 }));
}

TEST_F(ReadmeRefresherTest, ClosingEndsTheTaskAfterARunningBuild)
{
    auto refresher = open();
    hold_builds = true;
    clock->advance(5s);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return builds.size() == 1; });
    }
    refresher->close();
    EXPECT_FALSE(refresher->task_ended());
    {
        std::lock_guard lock(mutex);
        hold_builds = false;
    }
    changed.notify_all();
    settle(*refresher);
    EXPECT_TRUE(refresher->task_ended());
    run_until(*refresher, 30, { 10 });
    EXPECT_EQ(built(), (std::vector<long> { 5 }));
}

TEST_F(ReadmeRefresherTest, OutcomesAreLoggedAndTheSnapshotPublishedEitherWay)
{
    log::ScopedCapture capture;
    auto refresher = open();
    EXPECT_EQ(refresher->published_snapshot(), nullptr);

    outcome = std::unexpected(std::string("disk full"));
    refresher->refresh_now();
    EXPECT_NE(refresher->published_snapshot(), nullptr);
    auto failed = capture.sink().find("README index refresh failed");
    ASSERT_EQ(failed.size(), 1u);

    outcome = true;
    refresher->refresh_now();
    EXPECT_EQ(capture.sink().find("README index updated").size(), 1u);
    refresher->close();
}

TEST_F(ReadmeRefresherTest, TheRegistryKeepsOneRefresherPerRootText)
{
    test::TempHome home;
    refreshers.start("/lib");
    refreshers.start("/lib");
    refreshers.start("/lib/");
    auto first = refreshers.for_root("/lib");
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, refreshers.for_root("/lib/"));
    // Settings that cannot be read give the defaults: the index is on.
    EXPECT_TRUE(first->enabled);
    ASSERT_TRUE(refreshers.with_snapshot("/lib").has_value());
    EXPECT_EQ(refreshers.with_snapshot("/lib")->second, nullptr);

    refreshers.close("/lib");
    EXPECT_EQ(refreshers.for_root("/lib"), nullptr);
    EXPECT_TRUE(first->task_ended());
    refreshers.start("/lib");
    EXPECT_NE(refreshers.for_root("/lib"), first);
    refreshers.close("/lib");
    refreshers.close("/lib/");
}

} // namespace
