#include "git/gitignore_untrack.h"

#include "base/log_output.h"
#include "git/gitignore_block.h"
#include "private_git.h"

#include <gtest/gtest.h>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;
using test::write_text;

class GitignoreUntrack : public test::PrivateGit {};

TEST_F(GitignoreUntrack, FilesUnderNewlyAddedLinesLeaveTheIndexButNotTheDisk)
{
    struct Case {
        std::string_view name;
        std::string_view gitignore; // Empty: no .gitignore yet.
        std::string_view want_tracked;
        std::size_t want_added;
    };
    // Tracked before the upkeep: the private folder at the root and deeper
    // down, file-browser leftovers, a temp file of an atomic write, a paper.
    constexpr Case cases[] = {
        { "no .gitignore: everything newly covered leaves", "",
            "deep/.orvantis/keep.json\npapers/paper.md\n", 5 },
        // Present lines add no pathspec, so their files stay tracked.
        { "lines already present keep their files", "/.orvantis\n**/.DS_Store\n",
            ".DS_Store\n.orvantis/index.db\ndeep/.orvantis/keep.json\npapers/.DS_Store\npapers/paper.md\n",
            3 },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const root = folder / ("case" + std::to_string(n++));
        std::vector<std::pair<std::string, std::string>> files { { ".orvantis/index.db", "db" },
            { "deep/.orvantis/keep.json", "{}" }, { ".DS_Store", "x" }, { "papers/.DS_Store", "x" },
            { "papers/Thumbs.db", "x" }, { "papers/desktop.ini", "x" }, { "papers/paper.md", "paper" },
            { "papers/paper.md.tmp.12345", "half" } };
        make_repo(root, files);
        // Written after the files were tracked, as when a user's own lines came first.
        if (!c.gitignore.empty())
            write_text(root / ".gitignore", c.gitignore);
        auto const update = update_universe_gitignore(root);
        ASSERT_TRUE(update.has_value());
        log::ScopedCapture capture;
        untrack_newly_ignored(context, root, *update);
        EXPECT_EQ(git(root, { "ls-files", "--cached" }), c.want_tracked);
        for (auto const& [path, text] : files) {
            SCOPED_TRACE(path);
            EXPECT_EQ(test::read_text(root / path), text) << "untracked files stay on disk";
        }
        auto const logged = capture.sink().find("updated the universe .gitignore");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].fields, (std::vector<log::Field> { { "added", c.want_added } }));
    }
}

TEST_F(GitignoreUntrack, OutsideARepositoryOnlyTheLogLineIsWritten)
{
    auto const root = folder / "plain";
    fs::create_directories(root);
    auto const update = update_universe_gitignore(root);
    ASSERT_TRUE(update.has_value());
    log::ScopedCapture capture;
    untrack_newly_ignored(context, root, *update);
    EXPECT_EQ(capture.sink().find("updated the universe .gitignore").size(), 1u);
}

} // namespace
} // namespace quorval::git
