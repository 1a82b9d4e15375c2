/*
 * Exercises the reader and the writer of a folder's tags.yaml on real files, with a fresh
 * temporary folder for each scenario. The writer is checked by the exact text it leaves on disk
 * and by reading that text back, so the two halves must agree on quoting, trimming and order. Its
 * result has three outcomes that the tests keep apart: true for a file written, false for nothing
 * to write, and an error text.
 */
#include "zotero/tag_files.h"

#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorval::zotero::tag_files_test {
namespace {

using Tags = std::vector<std::string>;

TEST(ReadTagsYaml, ReadsTheTagsMappingOrABareListAndNothingElse)
{
    // The reader keeps file order and repeats and only trims; merging and sorting belong to the
    // writer. In the mixed list, 1 and true are not strings and the empty string is dropped, while
    // the quoted "2" and the custom-tagged scalar count as strings.
    struct Case {
        char const* label;
        char const* text;
        Tags want;
    } const cases[] = {
        { "mapping", "tags:\n  - \"b\"\n  - a\n  - \"  padded \"\n  - a\n", { "b", "a", "padded", "a" } },
        { "bare list", "- x\n- y\n", { "x", "y" } },
        { "tags not a list", "tags: x\n", {} },
        { "other kinds skipped", "tags: [1, true, {k: v}, [n], '', \"2\", !custom typed]\n", { "2", "typed" } },
        { "not yaml", "tags: [unclosed\n", {} },
        { "scalar document", "just text\n", {} },
        { "empty list", "tags: []\n", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempFolder folder("zotero-tags-read");
        test::write_text(folder / "tags.yaml", c.text);
        EXPECT_EQ(read_tags_yaml(folder.path()), c.want);
    }
    test::TempFolder empty("zotero-tags-none");
    EXPECT_TRUE(read_tags_yaml(empty.path()).empty());
}

TEST(WriteZoteroTags, MergesSortedWithoutRepeatsAndWritesOnlyOnChange)
{
    test::TempFolder folder("zotero-tags-write");
    Tags const given { "  ml  ", "", "AI" };
    // Trimming gives "ml", the empty tag is dropped, and sorting puts "AI" first.
    auto const first = write_zotero_tags(folder.path(), given);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(*first);
    EXPECT_EQ(test::read_text(folder / "tags.yaml"), "tags:\n  - \"AI\"\n  - \"ml\"\n");

    auto const again = write_zotero_tags(folder.path(), given);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(*again);

    // Letter case makes a different tag.
    auto const cased = write_zotero_tags(folder.path(), Tags { "ML" });
    ASSERT_TRUE(cased.has_value()) << cased.error();
    EXPECT_TRUE(*cased);
    // The order is by bytes, where capitals precede small letters: "AI", "ML", "ml".
    EXPECT_EQ(read_tags_yaml(folder.path()), (Tags { "AI", "ML", "ml" }));
}

TEST(WriteZoteroTags, RewritesAStoredListThatIsOutOfOrder)
{
    test::TempFolder folder("zotero-tags-order");
    test::write_text(folder / "tags.yaml", "- b\n- a\n");
    // The given tag is already stored, so only the stored form can cause this rewrite.
    auto const written = write_zotero_tags(folder.path(), Tags { "a" });
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_TRUE(*written);
    EXPECT_EQ(test::read_text(folder / "tags.yaml"), "tags:\n  - \"a\"\n  - \"b\"\n");
}

TEST(WriteZoteroTags, QuotesAndBackslashesReadBackUnchanged)
{
    test::TempFolder folder("zotero-tags-escape");
    Tags const given { "say \"hi\"", "back\\slash" };
    // value_or(false) makes an error fail the check too; where false is expected, value_or(true)
    // does the same.
    ASSERT_TRUE(write_zotero_tags(folder.path(), given).value_or(false));
    EXPECT_EQ(test::read_text(folder / "tags.yaml"), "tags:\n  - \"back\\\\slash\"\n  - \"say \\\"hi\\\"\"\n");
    EXPECT_EQ(read_tags_yaml(folder.path()), (Tags { "back\\slash", "say \"hi\"" }));
}

TEST(WriteZoteroTags, TagsThatAreNotUtf8OrHoldControlsStillLeaveAReadableFile)
{
    test::TempFolder folder("zotero-tags-bytes");
    Tags const given { "bad\xFF", "c1\xC2\x80" };
    ASSERT_TRUE(write_zotero_tags(folder.path(), given).value_or(false));
    // The lone byte FF comes back as U+FFFD (EF BF BD), while C2 80 is valid UTF-8 for a control
    // character and survives.
    EXPECT_EQ(read_tags_yaml(folder.path()), (Tags { "bad\xEF\xBF\xBD", "c1\xC2\x80" }));
    // The comparison must use the repaired tag. Comparing the raw "bad\xFF" with the stored text
    // would rewrite the file on each run.
    EXPECT_FALSE(write_zotero_tags(folder.path(), given).value_or(true));
}

TEST(WriteZoteroTags, DoesNothingForNoTagsOrNoFolder)
{
    test::TempFolder folder("zotero-tags-nothing");
    EXPECT_FALSE(write_zotero_tags(folder.path(), Tags {}).value_or(true));
    EXPECT_FALSE(write_zotero_tags({}, Tags { "a" }).value_or(true));
    EXPECT_FALSE(std::filesystem::exists(folder / "tags.yaml"));
}

TEST(WriteZoteroTags, LeavesAFileItCannotReadAsItIs)
{
    test::TempFolder folder("zotero-tags-broken");
    std::string const broken = "tags: [\"kept\", unclosed\n";
    test::write_text(folder / "tags.yaml", broken);
    auto const written = write_zotero_tags(folder.path(), Tags { "new" });
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("parse tags.yaml: ")) << written.error();
    // Treating the unreadable file as empty would have replaced "kept" with "new".
    EXPECT_EQ(test::read_text(folder / "tags.yaml"), broken);
}

TEST(WriteZoteroTags, ReportsAFailedWriteInItsContext)
{
    test::TempFolder root("zotero-tags-gone");
    // The folder does not exist. A missing tags.yaml reads as an empty list, so the failure
    // surfaces at the write.
    auto const written = write_zotero_tags(root / "no-such-paper", Tags { "a" });
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("write tags.yaml: ")) << written.error();
}

} // namespace
} // namespace quorval::zotero::tag_files_test
