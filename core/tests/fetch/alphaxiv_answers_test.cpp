// The readers of alphaXiv's answers: the numbered and sectioned Markdown
// lists, the JSON of the feeds and the library, a paper page's meta tags and
// the split of a search text, each on the shapes that tell a faithful reader
// from a near miss.
#include <gtest/gtest.h>

#include "alphaxiv/answers.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorval {
namespace {

using alphaxiv::AlphaxivEntry;
using alphaxiv::AlphaxivFolder;
using alphaxiv::AlphaxivPageMeta;

// Feeds literal answers to the alphaxiv readers and compares the results with expected values, so
// these tests need no server, clock or fixture. Most tests walk a local table of cases in which
// one row holds an input and the value it must give. Rows for list entries use this struct, whose
// defaults let a row name just its leading fields, and alphaxiv_test_entry turns it into the
// AlphaxivEntry that == compares. Where an expected value is optional, nullopt means that the
// reader must give nothing at all, which differs from an entry with empty fields. No state passes
// from one test to another.
struct AlphaxivEntryFields {
    char const* id;
    std::optional<std::string> title;
    std::optional<std::string> published = std::nullopt;
    std::optional<std::string> summary = std::nullopt;
    std::optional<std::string> byline = std::nullopt;
    std::optional<std::string> section = std::nullopt;
    std::optional<std::uint32_t> votes = std::nullopt;
    std::optional<std::uint32_t> views = std::nullopt;
};

// The values go into AlphaxivEntry by position, so this order must follow the order of its
// members. Published, summary, byline and section are all optional texts, and swapping two of them
// would still compile. The id is a plain C string and must not be null.
AlphaxivEntry alphaxiv_test_entry(AlphaxivEntryFields fields)
{
    return { fields.id, fields.title, fields.published, fields.summary, fields.byline, fields.section, fields.votes,
        fields.views };
}

TEST(AlphaxivNumberedList, EachLineGivesItsFieldsOrNothing)
{
    struct Case {
        char const* line;
        std::optional<AlphaxivEntryFields> want;
    };
    // The first row shows most rules at once: runs of blanks in the title shrink to one, "(2024)"
    // is passed over, and "1,204 votes" loses its comma to become 1204. Counts must fit 32 bits,
    // so 99999999999 gives no votes, and in "5 votes, then 4294967296 votes" the second count, one
    // above the maximum, clears the 5. The title ends at the first closing "**", which is why "**A
    // **bold** B**" gives "A". The last five rows miss the line's shape and must give no entry,
    // not a partly filled one.
    Case const cases[] = {
        { "3. [ID=2401.01234] **Graph   Networks** (2024). Published 2024-01-05 by Ada Lovelace \u00b7 1,204 votes "
          "\u00b7 3 views: One sentence about it.",
            AlphaxivEntryFields { "2401.01234", "Graph Networks", "2024-01-05", "One sentence about it.",
                "Ada Lovelace", std::nullopt, 1204, 3 } },
        // No ": ": no summary, and the whole rest is the head.
        { "1. [ID=x.y] **T** Published 2023-12-31 by Bo Li \u00b7 5 votes",
            AlphaxivEntryFields { "x.y", "T", "2023-12-31", std::nullopt, "Bo Li", std::nullopt, 5 } },
        // What follows the first ": " is summary, not head.
        { "1. [ID=x] **T**: Published 2024-01-01 by Bo \u00b7 9 votes",
            AlphaxivEntryFields { "x", "T", std::nullopt, "Published 2024-01-01 by Bo \u00b7 9 votes" } },
        { "1. [ID=abc] **Only a title**", AlphaxivEntryFields { "abc", "Only a title" } },
        // A count right after " by " is no byline but still counts.
        { "1. [ID=x] **T** Published 2024-01-01 by 12 votes",
            AlphaxivEntryFields { "x", "T", "2024-01-01", std::nullopt, std::nullopt, std::nullopt, 12 } },
        { "1. [ID=x] **T** (1) Published 2024-01-01 by  \u00b7 4 views", AlphaxivEntryFields { "x", "T", "2024-01-01",
                                                                           std::nullopt, std::nullopt, std::nullopt,
                                                                           std::nullopt, 4 } },
        // " by " needs its blank before: a head that starts with "by" has none.
        { "1. [ID=x] **T** by Someone", AlphaxivEntryFields { "x", "T" } },
        { "1. [ID=x] **T** 1,234,567 views", AlphaxivEntryFields { "x", "T", std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt, 1234567 } },
        { "1. [ID=x] **T** 99999999999 votes", AlphaxivEntryFields { "x", "T" } },
        { "1. [ID=x] **T** 5 votes \u00b7 7 votes",
            AlphaxivEntryFields { "x", "T", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7 } },
        // A later count of the unit replaces the earlier one, also with none.
        { "1. [ID=x] **T** 5 votes \u00b7 4294967296 votes", AlphaxivEntryFields { "x", "T" } },
        { "1. [ID=x] **T** 1 vote, 1 view", AlphaxivEntryFields { "x", "T", std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt, 1, 1 } },
        { "1. [ID=x] **A **bold** B** (x) rest", AlphaxivEntryFields { "x", "A", std::nullopt, std::nullopt,
                                                     std::nullopt } },
        { "   12. [ID=x] **Indented**", AlphaxivEntryFields { "x", "Indented" } },
        // Unicode white space collapses too; other characters stay.
        { "1. [ID=x] **\u3000Caf\u00e9\u00a0\u2003au\tlait\u0085**", AlphaxivEntryFields { "x", "Caf\u00e9 au lait" } },
        { "2) [ID=x] **Parenthesis**", std::nullopt },
        { "2. [ID=a b] **Blank in id**", std::nullopt },
        { "2. [ID=] **No id**", std::nullopt },
        { "2. [ID=x] **Unclosed", std::nullopt },
        { "- [ID=x] **A sectioned item**", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        // The reader takes the text of a whole answer, so a single line is passed as a list of
        // one.
        auto const entries = alphaxiv::parse_numbered_entries(c.line);
        if (!c.want) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        // ASSERT leaves the test at once, which keeps the next line from indexing an empty vector.
        // The price is that the remaining rows do not run after such a failure.
        ASSERT_EQ(entries.size(), 1u);
        // Comparing whole entries also catches a field that was filled although the row expects
        // none, such as a byline read from "by 12 votes".
        EXPECT_EQ(entries[0], alphaxiv_test_entry(*c.want));
    }
}

TEST(AlphaxivNumberedList, KeepsAnswerOrderAndRepeatsAcrossLineEndings)
{
    // The text mixes both line endings and its last line has none. The introduction and the blank
    // line give no entry. The id "b" appears twice and both entries must stay, since the reader
    // does not merge repeats.
    auto const entries = alphaxiv::parse_numbered_entries(
        "Here are papers:\r\n\r\n1. [ID=b] **Second**\r\n2. [ID=a] **First**\n3. [ID=b] **Second again**");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, "b");
    EXPECT_EQ(entries[1].id, "a");
    EXPECT_EQ(entries[2].title, "Second again");
}

TEST(AlphaxivSectionedList, HeadingsNameTheSectionOfTheItemsBelow)
{
    // An item takes the section of the nearest slug heading above it, and the item before the
    // first heading has none. Numbered lines belong to the other list format and are skipped here.
    // The heading of the last section ends in a carriage return and must still be recognised.
    auto const entries = alphaxiv::parse_sectioned_entries("- [ID=0] **Before any heading** (2023-05-06)\n"
                                                           "## Ada  Lovelace [SLUG=ada-lovelace]\n"
                                                           "  - [ID=2402.00001] **First  paper** (2024-02-01) extra\n"
                                                           "- [ID=2402.00002] **Second paper**\n"
                                                           "1. [ID=n] **Numbered, skipped**\n"
                                                           "## No slug marker\n"
                                                           "## Grace Hopper [SLUG=gh]\r\n"
                                                           "- [ID=g] **Third** (2024-2-1)\n");
    // Titles collapse their blanks but section names do not: "First  paper" becomes "First paper"
    // while "Ada  Lovelace" keeps both blanks. The date in "(2024-2-1)" lacks its two-digit month
    // and day, so the last entry has no published date.
    std::vector<AlphaxivEntry> const want = {
        alphaxiv_test_entry({ "0", "Before any heading", "2023-05-06" }),
        alphaxiv_test_entry({ "2402.00001", "First paper", "2024-02-01", std::nullopt, std::nullopt, "Ada  Lovelace" }),
        alphaxiv_test_entry({ "2402.00002", "Second paper", std::nullopt, std::nullopt, std::nullopt, "Ada  Lovelace" }),
        alphaxiv_test_entry({ "g", "Third", std::nullopt, std::nullopt, std::nullopt, "Grace Hopper" }),
    };
    EXPECT_EQ(entries, want);
}

TEST(AlphaxivFeedAnswer, PaperIdsComeFromThePapersArrayOnly)
{
    struct Case {
        char const* answer;
        std::vector<std::string> ids;
    };
    // In the first row the number 7, the bare string and the object without the right key are
    // passed over one by one, and the good member after them is still read. The other rows put a
    // valid paper where it must not be found: in a top-level array, under a misspelt key, and in
    // an object instead of an array.
    Case const cases[] = {
        { R"({"papers": [{"universal_paper_id": "2401.1"}, {"universal_paper_id": 7}, "x", {"id": "y"},
             {"universal_paper_id": "abc", "title": "ignored"}]})",
            { "2401.1", "abc" } },
        { R"([{"universal_paper_id": "2401.1"}])", {} },
        { R"({"paper": [{"universal_paper_id": "2401.1"}]})", {} },
        { R"({"papers": {"universal_paper_id": "2401.1"}})", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        auto const entries = alphaxiv::entries_from_paper_ids(Json::parse(c.answer));
        std::vector<std::string> ids;
        for (auto const& entry : entries) {
            ids.push_back(entry.id);
            // The expected entry holds nothing but the id, so this fails if the reader starts to
            // copy the title that one of the papers carries. The pointer from c_str() stays valid
            // because entry outlives the call.
            EXPECT_EQ(entry, alphaxiv_test_entry({ entry.id.c_str(), std::nullopt }));
        }
        EXPECT_EQ(ids, c.ids);
    }
}

