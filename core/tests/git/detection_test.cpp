/*
 * Checks how git remotes are parsed, validated and printed as JSON, then runs universe detection
 * against real repositories in a temporary folder. Detection does more than read: it can append
 * ignore lines, ask for files to be untracked and rewrite remote URLs, so several tests run it
 * twice to show that the second pass changes nothing. The fixture gives git its own configuration,
 * and its detect helper records the untrack requests instead of carrying them out. The fixture's
 * tests are skipped where git is not installed.
 */
#include "git/detection.h"

#include "git/git_runner.h"
#include "git/gitignore_block.h"
#include "support/repo_template.h"
#include "support/temp_folder.h"
#include "support/test_git.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;

struct RemoteListingCase {
    char const* name;
    std::string_view listing;
    std::vector<GitRemoteEntry> want;
};

TEST(GitRemoteListing, KeepsWholeUrlsAndPrefersPushLines)
{
    // Each name ends as one entry. In the listing with "z" and "a" the push line replaces u1 with
    // u3 in place, so "z" stays first. A fetch line never replaces an earlier one, and "(Push)"
    // does not count as a push line. The URL runs up to the last field, which is how a path with
    // spaces survives.
    RemoteListingCase const cases[] = {
        { "fetch and push of one remote", "origin\thttps://h/a.git (fetch)\norigin\thttps://h/a.git (push)\n",
            { { "origin", "https://h/a.git" } } },
        { "a separate push URL wins", "origin\thttps://h/f.git (fetch)\norigin\thttps://h/p.git (push)\n",
            { { "origin", "https://h/p.git" } } },
        { "a later fetch line does not replace", "o\tfirst (fetch)\no\tsecond (fetch)\n", { { "o", "first" } } },
        { "the kind must be exactly (push)", "o\tfirst (fetch)\no\tsecond (Push)\n", { { "o", "first" } } },
        { "a path with spaces stays whole", "local\t/home/me/My Papers/repo.git (fetch)\n",
            { { "local", "/home/me/My Papers/repo.git" } } },
        { "two fields are skipped", "broken\t(fetch)\nbare\nok\tu (fetch)\n", { { "ok", "u" } } },
        { "carriage returns and blank lines", "a\tu1 (fetch)\r\n\r\n\nb\tu2 (fetch)\r\n",
            { { "a", "u1" }, { "b", "u2" } } },
        { "order of first appearance", "z\tu1 (fetch)\na\tu2 (fetch)\nz\tu3 (push)\n",
            { { "z", "u3" }, { "a", "u2" } } },
        { "nothing", "", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collect_git_remotes(parse_git_remote_lines(c.listing)), c.want);
    }
}

