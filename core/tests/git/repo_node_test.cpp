#include "git/repo_node.h"

#include <gtest/gtest.h>

#include "base/log_output.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

using namespace quorval;
using namespace quorval::git;
namespace fs = std::filesystem;

namespace {

std::string marker_json(std::string_view url, std::string_view dir)
{
    return "{\"url\": \"" + std::string(url) + "\", \"dir\": \"" + std::string(dir) + "\"}";
}

TEST(RepoNodeMarker, AcceptsOnlyPlainVisibleFolderNames)
{
    std::string const two_hundred(200, 'a');
    std::string const two_hundred_one(201, 'a');
    // 200 characters of two bytes each: the limit counts characters.
    std::string wide;
    for (int i = 0; i < 200; ++i)
        wide += "\xc3\xa9";
    struct Case {
        std::string name;
        std::string text;
        std::optional<RepoNodeMarker> want;
    };
    Case const cases[] = {
        { "plain", marker_json("https://h/r.git", "repo"), RepoNodeMarker { "https://h/r.git", "repo" } },
        { "url trimmed, extra members ignored",
            R"({"url": " \t https://h/r \n", "dir": "clone", "branch": 3})", RepoNodeMarker { "https://h/r", "clone" } },
        { "200 characters", marker_json("u", two_hundred), RepoNodeMarker { "u", two_hundred } },
        { "200 two-byte characters", marker_json("u", wide), RepoNodeMarker { "u", wide } },
        { "201 characters", marker_json("u", two_hundred_one), std::nullopt },
        { "leading dot", marker_json("u", ".repo"), std::nullopt },
        { "slash", marker_json("u", "a/b"), std::nullopt },
        { "colon", marker_json("u", "a:b"), std::nullopt },
        { "backslash", marker_json("u", "a\\\\b"), std::nullopt },
        { "asterisk", marker_json("u", "a*"), std::nullopt },
        { "tab inside", marker_json("u", "a\\tb"), std::nullopt },
        { "C1 control", marker_json("u", "a\\u0085b"), std::nullopt },
        { "space at the end", marker_json("u", "repo "), std::nullopt },
        { "no-break space at the start", marker_json("u", "\\u00a0repo"), std::nullopt },
        { "space inside is fine", marker_json("u", "my repo"), RepoNodeMarker { "u", "my repo" } },
        { "empty dir", marker_json("u", ""), std::nullopt },
        { "white space url", marker_json(" \\t\\n ", "repo"), std::nullopt },
        { "url not a string", R"({"url": 1, "dir": "repo"})", std::nullopt },
        { "dir missing", R"({"url": "u"})", std::nullopt },
        { "not an object", R"(["u", "repo"])", std::nullopt },
        { "not JSON", "url = u", std::nullopt },
        { "trailing text", marker_json("u", "repo") + " x", std::nullopt },
    };
    log::ScopedCapture capture;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_repo_node_marker(c.text), c.want);
    }
    EXPECT_TRUE(capture.sink().records().empty());
}

TEST(RepoNodePaths, OnlyPlainRelativeNamesAreAccepted)
{
    struct Case {
        std::string_view path;
        bool want;
    };
    constexpr Case cases[] = {
        { "papers/tools", true },
        { "node", true },
        { "node/", true },
        { "", false },
        { "/abs/node", false },
        { "./node", false },
        { "a/../b", false },
        { "..", false },
        { "a/./b", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_plain_relative_path(c.path), c.want);
    }
}