TEST(AlphaxivLibraryAnswer, FolderEntriesOfTheFirstFolderWithTheExactId)
{
    // The traps are in the order of the folders: "Reading" differs just in case and comes first,
    // and a second "reading" comes last. Within the right folder the timestamp is cut to its date,
    // "2024-03-04", while "March 2024" and the number 20240304 give no date. A title of blanks
    // becomes an empty title, but a title that is a number becomes none.
    auto const answer = Json::parse(R"({"folders": [
        {"folder_id": "Reading", "papers": [{"universal_paper_id": "wrong"}]},
        {"folder_id": "empty"},
        {"folder_id": "reading", "papers": [
            {"universal_paper_id": "2401.00001", "title": "  Spaced\n title ", "publication_date": "2024-03-04T10:00:00Z"},
            {"universal_paper_id": "b", "title": "   ", "publication_date": "March 2024"},
            {"universal_paper_id": "c", "title": 5, "publication_date": 20240304},
            {"title": "no id"}, "text"]},
        {"folder_id": "reading", "papers": [{"universal_paper_id": "second"}]}]})");
    auto const entries = alphaxiv::folder_entries(answer, "reading");
    ASSERT_TRUE(entries);
    std::vector<AlphaxivEntry> const want = {
        alphaxiv_test_entry({ "2401.00001", "Spaced title", "2024-03-04" }),
        alphaxiv_test_entry({ "b", "" }),
        alphaxiv_test_entry({ "c", std::nullopt }),
    };
    EXPECT_EQ(*entries, want);
    // A folder that exists without a "papers" member gives an engaged optional holding an empty
    // list. The three checks below expect no value instead, so a caller can tell an empty folder
    // from one that was not found.
    EXPECT_EQ(alphaxiv::folder_entries(answer, "empty"), std::vector<AlphaxivEntry>());
    EXPECT_FALSE(alphaxiv::folder_entries(answer, "READING"));
    EXPECT_FALSE(alphaxiv::folder_entries(Json::parse(R"({"folders": {}})"), "reading"));
    EXPECT_FALSE(alphaxiv::folder_entries(Json::parse("[]"), "reading"));
}

