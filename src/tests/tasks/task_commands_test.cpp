#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json_write.h"
#include "events/app_event_sink.h"
#include "events/capturing_event_sink.h"
#include "tasks/task_registry.h"
#include "tests/support/command_fixture.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

class TaskCommandsTest : public test::CommandFixture {
protected:
    TaskCommandsTest()
    {
        auto services = test::make_test_services(runtime);
        services.tasks = registry;
        bind(services);
    }

    tasks::TaskGuard start(std::string label, bool cancellable)
    {
        return registry->start_task(tasks::TaskSpec { .kind = "test.work", .label = std::move(label), .cancellable = cancellable },
            sink);
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    int next_id = 0;
    std::shared_ptr<tasks::TaskRegistry> registry = std::make_shared<tasks::TaskRegistry>(
        clock, [this] { return "task-" + std::to_string(++next_id); });
    std::shared_ptr<events::CapturingEventSink> sink = std::make_shared<events::CapturingEventSink>();
};

TEST_F(TaskCommandsTest, TheListHoldsCurrentTasksNewestFirstInRecordKeyOrder)
{
    auto stale = start("Stale", false);
    complete_task(std::move(stale));
    clock->advance(11min);
    auto running = start("Import", true);
    running.set_progress(0, 0);
    clock->advance(1s);
    auto failed = start("Sync", false);
    fail_task(std::move(failed), "The server did not answer.");

    auto [ok, list] = call("task_list", "{}");
    ASSERT_TRUE(ok) << list.dump();
    // The task finished eleven minutes ago is pruned before listing.
    EXPECT_EQ(json::to_compact(list),
        R"([{"id":"task-3","kind":"test.work","label":"Sync","status":"error","startedAt":1704067861000,)"
        R"("completedAt":1704067861000,"error":"The server did not answer.","cancellable":false},)"
        R"({"id":"task-2","kind":"test.work","label":"Import","status":"running",)"
        R"("progress":{"completed":0,"total":0},"startedAt":1704067860000,"cancellable":true}])");
    EXPECT_EQ(registry->find("task-1"), nullptr);
}

TEST_F(TaskCommandsTest, AnEmptyRegistryListsNothing)
{
    EXPECT_EQ(call("task_list", "{}"), std::make_pair(true, Json::array()));
}

TEST_F(TaskCommandsTest, CancelAnswersWhetherTheTaskTookTheRequest)
{
    auto cancellable = start("Import", true);
    auto fixed = start("Sync", false);
    sink->clear();
    struct Case {
        char const* args;
        bool want;
    };
    Case const cases[] = {
        { R"({"id": "task-1"})", true },
        { R"({"id": "task-2"})", false }, // Not cancellable.
        { R"({"id": "task-9"})", false }, // Unknown.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(call("task_cancel", c.args), std::make_pair(true, Json(c.want)));
    }
    EXPECT_TRUE(cancellable.is_cancelled());
    EXPECT_FALSE(fixed.is_cancelled());
    EXPECT_EQ(sink->count("task:update"), 1u);

    complete_task(std::move(cancellable));
    // A finished task takes no more requests.
    EXPECT_EQ(call("task_cancel", R"({"id": "task-1"})"), std::make_pair(true, Json(false)));
}

TEST_F(TaskCommandsTest, CancelNeedsAStringId)
{
    struct Case {
        char const* args;
        char const* want;
    };
    Case const cases[] = {
        { "{}", "invalid args `id` for command `task_cancel`: command task_cancel missing required key id" },
        { R"({"id": 5})", "invalid args `id` for command `task_cancel`: invalid type: integer `5`, expected a string" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(call("task_cancel", c.args), std::make_pair(false, Json(c.want)));
    }
}

TEST_F(TaskCommandsTest, TheAppSinkBroadcastsToEveryWindow)
{
    auto const app_sink = make_app_event_sink(app);
    auto guard = registry->start_task(tasks::TaskSpec { .kind = "k", .label = "Everywhere" }, app_sink);
    auto const events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "task:update");
    EXPECT_EQ(events[0].target, std::nullopt);
    EXPECT_EQ(events[0].payload["label"], "Everywhere");
}

} // namespace