TEST(RepoNodeGitignore, AppendsTheRuleOrLeavesAFileThatHasIt)
{
    EXPECT_EQ(repo_node_gitignore_text().size(), 188u);
    struct Case {
        std::string_view before;
        std::optional<std::string_view> want;
    };
    Case const cases[] = {
        { "", repo_node_gitignore_text() },
        { "node_modules\n", "node_modules\n/*/\n" },
        { "node_modules", "node_modules\n/*/\n" },
        { "a\n\n\n", "a\n/*/\n" },
        { "x\n  /*/ \t\ny\n", std::nullopt },
        { "/*/", std::nullopt },
        { "# /*/\n/*\n", "# /*/\n/*\n/*/\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.before);
        EXPECT_EQ(repo_node_gitignore_update(c.before), c.want);
    }
}

TEST(RepoNodeGitignore, FileThatIsNotTextIsNeverReplaced)
{
    test::TempFolder node;
    std::string const binary = "keep\n\xff\xfe";
    test::write_text(node.path() / ".gitignore", binary);
    EXPECT_FALSE(ensure_repo_node_gitignore(node.path()).has_value());
    EXPECT_EQ(test::read_text(node.path() / ".gitignore"), binary);

    test::TempFolder fresh;
    ASSERT_TRUE(ensure_repo_node_gitignore(fresh.path()).has_value());
    EXPECT_EQ(test::read_text(fresh.path() / ".gitignore"), repo_node_gitignore_text());
}

TEST(RepoNodeFit, OneNodeWithAMatchingUrlAndAFreeTargetFits)
{
    std::vector<RepoNode> const nodes {
        { "tools/a/.universe-repo.json", "https://Example.org/Team/Tool.git/", "tool" },
        { "tools/b/.universe-repo.json", "https://example.org/team/other", "other" },
        { "twins/x/.universe-repo.json", "https://example.org/twin", "t" },
        { "twins/y/.universe-repo.json", "https://example.org/twin.git", "t" },
        { "../out/.universe-repo.json", "https://example.org/escape", "e" },
        { "taken/.universe-repo.json", "https://example.org/taken", "t" },
    };
    auto const taken = [](fs::path const& target) { return target == fs::path("taken/t"); };
    struct Case {
        std::string_view url;
        std::optional<std::size_t> want;
    };
    constexpr Case cases[] = {
        { "https://example.org/team/tool", 0 },
        { "  HTTPS://EXAMPLE.ORG/team/tool.git//", 0 },
        { "https://example.org/team/tool.git.git", std::nullopt },
        { "https://example.org/team/other.git", 1 },
        { "https://example.org/twin", std::nullopt }, // Two nodes fit: guessing could misplace it.
        { "https://example.org/escape", std::nullopt },
        { "https://example.org/taken", std::nullopt },
        { "https://example.org/none", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(fitting_repo_node(c.url, nodes, taken), c.want);
    }
    EXPECT_EQ(repo_url_match_key(".git"), "");
    EXPECT_EQ(repo_url_match_key("a.git"), "a");
}

// A universe with a workspace file, a node and helpers to make clones.
class RepoNodeTree : public ::testing::Test {
protected:
    RepoNodeTree() { test::write_text(root() / "orvantis.json", "{}"); }

    fs::path root() const { return m_folder.path(); }

    void make_node(fs::path const& folder, std::string_view url, std::string_view dir)
    {
        test::write_text(root() / folder / ".universe-repo.json", marker_json(url, dir));
    }
    void make_clone(fs::path const& folder)
    {
        fs::create_directories(root() / folder / ".git");
        test::write_text(root() / folder / "README.md", "clone");
    }

private:
    test::TempFolder m_folder;
};

TEST_F(RepoNodeTree, StrandedCloneMovesBackIntoItsNodeAndEmptiedFoldersGo)
{
    make_node("tools/parser", "https://example.org/parser.git", "parser");
    make_clone("moved/away/parser");
    test::write_text(root() / "moved/.DS_Store", "finder");
    std::vector<RepoNode> const nodes { { "tools/parser/.universe-repo.json", "https://example.org/parser.git", "parser" } };

    log::ScopedCapture capture;
    EXPECT_TRUE(restore_repo_node_clones(root(), "moved/away/parser", "HTTPS://example.org/parser/", nodes));
    EXPECT_EQ(test::read_text(root() / "tools/parser/parser/README.md"), "clone");
    EXPECT_TRUE(fs::is_directory(root() / "tools/parser/parser/.git"));
    EXPECT_EQ(test::read_text(root() / "tools/parser/.gitignore"), repo_node_gitignore_text());
    EXPECT_FALSE(fs::exists(root() / "moved")); // Both emptied folders, .DS_Store and all.
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_EQ(capture.sink().find("moved a repo node's stranded clone back into its node").size(), 1u);
}

TEST_F(RepoNodeTree, CloneInsideItsNodeOnlyGetsItsIgnoreRuleBack)
{
    make_node("tools/parser", "https://example.org/parser.git", "parser");
    test::write_text(root() / "tools/parser/.gitignore", "node_modules\n");
    make_clone("tools/parser/renamed");
    std::vector<RepoNode> const nodes { { "tools/parser/.universe-repo.json", "https://example.org/parser.git", "parser" } };
    EXPECT_FALSE(restore_repo_node_clones(root(), "tools/parser/renamed", "https://example.org/parser.git", nodes));
    EXPECT_EQ(test::read_text(root() / "tools/parser/.gitignore"), "node_modules\n/*/\n");
    EXPECT_TRUE(fs::is_directory(root() / "tools/parser/renamed/.git"));
}

TEST_F(RepoNodeTree, StrandedCloneStaysWhenNoSingleNodeIsFree)
{
    struct Case {
        std::string name;
        std::vector<RepoNode> nodes;
        std::optional<std::string_view> url;
    };
    Case const cases[] = {
        { "two nodes of one repository",
            { { "a/.universe-repo.json", "https://h/r", "r" }, { "b/.universe-repo.json", "https://h/r", "r" } },
            "https://h/r" },
        { "the clone's name is taken", { { "c/.universe-repo.json", "https://h/r", "r" } }, "https://h/r" },
        { "no remote", { { "a/.universe-repo.json", "https://h/r", "r" } }, std::nullopt },
        { "listed node without a marker", { { "gone/.universe-repo.json", "https://h/r", "r" } }, "https://h/r" },
    };
    make_node("a", "https://h/r", "r");
    make_node("b", "https://h/r", "r");
    make_node("c", "https://h/r", "r");
    fs::create_directories(root() / "c/r");
    make_clone("loose/r");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(restore_repo_node_clones(root(), "loose/r", c.url, c.nodes));
        EXPECT_TRUE(fs::is_directory(root() / "loose/r/.git"));
    }
    EXPECT_FALSE(restore_repo_node_clones(root(), "../loose/r", "https://h/r", cases[1].nodes));
}

TEST_F(RepoNodeTree, ClearingMovesFollowsOrKeepsClonesOfRemovedNodes)
{
    CloneDisposal const no_trash { .trash = { .data_home = std::nullopt,
                                       .now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1234)); } },
        .use_trash = false };
    // Put back by the same change: the clone stays.
    make_node("back", "https://h/back", "c");
    make_clone("back/c");
    // No clone on this device.
    fs::create_directories(root() / "empty/c");
    // Moved node: the clone follows.
    make_node("new/place", "https://h/moved", "c");
    make_clone("old/place/c");
    // Removed for good: the clone goes to the local keeping place.
    make_clone("deleted/c");
    std::vector<RemovedRepoNode> const items {
        { "back", "c", std::nullopt },
        { "empty", "c", std::nullopt },
        { "old/place", "c", fs::path("new/place") },
        { "deleted", "c", std::nullopt },
        { "../outside", "c", std::nullopt },
    };
    log::ScopedCapture capture;
    EXPECT_EQ(clear_removed_repo_nodes(root(), items, no_trash), 2u);
    EXPECT_TRUE(fs::is_directory(root() / "back/c/.git"));
    EXPECT_TRUE(fs::is_directory(root() / "empty/c"));
    EXPECT_TRUE(fs::is_directory(root() / "new/place/c/.git"));
    EXPECT_FALSE(fs::exists(root() / "old"));
    EXPECT_EQ(test::read_text(root() / ".orvantis/clones/c-removed-1234/README.md"), "clone");
    EXPECT_FALSE(fs::exists(root() / "deleted"));
    EXPECT_EQ(capture.sink().find("no Trash for a removed repo node's clone; keeping it in the universe's local data").size(), 1u);
    EXPECT_EQ(capture.sink().find("repo node removed by a pull; cleared its clone out of the tree").size(), 1u);
}

TEST(RepoNodeRoot, WorkspaceFileMustBeAFile)
{
    test::TempFolder with_file;
    test::write_text(with_file.path() / "orvantis.json", "{}");
    test::TempFolder with_folder;
    fs::create_directories(with_folder.path() / "orvantis.json");
    EXPECT_TRUE(is_universe_root(with_file.path()));
    EXPECT_FALSE(is_universe_root(with_folder.path()));
    EXPECT_FALSE(is_universe_root(with_file.path() / "missing"));
}

} // namespace