TEST(AlphaxivLibraryAnswer, FoldersReadTheirFieldsWithDefaults)
{
    struct Case {
        char const* value;
        std::optional<AlphaxivFolder> want;
    };
    // Only a text folder_id and a text name are required; other members fall back when their type
    // is wrong. A missing or null type becomes "custom", but an empty string is kept. For
    // paper_count, a negative number, a fraction type such as 7.0 and a string all give 0, while
    // 99999999999 is capped at 4294967295, unlike the vote counts above, which become none when
    // they do not fit.
    Case const cases[] = {
        { R"({"folder_id": "f1", "name": "Reading", "type": "bookmarks", "parent_id": "root", "paper_count": 12})",
            AlphaxivFolder { "f1", "Reading", "bookmarks", "root", 12 } },
        { R"({"folder_id": "f", "name": "N", "paper_count": 7.0})", AlphaxivFolder { "f", "N", "custom", {}, 0 } },
        { R"({"folder_id": "f", "name": "N", "type": "", "parent_id": 3, "paper_count": -2})",
            AlphaxivFolder { "f", "N", "", {}, 0 } },
        { R"({"folder_id": "f", "name": "N", "type": null, "paper_count": 99999999999})",
            AlphaxivFolder { "f", "N", "custom", {}, 4294967295u } },
        { R"({"folder_id": "f", "name": "N", "paper_count": "3"})", AlphaxivFolder { "f", "N", "custom", {}, 0 } },
        { R"({"folder_id": "f", "name": null})", std::nullopt },
        { R"({"folder_id": 1, "name": "N"})", std::nullopt },
        { R"(["f", "N"])", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(alphaxiv::parse_alphaxiv_folder(Json::parse(c.value)), c.want);
    }
    // Members that are no folder are dropped without ending the read, so "b" moves from the fourth
    // place in the array to the second in the result.
    auto const folders = Json::parse(R"([{"folder_id": "a", "name": "A"}, 1, {"name": "x"}, {"folder_id": "b", "name": "B"}])");
    auto const read = alphaxiv::parse_alphaxiv_folders(&folders);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].id, "b");
    // The list readers take a pointer, and null stands for a member that the answer does not have.
    EXPECT_TRUE(alphaxiv::parse_alphaxiv_folders(nullptr).empty());
}

