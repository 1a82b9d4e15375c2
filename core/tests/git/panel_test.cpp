/*
 * Checks the git panel's entry points in two layers. The first tests pass plain strings through
 * the argument, time limit, URL and branch list functions and run no git. The fixture tests build
 * real repositories in a private folder, call clone, init, discover and commit, then look at the
 * result both through the returned value and through separate git commands or the file system.
 * Expected messages are compared word for word, so rewording an error in the code under test means
 * changing the tables here too.
 */
#include "git/panel.h"

#include "base/json_write.h"
#include "base/text.h"
#include "git/private_git.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using test::read_text;
using test::write_text;
using namespace std::chrono_literals;

TEST(GitExecArgs, RefusesWhatCouldRunProgramsWriteFilesOrLeaveTheRepository)
{
    // One argument list and its verdict. An empty `want` means the list is accepted; otherwise it
    // holds the full message of the refusal.
    struct Case {
        char const* name;
        Args args;
        std::optional<std::string> want;
    };
    // Builds the message for a refused option. The argument is quoted whole, with any "=value"
    // part, so "--exec-path=/tmp" appears entire and not just as "--exec-path".
    auto const option = [](std::string const& arg) { return "git_exec: option '" + arg + "' is not permitted"; };
    std::string const transport = "git_exec: ext::/fd:: transports are not permitted";
    // Refused lists come first, accepted ones after. Git takes unambiguous prefixes of long
    // options, so "--receive-p=sh" would act as "--receive-pack=sh"; the check therefore refuses
    // even "--onel", whose full form is accepted further down. Blanks around an option are trimmed
    // before it is judged and quoted, so " --output=x" is reported as "--output=x", while a
    // subcommand keeps its blank in the message. "a/../../b" enters one folder and climbs two,
    // which ends above the repository. Text after "-m" is a value, so "drop --exec" passes.
    Case const cases[] = {
        { "empty", {}, "git_exec: empty argument list" },
        { "subcommand outside the list", { "clone", "x" }, "git_exec: subcommand 'clone' is not permitted" },
        { "fetch", { "fetch" }, "git_exec: subcommand 'fetch' is not permitted" },
        { "subcommand with a blank", { " status" }, "git_exec: subcommand ' status' is not permitted" },
        { "configuration", { "status", "-c", "core.pager=sh" }, option("-c") },
        { "configuration from the environment", { "log", "--config-env=core.pager=X" },
            option("--config-env=core.pager=X") },
        { "exec path", { "log", "--exec-path=/tmp" }, option("--exec-path=/tmp") },
        { "upload pack", { "pull", "--upload-pack=touch /tmp/x" }, option("--upload-pack=touch /tmp/x") },
        { "receive pack", { "push", "--receive-pack", "sh" }, option("--receive-pack") },
        { "receive pack abbreviated", { "push", "--receive-p=sh", "origin" }, option("--receive-p=sh") },
        { "exec, push's other name for it", { "push", "--exec=sh", "origin" }, option("--exec=sh") },
        { "abbreviation of an allowed option", { "log", "--onel" }, option("--onel") },
        { "output file", { "log", "-p", "--output=/tmp/x" }, option("--output=/tmp/x") },
        { "no index", { "diff", "--no-index", "a", "b" }, option("--no-index") },
        { "external diff", { "diff", "--ext-diff" }, option("--ext-diff") },
        { "message from a file", { "commit", "-F", "/etc/passwd" }, option("-F") },
        { "short option outside the list", { "add", "-p" }, option("-p") },
        { "option with a leading blank", { "log", " --output=x" }, option("--output=x") },
        { "allowed option with a trailing blank", { "log", "--all " }, option("--all") },
        { "ext transport in capitals", { "pull", "EXT::sh -c touch% /tmp/x" }, transport },
        { "fd transport", { "push", "fd::3", "main" }, transport },
        { "option test comes first", { "push", "--receive-pack=ext::x" }, option("--receive-pack=ext::x") },
        { "diff of a file outside", { "diff", "/etc/passwd", "x" },
            "git_exec: path '/etc/passwd' is outside the repository" },
        { "diff climbing out", { "diff", "--", "a/../../b" }, "git_exec: path 'a/../../b' is outside the repository" },
        { "status", { "status", "--porcelain=v1", "-b", "-uall" }, std::nullopt },
        { "message mentioning an option", { "commit", "-m", "drop --exec" }, std::nullopt },
        { "commit with a glued message", { "commit", "-amfix" }, std::nullopt },
        { "log", { "log", "--oneline", "-n", "5", "-20", "--format=%H %s", "main" }, std::nullopt },
        { "push", { "push", "-u", "origin", "main" }, std::nullopt },
        { "pull", { "pull", "--rebase", "--autostash" }, std::nullopt },
        { "show a file", { "show", "HEAD:notes/a.md" }, std::nullopt },
        { "diff of paths", { "diff", "--cached", "--stat", "--", "notes" }, std::nullopt },
        { "switch", { "switch", "-C", "topic" }, std::nullopt },
        { "reset", { "reset", "--hard", "HEAD~1" }, std::nullopt },
        { "for-each-ref", { "for-each-ref", "--format=%(refname:short)", "refs/heads" }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_git_exec_args(c.args), c.want);
    }
}

