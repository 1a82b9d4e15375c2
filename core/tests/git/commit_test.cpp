/*
 * Checks the automatic commit of a folder by running real git on throwaway repositories and
 * comparing the outcome, the commit's content and the logged events. Most tests loop over a table
 * of cases: they point the shared universe path at a fresh folder, build a repository there,
 * arrange its state, call commit() and then ask git what happened. A result is either an error
 * text or one of two successes, a commit or nothing to commit, so the tests check for a value
 * before they look inside it. Besides the commit itself, the tests call the smaller steps
 * directly: finding a repository root, resolving revisions, the waiting message, the default
 * message, identity arguments and the parsing of status listings.
 */
#include "git/commit.h"

#include "base/log_output.h"
#include "base/text.h"
#include "git/porcelain.h"
#include "git/repo_node.h"
#include "private_git.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;
using test::write_text;
using namespace std::chrono_literals;

// Fixture whose helpers read the universe member at call time. A test can therefore reassign that
// path for each case and go on using commit() and head() without passing a folder.
class AutocommitCommit : public test::PrivateGit {
public:
    // Only a path at this point: nothing exists on disk until a test calls make_repo,
    // make_universe or create_directories.
    fs::path universe = folder / "universe";

    // A universe: its workspace file makes the commit look for nested repositories.
    void make_universe() { make_repo(universe, { { std::string(kUniverseWorkspaceFile), "{}\n" } }); }

    // Sets nothing but the message, so the clock stays at its default. The stale lock test needs a
    // clock of its own and calls autocommit_commit directly.
    Result<CommitOutcome> commit(std::string message = {})
    {
        return autocommit_commit(context, universe, CommitOptions { .commit_message = std::move(message) });
    }

    // The text keeps git's trailing newline. That does no harm because it is compared only with
    // the result of another head() call.
    std::string head() { return git(universe, { "rev-parse", "HEAD" }); }
};

TEST_F(AutocommitCommit, RepoRootIsOnlyTheTopFolderOfAWorkTree)
{
    make_repo(universe);
    fs::create_directories(universe / "sub");
    fs::create_directories(folder / "plain");
    fs::create_directory_symlink(universe, folder / "link");
    struct Case {
        std::string_view name;
        fs::path path;
        bool want;
    };
    // From "sub" git does find a repository, so finding one isn't enough: the path must be the top
    // folder itself. The link differs from the top folder as text but leads to the same place, so
    // it counts.
    Case const cases[] = {
        { "top folder", universe, true },
        { "top folder through a link", folder / "link", true },
        { "folder inside the work tree", universe / "sub", false },
        { "folder outside any repository", folder / "plain", false },
        { "missing folder", folder / "missing", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_repo_root(context, c.path), c.want);
    }
}

TEST_F(AutocommitCommit, RevisionsExistOnlyWhenTheyResolve)
{
    fs::create_directories(universe);
    git(universe, { "init", "-q" });
    // After init, HEAD names a branch that has no commit yet, so the name exists but resolves to
    // nothing. The empty commit below is what makes it resolve.
    EXPECT_FALSE(rev_exists(context, universe, "HEAD")) << "no commit yet";
    git(universe, { "commit", "-q", "--allow-empty", "-m", "first" });
    EXPECT_TRUE(rev_exists(context, universe, "HEAD"));
    // Relies on the test's git setup naming the first branch "main".
    EXPECT_TRUE(rev_exists(context, universe, "main"));
    // The branch has no remote to follow, so git can't resolve this even though the syntax is
    // valid.
    EXPECT_FALSE(rev_exists(context, universe, "@{upstream}"));
}

