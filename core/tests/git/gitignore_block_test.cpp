#include "git/gitignore_block.h"

#include <gtest/gtest.h>

#include "base/log_output.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <functional>

using namespace quorval;
using namespace quorval::git;

namespace {

constexpr std::string_view kHeader
    = "# Kept out of sync by Quorval: the local index, file-browser files, temp files.\n";
constexpr std::string_view kAllLines = ".orvantis/\n.DS_Store\nThumbs.db\ndesktop.ini\n*.tmp.[0-9]*\n";

struct BlockCase {
    std::string_view name;
    std::string_view before;
    std::string_view after; // Equal to `before`: nothing is missing, nothing is written.
};

// clang-format off
const BlockCase kBlockCases[] = {
    { "empty file gets the header and every line", "",
      "# Kept out of sync by Quorval: the local index, file-browser files, temp files.\n"
      ".orvantis/\n.DS_Store\nThumbs.db\ndesktop.ini\n*.tmp.[0-9]*\n" },
    { "every entry in an accepted form, spaces around",
      "  /.orvantis/\n**/.DS_Store\t\n/Thumbs.db\r\n**/desktop.ini\n *.tmp.[0-9]* \n",
      "  /.orvantis/\n**/.DS_Store\t\n/Thumbs.db\r\n**/desktop.ini\n *.tmp.[0-9]* \n" },
    { "the other accepted forms of the first entry", ".orvantis\n/.DS_Store\nThumbs.db\ndesktop.ini\n*.tmp.[0-9]*",
      ".orvantis\n/.DS_Store\nThumbs.db\ndesktop.ini\n*.tmp.[0-9]*" },
    { "capital letters do not match",
      "/.Orvantis\n.DS_Store\nThumbs.db\ndesktop.ini\n*.tmp.[0-9]*\n",
      "/.Orvantis\n.DS_Store\nThumbs.db\ndesktop.ini\n*.tmp.[0-9]*\n"
      "# Kept out of sync by Quorval: the local index, file-browser files, temp files.\n.orvantis/\n" },
    { "no final line feed: exactly one is added",
      "node_modules\n/.orvantis",
      "node_modules\n/.orvantis\n"
      "# Kept out of sync by Quorval: the local index, file-browser files, temp files.\n"
      ".DS_Store\nThumbs.db\ndesktop.ini\n*.tmp.[0-9]*\n" },
    { "one deleted line comes back under a second header",
      "x\n# Kept out of sync by Quorval: the local index, file-browser files, temp files.\n"
      ".orvantis/\n.DS_Store\nThumbs.db\n*.tmp.[0-9]*\n",
      "x\n# Kept out of sync by Quorval: the local index, file-browser files, temp files.\n"
      ".orvantis/\n.DS_Store\nThumbs.db\n*.tmp.[0-9]*\n"
      "# Kept out of sync by Quorval: the local index, file-browser files, temp files.\ndesktop.ini\n" },
    { "lines that only resemble entries do not count",
      "# .orvantis/\n!.DS_Store\nThumbs.db # thumbnails\n.orvantis/*\ndesktop.ini\n*.tmp.[0-9]*\n",
      "# .orvantis/\n!.DS_Store\nThumbs.db # thumbnails\n.orvantis/*\ndesktop.ini\n*.tmp.[0-9]*\n"
      "# Kept out of sync by Quorval: the local index, file-browser files, temp files.\n"
      ".orvantis/\n.DS_Store\nThumbs.db\n" },
};
// clang-format on

TEST(GitignoreBlock, AppendsWhatIsMissingBelowTheUsersLines)
{
    for (auto const& c : kBlockCases) {
        SCOPED_TRACE(c.name);
        auto const missing = missing_gitignore_entries(c.before);
        if (c.after == c.before) {
            EXPECT_TRUE(missing.empty());
            continue;
        }
        EXPECT_EQ(append_gitignore_block(c.before, missing), c.after);
    }
}

TEST(GitignoreBlock, HeaderIsEightyBytes)
{
    EXPECT_EQ(kGitignoreHeader, kHeader);
    EXPECT_EQ(kGitignoreHeader.size(), 80u);
}

TEST(GitignoreBlock, UpdateWritesTheFileAndNamesWhatToUntrack)
{
    test::TempFolder root;
    test::write_text(root.path() / ".gitignore", "node_modules\n/.orvantis");
    auto const update = update_universe_gitignore(root.path());
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->added, 4u);
    EXPECT_EQ(update->untrack, (std::vector<std::string> { ":(glob)**/.DS_Store", ":(glob)**/Thumbs.db",
                                   ":(glob)**/desktop.ini", ":(glob)**/*.tmp.[0-9]*" }));
    EXPECT_EQ(test::read_text(root.path() / ".gitignore"),
        std::string("node_modules\n/.orvantis\n") + std::string(kHeader)
            + ".DS_Store\nThumbs.db\ndesktop.ini\n*.tmp.[0-9]*\n");
    // Once complete, the upkeep is a read and nothing else.
    EXPECT_FALSE(update_universe_gitignore(root.path()).has_value());
}

TEST(GitignoreBlock, MissingFileIsCreatedWithEveryEntry)
{
    test::TempFolder root;
    auto const update = update_universe_gitignore(root.path());
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->added, 5u);
    EXPECT_EQ(update->untrack.front(), ".orvantis"); // Only the root's folder, no glob.
    EXPECT_EQ(test::read_text(root.path() / ".gitignore"), std::string(kHeader) + std::string(kAllLines));
}

TEST(GitignoreBlock, UnreadableFileIsLeftAlone)
{
    struct Case {
        std::string_view name;
        std::function<void(std::filesystem::path const&)> make;
        std::string_view message;
    };
    std::string const not_utf8 = "node_modules\n\xff\xfe\n";
    Case const cases[] = {
        { "not UTF-8", [&](auto const& file) { test::write_text(file, not_utf8); },
            "could not read the universe .gitignore" },
        { "a folder in its place", [](auto const& file) { std::filesystem::create_directories(file); },
            "could not read the universe .gitignore" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder root;
        auto const file = root.path() / ".gitignore";
        c.make(file);
        log::ScopedCapture capture;
        EXPECT_FALSE(update_universe_gitignore(root.path()).has_value());
        EXPECT_EQ(capture.sink().find(c.message).size(), 1u);
        if (std::filesystem::is_regular_file(file)) {
            EXPECT_EQ(test::read_text(file), not_utf8);
        }
    }
}

TEST(GitignoreBlock, FailedWriteIsLoggedAndNothingIsToUntrack)
{
    // A root folder that is not there reads as an empty .gitignore whose
    // write then fails, whoever runs the test.
    test::TempFolder folder;
    log::ScopedCapture capture;
    EXPECT_FALSE(update_universe_gitignore(folder.path() / "gone").has_value());
    auto const warned = capture.sink().find("failed to write the universe .gitignore");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned.front().field("error"), nullptr);
    EXPECT_TRUE(capture.sink().find("updated the universe .gitignore").empty());
}

} // namespace