TEST(RemoteInput, TrimsAndRefusesWhatGitWouldMisread)
{
    struct Case {
        std::string_view name;
        std::string_view url;
        std::string_view error; // Empty: accepted.
    };
    // Outer blanks are trimmed, U+3000 included, and what remains may hold no whitespace or
    // control character. A leading dash is refused because git would read such a value as an
    // option, as with "--upload-pack=touch".
    Case const cases[] = {
        { "  origin\t", " https://h/r.git \u3000", "" },
        { "-origin", "bad url", "Invalid remote name." }, // The name is judged first.
        { "my remote", "u", "Invalid remote name." },
        { "a\u00a0b", "u", "Invalid remote name." },
        { "a\u0085b", "u", "Invalid remote name." },
        { "a\x7f", "u", "Invalid remote name." },
        { "   ", "u", "Invalid remote name." },
        { "origin", "https://h/a b.git", "Invalid remote URL." },
        { "origin", "--upload-pack=touch", "Invalid remote URL." },
        { "origin", "u\x01", "Invalid remote URL." },
        { "origin", "", "Invalid remote URL." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " | " + std::string(c.url));
        auto const checked = validate_remote(c.name, c.url);
        if (c.error.empty()) {
            ASSERT_TRUE(checked.has_value()) << checked.error();
            EXPECT_EQ(checked->first, "origin");
            EXPECT_EQ(checked->second, "https://h/r.git");
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(DetectionJson, MembersInOrderAndNoCredentials)
{
    UniverseGitDetection const detection { true, true, false, "main", "origin", "https://me:pw@h.example/r.git",
        { { "origin", "https://me:pw@h.example/r.git" } } };
    // The comparison is on text, so member order counts; nlohmann's default json type would sort
    // the keys, and the order wanted here is not alphabetical. The user information is gone from
    // remoteUrl and from the list as well.
    EXPECT_EQ(detection_to_json(detection).dump(),
        R"({"isGitRepo":true,"hasRemote":true,"hasUpstream":false,"branch":"main","remoteName":"origin",)"
        R"("remoteUrl":"https://h.example/r.git","remotes":[{"name":"origin","url":"https://h.example/r.git"}]})");
    EXPECT_EQ(detection_to_json({}).dump(),
        R"({"isGitRepo":false,"hasRemote":false,"hasUpstream":false,"branch":"","remoteName":"",)"
        R"("remoteUrl":"","remotes":[]})");
}

class UniverseDetection : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::git_is_installed())
            GTEST_SKIP() << "git is not installed";
        test::write_test_git_config(folder / "gitconfig");
        // The global file is replaced, the system file is skipped and HOME points into the folder,
        // so git settings of the machine cannot change a result. The author and committer are
        // given because a commit needs an identity.
        context.child_env = { { "GIT_CONFIG_GLOBAL", (folder / "gitconfig").string() },
            { "GIT_CONFIG_NOSYSTEM", "1" }, { "HOME", folder.path().string() },
            { "GIT_AUTHOR_NAME", "T" }, { "GIT_AUTHOR_EMAIL", "t@example.org" }, { "GIT_COMMITTER_NAME", "T" },
            { "GIT_COMMITTER_EMAIL", "t@example.org" } };
        static test::RepoTemplate<> start;
        start.copy_to(folder.path(), context, [this](fs::path const& root, auto&) { make_repos(root); });
    }

    /// An empty bare remote, and a universe with one commit and no remote.
    void make_repos(fs::path const& root)
    {
        // Works from the root it is handed, which need not be this test's folder; this local hides
        // the member of the same name.
        auto const universe = root / "universe";
        fs::create_directories(universe);
        // Naming the branch keeps the tests that expect "main" independent of git's default.
        ASSERT_TRUE(git(root, { "init", "-q", "--bare", "-b", "main", (root / "remote.git").string() }));
        ASSERT_TRUE(git(universe, { "init", "-q", "-b", "main" }));
        test::write_text(universe / "paper.md", "text");
        ASSERT_TRUE(git(universe, { "add", "-A" }));
        ASSERT_TRUE(git(universe, { "commit", "-q", "-m", "first" }));
    }

    bool git(fs::path const& cwd, std::vector<std::string> args)
    {
        auto ran = run_git(context, cwd, std::move(args), std::nullopt, std::chrono::seconds(20));
        return ran && ran->exit_code == 0;
    }

    std::string git_out(fs::path const& cwd, std::vector<std::string> args)
    {
        auto ran = run_git(context, cwd, std::move(args), std::nullopt, std::chrono::seconds(20));
        return ran ? ran->out : std::string();
    }

    /// Detection with an untrack step that records what it was asked.
    UniverseGitDetection detect(fs::path const& root, DetectionUpkeep upkeep = {})
    {
        // Replaces an untrack step the caller may have set, but only in this copy of upkeep; a
        // moved_remote_url step is passed on untouched. The index is left as it is.
        upkeep.untrack = [this](fs::path const&, std::vector<std::string> const& pathspecs) {
            untracked.push_back(pathspecs);
        };
        return detect_universe_git(context, root, upkeep);
    }

    // Stays first: the two paths below are initialised from it, and members are initialised in
    // declaration order.
    test::TempFolder folder { "quorval-detection" };
    fs::path remote = folder / "remote.git";
    fs::path universe = folder / "universe";
    GitContext context;
    std::vector<std::vector<std::string>> untracked;
};

TEST_F(UniverseDetection, ARepositoryOfItsOwnWithATrackedBranch)
{
    ASSERT_TRUE(git(universe, { "remote", "add", "origin", remote.string() }));
    ASSERT_TRUE(git(universe, { "push", "-q", "-u", "origin", "main" }));
    auto const found = detect(universe);
    UniverseGitDetection const want { true, true, true, "main", "origin", remote.string(),
        { { "origin", remote.string() } } };
    EXPECT_EQ(found, want);
    EXPECT_TRUE(fs::exists(universe / ".gitignore"));
    ASSERT_EQ(untracked.size(), 1u) << "the untrack step runs once for the appended lines";
    EXPECT_EQ(untracked.front().size(), kGitignoreEntries.size());

    // The block is in place now: nothing more to append or untrack.
    EXPECT_EQ(detect(universe), want);
    EXPECT_EQ(untracked.size(), 1u);
}

TEST_F(UniverseDetection, NotItsOwnRepositoryGivesTheDefaultRecordAndNoUpkeep)
{
    fs::create_directories(universe / "inner");
    fs::create_directories(folder / "plain");
    // From "inner" git would find the enclosing universe repository, but that folder is not its
    // top, so it must count as no repository; otherwise a .gitignore would be written into a
    // subfolder of the universe. The last root does not exist, and that gives the default record
    // as well, not an error.
    for (auto const& root : { universe / "inner", folder / "plain", folder / "missing" }) {
        SCOPED_TRACE(root.string());
        EXPECT_EQ(detect(root), UniverseGitDetection {});
        EXPECT_FALSE(fs::exists(root / ".gitignore"));
    }
    EXPECT_TRUE(untracked.empty());
}

TEST_F(UniverseDetection, DetachedHeadOrNoRemote)
{
    ASSERT_TRUE(git(universe, { "checkout", "-q", "--detach" }));
    auto const found = detect(universe);
    EXPECT_TRUE(found.is_git_repo);
    EXPECT_EQ(found.branch, "");
    EXPECT_FALSE(found.has_upstream);
    EXPECT_FALSE(found.has_remote);
    EXPECT_EQ(found.remote_name, "");
    EXPECT_EQ(found.remote_url, "");
    EXPECT_TRUE(found.remotes.empty());
}

TEST_F(UniverseDetection, TheCloneInsideARepoNodeKeepsItsGitignore)
{
    auto const node = folder / "host" / "tools";
    fs::create_directories(node);
    test::write_text(node / ".universe-repo.json", R"({"url":"https://h/t.git","dir":"clone"})");
    // The clone's origin is the local universe, not the URL in the marker file, so what sets it
    // apart is its place: the folder named by "dir" beside the marker. A plain repository would
    // get ignore lines, as the first test of the fixture shows.
    ASSERT_TRUE(git(folder.path(), { "clone", "-q", universe.string(), (node / "clone").string() }));
    auto const found = detect(node / "clone");
    EXPECT_TRUE(found.is_git_repo);
    EXPECT_FALSE(fs::exists(node / "clone" / ".gitignore"));
    EXPECT_TRUE(untracked.empty());
}

TEST_F(UniverseDetection, MovedRemoteUrlsReachFetchAndPushOnce)
{
    ASSERT_TRUE(git(universe, { "remote", "add", "own", "https://site.example/git/team/notes.git" }));
    ASSERT_TRUE(git(universe, { "remote", "add", "other", "https://other.example/git/team/notes.git" }));
    std::map<std::string, int> asked;
    DetectionUpkeep upkeep;
    upkeep.moved_remote_url = [&](std::string_view url) -> std::optional<std::string> {
        ++asked[std::string(url)];
        if (url == "https://site.example/git/team/notes.git")
            return "https://site.example/git/notes.git";
        return std::nullopt;
    };
    auto const found = detect(universe, upkeep);
    // Git lists remotes by name, so "other" comes first although it was added second.
    EXPECT_EQ(found.remotes,
        (std::vector<GitRemoteEntry> { { "other", "https://other.example/git/team/notes.git" },
            { "own", "https://site.example/git/notes.git" } }));
    // Asks git itself, since the record above could be right while the repository still held the
    // old URL; both the fetch and the push line must show the new one.
    auto const listing = parse_git_remote_lines(git_out(universe, { "remote", "-v" }));
    for (auto const& line : listing) {
        SCOPED_TRACE(line.name + " " + line.kind);
        if (line.name == "own") {
            EXPECT_EQ(line.url, "https://site.example/git/notes.git");
        }
    }
    // One question per remote, not per line.
    EXPECT_EQ(asked["https://site.example/git/team/notes.git"], 1);
    EXPECT_EQ(asked["https://other.example/git/team/notes.git"], 1);

    detect(universe, upkeep);
    EXPECT_EQ(asked["https://site.example/git/notes.git"], 1) << "the moved URL is asked about, not moved again";
}

// Without a step of its own the detection moves only the signed-in
// account's remotes, and only from the form with an owner segment.
TEST_F(UniverseDetection, TheOwnHostsRemotesLoseTheirOwnerSegmentWhileSignedIn)
{
    ASSERT_TRUE(git(universe, { "remote", "add", "own", "https://site.example/git/team/notes.git" }));
    ASSERT_TRUE(git(universe, { "remote", "add", "other", "https://other.example/git/team/notes.git" }));
    // Each call runs a full detection with the built-in steps, not the recording one of detect(),
    // so every expectation below is also another pass over the repository.
    auto const url_of = [&](std::string const& name) {
        for (auto const& remote : detect_universe_git(context, universe, {}).remotes) {
            if (remote.name == name)
                return remote.url;
        }
        return std::string();
    };
    EXPECT_EQ(url_of("own"), "https://site.example/git/team/notes.git") << "signed out: left alone";

    // Signing in has to come after the first expectation: the move is written to the repository,
    // so the signed-out case could not be observed afterwards.
    context.sessions.sign_in("token", "https://site.example");
    EXPECT_EQ(url_of("own"), "https://site.example/git/notes.git");
    EXPECT_EQ(url_of("other"), "https://other.example/git/team/notes.git");
    EXPECT_EQ(url_of("own"), "https://site.example/git/notes.git") << "a second detection changes nothing";
}

} // namespace
} // namespace quorval::git