TEST_F(AutocommitCommit, InProgressWorkInGitRefusesTheCommitAndTouchesNothing)
{
    struct Case {
        std::string_view name;
        std::function<void(AutocommitCommit&, fs::path const& repo)> arrange;
        std::optional<std::string_view> want;
    };
    // Builds an arrange step that plants git's own marker entries. The inner lambda must hold its
    // own copy of the list, because it is stored in the case table and runs long after this call
    // has returned.
    auto const leave = [](std::vector<std::string> entries) {
        return [entries](AutocommitCommit&, fs::path const& repo) {
            for (auto const& entry : entries) {
                // Git keeps rebase state in a folder and merge, cherry-pick or revert state in a
                // single file, so the prefix decides which kind to create.
                if (entry.starts_with("rebase"))
                    fs::create_directories(repo / ".git" / entry);
                else
                    write_text(repo / ".git" / entry, "0000000000000000000000000000000000000000\n");
            }
        };
    };
    Case const cases[] = {
        { "merge", leave({ "MERGE_HEAD" }),
            "Sync is waiting: a merge is in progress in this folder. Finish or abort it in git." },
        { "rebase with merges", leave({ "rebase-merge" }),
            "Sync is waiting: a rebase is in progress in this folder. Finish or abort it in git." },
        { "rebase applying patches", leave({ "rebase-apply" }),
            "Sync is waiting: a rebase is in progress in this folder. Finish or abort it in git." },
        { "cherry-pick", leave({ "CHERRY_PICK_HEAD" }),
            "Sync is waiting: a cherry-pick is in progress in this folder. Finish or abort it in git." },
        { "revert", leave({ "REVERT_HEAD" }),
            "Sync is waiting: a revert is in progress in this folder. Finish or abort it in git." },
        { "merge and rebase both left behind: the merge is named", leave({ "rebase-merge", "MERGE_HEAD" }),
            "Sync is waiting: a merge is in progress in this folder. Finish or abort it in git." },
        { "unmerged paths without a merge in progress",
            [](AutocommitCommit& t, fs::path const& repo) {
                t.git(repo, { "checkout", "-q", "-b", "other" });
                write_text(repo / "README.md", "theirs\n");
                // With -a git commits changes to tracked files only, so this depends on make_repo
                // having already committed a README.md.
                t.git(repo, { "commit", "-q", "-am", "theirs" });
                t.git(repo, { "checkout", "-q", "main" });
                write_text(repo / "README.md", "ours\n");
                t.git(repo, { "commit", "-q", "-am", "ours" });
                (void)git::run_git(t.context, repo, { "merge", "-q", "other" }, std::nullopt, 30s);
                // The conflicting merge leaves README.md unmerged in the index. Removing
                // MERGE_HEAD takes away the sign of a merge but not those index entries; otherwise
                // the case would get the merge message instead of the one about unresolved
                // conflicts.
                fs::remove(repo / ".git" / "MERGE_HEAD");
            },
            "Sync is waiting: files in this folder have unresolved conflicts. Resolve them in git." },
        { "detached HEAD",
            [](AutocommitCommit& t, fs::path const& repo) { t.git(repo, { "checkout", "-q", "--detach" }); },
            "Sync is waiting: this folder isn't on a branch (detached HEAD). Switch to a branch in git." },
        { "on a branch", [](AutocommitCommit&, fs::path const&) {}, std::nullopt },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases use case0, case1 and so on, so markers left by one can't influence the next.
        universe = folder / ("case" + std::to_string(n++));
        make_repo(universe);
        c.arrange(*this, universe);
        // Written after arrange, so no commit made there can pick it up, and it must still be
        // untracked at the end. HEAD is also read after arrange, since that step may move it.
        write_text(universe / "new.md", "new\n");
        auto const before = head();
        auto const waiting = sync_waiting_message(context, universe);
        EXPECT_EQ(waiting, c.want ? std::optional<std::string>(std::string(*c.want)) : std::nullopt);
        // The case on a branch has no refusal to check, so it ends once the waiting message is
        // known to be absent.
        if (!c.want)
            continue;
        auto const result = commit();
        ASSERT_FALSE(result.has_value());
        // The commit must return exactly the text that sync_waiting_message gave, with no label in
        // front.
        EXPECT_EQ(result.error(), *c.want);
        EXPECT_EQ(head(), before);
        // This listing shows untracked files only, so new.md would vanish from it if the refused
        // commit had run git add first.
        EXPECT_EQ(git(universe, { "ls-files", "--others", "--exclude-standard" }), "new.md\n") << "nothing staged";
    }
}

