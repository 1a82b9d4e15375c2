/*
 * Lays out small folder trees on disk, walks them with build_dir_tree_node and compares the
 * result, flattened to a one-line outline, with the expected text. The fixture owns the temporary
 * folder and the helpers that fill it; a test adds its entries, sets its limits and then walks.
 * Where an outline would hide the point, as with joined paths or the entry counter, the nodes are
 * checked directly. The counter is passed by reference through a walk, so the fixture's own walk
 * starts it at zero each time.
 */
#include "universe/dir_tree.h"

#include "support/run_as_nobody.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace quorval;
using namespace quorval::universe;
namespace fs = std::filesystem;

namespace {

// A folder of its own per test; the tree is written as a compact outline so
// a failure shows the whole shape: "name/" for an expanded folder followed by
// its children in brackets, "name/" alone for a folder at the depth limit,
// "name@" for a link.
class DirTreeTest : public ::testing::Test {
protected:
    DirTreeTest()
    {
        fs::create_directory(root);
    }

    // Parents are made first because an output stream does not create folders. The stream is a
    // temporary, so the byte is flushed and the file closed before the call returns.
    void file(fs::path const& relative)
    {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << "x";
    }
    void folder(fs::path const& relative) { fs::create_directories(root / relative); }

    // The local counter gives each walk the full entry budget; a caller that wants the final count
    // passes a pointer and gets it even when the walk yields no node.
    std::optional<DirTreeNode> walk(DirTreeLimits const& limits, std::size_t* counted = nullptr)
    {
        std::size_t counter = 0;
        auto node = build_dir_tree_node(root, 0, limits, counter);
        if (counted != nullptr)
            *counted = counter;
        return node;
    }

    static std::string outline(DirTreeNode const& node)
    {
        std::string out = node.name;
        if (node.is_directory)
            out += '/';
        // No child list and an empty child list print differently: "root/" was not expanded,
        // "root/[]" was expanded and gave nothing.
        if (!node.children)
            return out;
        out += '[';
        for (std::size_t i = 0; i < node.children->size(); ++i) {
            if (i > 0)
                out += ' ';
            out += outline((*node.children)[i]);
        }
        return out + ']';
    }

    std::string outline_of_walk(DirTreeLimits const& limits)
    {
        auto node = walk(limits);
        return node ? outline(*node) : "(nothing)";
    }

