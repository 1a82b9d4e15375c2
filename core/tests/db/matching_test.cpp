/*
 * Checks the two listings that paper matching reads from the `papers` table: titles alone, and
 * full rows with folder, DOI and arXiv id. The tests fill the table through the fixture, call both
 * listings on the same data and compare them, as the two differ in which papers they include and
 * which columns can make them fail.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "support/index_fixture.h"
#include "db/index_db.h"
#include "db/matching.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::db;

namespace {

class MatchingTest : public ::testing::Test, public db::test::IndexDbFixture {
};

TEST_F(MatchingTest, AnEmptyLibraryGivesTwoEmptyLists)
{
    auto const titles = list_paper_titles(*db);
    ASSERT_TRUE(titles.has_value()) << titles.error().text();
    EXPECT_TRUE(titles->empty());
    auto const rows = list_papers_for_matching(*db);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    EXPECT_TRUE(rows->empty());
}

TEST_F(MatchingTest, ListsEveryPaperAsStoredAndTitlesOnlyWhereThereIsOne)
{
    // The titles cover the borderline values. NULL (p2) and the empty string (p3) are left out of
    // the title list, while three blanks (p4) count as a title, so nothing is trimmed. The full
    // listing keeps all four papers and still tells NULL from the empty string.
    exec(R"sql(
        INSERT INTO papers (id, folder_path, title, doi, arxiv_id) VALUES
            ('p1', 'papers/p1', 'Attention Is All You Need', '10.1000/ABC', '1706.03762'),
            ('p2', 'papers/p2', NULL, NULL, NULL),
            ('p3', 'papers/p3', '', NULL, 'hep-th/9901001'),
            ('p4', 'papers/p4', '   ', '10.1/x', NULL);
    )sql");

    auto titles = list_paper_titles(*db);
    ASSERT_TRUE(titles.has_value()) << titles.error().text();
    // Sorting by id keeps the comparison independent of the order in which the rows are listed.
    std::sort(titles->begin(), titles->end(), [](auto const& a, auto const& b) { return a.id < b.id; });
    EXPECT_EQ(*titles, (std::vector<PaperTitle> { { "p1", "Attention Is All You Need" }, { "p4", "   " } }));

    auto rows = list_papers_for_matching(*db);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    std::sort(rows->begin(), rows->end(), [](auto const& a, auto const& b) { return a.id < b.id; });
    EXPECT_EQ(*rows,
        (std::vector<PaperMatchRow> {
            { "p1", "papers/p1", "Attention Is All You Need", "10.1000/ABC", "1706.03762" },
            { "p2", "papers/p2", std::nullopt, std::nullopt, std::nullopt },
            { "p3", "papers/p3", "", std::nullopt, "hep-th/9901001" },
            { "p4", "papers/p4", "   ", "10.1/x", std::nullopt },
        }));
}

// Any failure fails the listing; rows read before it are never returned.
TEST_F(MatchingTest, FailuresFailTheWholeListing)
{
    struct Case {
        char const* name;
        char const* breakage;
        bool titles_fail;
        bool rows_fail;
    };
    // The title listing fails only on what it reads, so a bad `doi` or `arxiv_id` leaves it
    // working. In the last case the view prepares without error, but abs() of the smallest 64-bit
    // integer has no positive counterpart and overflows once a row is stepped. That integer is
    // written as a subtraction because SQLite would read its digits alone as a floating-point
    // number.
    Case const cases[] = {
        { "NULL id", "INSERT INTO papers (id, folder_path, title) VALUES (NULL, 'f', 'T')", true, true },
        { "title is a blob", "INSERT INTO papers (id, folder_path, title) VALUES ('p9', 'f', X'41')", true, true },
        { "doi is a blob", "INSERT INTO papers (id, folder_path, doi) VALUES ('p9', 'f', X'41')", false, true },
        { "papers missing", "DROP TABLE papers", true, true },
        { "papers fail to step",
            "ALTER TABLE papers RENAME TO papers_real;"
            " CREATE VIEW papers AS SELECT id, folder_path, title, doi,"
            " abs(-9223372036854775807 - 1) AS arxiv_id FROM papers_real",
            false, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages the table or its schema, so it gets a database of its own. The good
        // row put in first would show up if a listing returned what it had read before failing.
        db::test::IndexDbFixture fixture;
        fixture.exec("INSERT INTO papers (id, folder_path, title) VALUES ('p1', 'f', 'Good')");
        fixture.exec(c.breakage);
        auto& broken = *fixture.db;
        auto const titles = list_paper_titles(broken);
        EXPECT_EQ(!titles.has_value(), c.titles_fail);
        auto const rows = list_papers_for_matching(broken);
        EXPECT_EQ(!rows.has_value(), c.rows_fail);
        if (!rows.has_value()) {
            // Values of the wrong type are reported under the same kind as errors raised by SQLite
            // itself.
            EXPECT_EQ(rows.error().kind, IndexError::Kind::Sqlite);
        }
    }
}

} // namespace
