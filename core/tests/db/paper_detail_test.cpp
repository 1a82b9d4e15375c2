/*
 * Seeds an index database with raw SQL, reads one paper back through get_paper_row and compares
 * the record, or the JSON that paper_detail_json makes of it. The result has two layers: the outer
 * one fails only when the database does, and the inner one is empty when no usable paper was
 * found. Tests therefore assert the outer layer before they look at the inner one. The last test
 * breaks the schema on purpose to keep those two outcomes apart.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json_write.h"
#include "support/index_fixture.h"
#include "db/index_db.h"
#include "db/paper_reads.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

using namespace quorval;
using namespace quorval::db;

namespace {

class PaperDetailTest : public ::testing::Test, public db::test::IndexDbFixture {
};

// Rows go in out of order, so insertion order cannot pass for the wanted order. Authors follow
// their position, while the other lists sort by bytes: 'B' comes before 'a' and 'b'.
TEST_F(PaperDetailTest, ReadsTheRowAndItsListsInTheirOrder)
{
    // p2 gets an author and a tag but no papers row. They would show up in p1's lists if a list
    // query forgot to filter by paper id.
    exec(R"sql(
        INSERT INTO papers (id, folder_path, pdf_path, arxiv_id, openreview_id, doi, title, year, venue, venue_id,
                            abstract, imported_at)
        VALUES ('p1', 'papers/p1', 'papers/p1/paper.pdf', '2301.12345', 'or-1', '10.1000/x', 'A Title', 2023,
                'NeurIPS', 'neurips.cc/2023', 'An abstract.', 5);
        INSERT INTO authors (paper_id, position, name) VALUES ('p1', 2, 'Third'), ('p1', 0, 'First'),
                                                              ('p1', 1, 'Second'), ('p2', 0, 'Elsewhere');
        INSERT INTO tags (paper_id, tag) VALUES ('p1', 'b'), ('p1', 'a'), ('p1', 'B'), ('p2', 'c');
        INSERT INTO categories (paper_id, category) VALUES ('p1', 'cs.LG'), ('p1', 'cs.AI');
        INSERT INTO links (paper_id, link) VALUES ('p1', 'https://b.example'), ('p1', 'https://a.example');
    )sql");

    auto const paper = get_paper_row(*db, "p1");
    ASSERT_TRUE(paper.has_value()) << paper.error().text();
    ASSERT_TRUE(paper->has_value());
    // PaperCore and PaperVenue are bases, so they come first in the aggregate. The lists after
    // them are matched by position and share a type, so two swapped lists would still compile and
    // only fail the comparison.
    PaperDetail const want {
        PaperCore {
            .id = "p1",
            .folder_path = "papers/p1",
            .pdf_path = "papers/p1/paper.pdf",
            .arxiv_id = "2301.12345",
            .openreview_id = "or-1",
            .doi = "10.1000/x",
            .title = "A Title",
            .year = 2023,
        },
        PaperVenue { .venue = "NeurIPS", .venue_id = "neurips.cc/2023" },
        /*abstract=*/"An abstract.",
        /*authors=*/ { "First", "Second", "Third" },
        /*tags=*/ { "B", "a", "b" },
        /*categories=*/ { "cs.AI", "cs.LG" },
        /*links=*/ { "https://a.example", "https://b.example" },
    };
    EXPECT_EQ(**paper, want);
}

TEST_F(PaperDetailTest, AnUnknownIdGivesNothing)
{
    exec("INSERT INTO papers (id, folder_path) VALUES ('p1', 'papers/p1')");
    // Ids are compared case-sensitively: 'p1' is stored and 'P1' is asked for, which is a miss and
    // not an error.
    auto const paper = get_paper_row(*db, "P1");
    ASSERT_TRUE(paper.has_value()) << paper.error().text();
    EXPECT_FALSE(paper->has_value());
}

TEST_F(PaperDetailTest, JsonCarriesEveryKeyWithNullsAndEmptyArrays)
{
    exec("INSERT INTO papers (id, folder_path, title, abstract) VALUES ('p1', 'papers/p1', 'T', 'Abs')");
    auto const paper = get_paper_row(*db, "p1");
    ASSERT_TRUE(paper.has_value()) << paper.error().text();
    ASSERT_TRUE(paper->has_value());
    // Comparing the compact text pins the key order and the spelling "abstract_" as well as the
    // values. Unset columns must appear as null and lists without rows as [], not be left out.
    EXPECT_EQ(json::to_compact(paper_detail_json(**paper)),
        R"({"id":"p1","folderPath":"papers/p1","pdfPath":null,"arxivId":null,"openreviewId":null,"doi":null,)"
        R"("title":"T","year":null,"venue":null,"venueId":null,"abstract_":"Abs","authors":[],"tags":[],)"
        R"("categories":[],"links":[]})");
}