TEST_F(AutocommitCommit, WithoutAGitFolderTheStatusStepReportsGitsError)
{
    fs::create_directories(universe);
    write_text(universe / "a.md", "a\n");
    auto const result = commit();
    ASSERT_FALSE(result.has_value());
    // Only the start is compared, because git goes on to describe where it searched. The test
    // needs a temporary folder with no repository above it, or git would find that one.
    EXPECT_TRUE(result.error().starts_with("git status failed: fatal: not a git repository")) << result.error();
}

TEST_F(AutocommitCommit, CommitsEveryNewFileWithTheConfiguredOrDefaultMessage)
{
    struct Case {
        std::string_view name;
        std::string configured;
        std::string want_message; // Empty: the default message.
    };
    Case const cases[] = {
        { "configured message, blanks trimmed", "  sync my papers \n", "sync my papers" },
        { "blank message", "   ", "" },
        { "no message", "", "" },
    };
    // A user who hides untracked files from status must still get new paper folders committed.
    write_text(config_file, test::read_text(config_file) + "[status]\n\tshowUntrackedFiles = no\n");
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        universe = folder / ("case" + std::to_string(n++));
        make_repo(universe);
        write_text(universe / "README.md", "changed\n");
        write_text(universe / "papers" / "p1" / "metadata.yaml", "title: One\n");
        write_text(universe / "papers" / "p1" / "notes.md", "notes\n");
        auto const result = commit(c.configured);
        ASSERT_TRUE(result.has_value()) << result.error();
        auto const* committed = std::get_if<Committed>(&*result);
        ASSERT_NE(committed, nullptr);
        // README.md plus the two files in the new papers folder. If status folded untracked
        // folders, papers/ would be one entry and the count 2; with the user's setting in force it
        // would be 1.
        EXPECT_EQ(committed->files_changed, 3u);
        // The default message holds the time of the commit, so only its fixed beginning can be
        // compared.
        if (c.want_message.empty())
            EXPECT_TRUE(committed->message.starts_with("chore: autocommit ")) << committed->message;
        else
            EXPECT_EQ(committed->message, c.want_message);
        // The %B format prints the message with its closing newline and git log adds another,
        // while committed->message has none; hence the two newlines.
        EXPECT_EQ(git(universe, { "log", "-1", "--format=%B" }), committed->message + "\n\n");
        EXPECT_EQ(committed_files(universe), "README.md\npapers/p1/metadata.yaml\npapers/p1/notes.md\n");
        // An empty status shows that no change was left behind, neither staged nor untracked.
        EXPECT_EQ(git(universe, { "status", "--porcelain", "--untracked-files=all" }), "");
    }
}

TEST_F(AutocommitCommit, DefaultMessageIsTheLocalDateAndTime)
{
    // Null means TZ was not set, which differs from set but empty. The value is copied because
    // setenv may invalidate the pointed-to text.
    char const* const old_tz = std::getenv("TZ");
    std::string const saved = old_tz ? old_tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 14 March 2026, 09:05:07 UTC.
    auto const message = default_commit_message(rt::SystemTime(std::chrono::seconds(1773479107)));
    // Restored before the check and to the same state, set or unset, so that later tests in this
    // process see the time zone they started with.
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    // The time lies 32707 seconds after midnight UTC: 9 hours take 32400, and the remaining 307
    // are 5 minutes and 7 seconds. With TZ pinned to UTC, the local time is the same on every
    // machine.
    EXPECT_EQ(message, "chore: autocommit 2026-03-14 09:05:07");
}

