#include "base/check.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorval {
namespace {

std::size_t checked_index(std::vector<int> const& rows, std::size_t index)
{
    QV_CHECK(index < rows.size(), "row index past the end");
    return index;
}

TEST(QvCheck, PassesQuietlyWhenTheConditionHolds)
{
    EXPECT_EQ(checked_index({ 1, 2 }, 1), 1u);
}

// The check stays on whatever NDEBUG says, and its report names the reason
// and the condition.
TEST(QvCheckDeathTest, AbortsWithTheReasonAndTheCondition)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)checked_index({ 1, 2 }, 2), "check failed: row index past the end \\(index < rows.size\\(\\)\\)");
}

} // namespace
} // namespace quorval