TEST(PaperDetailJson, WritesEveryValueUnderItsKeyInOrder)
{
    PaperDetail paper;
    paper.id = "p1";
    paper.folder_path = "papers/p1";
    paper.pdf_path = "papers/p1/a.pdf";
    paper.arxiv_id = "2301.1";
    paper.openreview_id = "or-1";
    paper.doi = "10.1/x";
    paper.title = "T";
    paper.year = -5;
    paper.venue = "V";
    paper.venue_id = "v.cc";
    // An empty abstract is a value and must be written as "", whereas an unset one becomes null.
    paper.abstract = "";
    paper.authors = { "A", "B" };
    paper.tags = { "t" };
    paper.categories = { "cs.LG" };
    paper.links = { "p2" };
    EXPECT_EQ(json::to_compact(paper_detail_json(paper)),
        R"({"id":"p1","folderPath":"papers/p1","pdfPath":"papers/p1/a.pdf","arxivId":"2301.1","openreviewId":"or-1",)"
        R"("doi":"10.1/x","title":"T","year":-5,"venue":"V","venueId":"v.cc","abstract_":"","authors":["A","B"],)"
        R"("tags":["t"],"categories":["cs.LG"],"links":["p2"]})");
}

// A row whose values do not fit the record reads as no paper, not as an error.
TEST_F(PaperDetailTest, ARowThatDoesNotFitGivesNothing)
{
    struct Case {
        char const* name;
        char const* columns; // Values for (id, folder_path, title, year).
    };
    // 5000000000 fits SQLite's 64-bit integer but not the 32-bit year, whose largest value is
    // 2147483647. Column affinity does not help the others: 2020.5 cannot become an integer
    // without loss, and a blob is never converted to text.
    Case const cases[] = {
        { "year is text", "'p1', 'f', 'T', 'not a number'" },
        { "year is a fraction", "'p1', 'f', 'T', 2020.5" },
        { "year is past 32 bits", "'p1', 'f', 'T', 5000000000" },
        { "title is a blob", "'p1', 'f', X'4142', 2020" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the id p1, so the row of the case before has to go first.
        exec("DELETE FROM papers");
        // The values are spliced in as SQL literals because the cases need different storage
        // classes, such as a blob and a fraction.
        exec(std::string("INSERT INTO papers (id, folder_path, title, year) VALUES (") + c.columns + ")");
        auto const paper = get_paper_row(*db, "p1");
        ASSERT_TRUE(paper.has_value()) << paper.error().text();
        EXPECT_FALSE(paper->has_value());
    }
}

TEST_F(PaperDetailTest, ListValuesThatAreNotTextAreSkipped)
{
    // The year is the smallest 32-bit integer and must still be read. The blob tag is dropped by
    // itself, without costing the paper or the tag beside it.
    exec(R"sql(
        INSERT INTO papers (id, folder_path, year) VALUES ('p1', 'f', -2147483648);
        INSERT INTO tags (paper_id, tag) VALUES ('p1', 'kept'), ('p1', X'00');
        INSERT INTO links (paper_id, link) VALUES ('p1', 7), ('p1', 'https://x.example');
    )sql");
    auto const paper = get_paper_row(*db, "p1");
    ASSERT_TRUE(paper.has_value()) << paper.error().text();
    ASSERT_TRUE(paper->has_value());
    EXPECT_EQ((*paper)->year, -2147483648);
    EXPECT_EQ((*paper)->tags, std::vector<std::string> { "kept" });
    // The integer 7 is stored as text: the column's affinity converts it.
    EXPECT_EQ((*paper)->links, (std::vector<std::string> { "7", "https://x.example" }));
}

// Statements that cannot be prepared, and steps that fail, are errors: the
// detail must not pass a broken index off as a missing paper or an empty list.
TEST_F(PaperDetailTest, DatabaseFailuresAreErrors)
{
    // Dropped tables make a statement fail when it is prepared. The views prepare well and fail
    // only when stepped, so both error paths are covered, for the paper row and for its lists.
    struct Case {
        char const* name;
        char const* breakage;
        char const* message; // A part of SQLite's message.
    };
    // abs() of the smallest 64-bit integer fails when the row is stepped to.
    Case const cases[] = {
        { "papers missing", "DROP TABLE papers", "no such table: papers" },
        { "paper row fails to step",
            "ALTER TABLE papers RENAME TO papers_real;"
            " CREATE VIEW papers AS SELECT id, folder_path, pdf_path, arxiv_id, openreview_id, doi, title,"
            " abs(-9223372036854775807 - 1) AS year, venue, venue_id, abstract FROM papers_real",
            "integer overflow" },
        { "categories missing", "DROP TABLE categories", "no such table: categories" },
        { "tags fail to step",
            "DROP TABLE tags;"
            " CREATE VIEW tags AS SELECT 'p1' AS paper_id, abs(-9223372036854775807 - 1) AS tag",
            "integer overflow" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixture of its own for each case, because the breakage changes the schema for good.
        db::test::IndexDbFixture fixture;
        fixture.exec("INSERT INTO papers (id, folder_path) VALUES ('p1', 'f')");
        // The breakage must follow the insert, since it may drop papers or put a view in its
        // place.
        fixture.exec(c.breakage);
        auto& broken = *fixture.db;

        auto const paper = get_paper_row(broken, "p1");
        ASSERT_FALSE(paper.has_value());
        EXPECT_EQ(paper.error().kind, IndexError::Kind::Sqlite);
        EXPECT_NE(paper.error().text().find(c.message), std::string::npos) << paper.error().text();
    }
}

} // namespace
