// What an area hands the AreaSetup: its state is made once or taken from a
// test's fake, and what it starts is stopped once, the last handed over
// first, also when it comes after the stop began.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "areas/area_setup.h"
#include "base/runtime.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"

using namespace quorval;

namespace {

struct Counter {
    int value = 0;
};

class AreaSetupTest : public ::testing::Test {
protected:
    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    Dispatcher dispatcher { runtime };
    AreaSetup setup { dispatcher, std::make_shared<AppServices const>() };
};

TEST_F(AreaSetupTest, StateIsMadeOnceUnlessATestProvidedIt)
{
    int made = 0;
    auto const make = [&made] {
        ++made;
        return std::make_shared<Counter>();
    };
    EXPECT_EQ(setup.find<Counter>(), nullptr);
    auto const first = setup.state<Counter>(make);
    EXPECT_EQ(setup.state<Counter>(make), first);
    EXPECT_EQ(setup.find<Counter>(), first);
    EXPECT_EQ(made, 1);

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
    setup.stop_all();
    EXPECT_EQ(stopped, (std::vector<std::string> { "push relay", "late", "import bridge" }));

    // Started once the exit began: nothing would come back for it.
    setup.own("after", [&] { stopped.push_back("after"); });
    EXPECT_EQ(stopped.back(), "after");
}

} // namespace
