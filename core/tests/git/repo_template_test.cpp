// The copies of repositories the git fixtures build once: each copy must act
// as repositories built where it landed.
#include "support/repo_template.h"

#include "git/git_runner.h"
#include "private_git.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;

class RepoTemplateCopy : public test::PrivateGit {
protected:
    struct Start {
        std::string head;
        int builds = 0;
    };

    // A bare remote, and a clone that pushed one commit to it and tracks it.
    void make_clone(fs::path const& root, Start& start)
    {
        ++start.builds;
        git(root, { "init", "-q", "--bare", "-b", "main", (root / "remote.git").string() });
        git(root, { "clone", "-q", (root / "remote.git").string(), (root / "mine").string() });
        test::write_text(root / "mine" / "notes.md", "start\n");
        git(root / "mine", { "add", "-A" });
        git(root / "mine", { "commit", "-q", "-m", "start" });
        git(root / "mine", { "push", "-q", "-u", "origin", "main" });
        start.head = git(root / "mine", { "rev-parse", "HEAD" });
    }

    int exit_code(fs::path const& cwd, std::vector<std::string> args)
    {
        auto const ran = run_git(context, cwd, std::move(args), std::nullopt, std::chrono::seconds(30));
        return ran ? ran->exit_code : -1;
    }
};

TEST_F(RepoTemplateCopy, EachCopyIsItsOwnCloneOfItsOwnRemote)
{
    test::RepoTemplate<Start> start;
    auto const build = [this](fs::path const& root, Start& facts) { make_clone(root, facts); };
    auto const one = folder / "one";
    auto const two = folder / "two";
    auto const facts = start.copy_to(one, context, build);
    EXPECT_EQ(start.copy_to(two, context, build).builds, 1) << "built again for the second copy";

    for (auto const& copy : { one, two }) {
        SCOPED_TRACE(copy.filename().string());
        auto const mine = copy / "mine";
        EXPECT_EQ(git(mine, { "remote", "get-url", "origin" }), (copy / "remote.git").string() + "\n");
        EXPECT_EQ(git(mine, { "rev-parse", "HEAD", "@{upstream}" }), facts.head + facts.head);
        // Plumbing trusts the index's stat data without a refresh of its own:
        // a copied index that kept the template's would list every file here.
        EXPECT_EQ(exit_code(mine, { "diff-files", "--quiet" }), 0);
    }

    // A push from one copy reaches its own remote alone.
    test::write_text(one / "mine" / "notes.md", "changed\n");
    git(one / "mine", { "commit", "-q", "-am", "change" });
    git(one / "mine", { "push", "-q" });
    EXPECT_EQ(git(one / "remote.git", { "rev-parse", "main" }), git(one / "mine", { "rev-parse", "HEAD" }));
    EXPECT_EQ(git(two / "remote.git", { "rev-parse", "main" }), facts.head);
    EXPECT_EQ(git(two / "mine", { "status", "--porcelain" }), "");
}

} // namespace
} // namespace quorval::git
