// The application zoom command through the dispatcher: the level it limits,
// the factor it logs and the event every page hears.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/log.h"
#include "base/log_output.h"
#include "commands/menu/zoom_commands.h"
#include "tests/command_fixture.h"

using namespace quorval;

namespace {

class ZoomCommandsTest : public test::CommandFixture {
protected:
    // The base class and the capture are built before this body runs, so a line logged while
    // AppZoom is managed or the services are bound already lands in the capture. Both steps
    // precede a test's first call.
    ZoomCommandsTest()
    {
        app.manage(std::make_shared<AppZoom>());
        bind(test::make_test_services(runtime));
    }

    log::ScopedCapture capture;
};

TEST_F(ZoomCommandsTest, SetLevelLimitsTheLevelAndTellsEveryPage)
{
    struct Case {
        Json level;
        double applied;
        char const* payload;
        char const* log;
    };
    // A level outside -3 to 3 is cut to the nearer bound before the factor is taken: 10 becomes 3
    // and 1.2^3 = 1.728, while -7 becomes -3 and 1 / 1.728 rounds to 0.579. The payload is a JSON
    // double, hence 3.0, though the log prints 3.
    Case const cases[] = {
        { 10, 3.0, "3.0", "zoom: app level 10 requested, applying 3 (scale 1.728)" },
        { -7, -3.0, "-3.0", "zoom: app level -7 requested, applying -3 (scale 0.579)" },
        { 0.25, 0.25, "0.25", "zoom: app level 0.25 requested, applying 0.25 (scale 1.047)" },
        { 0, 0.0, "0.0", "zoom: app level 0 requested, applying 0 (scale 1.000)" },
        { -2.5, -2.5, "-2.5", "zoom: app level -2.5 requested, applying -2.5 (scale 0.634)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.level.dump());
        // Rows share one app and one capture, so the event count is taken anew for each. The log
        // text names the requested level, which differs from row to row, so one match stays right
        // as lines pile up.
        auto const before = app.events().size();
        EXPECT_EQ(call("zoom_set_level", Json { { "level", c.level } }), answer(c.applied));
        auto const events = app.events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().event, "app:zoom-level-changed");
        EXPECT_FALSE(events.back().target.has_value()) << "every page hears the new level";
        EXPECT_EQ(events.back().payload.dump(), c.payload);
        EXPECT_EQ(capture.sink().find(c.log).size(), 1u);
    }
}

TEST_F(ZoomCommandsTest, ALevelThatIsNotANumberIsRefused)
{
    auto const [ok, value] = call("zoom_set_level", R"({"level":"big"})");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(app.events().empty());
}

TEST(ZoomFactor, IsOnePointTwoToTheLevel)
{
    EXPECT_DOUBLE_EQ(zoom_factor(0), 1.0);
    EXPECT_NEAR(zoom_factor(3), 1.728, 1e-12);
    EXPECT_NEAR(zoom_factor(-3), 0.5787, 1e-4);
    EXPECT_NEAR(zoom_factor(1.5), 1.3145, 1e-4);
}

} // namespace
