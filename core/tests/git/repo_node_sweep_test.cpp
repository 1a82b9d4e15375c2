#include "git/repo_node_sweep.h"

#include "base/log_output.h"
#include "private_git.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;
using test::write_text;

std::string const kOid1(40, '1');
std::string const kOid2(40, '2');
std::string const kZero(40, '0');

std::string raw_change(std::string_view status, std::string_view old_oid, std::string_view new_oid,
    std::string_view path)
{
    return ":100644 100644 " + std::string(old_oid) + " " + std::string(new_oid) + " " + std::string(status)
        + std::string(1, '\0') + std::string(path) + std::string(1, '\0');
}

TEST(RepoNodeSweepParse, OnlyWellFormedAdditionsAndDeletionsAreUsed)
{
    using Kind = MarkerChange::Kind;
    struct Case {
        std::string name;
        std::string raw;
        std::vector<MarkerChange> want;
    };
    Case const cases[] = {
        { "added: the new blob", raw_change("A", kZero, kOid1, "a/.universe-repo.json"),
            { { Kind::Added, kOid1, "a/.universe-repo.json" } } },
        { "deleted: the old blob", raw_change("D", kOid2, kZero, "b c/.universe-repo.json"),
            { { Kind::Deleted, kOid2, "b c/.universe-repo.json" } } },
        { "both, in git's order",
            raw_change("D", kOid2, kZero, "old/.universe-repo.json")
                + raw_change("A", kZero, kOid1, "new/.universe-repo.json"),
            { { Kind::Deleted, kOid2, "old/.universe-repo.json" }, { Kind::Added, kOid1, "new/.universe-repo.json" } } },
        { "modified is passed over", raw_change("M", kOid1, kOid2, "a/.universe-repo.json"), {} },
        { "status with a score is passed over", raw_change("A1", kZero, kOid1, "a/.universe-repo.json"), {} },
        { "header of four fields", ":100644 100644 " + kOid1 + " A" + std::string(1, '\0') + "a/x" + std::string(1, '\0'),
            {} },
        { "double space makes six fields",
            ":100644  100644 " + kZero + " " + kOid1 + " A" + std::string(1, '\0') + "a/x" + std::string(1, '\0'), {} },
        { "header without its path", ":100644 100644 " + kZero + " " + kOid1 + " A", {} },
        { "empty", "", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_marker_changes(c.raw), c.want);
    }
}