TEST_F(AutocommitCommit, NothingToCommitWhenTheTreeIsCleanOrOnlyNestedRepositoriesChanged)
{
    struct Case {
        std::string_view name;
        std::function<void(AutocommitCommit&)> arrange;
    };
    Case const cases[] = {
        { "clean tree", [](AutocommitCommit&) {} },
        { "only an ignored file",
            [](AutocommitCommit& t) {
                write_text(t.universe / ".gitignore", "*.log\n");
                t.git(t.universe, { "add", ".gitignore" });
                // The .gitignore has to be committed here, or it would itself be a change to
                // commit and the case would not test the ignored log.
                t.git(t.universe, { "commit", "-q", "-m", "ignore logs" });
                write_text(t.universe / "debug.log", "x\n");
            } },
        { "only a nested repository",
            [](AutocommitCommit& t) { t.make_repo(t.universe / "tools" / "other"); } },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        universe = folder / ("case" + std::to_string(n++));
        // The workspace file matters for the nested repository case: without it no scan runs, and
        // git would record the inner repository as a gitlink, which is a commit.
        make_universe();
        c.arrange(*this);
        auto const before = head();
        auto const result = commit();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(std::holds_alternative<NothingToCommit>(*result));
        // An unmoved HEAD also rules out an empty commit behind the reported result.
        EXPECT_EQ(head(), before);
    }
}

// The private files as a universe holds them; none may ever reach a commit.
static void write_private_files(fs::path const& root)
{
    // The contents differ from file to file, so reading one back later shows that this very file
    // survived.
    write_text(root / ".orvantis" / "settings.json", "{}\n");
    write_text(root / ".orvantis" / "index.db", "index\n");
    write_text(root / ".orvantis" / "lock", "1\n");
}

static bool names_private_file(std::string const& listing)
{
    // Searches the whole listing as one text, so it finds the folder at any depth, including the
    // one below papers/p1.
    return listing.find(".orvantis") != std::string::npos;
}

TEST_F(AutocommitCommit, PrivateFoldersNeverReachACommitEvenWithoutTheGitignoreBlock)
{
    struct Case {
        std::string_view name;
        bool already_tracked; // Committed before this program kept it out.
    };
    constexpr Case cases[] = {
        { "first commit of a universe without a .gitignore", false },
        { "private folder tracked by an earlier commit", true },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        universe = folder / ("case" + std::to_string(n++));
        make_universe();
        write_private_files(universe);
        // A universe copied into a paper folder keeps its own private folder.
        write_text(universe / "papers" / "p1" / ".orvantis" / "index.db", "nested\n");
        if (c.already_tracked) {
            git(universe, { "add", "-A" });
            git(universe, { "commit", "-q", "-m", "tracked by mistake" });
            // Confirms that the setup really put private files into a commit; otherwise the case
            // would pass without testing their removal.
            ASSERT_TRUE(names_private_file(committed_files(universe)));
        }
        // Gives both cases an ordinary new file, so a commit is due whatever happens to the
        // private ones.
        write_text(universe / "papers" / "p1" / "metadata.yaml", "title: One\n");
        // With no .gitignore present, keeping the private files out is the work of the commit code
        // alone.
        ASSERT_FALSE(fs::exists(universe / ".gitignore"));

        auto const result = commit();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(std::holds_alternative<Committed>(*result));
        auto const files = committed_files(universe);
        EXPECT_FALSE(names_private_file(files)) << files;
        EXPECT_NE(files.find("papers/p1/metadata.yaml"), std::string::npos) << files;
        // Checks the index as well as the commit: a private file left in the index would go into
        // the next commit.
        EXPECT_FALSE(names_private_file(git(universe, { "ls-files" })));
        // Untracking takes them out of the repository, never off the disk.
        EXPECT_EQ(test::read_text(universe / ".orvantis" / "settings.json"), "{}\n");
        EXPECT_EQ(test::read_text(universe / ".orvantis" / "index.db"), "index\n");
        EXPECT_EQ(test::read_text(universe / "papers" / "p1" / ".orvantis" / "index.db"), "nested\n");
    }
}

