// The git panel's status messages: how a top-folder check and a status run
// read, and what real git gives for a repository, a subfolder, a plain folder
// and a system without git.
#include "git/status.h"

#include "git/git_runner.h"
#include "git/private_git.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

using namespace quorval;
using git::GitExecResult;
using git::GitStatusMessage;

namespace {

struct RefusalCase {
    char const* name;
    GitExecResult run;
    std::optional<GitStatusMessage> want; // nullopt: the folder can be polled.
};

TEST(GitStatusTopFolder, ReadsTheShowPrefixRun)
{
    RefusalCase const cases[] = {
        { "top folder", { "\n", "", 0, false }, std::nullopt },
        { "subfolder", { "papers/\n", "", 0, false }, GitStatusMessage { .exit_code = 0, .not_repo = true } },
        { "no repository", { "", "fatal: not a git repository (or any of the parent directories): .git\n", 128, false },
            GitStatusMessage { .exit_code = 0, .not_repo = true } },
        { "no repository, other case", { "", "fatal: Not A Git Repository\n", 128, false },
            GitStatusMessage { .exit_code = 0, .not_repo = true } },
        { "git missing", { "", "No such file or directory", -1, true },
            GitStatusMessage { .exit_code = -1, .git_missing = true } },
        { "other failure", { "", "fatal: detected dubious ownership\n", 128, false },
            GitStatusMessage { .err = "fatal: detected dubious ownership\n", .exit_code = -1 } },
        { "time-out", { "", "[git timed out after 5 s]", -1, false },
            GitStatusMessage { .err = "[git timed out after 5 s]", .exit_code = -1 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(git::top_folder_refusal(c.run), c.want);
    }
}

struct RunCase {
    char const* name;
    GitExecResult run;
    GitStatusMessage want;
};

TEST(GitStatusMessage, ReadsAStatusRun)
{
    RunCase const cases[] = {
        { "clean", { "## main\n", "", 0, false }, { true, "## main\n", "", 0, false, false } },
        { "no repository", { "", "fatal: not a git repository\n", 128, false },
            { false, "", "fatal: not a git repository\n", 128, true, false } },
        // Exit 0 is never "no repository", whatever git printed on the side.
        { "warning only", { "## main\n", "warning: not a git repository below\n", 0, false },
            { true, "## main\n", "warning: not a git repository below\n", 0, false, false } },
        { "time-out", { "", "[git timed out after 20 s]", -1, false },
            { false, "", "[git timed out after 20 s]", -1, false, false } },
        { "git missing", { "", "No such file or directory", -1, true },
            { false, "", "No such file or directory", -1, false, true } },
        { "bytes that are not UTF-8", { "?? caf\xe9.txt\n", "", 0, false },
            { true, "?? caf\xef\xbf\xbd.txt\n", "", 0, false, false } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(git::status_message_from_run(c.run), c.want);
    }
}

TEST(GitStatusMessage, WritesItsKeysInOrder)
{
    auto const json = git::git_status_message_to_json({ false, "r", "e", -1, true, false });
    EXPECT_EQ(json.dump(), R"({"ok":false,"raw":"r","stderr":"e","exitCode":-1,"notRepo":true,"gitMissing":false})");
}

class GitStatusRealGit : public test::PrivateGit { };

TEST_F(GitStatusRealGit, ChecksFoldersAndReadsTheStatus)
{
    auto const repo = folder / "repo";
    make_repo(repo);
    std::filesystem::create_directories(repo / "sub");
    test::write_text(repo / "sub" / "new.txt", "x\n");
    std::filesystem::create_directories(folder / "plain");

    EXPECT_EQ(git::check_status_folder(context, repo.string()), std::nullopt);
    auto const sub = git::check_status_folder(context, (repo / "sub").string());
    EXPECT_EQ(sub, (GitStatusMessage { .exit_code = 0, .not_repo = true }));
    auto const plain = git::check_status_folder(context, (folder / "plain").string());
    EXPECT_EQ(plain, (GitStatusMessage { .exit_code = 0, .not_repo = true }));

    auto const status = git::run_git_status(context, repo.string());
    EXPECT_TRUE(status.ok) << status.err;
    EXPECT_EQ(status.raw, "## main\n?? sub/new.txt\n");

    auto const outside = git::run_git_status(context, (folder / "plain").string());
    EXPECT_FALSE(outside.ok);
    EXPECT_TRUE(outside.not_repo);
    EXPECT_EQ(outside.exit_code, 128);

    std::filesystem::create_directories(folder / "empty");
    context.child_env.emplace_back("PATH", (folder / "empty").string());
    EXPECT_EQ(git::check_status_folder(context, repo.string()), (GitStatusMessage { .exit_code = -1, .git_missing = true }));
}

} // namespace