TEST(AlphaxivLibraryAnswer, SlugsFolderIdsAndMembershipTakeTextMembersInOrder)
{
    auto const researchers = Json::parse(R"([{"slug": "a"}, {"slug": 2}, "b", {"slug": "c"}, {"slug": "d"}])");
    EXPECT_EQ(alphaxiv::researcher_slugs(&researchers, 25), (std::vector<std::string> { "a", "c", "d" }));
    // The limit counts the slugs taken, not the members looked at. With a limit of 2 the reader
    // passes {"slug": 2} and "b" and still reaches "c", the fourth member.
    EXPECT_EQ(alphaxiv::researcher_slugs(&researchers, 2), (std::vector<std::string> { "a", "c" }));
    auto const not_array = Json::parse(R"({"slug": "a"})");
    EXPECT_TRUE(alphaxiv::researcher_slugs(&not_array, 25).empty());
    auto const folders = Json::parse(R"([{"folder_id": "x"}, {"id": "y"}, {"folder_id": "z"}])");
    EXPECT_EQ(alphaxiv::folder_ids(&folders), (std::vector<std::string> { "x", "z" }));

    struct Case {
        char const* answer;
        std::vector<std::string> saved_in;
    };
    // Just the first member of paper_membership counts. In the second row that member has no
    // in_folders, and the reader must not go on to the next one, so the result is empty.
    Case const cases[] = {
        { R"({"paper_membership": [{"in_folders": [{"folder_id": "f1"}, {"folder_id": "f2"}]},
                                   {"in_folders": [{"folder_id": "later"}]}]})",
            { "f1", "f2" } },
        { R"({"paper_membership": [{"paper": "p"}, {"in_folders": [{"folder_id": "later"}]}]})", {} },
        { R"({"paper_membership": []})", {} },
        { R"({"paper_membership": {"in_folders": [{"folder_id": "f"}]}})", {} },
        { R"({})", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(alphaxiv::paper_membership_folder_ids(Json::parse(c.answer)), c.saved_in);
    }
}