TEST_F(AutocommitCommit, ATrackedPrivateFolderLeavesTheRepositoryEvenWhenNothingElseChanged)
{
    make_universe();
    write_private_files(universe);
    git(universe, { "add", "-A" });
    git(universe, { "commit", "-q", "-m", "tracked by mistake" });
    auto const before = head();

    auto const result = commit();
    ASSERT_TRUE(result.has_value()) << result.error();
    // Untracking the private files is itself a staged change, so it must produce a commit although
    // no file on disk was edited.
    EXPECT_TRUE(std::holds_alternative<Committed>(*result));
    EXPECT_NE(head(), before);
    EXPECT_FALSE(names_private_file(committed_files(universe)));
    EXPECT_TRUE(fs::exists(universe / ".orvantis" / "lock"));
    // The next cycle finds only untracked private files: nothing to commit.
    auto const again = commit();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(std::holds_alternative<NothingToCommit>(*again));
}

TEST_F(AutocommitCommit, CommitterIsTheUsersOrElseTheFallback)
{
    struct Case {
        std::string_view name;
        std::string config;
        std::vector<std::string> want_args;
        std::string_view want_author;
    };
    // In the second case useConfigOnly stops git from guessing a name and address from the system,
    // so the commit would fail without the fallback arguments. In the first case the list must
    // stay empty, so that the user's own identity isn't overridden.
    Case const cases[] = {
        { "git knows the user", "[user]\n\tname = Test User\n\temail = test@example.org\n", {},
            "Test User <test@example.org>" },
        { "git knows no one", "[user]\n\tuseConfigOnly = true\n",
            { "user.name=Quorval", std::string("user.email=") + std::string(kAutocommitEmail) },
            "Quorval <autocommit@quorval.invalid>" },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        universe = folder / ("case" + std::to_string(n++));
        make_repo(universe);
        // Written after make_repo, so creating the repository and its first commit doesn't depend
        // on the case's identity settings.
        test::write_test_git_config(config_file, c.config);
        write_text(universe / "new.md", "new\n");
        EXPECT_EQ(autocommit_identity_args(context, universe), c.want_args);
        auto const result = commit("identity");
        ASSERT_TRUE(result.has_value()) << result.error();
        // Prints author and committer side by side, because git stores them separately and the
        // fallback has to cover both.
        EXPECT_EQ(git(universe, { "log", "-1", "--format=%an <%ae>|%cn <%ce>" }),
            std::string(c.want_author) + "|" + std::string(c.want_author) + "\n");
    }
}

TEST_F(AutocommitCommit, AFailedCommitReportsItsLabelAndGitsTrimmedError)
{
    struct Case {
        std::string_view name;
        std::string_view hook_error;
        std::string_view want;
    };
    // Blanks and the newline around the hook's text are trimmed before it follows the label. If
    // nothing is left, the label ends in a full stop instead of a colon.
    constexpr Case cases[] = {
        { "hook explains", "  not today \n", "git commit failed: not today" },
        { "hook is silent", "", "git commit failed." },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        universe = folder / ("case" + std::to_string(n++));
        make_repo(universe);
        auto const hook = universe / ".git" / "hooks" / "pre-commit";
        // The text is used as printf's format inside single quotes, so a case must not contain a
        // percent sign or a single quote.
        write_text(hook, "#!/bin/sh\nprintf '" + std::string(c.hook_error) + "' >&2\nexit 1\n");
        // Git skips a hook that isn't executable, and the commit would then succeed.
        fs::permissions(hook, fs::perms::owner_all);
        write_text(universe / "new.md", "new\n");
        auto const result = commit();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want);
        // Nothing is rolled back: the next cycle commits what stays staged.
        EXPECT_EQ(git(universe, { "diff", "--cached", "--name-only" }), "new.md\n");
    }
}