// For push and pull, 30 minutes is both the default and a floor: a request of 1000 ms is raised to
// 30 minutes, while 3,600,000 ms is longer and gives 60. The local commands tested here have no
// such floor: without a request status gets 20 seconds, and log keeps a requested 5 ms.
TEST(GitExecArgs, TimeLimits)
{
    EXPECT_EQ(git_exec_time_limit({ "push", "origin" }, std::nullopt), 30min);
    EXPECT_EQ(git_exec_time_limit({ "pull" }, 1000), 30min);
    EXPECT_EQ(git_exec_time_limit({ "push" }, 3'600'000), 60min);
    EXPECT_EQ(git_exec_time_limit({ "status" }, std::nullopt), 20s);
    EXPECT_EQ(git_exec_time_limit({ "log" }, 5), 5ms);
}

TEST(GitClone, FolderNamesAndAddresses)
{
    // The derived folder and the permission are separate answers. A refused URL can still yield a
    // name, and an allowed one may yield none.
    struct Case {
        char const* url;
        std::optional<std::string> folder;
        bool allowed;
    };
    Case const cases[] = {
        { "https://host.example/group/project.git/", "project", true },
        { "  git@host.example:project.git ", "project", true },
        { "ssh://git@host.example:22/x/project", "project", true },
        { "git://host.example/project.git", "project", true },
        { "file:///srv/git/project.git", "project", true },
        { "/srv/git/project.git", "project", true },
        { "ssh://[::1]/srv/project.git", "project", true },
        { "https://host.example/.git", std::nullopt, true },
        { "http://host.example/project.git", "project", false },
        { "ext::sh -c touch% /tmp/x", "x", false },
        { "fd::3", "3", false },
        { "transport::https://host.example/p.git", "p", false },
        { "-uecho", "-uecho", false },
        { "ssh://-oProxyCommand=sh/project", "project", false },
        { "-oProxyCommand=sh:project", "project", false },
        { "../relative/project", "project", false },
        { "ftp://host.example/project.git", "project", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        // The name function gets the raw URL and has to cope with outer blanks itself; the address
        // check on the next line is given trimmed text.
        EXPECT_EQ(clone_folder_from_url(c.url), c.folder);
        EXPECT_EQ(!check_clone_url(text::trim_ascii_space(c.url)).has_value(), c.allowed);
    }
    // Input order is kept, blanks and the carriage return are stripped, and empty lines and the
    // "HEAD" entry are dropped.
    EXPECT_EQ(remote_branch_names("HEAD\r\n develop\nmaster\n\nmain\n"), (Args { "develop", "master", "main" }));
}

// Adds a clone destination and source repositories to the private git setup. The tests reach the
// code under test through the inherited `context` and inspect results with the inherited `git`
// helper.
class GitPanel : public test::PrivateGit {
protected:
    // Fills in just the destination and the URL. The folder name, kind and shallow flag keep their
    // defaults unless a test sets them on the returned copy.
    CloneRequest request(std::string url) const
    {
        CloneRequest r;
        r.dest_dir = dest.string();
        r.url = std::move(url);
        return r;
    }

    // The top folders of `dest`, so a test sees what a clone left behind.
    std::vector<std::string> dest_entries() const
    {
        std::vector<std::string> names;
        // The iterator throws when `dest` is missing, so a test must create it before calling
        // this. Hidden entries are listed too, which is how a leftover temporary folder would show
        // up.
        for (auto const& entry : fs::directory_iterator(dest))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no specified order, so the names are sorted to make comparison
        // with a fixed list possible.
        std::ranges::sort(names);
        return names;
    }

    // A bare repository with `branches`, its HEAD naming `head`.
    std::string bare(std::string const& name, std::vector<std::string> const& branches, std::string const& head)
    {
        auto const work = folder / ("work-" + name);
        make_repo(work);
        for (auto const& branch : branches) {
            // The work repository already has main, and creating it a second time would fail.
            if (branch != "main")
                git(work, { "branch", branch });
        }
        auto const path = folder / (name + ".git");
        git(folder.path(), { "clone", "-q", "--bare", work.string(), path.string() });
        // symbolic-ref does not require its target to exist, so `head` can name a missing branch
        // such as "gone".
        git(path, { "symbolic-ref", "HEAD", "refs/heads/" + head });
        // main came along with the clone and has to go when the caller did not list it. -D deletes
        // without testing whether the branch was merged.
        if (std::ranges::find(branches, "main") == branches.end())
            git(path, { "branch", "-D", "main" });
        return path.string();
    }

    // Just a path under the temporary folder; nothing creates it here, so each test makes the
    // directory itself.
    fs::path dest = folder / "dest";
};

TEST_F(GitPanel, ClonesIntoAFolderNamedAfterTheRepositoryAndChecksOutABranch)
{
    fs::create_directories(dest);
    auto const plain = bare("project", { "main" }, "main");
    // With HEAD unusable, the clone has to choose a branch. This repository offers all three, and
    // main is expected to win over develop and master.
    auto const lost_head = bare("lost", { "develop", "master", "main" }, "gone");
    // Without main the choice falls to master, even though develop comes first both in this list
    // and by name.
    auto const no_main = bare("older", { "develop", "master" }, "gone");

    struct Case {
        char const* name;
        CloneRequest request;
        std::string want_folder;
        std::string want_branch;
    };
    auto shallow = request("file://" + plain);
    shallow.folder_name = "  shallow  ";
    shallow.shallow = true;
    Case const cases[] = {
        { "named after the URL", request(plain), "project", "main" },
        { "shallow, name trimmed", shallow, "shallow", "main" },
        { "remote HEAD names a missing branch", request(lost_head), "lost", "main" },
        { "master when there is no main", request(no_main), "older", "master" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const got = clone_repository(context, c.request, {});
        ASSERT_TRUE(got) << got.error();
        // A returned value only says that git was run. Whether the clone worked is in the exit
        // code, so both are checked.
        EXPECT_EQ(got->run.exit_code, 0) << got->run.err;
        EXPECT_EQ(got->target_path, (dest / c.want_folder).string());
        EXPECT_EQ(git(dest / c.want_folder, { "rev-parse", "--abbrev-ref", "HEAD" }), c.want_branch + "\n");
        // Progress output and the name of a temporary ".clone-" folder must not reach the error
        // text shown to the caller.
        EXPECT_EQ(got->run.err.find("Receiving objects"), std::string::npos);
        EXPECT_EQ(got->run.err.find(".clone-"), std::string::npos) << got->run.err;
    }
    EXPECT_EQ(git(dest / "shallow", { "rev-parse", "--is-shallow-repository" }), "true\n");
    EXPECT_EQ(git(dest / "project", { "rev-parse", "--is-shallow-repository" }), "false\n");
    // Exactly the four requested folders exist, so no temporary folder outlived its clone.
    EXPECT_EQ(dest_entries(), (std::vector<std::string> { "lost", "older", "project", "shallow" }));
    // The run's false flag and empty optional add no keys to the JSON.
    EXPECT_EQ(json::to_compact(clone_outcome_to_json({ { "o", "e", 0, false, std::nullopt }, "/d/p" })),
        R"({"stdout":"o","stderr":"e","exitCode":0,"targetPath":"/d/p"})");
}

TEST_F(GitPanel, RefusalsAndFailuresLeaveNothingBehindAndNeverTouchAnotherFolder)
{
    // This folder and its file stand for existing user data; every case below must leave both as
    // they are.
    fs::create_directories(dest / "taken");
    write_text(dest / "taken" / "mine.txt", "keep\n");
    auto const plain = bare("project", { "main" }, "main");
    auto named = [&](std::string url, std::string folder_name) {
        auto r = request(std::move(url));
        r.folder_name = std::move(folder_name);
        return r;
    };
    // The same name clash as the "taken" case, but the FilesOnly kind words its message for a
    // paper folder.
    auto files_only = request(plain);
    files_only.kind = CloneKind::FilesOnly;
    files_only.folder_name = "taken";
    auto missing_dest = request(plain);
    missing_dest.dest_dir = (folder / "nowhere").string();

    struct Case {
        char const* name;
        CloneRequest request;
        std::string want_error; // Empty: git runs and fails.
    };
    Case const cases[] = {
        { "empty URL", request("   "), "repo URL is empty" },
        { "no name from the URL", request("https://host.example/.git"), "could not derive folder name from URL" },
        { "dots", named(plain, ".."), "invalid folder name: .." },
        { "slash", named(plain, "a/b"), "invalid folder name: a/b" },
        { "leading dash", named(plain, "-x"), "invalid folder name: -x" },
        { "taken", named(plain, "taken"), "'taken' already exists in the chosen folder" },
        { "taken in a paper folder", files_only, "'taken' already exists in this paper folder" },
        { "missing destination", missing_dest, "destination does not exist: " + (folder / "nowhere").string() },
        { "helper transport", request("ext::sh -c touch% /tmp/x"),
            "only https, ssh, git and file repository URLs can be cloned: ext::sh -c touch% /tmp/x" },
        { "URL like an option", named("--upload-pack=touch /tmp/x", "x"),
            "only https, ssh, git and file repository URLs can be cloned: --upload-pack=touch /tmp/x" },
        { "git fails", named((folder / "absent.git").string(), "absent"), "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const got = clone_repository(context, c.request, {});
        // A failing git is not an error of the call: the result holds a value with a nonzero exit
        // code and git's own message. The other cases are refused with an error instead.
        if (c.want_error.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_NE(got->run.exit_code, 0);
            EXPECT_NE(got->run.err.find("does not exist"), std::string::npos) << got->run.err;
        } else {
            EXPECT_EQ(got, std::unexpected(c.want_error));
        }
        // Checked after each case, so a partial or temporary folder is blamed on the request that
        // left it.
        EXPECT_EQ(dest_entries(), std::vector<std::string> { "taken" });
        EXPECT_EQ(read_text(dest / "taken" / "mine.txt"), "keep\n");
    }
}

TEST_F(GitPanel, CopyWithoutHistoryDropsTheGitFolder)
{
    fs::create_directories(dest);
    auto const plain = bare("project", { "main" }, "main");
    auto copy = request(plain);
    copy.kind = CloneKind::FilesOnly;
    auto const got = clone_repository(context, copy, {});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->run.exit_code, 0) << got->run.err;
    // A FilesOnly copy without a given name goes to "repository", not to the "project" its URL
    // would suggest.
    EXPECT_EQ(read_text(dest / "repository" / "README.md"), "hello\n");
    EXPECT_FALSE(fs::exists(dest / "repository" / ".git"));
    // Repeating the same request meets the folder just made and is refused, so an earlier copy is
    // not overwritten.
    EXPECT_EQ(clone_repository(context, copy, {}), std::unexpected(std::string(
                                                        "'repository' already exists in this paper folder")));
}

TEST_F(GitPanel, InitDiscoverAndCommitAll)
{
    auto const repo = folder / "fresh";
    fs::create_directories(repo / "sub");
    // Being outside a repository is an ordinary answer with `is_repo` false and an empty prefix.
    auto const outside = discover_repository(context, repo.string(), {});
    EXPECT_FALSE(outside.is_repo);
    EXPECT_EQ(outside.prefix, "");

    // The user's default branch is not main here; a new repository still is.
    test::write_test_git_config(config_file, "[user]\n\tname = T\n\temail = t@example.org\n[init]\n\tdefaultBranch = trunk\n");
    ASSERT_EQ(init_repository(context, repo.string(), {}), Result<void> {});
    // symbolic-ref can read HEAD before the first commit, when the branch has no commit for
    // rev-parse to resolve.
    EXPECT_EQ(git(repo, { "symbolic-ref", "HEAD" }), "refs/heads/main\n");
    EXPECT_EQ(discover_repository(context, repo.string(), {}).is_repo, true);
    // The prefix is the path from the repository's top to the given folder, with a trailing slash.
    EXPECT_EQ(discover_repository(context, (repo / "sub").string(), {}).prefix, "sub/");

    write_text(repo / "sub" / "a.md", "a\n");
    auto const committed = commit_all(context, repo.string(), "first", {});
    EXPECT_EQ(committed.exit_code, 0) << committed.err;
    EXPECT_EQ(committed_files(repo), "sub/a.md\n");
    // A second init leaves a repository with commits alone.
    git(repo, { "switch", "-q", "-c", "other" });
    // HEAD is on "other" here, so an init that set the branch to main unconditionally would show
    // up in the next check.
    ASSERT_EQ(init_repository(context, repo.string(), {}), Result<void> {});
    EXPECT_EQ(git(repo, { "symbolic-ref", "HEAD" }), "refs/heads/other\n");

    // The tree has not changed since the first commit, and git reports having nothing to commit
    // through a nonzero exit code.
    auto const nothing = commit_all(context, repo.string(), "again", {});
    EXPECT_NE(nothing.exit_code, 0);
    // The parent folder is not itself in a repository; only its child "fresh" is. The failure
    // arrives as git's error text in the run result.
    auto const not_repo = commit_all(context, folder.path().string(), "x", {});
    EXPECT_NE(not_repo.err.find("not a git repository"), std::string::npos) << not_repo.err;
}

TEST_F(GitPanel, CommitAllStagesTheWholeTreeButNeverAUniversesPrivateFolder)
{
    auto const repo = folder / "universe";
    fs::create_directories(repo / "notes");
    ASSERT_EQ(init_repository(context, repo.string(), {}), Result<void> {});
    // Two private files sit beside two ordinary ones, with no ignore file written by the test, so
    // the exclusion has to come from the code under test.
    write_text(repo / ".orvantis" / "settings.json", "{}\n");
    write_text(repo / ".orvantis" / "index.db", "index\n");
    write_text(repo / "papers" / "p1" / "metadata.yaml", "title: One\n");
    write_text(repo / "notes" / "a.md", "a\n");

    // Run from a subfolder: "add -A" stages the whole tree, and so must this.
    auto const committed = commit_all(context, (repo / "notes").string(), "first", {});
    EXPECT_EQ(committed.exit_code, 0) << committed.err;
    // The exact list proves both halves: papers/ is staged although the commit ran from notes/,
    // and nothing under .orvantis is included.
    EXPECT_EQ(committed_files(repo), "notes/a.md\npapers/p1/metadata.yaml\n");
    // Leaving the private folder out of the commit must not remove it from disk.
    EXPECT_TRUE(fs::exists(repo / ".orvantis" / "index.db"));
}

} // namespace
} // namespace quorval::git