    // Must stay above root: members are initialised in declaration order and root is derived from
    // this one.
    test::TempFolder temp { "quorval-tree" };
    fs::path root = temp / "root";
};

// Byte order puts "B.txt" (0x42) ahead of "a" (0x61), and "a" ahead of the longer "ab". The link
// to a folder is sorted among the files, since it is a leaf.
TEST_F(DirTreeTest, FoldersComeFirstThenNamesByTheirBytes)
{
    file("b.txt");
    file("B.txt");
    file("a");
    file("ab");
    folder("zeta");
    folder("Alpha");
    fs::create_directory_symlink(root / "zeta", root / "link-to-folder");
    EXPECT_EQ(outline_of_walk({}), "root/[Alpha/[] zeta/[] B.txt a ab b.txt link-to-folder]");
}

TEST_F(DirTreeTest, LinksBelowTheRootAreLeavesAndTheRootIsFollowed)
{
    file("docs/paper.pdf");
    fs::create_directory_symlink(root / "docs", root / "again");
    auto const node = walk({});
    ASSERT_TRUE(node);
    // The last child is the link: docs is a folder and so comes first.
    auto const& link = node->children->back();
    EXPECT_EQ(link.name, "again");
    EXPECT_FALSE(link.is_directory);
    EXPECT_FALSE(link.children.has_value());

    // A universe opened through a link to its folder still shows its files.
    std::size_t counter = 0;
    // The same link is now the starting point, so it is followed. Its children's paths keep the
    // link's spelling instead of the resolved "docs".
    auto const through_link = build_dir_tree_node(root / "again", 0, {}, counter);
    ASSERT_TRUE(through_link);
    EXPECT_EQ(outline(*through_link), "again/[paper.pdf]");
    EXPECT_EQ(through_link->children->front().path, (root / "again" / "paper.pdf").string());
}

TEST_F(DirTreeTest, DepthLimitStopsTheDescent)
{
    file("one/two/three/deep.txt");
    file("top.txt");
    struct Case {
        std::size_t max_depth;
        char const* outline;
    };
    // The root is at depth 0. With a limit of 2, "one" at depth 1 is expanded, while "two" at
    // depth 2 is listed but not opened, so it has no brackets.
    Case const cases[] = {
        { 0, "root/" },
        { 1, "root/[one/ top.txt]" },
        { 2, "root/[one/[two/] top.txt]" },
        { 8, "root/[one/[two/[three/[deep.txt]]] top.txt]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.max_depth);
        DirTreeLimits limits;
        limits.max_depth = c.max_depth;
        EXPECT_EQ(outline_of_walk(limits), c.outline);
    }
}

TEST_F(DirTreeTest, EntryLimitCountsNodesBelowTheRootDepthFirst)
{
    for (char const* name : { "e", "d", "c", "b", "a" })
        file(name);
    file("sub/x");
    file("sub/y");
    struct Case {
        std::size_t max_entries;
        char const* outline;
    };
    // Folders sort first, so sub and its children spend the budget before "a" is reached: with a
    // limit of 4 the nodes are sub, x, y and a. A limit of 0 still expands the root, giving an
    // empty list, unlike a depth limit of 0.
    Case const cases[] = {
        { 0, "root/[]" },
        // The folder and its first child use two of the three.
        { 3, "root/[sub/[x y]]" },
        { 4, "root/[sub/[x y] a]" },
        { 100, "root/[sub/[x y] a b c d e]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.max_entries);
        DirTreeLimits limits;
        limits.max_entries = c.max_entries;
        EXPECT_EQ(outline_of_walk(limits), c.outline);
    }
    // Without sub there are five plain files left. The counter must stop at exactly 3, which also
    // shows that the root itself is not counted.
    fs::remove_all(root / "sub");
    DirTreeLimits three;
    three.max_entries = 3;
    std::size_t counted = 0;
    auto const node = walk(three, &counted);
    ASSERT_TRUE(node);
    EXPECT_EQ(outline(*node), "root/[a b c]");
    EXPECT_EQ(counted, 3u);
}

// Ignored names are compared with their case, so Node_Modules stays, and they apply to files as
// well as folders: src/node_modules is a file. Asking for hidden entries does not bring ignored
// ones back.
TEST_F(DirTreeTest, HiddenAndIgnoredNamesAreLeftOutAtEveryLevel)
{
    file(".hidden");
    file("node_modules/pkg.json");
    file("src/node_modules");
    file("src/.cache/x");
    file("src/main.cpp");
    file("Node_Modules/kept");

    DirTreeLimits limits;
    limits.ignored_names = { "node_modules" };
    EXPECT_EQ(outline_of_walk(limits), "root/[Node_Modules/[kept] src/[main.cpp]]");
    limits.include_hidden = IncludeHidden::Yes;
    EXPECT_EQ(outline_of_walk(limits), "root/[Node_Modules/[kept] src/[.cache/[x] main.cpp] .hidden]");
}

// The .universe-repo.json file marks shared as a repository. Its subfolders and links to folders
// are dropped, while a link to a file stays. With hidden entries included the two dot files
// appear, but .git does not, because it is a folder.
TEST_F(DirTreeTest, RepositoryNodesShowTheirFilesButNoFolders)
{
    file("shared/.universe-repo.json");
    file("shared/.gitignore");
    file("shared/clone/paper/metadata.yaml");
    file("shared/README.md");
    folder("shared/.git");
    fs::create_directory_symlink(root / "shared" / "clone", root / "shared" / "clone-link");
    fs::create_symlink(root / "shared" / "README.md", root / "shared" / "readme-link");

    DirTreeLimits limits;
    EXPECT_EQ(outline_of_walk(limits), "root/[shared/[README.md readme-link]]");
    limits.include_hidden = IncludeHidden::Yes;
    EXPECT_EQ(outline_of_walk(limits), "root/[shared/[.gitignore .universe-repo.json README.md readme-link]]");
}

TEST_F(DirTreeTest, WhatCannotBeReadIsLeftOut)
{
    std::size_t counter = 0;
    EXPECT_FALSE(build_dir_tree_node(root / "missing", 0, {}, counter));

    file("single.txt");
    auto const leaf = build_dir_tree_node(root / "single.txt", 0, {}, counter);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(*leaf, (DirTreeNode { "single.txt", (root / "single.txt").string(), false, std::nullopt }));

    folder("locked/inside");
    // Mode bits do not hold back a process running as root, so the walk has to run as another user
    // for this folder to be refused. Everything on disk is prepared before the switch. The locked
    // folder is expected to vanish from the outline, not to show up empty.
    fs::permissions(root / "locked", fs::perms::none);
    test::RunAsNobody as_nobody(root.parent_path());
    ASSERT_EQ(as_nobody.error(), "");
    EXPECT_EQ(outline_of_walk({}), "root/[single.txt]");
}

TEST_F(DirTreeTest, PathsJoinTheRootAsGivenWithEachName)
{
    file("sub/a.txt");
    std::size_t counter = 0;
    // The trailing slash leaves the path without a last component of its own, yet the name must
    // still be "root", and joining must not double the slash.
    auto const given = root.string() + "/";
    auto const node = build_dir_tree_node(given, 0, {}, counter);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->name, "root");
    EXPECT_EQ(node->path, given);
    auto const& sub = node->children->front();
    EXPECT_EQ(sub.path, given + "sub");
    EXPECT_EQ(sub.children->front().path, given + "sub/a.txt");

    // A depth of 0 keeps the walk from listing the machine's real root folder; the name is all
    // this check needs.
    DirTreeLimits no_descent;
    no_descent.max_depth = 0;
    auto const top = build_dir_tree_node("/", 0, no_descent, counter);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->name, "/");
}

} // namespace