TEST_F(AutocommitCommit, NestedRepositoriesOfAUniverseStayOutOfTheCommit)
{
    struct Case {
        std::string_view name;
        bool universe_file;
        std::string_view want_files;
        std::string_view want_gitlinks; // "git ls-files -s" lines of mode 160000.
        std::size_t want_left_out_logs;
    };
    // The two left out logs stand for notes/tool and notes/[x]1*, one for each nested repository.
    constexpr Case cases[] = {
        { "universe", true, "notes/[x]1\norvantis.json\nstart.md\n", "", 2 },
        // Not a universe: no scan, and git records its usual gitlinks.
        { "plain repository", false, "notes/[x]1\nnotes/[x]1*\nnotes/tool\nstart.md\n", "notes/[x]1*\nnotes/tool\n",
            0 },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        universe = folder / ("case" + std::to_string(n++));
        make_repo(universe, { { "start.md", "start\n" } });
        if (c.universe_file)
            write_text(universe / kUniverseWorkspaceFile, "{}\n");
        make_repo(universe / "notes" / "tool");
        // Glob characters: a literal exclusion must not also leave out "notes/[x]1".
        make_repo(universe / "notes" / "[x]1*");
        write_text(universe / "notes" / "[x]1", "a file a glob would match\n");
        log::ScopedCapture capture;
        auto const result = commit();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(std::holds_alternative<Committed>(*result));
        EXPECT_EQ(committed_files(universe), c.want_files);
        std::string gitlinks;
        std::istringstream listing(git(universe, { "ls-files", "-s" }));
        for (std::string line; std::getline(listing, line);) {
            // In a line of this listing the path follows a tab after mode, object id and stage. An
            // entry for notes/tool therefore adds just that path and a newline.
            if (line.starts_with("160000"))
                gitlinks += line.substr(line.find('\t') + 1) + "\n";
        }
        EXPECT_EQ(gitlinks, c.want_gitlinks);
        auto const logs = capture.sink().find("left a git repository nested in the universe out of the autocommit");
        EXPECT_EQ(logs.size(), c.want_left_out_logs);
    }
}

TEST_F(AutocommitCommit, AStrandedCloneGoesBackIntoItsNodeBeforeTheCommit)
{
    make_universe();
    write_text(universe / "nodes" / "tools" / kRepoNodeMarkerFile,
        R"({"url": "https://example.org/Tools.git", "dir": "tools-clone"})");
    auto const stray = universe / "moved" / "away" / "tools-clone";
    make_repo(stray);
    // Differs from the url in the marker by letter case, the .git ending and a trailing slash, yet
    // has to be recognised as the same repository.
    git(stray, { "remote", "add", "origin", "https://example.org/tools/" });
    log::ScopedCapture capture;
    auto const result = commit();
    ASSERT_TRUE(result.has_value()) << result.error();
    // The node folder comes from the marker's place and the last part from its "dir" value, so the
    // clone lands in nodes/tools/tools-clone.
    EXPECT_TRUE(fs::exists(universe / "nodes" / "tools" / "tools-clone" / ".git"));
    EXPECT_FALSE(fs::exists(universe / "moved")) << "emptied folders are pruned";
    // The test never writes the node's .gitignore, so it must appear during commit(). The clone's
    // own files stay out of the list.
    EXPECT_EQ(committed_files(universe), "nodes/tools/.gitignore\nnodes/tools/.universe-repo.json\norvantis.json\n");
    // The clone is moved back before nested repositories are reported, so it doesn't count as one
    // left out.
    EXPECT_TRUE(capture.sink().find("left a git repository nested in the universe out of the autocommit").empty());
}

TEST_F(AutocommitCommit, AStaleIndexLockIsRemovedOnceAndAFreshOneIsLeftAlone)
{
    rt::SystemTime const written(std::chrono::seconds(1704067200));
    struct Case {
        std::string_view name;
        std::chrono::seconds age; // How long before the clock's time the lock was written.
        bool want_committed;
    };
    // The limit is inclusive: at nine minutes the lock stays, at exactly ten it goes. With -1min
    // the clock reads a minute before the lock was written, and a lock from the future is not
    // taken for stale.
    constexpr Case cases[] = {
        { "nine minutes old", 9min, false },
        { "ten minutes old", 10min, true },
        { "an hour old", 1h, true },
        { "written in the future", -1min, false },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        universe = folder / ("case" + std::to_string(n++));
        make_repo(universe);
        write_text(universe / "new.md", "new\n");
        auto const lock = universe / ".git" / "index.lock";
        write_text(lock, "");
        // The file gets a fixed time and the manual clock is set to that time plus the age, so the
        // cases need no waiting and don't depend on the real time. The conversion is needed
        // because file times use their own clock type.
        fs::last_write_time(lock, std::chrono::file_clock::from_sys(written));
        log::ScopedCapture capture;
        auto const result = autocommit_commit(context, universe,
            CommitOptions { .commit_message = "m", .clock = std::make_shared<rt::ManualClock>(written + c.age) });
        EXPECT_EQ(fs::exists(lock), !c.want_committed);
        EXPECT_EQ(capture.sink().find("removed a stale .git/index.lock").size(), c.want_committed ? 1u : 0u);
        if (c.want_committed) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_TRUE(std::holds_alternative<Committed>(*result));
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with("git add failed: fatal: Unable to create")) << result.error();
        // The path stands between the fixed start of git's message and the lock's name, so the
        // name is checked separately.
        EXPECT_NE(result.error().find("index.lock"), std::string::npos);
        auto const logged = capture.sink().find("git add failed");
        ASSERT_EQ(logged.size(), 1u);
    }
}

