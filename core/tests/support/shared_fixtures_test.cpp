// The shared folder's resolver: a test needing a missing entry skips on a
// developer's machine and fails under CI, naming the folder either way; and
// under CI the folder the build names is really there.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

#include "support/shared_fixtures.h"

namespace {

using quorval::test::shared_fixture;
using quorval::test::shared_folder;

/// Sets CI for its lifetime (nullopt: unset) and puts the old value back.
class ScopedCi {
public:
    explicit ScopedCi(std::optional<std::string> const& value)
    {
        if (char const* old = getenv("CI"))
            m_old = old;
        if (value)
            setenv("CI", value->c_str(), 1);
        else
            unsetenv("CI");
    }
    ~ScopedCi()
    {
        if (m_old)
            setenv("CI", m_old->c_str(), 1);
        else
            unsetenv("CI");
    }
    ScopedCi(ScopedCi const&) = delete;
    ScopedCi& operator=(ScopedCi const&) = delete;

private:
    std::optional<std::string> m_old;
};

void need_missing_entry()
{
    QV_NEED_SHARED_FIXTURE(shared_fixture("fixtures/no-such-sample.json"));
    ADD_FAILURE() << "went on past a missing fixture";
}

/// Collects what QV_NEED_SHARED_FIXTURE reports for a missing entry, with CI as given.
void report_with_ci(std::optional<std::string> const& ci, testing::TestPartResultArray& results)
{
    ScopedCi const scoped(ci);
    testing::ScopedFakeTestPartResultReporter const reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    need_missing_entry();
}

TEST(SharedFixtures, AMissingEntrySkipsOutsideCiAndFailsUnderIt)
{
    struct Case {
        std::optional<std::string> ci;
        testing::TestPartResult::Type want;
    };
    for (auto const& c : { Case { std::nullopt, testing::TestPartResult::kSkip },
             Case { "", testing::TestPartResult::kSkip }, Case { "0", testing::TestPartResult::kSkip },
             Case { "false", testing::TestPartResult::kSkip }, Case { "1", testing::TestPartResult::kFatalFailure },
             Case { "true", testing::TestPartResult::kFatalFailure } }) {
        SCOPED_TRACE(c.ci.value_or("(unset)"));
        testing::TestPartResultArray results;
        report_with_ci(c.ci, results);
        ASSERT_EQ(results.size(), 1) << "the test went on past the missing entry";
        auto const& result = results.GetTestPartResult(0);
        EXPECT_EQ(result.type(), c.want);
        std::string const message = result.message();
        EXPECT_NE(message.find(shared_folder().string()), std::string::npos) << message;
        EXPECT_NE(message.find("no-such-sample.json"), std::string::npos) << message;
    }
}

// The check CI leans on: a build pointed at a wrong folder fails here with
// the folder's name rather than skipping every test that reads it.
TEST(SharedFixtures, TheConfiguredFolderHoldsTheFixtureIndex)
{
    QV_NEED_SHARED_FIXTURE(shared_fixture("fixtures/INDEX.md"));
    EXPECT_FALSE(quorval::test::missing_shared_fixture(shared_fixture("fixtures/INDEX.md")).has_value());
}

} // namespace
