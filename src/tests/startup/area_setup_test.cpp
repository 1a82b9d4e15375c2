// What an area hands the AreaSetup: its state is made once or taken from a
// test's fake, and what it starts is stopped once, the last handed over
// first, also when it comes after the stop began; a stop that overruns its
// bound is named in the log; and the set-up steps the areas hook run in the
// areas' order, the first failure ending the set-up.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "areas/area_setup.h"
#include "base/clock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "shell/memory_shell.h"

using namespace quorval;

namespace {

// A minimal state for the typed slots. The test compares shared pointers, not contents, so the 7
// in the fake is never read.
struct Counter {
    int value = 0;
};

class AreaSetupTest : public ::testing::Test {
protected:
    // The order matters: the dispatcher is built on the runtime and the set-up on the dispatcher,
    // and destruction runs the other way round.
    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    Dispatcher dispatcher { runtime };
    AreaSetup setup { dispatcher, std::make_shared<AppServices const>() };
};

TEST_F(AreaSetupTest, StateIsMadeOnceUnlessATestProvidedIt)
{
    int made = 0;
    // Counts its calls, which tells a stored state from one made a second time.
    auto const make = [&made] {
        ++made;
        return std::make_shared<Counter>();
    };
    // Looking for a state that was not made yet answers null instead of creating it.
    EXPECT_EQ(setup.find<Counter>(), nullptr);
    auto const first = setup.state<Counter>(make);
    EXPECT_EQ(setup.state<Counter>(make), first);
    EXPECT_EQ(setup.find<Counter>(), first);
    EXPECT_EQ(made, 1);

    // A fresh set-up, because the fixture's one already holds a Counter. The fake is provided
    // before the first request for the state, so the factory is not called and the count stays at
    // 1.
    AreaSetup other { dispatcher, std::make_shared<AppServices const>() };
    auto const fake = std::make_shared<Counter>(Counter { 7 });
    other.provide(fake);
    EXPECT_EQ(other.state<Counter>(make), fake);
    EXPECT_EQ(made, 1) << "a provided slot is never made";
}

TEST_F(AreaSetupTest, StopsWhatWasHandedOverOnceAndLastFirst)
{
    std::vector<std::string> stopped;
    setup.own("import bridge", [&] { stopped.push_back("import bridge"); });
    setup.own("push relay", [&] {
        stopped.push_back("push relay");
        // A stop that hands something over in turn: it is stopped as well.
        setup.own("late", [&] { stopped.push_back("late"); });
    });
    setup.stop_all();
    // The second call must add nothing: each stop runs once.
    setup.stop_all();
    // "push relay" came last and so stops first. While it runs it hands over "late", which is then
    // the newest and stops before "import bridge".
    EXPECT_EQ(stopped, (std::vector<std::string> { "push relay", "late", "import bridge" }));

    // Started once the exit began: nothing would come back for it.
    setup.own("after", [&] { stopped.push_back("after"); });
    // No stop_all follows, so own itself must have run this stop.
    EXPECT_EQ(stopped.back(), "after");
}

TEST_F(AreaSetupTest, SetUpStepsRunInOrderAndTheFirstFailureEndsThem)
{
    // want_ran lists the indexes of the steps that ran; an empty want_error means the set-up as a
    // whole must succeed.
    struct Case {
        char const* name;
        std::vector<bool> succeeds;
        std::vector<int> want_ran;
        std::optional<std::string> want_error;
    };
    Case const cases[] = {
        { "every step succeeds", { true, true, true }, { 0, 1, 2 }, std::nullopt },
        { "the second fails", { true, false, true }, { 0, 1 }, "step 1 failed" },
        { "no step", {}, {}, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A set-up per case, so that steps hooked by an earlier case do not run again.
        AreaSetup steps { dispatcher, std::make_shared<AppServices const>() };
        std::vector<int> ran;
        for (int i = 0; i < static_cast<int>(c.succeeds.size()); ++i) {
            // The step runs after the loop, so the index and its outcome are copied into it. The
            // case is const, so indexing the vector<bool> gives a plain bool and not a proxy into
            // the vector.
            steps.before_windows([&ran, i, ok = c.succeeds[static_cast<std::size_t>(i)]](shell::Shell&) -> Result<void> {
                // Recorded before the outcome is looked at, so a failing step counts as run: with
                // true, false, true the list is 0, 1 and step 2 is absent.
                ran.push_back(i);
                if (!ok)
                    return std::unexpected("step " + std::to_string(i) + " failed");
                return {};
            });
        }
        shell::MemoryShell app;
        auto const done = steps.set_up_before_windows(app);
        EXPECT_EQ(ran, c.want_ran);
        EXPECT_EQ(done.has_value(), !c.want_error.has_value());
        // Reading error() of a successful result is undefined, so a mismatch is left to the check
        // above.
        if (c.want_error && !done.has_value()) {
            EXPECT_EQ(done.error(), *c.want_error);
        }
    }
}

TEST_F(AreaSetupTest, MenuItemsWarmCachesAndTheLoopsEndReachEveryHook)
{
    std::vector<std::string> seen;
    setup.on_menu_event([&seen](shell::Shell&, std::string const& id) { seen.push_back("first " + id); });
    setup.on_menu_event([&seen](shell::Shell&, std::string const& id) { seen.push_back("second " + id); });
    setup.on_warm_caches([&seen](shell::Shell&) { seen.push_back("warm"); });
    setup.on_loop_ended([&seen](shell::Shell&) { seen.push_back("loop ended"); });
    shell::MemoryShell app;
    // Both menu hooks get the id, in the order they were added; the first one does not use the
    // event up.
    setup.menu_event(app, "tray:quit");
    setup.warm_caches(app);
    setup.loop_ended(app);
    EXPECT_EQ(seen, (std::vector<std::string> { "first tray:quit", "second tray:quit", "warm", "loop ended" }));
}

TEST_F(AreaSetupTest, AStopPastItsBoundIsNamedInTheLog)
{
    // Time passes here through the advance calls in the stops, so the durations are exact and the
    // test need not sleep.
    auto const clock = std::make_shared<rt::ManualClock>();
    AreaSetup timed { dispatcher, std::make_shared<AppServices const>(AppServices { .clock = clock }) };
    struct Case {
        char const* name;
        std::chrono::milliseconds takes;
        std::chrono::milliseconds bound;
        bool named;
    };
    // The bound itself is still on time: 500 ms against 500 ms stays quiet, 120 ms against 100 ms
    // is named. Two cases use kStopBound, so they hold only while it is at least 10 ms and less
    // than 2500 ms.
    Case const cases[] = {
        { "quick server", std::chrono::milliseconds(10), AreaSetup::kStopBound, false },
        { "exactly on time", std::chrono::milliseconds(500), std::chrono::milliseconds(500), false },
        { "slow relay", std::chrono::milliseconds(2'500), AreaSetup::kStopBound, true },
        { "slow sweeper", std::chrono::milliseconds(120), std::chrono::milliseconds(100), true },
    };
    for (auto const& c : cases)
        timed.own(c.name, [&clock, takes = c.takes] { clock->advance(takes); }, c.bound);
    // Has to be in place before the stops run, since that is when the lines are logged.
    log::ScopedCapture capture;
    timed.stop_all();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Built for the punctual stops as well, to check that exactly this line is absent for
        // them.
        auto const line = fmt::format("stopping {} took {} ms, past its bound of {} ms", c.name, c.takes.count(),
            c.bound.count());
        EXPECT_EQ(capture.sink().find(line).size(), c.named ? 1U : 0U);
    }
}

} // namespace