TEST(AlphaxivPageMeta, MetaTagsGiveThePageFacts)
{
    struct Case {
        char const* head;
        AlphaxivPageMeta want;
    };
    // Entities are decoded exactly once: "&amp;amp;lt;" in the page stands for the text
    // "&amp;lt;", not for "<", so a second pass would change the title. Authors gather in page
    // order with their blanks collapsed, and the slashes of "2024/01/05" become dashes. The
    // expected values are listed as authors, title, date and description.
    Case const cases[] = {
        { R"(<head><meta name="citation_title" content="A &amp;lt; B &quot;q&quot; it&#x27;s &#39;x&#39; &gt;">)"
          R"(<meta name="citation_author" content="  Ada   Lovelace "><meta name="citation_author" content="Bo">)"
          R"(<meta name="citation_publication_date" content="2024/01/05"></head>)",
            { { "Ada Lovelace", "Bo" }, "A &lt; B \"q\" it's 'x' >", "2024-01-05", std::nullopt } },
        // The first description of either name wins; an empty one is no tag.
        { R"(<meta property="og:description" content="From og"><meta name="description" content="Plain">)",
            { {}, std::nullopt, std::nullopt, "From og" } },
        { R"(<meta name="description" content=" "><meta name="og:description" content="Second">)",
            { {}, std::nullopt, std::nullopt, "Second" } },
        // The last title and the last date win, a date that is none included.
        { R"(<meta name="citation_title" content="Old"><meta name="citation_title" content="New">)"
          R"(<meta name="citation_publication_date" content="2024-01-05"><meta name="citation_publication_date" content="Jan 2024">)",
            { {}, "New", std::nullopt, std::nullopt } },
        { R"(<meta name="citation_title" content="">)"
          R"(<meta name="citation_title" content="Kept">)",
            { {}, "Kept", std::nullopt, std::nullopt } },
        // Other orders, cases, quotes and names are not read.
        { R"(<meta content="x" name="citation_title"><meta name='citation_title' content='y'>)"
          R"(<META name="citation_title" content="z"><meta name="Citation_Title" content="w">)"
          R"(<meta name="citation_doi" content="10.1/x">)",
            { {}, std::nullopt, std::nullopt, std::nullopt } },
        { "<meta\n  name=\"citation_title\"\n  content=\"Over\nlines\">", { {}, "Over lines", std::nullopt, std::nullopt } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(alphaxiv::read_page_meta(c.head), c.want);
    }
}

TEST(AlphaxivDiscoverQuery, SplitsIntoAtMostFourDistinctSubQueries)
{
    struct Case {
        char const* query;
        std::vector<std::string> want;
    };
    Case const cases[] = {
        { "graph networks, diffusion and Graph Networks", { "graph networks", "diffusion" } },
        { R"("protein  folding" vs transformers)", { "protein folding" } },
        { R"("a" and "A" plus "b")", { "a", "b" } },
        // A phrase that collapses to nothing is no phrase: the split takes over.
        { R"("  " x, y)", { "\" \" x", "y" } },
        { "a, b, c, d, e", { "a", "b", "c", "d" } },
        { " ,; , ", { ",; ," } },
        // The blank before "and" went to the separator before it.
        { "a , and b", { "a", "and b" } },
        { "   ", { "" } },
        { "sand andes AND dunes VS. rocks versus ice;fire", { "sand andes", "dunes", "rocks", "ice" } },
        { "band vs", { "band vs" } },
        { "single topic", { "single topic" } },
        { "\u00c4rger, \u00e4rger", { "\u00c4rger" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        // The order of the result is compared too, so sub-queries must come in the order in which
        // they first appear.
        EXPECT_EQ(alphaxiv::split_discover_query(c.query), c.want);
    }
}

} // namespace
} // namespace quorval