TEST_F(AutocommitCommit, TheStaleLockRuleRunsOnceACommit)
{
    // A git whose every add finds a crashed git's lock again: the rule must
    // not loop, and the second failure is the answer.
    auto const real_git = git::run_git(context, folder.path(), { "--exec-path" }, std::nullopt, 5s);
    ASSERT_TRUE(real_git && real_git->exit_code == 0);
    auto const bin = folder / "bin";
    write_text(bin / "git",
        "#!/bin/sh\n"
        "if [ \"$1\" = add ]; then touch -d 2000-01-01 \"$(" + std::string(text::trim_ascii_space(real_git->out))
            + "/git rev-parse --absolute-git-dir)/index.lock\"; fi\n"
              "exec " + std::string(text::trim_ascii_space(real_git->out)) + "/git \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    make_repo(universe);
    write_text(universe / "new.md", "new\n");
    // Added after make_repo, so the setup isn't disturbed, and only to the environment of child
    // processes. The old PATH follows the new folder, so the script still finds touch.
    context.child_env.push_back({ "PATH", bin.string() + ":" + std::getenv("PATH") });
    log::ScopedCapture capture;
    auto const result = commit();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("git add failed: fatal: Unable to create")) << result.error();
    // The first add fails and its lock is removed; the second add finds a new lock and fails as
    // well. That makes one removal and one logged failure, and a retry loop would show up here as
    // more.
    EXPECT_EQ(capture.sink().find("removed a stale .git/index.lock").size(), 1u);
    auto const failed = capture.sink().find("git add failed");
    ASSERT_EQ(failed.size(), 1u);
    // Stops the test if the field is missing, because the next line dereferences the pointer.
    ASSERT_NE(failed[0].field("root"), nullptr);
    EXPECT_EQ(*failed[0].field("root"), universe.string());
}

