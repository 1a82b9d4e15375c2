#include "git/repo_queries.h"

#include "git/git_runner.h"
#include "support/temp_folder.h"
#include "support/test_git.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;

class RepoQueries : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::git_is_installed())
            GTEST_SKIP() << "git is not installed";
        // The user's own configuration stays out of it.
        test::write_test_git_config(folder / "gitconfig");
        context.child_env = { { "GIT_CONFIG_GLOBAL", (folder / "gitconfig").string() },
            { "GIT_CONFIG_NOSYSTEM", "1" }, { "HOME", folder.path().string() } };
        fs::create_directories(repo / "sub");
        ASSERT_TRUE(git({ "init", "-q", "-b", "main" }));
    }

    bool git(std::vector<std::string> args)
    {
        auto ran = run_git(context, repo, std::move(args), std::nullopt, std::chrono::seconds(20));
        return ran && ran->exit_code == 0;
    }

    test::TempFolder folder { "quorval-repo-queries" };
    fs::path repo = folder / "repo";
    GitContext context;
};

TEST_F(RepoQueries, GitFolderFromTheRootOrBelowAndNothingOutside)
{
    auto const expected = fs::canonical(repo / ".git").string();
    EXPECT_EQ(absolute_git_dir(context, repo), expected);
    EXPECT_EQ(absolute_git_dir(context, repo / "sub"), expected);
    fs::create_directories(folder / "plain");
    EXPECT_EQ(absolute_git_dir(context, folder / "plain"), std::nullopt);
}

TEST_F(RepoQueries, RevisionsResolveToFullIdsOrNothing)
{
    EXPECT_EQ(resolve_rev(context, repo, "HEAD"), std::nullopt) << "no commit yet";
    ASSERT_TRUE(git({ "-c", "user.name=T", "-c", "user.email=t@example.org", "commit", "-q", "--allow-empty",
        "-m", "first" }));
    auto const head = resolve_rev(context, repo, "HEAD");
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->size(), 40u);
    EXPECT_EQ(resolve_rev(context, repo, "main"), head);
    for (auto const* none : { "@{upstream}", "no-such-branch", "--all", "-h", "" }) {
        SCOPED_TRACE(none);
        EXPECT_EQ(resolve_rev(context, repo, none), std::nullopt);
    }
}

} // namespace
} // namespace quorval::git