TEST(RepoNodeSweepPairing, ADeletedMarkerTakesTheFirstUnusedEqualAddition)
{
    RepoNodeMarker const tools { "https://h/tools", "tools" };
    RepoNodeMarker const other_dir { "https://h/tools", "clone" };
    struct Case {
        std::string_view name;
        std::vector<ChangedMarker> deleted;
        std::vector<ChangedMarker> added;
        std::vector<std::pair<std::string, std::optional<std::string>>> want; // folder, new folder
    };
    Case const cases[] = {
        { "moved node", { { "a/.universe-repo.json", tools } }, { { "b/c/.universe-repo.json", tools } },
            { { "a", "b/c" } } },
        { "removed node", { { "a/.universe-repo.json", tools } }, {}, { { "a", std::nullopt } } },
        { "another dir is another node", { { "a/.universe-repo.json", tools } },
            { { "b/.universe-repo.json", other_dir } }, { { "a", std::nullopt } } },
        { "two deletions, one addition: the first is moved",
            { { "a/.universe-repo.json", tools }, { "b/.universe-repo.json", tools } },
            { { "c/.universe-repo.json", tools } }, { { "a", "c" }, { "b", std::nullopt } } },
        { "marker at the root has no node folder", { { ".universe-repo.json", tools } }, {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const items = pair_removed_repo_nodes(c.deleted, c.added);
        std::vector<std::pair<std::string, std::optional<std::string>>> got;
        for (auto const& item : items) {
            EXPECT_EQ(item.dir, "tools");
            got.emplace_back(item.folder.string(),
                item.new_folder ? std::optional<std::string>(item.new_folder->string()) : std::nullopt);
        }
        EXPECT_EQ(got, c.want);
    }
}

class RepoNodeSweep : public test::PrivateGit {
public:
    fs::path universe = folder / "universe";
    std::string const marker_text = R"({"url": "https://example.org/tools.git", "dir": "tools"})";

    // A universe with node "a" committed and this device's clone inside it.
    std::string arrange_node()
    {
        make_repo(universe,
            { { std::string(kUniverseWorkspaceFile), "{}\n" }, { "a/" + std::string(kRepoNodeMarkerFile), marker_text },
                { "a/.gitignore", std::string(repo_node_gitignore_text()) } });
        make_repo(universe / "a" / "tools");
        auto head = git(universe, { "rev-parse", "HEAD" });
        return head.substr(0, head.find('\n'));
    }

    void commit_all(std::string_view message)
    {
        git(universe, { "add", "-A" });
        git(universe, { "commit", "-q", "-m", std::string(message) });
    }

    CloneDisposal disposal()
    {
        CloneDisposal d;
        d.trash.data_home = folder / "data";
        return d;
    }
};

TEST_F(RepoNodeSweep, ClonesFollowTheirNodesOrLeaveTheTree)
{
    struct Case {
        std::string_view name;
        std::function<void(RepoNodeSweep&)> change;
        bool pass_old_commit;
        std::string_view want_clone; // Where the clone's .git ends up, relative to the universe; empty: trashed.
    };
    Case const cases[] = {
        { "node moved: the clone follows",
            [](RepoNodeSweep& t) {
                t.git(t.universe, { "mv", "a/.universe-repo.json", "a/.gitignore", "." });
                fs::create_directories(t.universe / "b" / "c");
                t.git(t.universe, { "mv", ".universe-repo.json", ".gitignore", "b/c/" });
                t.commit_all("move node");
            },
            true, "b/c/tools" },
        { "node removed: the clone goes to the trash",
            [](RepoNodeSweep& t) {
                t.git(t.universe, { "rm", "-q", "a/.universe-repo.json" });
                t.commit_all("remove node");
            },
            true, "" },
        { "marker changed in place: not a removal",
            [](RepoNodeSweep& t) {
                write_text(t.universe / "a" / kRepoNodeMarkerFile,
                    R"({"url": "https://example.org/tools.git", "dir": "tools", "note": 1})");
                t.commit_all("edit marker");
            },
            true, "a/tools" },
        { "no old commit",
            [](RepoNodeSweep& t) {
                t.git(t.universe, { "rm", "-q", "a/.universe-repo.json" });
                t.commit_all("remove node");
            },
            false, "a/tools" },
        { "not a universe",
            [](RepoNodeSweep& t) {
                t.git(t.universe, { "rm", "-q", "a/.universe-repo.json", std::string(kUniverseWorkspaceFile) });
                t.commit_all("remove node");
            },
            true, "a/tools" },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        universe = folder / ("case" + std::to_string(n++));
        auto const old_commit = arrange_node();
        c.change(*this);
        sweep_removed_repo_nodes(context, universe,
            c.pass_old_commit ? std::optional<std::string>(old_commit) : std::nullopt, disposal());
        if (c.want_clone.empty()) {
            EXPECT_FALSE(fs::exists(universe / "a" / "tools"));
            EXPECT_TRUE(fs::exists(folder / "data" / "Trash" / "files" / "tools" / ".git"));
            fs::remove_all(folder / "data");
        } else {
            EXPECT_TRUE(fs::exists(universe / c.want_clone / ".git"));
        }
    }
}

TEST_F(RepoNodeSweep, AnOldCommitGitDoesNotKnowSweepsNothing)
{
    arrange_node();
    git(universe, { "rm", "-q", "a/.universe-repo.json" });
    commit_all("remove node");
    sweep_removed_repo_nodes(context, universe, std::string(40, 'f'), disposal());
    EXPECT_TRUE(fs::exists(universe / "a" / "tools" / ".git"));
}

TEST_F(RepoNodeSweep, MarkersOfTheWorkingTreeAreListedUnlessIgnoredOrInvalid)
{
    make_repo(universe,
        { { "tracked/" + std::string(kRepoNodeMarkerFile), marker_text }, { ".gitignore", "hidden/\n" } });
    write_text(universe / "new" / "deep" / kRepoNodeMarkerFile, R"({"url": " https://h/x ", "dir": "x"})");
    write_text(universe / "hidden" / kRepoNodeMarkerFile, marker_text);
    write_text(universe / "broken" / kRepoNodeMarkerFile, R"({"url": "https://h/y", "dir": "../y"})");
    auto const nodes = list_repo_nodes(context, universe);
    std::vector<std::string> got;
    for (auto const& node : nodes)
        got.push_back(node.folder().string() + " " + node.url + " " + node.dir);
    EXPECT_EQ(got, (std::vector<std::string> { "new/deep https://h/x x", "tracked https://example.org/tools.git tools" }));
    EXPECT_EQ(read_repo_node_marker_file(universe, "missing/.universe-repo.json"), std::nullopt);
    EXPECT_EQ(read_repo_node_marker_file(universe, ".gitignore"), std::nullopt);
}

} // namespace
} // namespace quorval::git
