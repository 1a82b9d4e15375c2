/*
 * Seeds papers with raw SQL and checks what list_papers returns for a filter, a page number and a
 * page size, then how paper_list_json writes such a page and how paper_filter_from_json reads a
 * filter. Pages are mostly compared as plain id lists, which shows membership, order and repeats
 * at once. The order under test is import time from newest to oldest, then id. Unlike a single
 * paper's read, a value that does not fit is an error here and costs the whole page.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "support/index_fixture.h"
#include "db/index_db.h"
#include "db/paper_list.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::db;

namespace {

// Keeps the page's order and any repeats, so that comparing ids also catches a wrong order or a
// paper listed twice.
std::vector<std::string> ids_of(std::vector<PaperListItem> const& page)
{
    std::vector<std::string> ids;
    for (auto const& item : page)
        ids.push_back(item.id);
    return ids;
}

class PaperListTest : public ::testing::Test, public db::test::IndexDbFixture {
protected:
    std::vector<std::string> page_ids(PaperFilter const& filter, std::uint32_t page, std::uint32_t page_size)
    {
        auto const items = list_papers(*db, filter, page, page_size);
        // This function returns a value, so the fatal ASSERT macros cannot be used in it. A failed
        // read is recorded here and then yields no ids, which means a case that wants an empty
        // page still fails. The message is built only on failure, when error() may be read.
        EXPECT_TRUE(items.has_value()) << items.error().text();
        return items ? ids_of(*items) : std::vector<std::string> {};
    }

};

TEST_F(PaperListTest, FiltersMatchExactlyAndCombine)
{
    // Import times fall from p1 to p3 and p4 has none, so the unfiltered order is p1, p2, p3, p4.
    // Names and tags that differ only in case sit on different papers.
    exec(R"sql(
        INSERT INTO papers (id, folder_path, year, imported_at) VALUES
            ('p1', 'f1', 2020, 500), ('p2', 'f2', 2021, 400), ('p3', 'f3', 2020, 300), ('p4', 'f4', NULL, NULL);
        INSERT INTO authors (paper_id, position, name) VALUES
            ('p1', 0, 'Ada Lovelace'), ('p1', 1, 'Alan Turing'), ('p2', 0, 'Alan Turing'), ('p3', 0, 'alan turing');
        INSERT INTO tags (paper_id, tag) VALUES
            ('p1', 'ml'), ('p1', 'Graph'), ('p2', 'ml'), ('p3', ''), ('p4', 'graph');
    )sql");

    struct Case {
        char const* name;
        PaperFilter filter;
        std::vector<std::string> want;
    };
    // Conditions are joined with "and". With tag 'ml', author 'Alan Turing' and year 2021, the tag
    // and the author each leave p1 and p2, and the year then leaves p2. "Alan%" would find p1 and
    // p2 if it were used as a LIKE pattern, so it must find nothing.
    Case const cases[] = {
        { "no filter", {}, { "p1", "p2", "p3", "p4" } },
        { "tag", { .tag = "ml" }, { "p1", "p2" } },
        { "tag is case-sensitive", { .tag = "graph" }, { "p4" } },
        { "empty tag is a value", { .tag = "" }, { "p3" } },
        { "tag is not trimmed", { .tag = "ml " }, {} },
        { "author", { .author = "Alan Turing" }, { "p1", "p2" } },
        { "author is case-sensitive", { .author = "alan turing" }, { "p3" } },
        { "author is no pattern", { .author = "Alan%" }, {} },
        { "year", { .year = 2020 }, { "p1", "p3" } },
        { "tag and year", { .tag = "ml", .year = 2020 }, { "p1" } },
        { "all three", { .tag = "ml", .author = "Alan Turing", .year = 2021 }, { "p2" } },
        { "all three with the capitalised tag", { .tag = "Graph", .author = "Alan Turing", .year = 2020 }, { "p1" } },
        { "nothing matches", { .year = 1999 }, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A page of 50 is larger than the four papers, so paging cannot hide a wrong match.
        EXPECT_EQ(page_ids(c.filter, 0, 50), c.want);
    }
}

TEST_F(PaperListTest, PageSizesAreClampedAndPagesOffsetByTheClampedSize)
{
    // 503 papers; p0001 was imported last, so it comes first.
    exec(R"sql(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 503)
        INSERT INTO papers (id, folder_path, imported_at) SELECT printf('p%04d', i), 'f', 10000 - i FROM n;
    )sql");
    // As a page number this makes the offset 4294967295 * 500 = 2147483647500, which is too large
    // for 32 bits. The wanted answer is still an empty page, not an error.
    constexpr auto kHuge = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        char const* name;
        std::uint32_t page;
        std::uint32_t page_size;
        std::size_t want_count;
        char const* want_first; // "" when the page is empty.
    };
    // Sizes are brought into 1 to 500 before the offset is worked out. Page 7 of size 0 skips 7 *
    // 1 papers and starts at p0008. Page 1 of a huge size skips 1 * 500 and returns the remaining
    // 3, from p0501 on. Multiplying by the size asked for would skip past them.
    Case const cases[] = {
        { "size 0 counts as 1", 0, 0, 1, "p0001" },
        { "page 7 of size 0", 7, 0, 1, "p0008" },
        { "ordinary page", 3, 50, 50, "p0151" },
        { "last partial page", 10, 50, 3, "p0501" },
        { "size above the cap", 0, 501, 500, "p0001" },
        { "huge size", 0, kHuge, 500, "p0001" },
        { "second page of a huge size", 1, kHuge, 3, "p0501" },
        { "just past the end", 11, 50, 0, "" },
        { "far past the end", kHuge, kHuge, 0, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const ids = page_ids({}, c.page, c.page_size);
        ASSERT_EQ(ids.size(), c.want_count);
        // front() must not be called on an empty vector, and for an empty page the count has
        // already said everything.
        if (!ids.empty()) {
            EXPECT_EQ(ids.front(), c.want_first);
        }
    }
}

// Papers imported in the same millisecond must neither repeat nor go missing
// when the list is walked a page at a time.
TEST_F(PaperListTest, EqualImportTimesAreOrderedByIdSoPagesNeverOverlap)
{
    // Six papers share the time 7 and are inserted out of id order. The others cover a later time,
    // zero, a negative time and no time at all.
    exec(R"sql(
        INSERT INTO papers (id, folder_path, year, imported_at) VALUES
            ('k', 'f', 2020, 7), ('c', 'f', 2020, 7), ('x', 'f', 2020, 9), ('a', 'f', 2020, 7), ('m', 'f', 2020, NULL),
            ('b', 'f', 2020, 0), ('e', 'f', 2020, 7), ('d', 'f', 2020, 7), ('n', 'f', 2020, -5), ('z', 'f', 2020, 7);
    )sql");
    // Without a filter the database walks an index; with one it sorts what
    // the filter found. Either way the order must be the same total order.
    for (auto const& filter : { PaperFilter {}, PaperFilter { .year = 2020 } }) {
        SCOPED_TRACE(filter.year ? "year filter" : "no filter");
        std::vector<std::string> walked;
        // Ten papers at three a page fill pages 0 to 3, the last with one paper, so pages 4 and 5
        // must come back empty. The first page ends at 'c', in the middle of the tie at 7, which
        // is where an unstable order would repeat or lose a paper.
        for (std::uint32_t page = 0; page < 6; ++page) {
            auto const ids = page_ids(filter, page, 3);
            walked.insert(walked.end(), ids.begin(), ids.end());
        }
        // No import time counts as 0: after every positive time, tied with 0.
        EXPECT_EQ(walked, (std::vector<std::string> { "x", "a", "c", "d", "e", "k", "z", "b", "m", "n" }));
    }
}

TEST_F(PaperListTest, AttachesAuthorsInPositionOrderAndTagsToTheirPapers)
{
    // p3 has no authors or tags and is the newest, so it tests that a paper without list rows gets
    // empty lists and does not shift the others' rows. The rows of p9 belong to no listed paper
    // and must not appear.
    exec(R"sql(
        INSERT INTO papers (id, folder_path, imported_at) VALUES ('p1', 'f1', 2), ('p2', 'f2', 1), ('p3', 'f3', 3);
        INSERT INTO authors (paper_id, position, name) VALUES
            ('p1', 2, 'C'), ('p1', 0, 'A'), ('p2', 0, 'Solo'), ('p1', 1, 'B'), ('p9', 0, 'Not listed');
        INSERT INTO tags (paper_id, tag) VALUES ('p2', 'z'), ('p2', 'a'), ('p1', 'm'), ('p9', 'hidden');
    )sql");
    auto const page = list_papers(*db, {}, 0, 50);
    ASSERT_TRUE(page.has_value()) << page.error().text();
    // Fatal on a mismatch, because the checks below index three items.
    ASSERT_EQ(ids_of(*page), (std::vector<std::string> { "p3", "p1", "p2" }));
    EXPECT_EQ((*page)[0].authors, std::vector<std::string> {});
    EXPECT_EQ((*page)[0].tags, std::vector<std::string> {});
    EXPECT_EQ((*page)[1].authors, (std::vector<std::string> { "A", "B", "C" }));
    EXPECT_EQ((*page)[1].tags, std::vector<std::string> { "m" });
    EXPECT_EQ((*page)[2].authors, std::vector<std::string> { "Solo" });
    EXPECT_EQ((*page)[2].tags, (std::vector<std::string> { "a", "z" }));
}

TEST_F(PaperListTest, JsonCarriesEveryKeyInOrder)
{
    // p1 leaves openreview_id and venue_id unset between filled columns, and p2 has only what it
    // needs to be listed. The added_at value is beyond 32 bits, and the quotes in the author's
    // name have to be escaped.
    exec(R"sql(
        INSERT INTO papers (id, folder_path, pdf_path, arxiv_id, doi, title, year, published, primary_category,
                            venue, main_attachment_kind, added_at, imported_at)
        VALUES ('p1', 'f1', 'f1/a.pdf', '2301.1', '10.1/x', 'T', 2023, '2023-01-05', 'cs.LG', 'V', 'pdf',
                1700000000000, 2),
               ('p2', 'f2', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1);
        INSERT INTO authors (paper_id, position, name) VALUES ('p1', 0, 'A "Quoted" Name');
        INSERT INTO tags (paper_id, tag) VALUES ('p1', 'ml');
    )sql");
    auto const page = list_papers(*db, {}, 0, 50);
    ASSERT_TRUE(page.has_value()) << page.error().text();
    // imported_at decides the order, p1 with 2 before p2 with 1, but is not part of the output.
    EXPECT_EQ(json::to_compact(paper_list_json(*page)),
        R"([{"id":"p1","folderPath":"f1","pdfPath":"f1/a.pdf","arxivId":"2301.1","openreviewId":null,)"
        R"("doi":"10.1/x","title":"T","year":2023,"published":"2023-01-05","primaryCategory":"cs.LG",)"
        R"("venue":"V","venueId":null,"authors":["A \"Quoted\" Name"],"tags":["ml"],"mainAttachmentKind":"pdf",)"
        R"("addedAt":1700000000000},)"
        R"({"id":"p2","folderPath":"f2","pdfPath":null,"arxivId":null,"openreviewId":null,"doi":null,)"
        R"("title":null,"year":null,"published":null,"primaryCategory":null,"venue":null,"venueId":null,)"
        R"("authors":[],"tags":[],"mainAttachmentKind":null,"addedAt":null}])");
    // The writer that takes the page's texts writes the same.
    auto taken = *page;
    // The texts are moved out of a copy because the other argument still reads *page, and the
    // order in which the arguments are evaluated is not fixed.
    EXPECT_EQ(json::to_compact(paper_list_json(std::move(taken))), json::to_compact(paper_list_json(*page)));
}

// Any failure fails the whole page: a value that does not fit, a statement
// that cannot be prepared, a step that fails.
TEST_F(PaperListTest, FailuresFailTheWholePage)
{
    struct Case {
        char const* name;
        char const* setup;
        char const* message; // A part of the error's text.
    };
    // 2147483648 is one more than a 32-bit integer can hold. Values like these make get_paper_row
    // report no paper or skip a list entry, but list_papers has to refuse them. The paper with a
    // NULL id has the latest import time, so it lands on the page that is read.
    Case const cases[] = {
        { "year is text", "UPDATE papers SET year = 'soon' WHERE id = 'p2'", "holds Text, not Integer" },
        { "year is past 32 bits", "UPDATE papers SET year = 2147483648 WHERE id = 'p2'", "32-bit" },
        { "added_at is text", "UPDATE papers SET added_at = 'x' WHERE id = 'p1'", "not Integer" },
        { "id is NULL", "INSERT INTO papers (id, folder_path, imported_at) VALUES (NULL, 'f', 9)", "not Text" },
        { "title is a blob", "UPDATE papers SET title = X'00' WHERE id = 'p1'", "not Text" },
        { "author name is a blob", "UPDATE authors SET name = X'00'", "not Text" },
        { "tags missing", "DROP TABLE tags", "no such table: tags" },
        { "authors fail to step",
            "DROP TABLE authors;"
            " CREATE VIEW authors AS SELECT 'p1' AS paper_id, 0 AS position,"
            " abs(-9223372036854775807 - 1) AS name",
            "integer overflow" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        db::test::IndexDbFixture fixture;
        fixture.exec("INSERT INTO papers (id, folder_path, imported_at) VALUES ('p1', 'f', 2),"
                     " ('p2', 'f', 1);"
                     " INSERT INTO authors (paper_id, position, name) VALUES ('p1', 0, 'A');"
                     " INSERT INTO tags (paper_id, tag) VALUES ('p1', 't')");
        fixture.exec(c.setup);
        auto& broken = *fixture.db;

        // The page takes in both papers, so a bad value in p2 must also keep the sound p1 from
        // being returned.
        auto const page = list_papers(broken, {}, 0, 50);
        ASSERT_FALSE(page.has_value());
        // Values of the wrong type are reported under the same kind as SQLite's own failures, so
        // only the text tells them apart.
        EXPECT_EQ(page.error().kind, IndexError::Kind::Sqlite);
        EXPECT_NE(page.error().text().find(c.message), std::string::npos) << page.error().text();
    }
}

TEST(PaperFilterJson, ReadsObjectsAndArraysAndRefusesBadValues)
{
    struct Case {
        char const* text;
        PaperFilter want;
        char const* error; // Empty: the text must be accepted.
    };
    // An array is read by position as tag, author, year, so [null,null,2020] sets only the year. A
    // shorter array leaves the rest unset, and a fourth element is refused even when it is null.
    // In an object, null means unset, unknown keys are ignored and an empty tag stays a value. The
    // error texts are compared whole, so their wording is fixed here.
    Case const cases[] = {
        { "{}", {}, "" },
        { R"({"year":null,"author":null,"tag":null,"other":1})", {}, "" },
        { R"({"tag":"","author":"Ada","year":-3})", { .tag = "", .author = "Ada", .year = -3 }, "" },
        { R"(["ml","Ada"])", { .tag = "ml", .author = "Ada" }, "" },
        { R"([null,null,2020])", { .year = 2020 }, "" },
        { "[]", {}, "" },
        { R"([null,null,null,null])", {}, "invalid length 4, expected fewer elements in array" },
        { "null", {}, "invalid type: null, expected struct PaperFilter" },
        { R"({"year":"2020"})", {}, "invalid type: string \"2020\", expected i32" },
        { R"({"year":2147483648})", {}, "invalid value: integer `2147483648`, expected i32" },
        { R"({"tag":5})", {}, "invalid type: integer `5`, expected a string" },
        { R"("ml")", {}, "invalid type: string \"ml\", expected struct PaperFilter" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const value = json::parse(c.text);
        // The texts are well-formed JSON, so a refusal can only come from paper_filter_from_json.
        ASSERT_TRUE(value.has_value()) << value.error();
        auto const filter = paper_filter_from_json(*value);
        if (*c.error != '\0') {
            ASSERT_FALSE(filter.has_value());
            EXPECT_EQ(filter.error(), c.error);
            // A refused text has no filter to compare, so its want is not looked at.
            continue;
        }
        ASSERT_TRUE(filter.has_value()) << filter.error();
        EXPECT_EQ(*filter, c.want);
    }
}

} // namespace
