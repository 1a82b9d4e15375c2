// Real git in a test's temp tree, with a configuration of the test's own: the
// user's global and system configuration are never read or changed.
#pragma once

#include "git/git_runner.h"
#include "support/repo_template.h"
#include "support/temp_folder.h"
#include "support/test_git.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quorval::test {

class PrivateGit : public ::testing::Test {
public:
    void SetUp() override
    {
        if (!git_is_installed())
            GTEST_SKIP() << "git is not installed";
        write_test_git_config(config_file, "[user]\n\tname = Test User\n\temail = test@example.org\n[init]\n\tdefaultBranch = main\n");
        context.child_env = { { "GIT_CONFIG_GLOBAL", config_file.string() }, { "GIT_CONFIG_NOSYSTEM", "1" },
            { "HOME", folder.path().string() } };
        m_start_env = context.child_env;
    }

    /// git in `cwd`; fails the test when git does not exit 0.
    std::string git(std::filesystem::path const& cwd, std::vector<std::string> args)
    {
        auto ran = git::run_git(context, cwd, args, std::nullopt, std::chrono::seconds(30));
        EXPECT_TRUE(ran && ran->exit_code == 0)
            << args.front() << ": " << (ran ? ran->err : ran.error());
        return ran ? ran->out : std::string();
    }

    using Files = std::vector<std::pair<std::string, std::string>>;

    /// A new repository with one commit holding `files` (path, text), and
    /// whatever `path` held already. In a missing or empty folder, with the
    /// configuration and environment the test started with, it is a copy of
    /// the one the program's first such call with the same files made.
    void make_repo(std::filesystem::path const& path, Files const& files = { { "README.md", "hello\n" } })
    {
        std::error_code ignored;
        bool const empty = !std::filesystem::exists(path, ignored) || std::filesystem::is_empty(path, ignored);
        if (!empty || context.child_env != m_start_env) {
            build_repo(path, files);
            return;
        }
        static std::map<std::pair<std::string, Files>, RepoTemplate<>> made;
        made[{ read_text(config_file), files }].copy_to(
            path, context, [&](std::filesystem::path const& root, auto&) { build_repo(root, files); });
    }

    void build_repo(std::filesystem::path const& path, Files const& files)
    {
        std::filesystem::create_directories(path);
        git(path, { "init", "-q" });
        for (auto const& [name, text] : files)
            write_text(path / name, text);
        git(path, { "add", "-A" });
        git(path, { "commit", "-q", "--allow-empty", "-m", "start" });
    }

    /// The paths of the index at HEAD's commit, one a line.
    std::string committed_files(std::filesystem::path const& repo)
    {
        return git(repo, { "ls-tree", "-r", "--name-only", "HEAD" });
    }

    TempFolder folder { "quorval-git" };
    std::filesystem::path config_file = folder / "gitconfig";
    git::GitContext context;

private:
    git::EnvChanges m_start_env;
};

} // namespace quorval::test