// The commit reads the NUL form of the status listing where it used to read
// the line form for its count and ask ls-files for nested repositories and
// unmerged paths; on the same tree all three must agree with git's own.
TEST_F(AutocommitCommit, TheNulListingAgreesWithGitsLineListingAndLsFiles)
{
    make_universe();
    write_text(universe / "tracked.md", "one\n");
    write_text(universe / "gone.md", "gone\n");
    write_text(universe / "moved.md", "moved\n");
    git(universe, { "add", "-A" });
    git(universe, { "commit", "-q", "-m", "files" });
    write_text(universe / "tracked.md", "two\n");
    fs::remove(universe / "gone.md");
    // Stages a rename, which the NUL form writes as two fields, new path and old path. Counting
    // fields instead of entries would give one too many.
    git(universe, { "mv", "moved.md", "renamed.md" });
    write_text(universe / "papers" / "a b" / "metadata.yaml", "title: spaced\n");
    write_text(universe / "papers" / "caf\xc3\xa9" / "notes.md", "accent\n");
    // The line form quotes a name holding a newline, so the entry still takes one line, while the
    // NUL form gives the raw name. Both counts must treat it as one entry.
    write_text(universe / "papers" / "line\nbreak.md", "odd\n");
    make_repo(universe / "papers" / "nested");
    make_repo(universe / "deep" / "er" / "clone");

    auto const status = [&](std::vector<std::string> extra) {
        std::vector<std::string> args { "status", "--porcelain", "--untracked-files=all" };
        args.insert(args.end(), extra.begin(), extra.end());
        return git(universe, args);
    };
    auto const summary = summarize_porcelain_z(status({ "-z" }));
    EXPECT_EQ(summary.entries, count_porcelain_entries(status({})));
    // Guards against two counts that agree only because both are empty. The tree holds eight
    // changes: one edit, one deletion, one rename, three new files and two clones.
    EXPECT_GE(summary.entries, 7u);
    std::vector<std::string> others;
    std::string const listed = git(universe, { "ls-files", "-z", "--others", "--exclude-standard" });
    // Splits the listing at NUL bytes. Files are listed one by one, but git doesn't look inside
    // another repository and prints its folder with a closing slash, so the slash picks out the
    // clones. If the last piece had no NUL, end would be npos, the piece would run to the end and
    // the loop would stop.
    for (std::size_t start = 0; start < listed.size();) {
        auto const end = listed.find('\0', start);
        auto const piece = listed.substr(start, end - start);
        if (piece.size() > 1 && piece.ends_with('/'))
            others.push_back(piece.substr(0, piece.size() - 1));
        start = end == std::string::npos ? listed.size() : end + 1;
    }
    EXPECT_EQ(summary.untracked_folders, others);
    // The literal list makes sure the comparison above was not between two empty lists; it also
    // fixes the order, which is by path.
    EXPECT_EQ(others, (std::vector<std::string> { "deep/er/clone", "papers/nested" }));
    EXPECT_FALSE(summary.unmerged);

    // Both sides change one file: the merge stops with it unmerged.
    git(universe, { "add", "-A", "--", ".", ":(exclude)papers/nested", ":(exclude)deep" });
    git(universe, { "commit", "-q", "-m", "base" });
    git(universe, { "checkout", "-q", "-b", "side" });
    write_text(universe / "tracked.md", "side\n");
    git(universe, { "commit", "-q", "-am", "side" });
    // The dash returns to the branch checked out before, whatever its name is.
    git(universe, { "checkout", "-q", "-" });
    write_text(universe / "tracked.md", "main\n");
    git(universe, { "commit", "-q", "-am", "main" });
    auto const merged = run_git(context, universe, { "merge", "-q", "side" }, std::nullopt, 30s);
    // The merge has to run but end with a nonzero exit code; success would mean there was no
    // conflict to test.
    ASSERT_TRUE(merged && merged->exit_code != 0);
    // Git itself confirms the unmerged paths first, so a failure of the next check points to the
    // summary and not to the setup.
    EXPECT_FALSE(git(universe, { "ls-files", "--unmerged" }).empty());
    EXPECT_TRUE(summarize_porcelain_z(status({ "-z" })).unmerged);
}

} // namespace
} // namespace quorval::git
