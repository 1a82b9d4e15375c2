/*
 * Checks what happens to the rest of the index when a paper is deleted or given another id, and
 * what the user can be told beforehand. Each test starts from the library built in `SetUp`, runs
 * one operation on "victim", and then compares the remaining rows. `rows_naming` gives the total
 * over every table that can mention a paper, while `connection_rows` shows the citations in
 * detail. Failing operations must leave both the rows and the transaction state as they were.
 */
#include <gtest/gtest.h>

#include "support/index_fixture.h"
#include "db/paper_delete.h"
#include "db/schema.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

using namespace quorval;
using namespace quorval::db;
using namespace quorval::db::test;

namespace {

// Every table a paper has rows in, and the column naming the paper there.
constexpr std::pair<std::string_view, std::string_view> kPaperColumns[] = {
    { "papers", "id" },
    { "authors", "paper_id" },
    { "tags", "paper_id" },
    { "links", "paper_id" },
    { "links", "link" },
    { "categories", "paper_id" },
    { "fulltext", "paper_id" },
    { "papers_fts", "id" },
    { "papers_fts_rowids", "paper_id" },
    { "connections", "src_paper_id" },
    { "connections", "dst_paper_id" },
};

// A small library: "victim" with rows in every table, cited by "a" and "b",
// citing "a" and an outside work, linked to by "a" and "b".
class PaperDeletion : public ::testing::Test, public db::test::IndexFixture {
protected:
    void SetUp() override
    {
        // The three author profiles stand for different fates on deletion: one used only by the
        // victim, one shared with "a", and one used only by the victim but carrying an ORCID.
        // "ghost" links to the victim without having a `papers` row, which separates queries that
        // look only at `links` from those that also need the linking paper to be indexed.
        run_sql(connection, R"sql(
            INSERT INTO papers (id, folder_path, title) VALUES
                ('victim', '/u/victim', 'The Victim'), ('a', '/u/a', 'A'), ('b', '/u/b', 'B');
            INSERT INTO author_profiles (id, display_name, name_key, identity_tier, orcid) VALUES
                ('name-only', 'Solo Author', 'author|s', 'name', NULL),
                ('shared', 'Shared Author', 'author|s', 'name', NULL),
                ('pinned', 'Pinned Author', 'author|p', 'orcid', '0000-0002-1825-0097');
            INSERT INTO authors (paper_id, position, name, author_id) VALUES
                ('victim', 0, 'Solo Author', 'name-only'), ('victim', 1, 'Shared Author', 'shared'),
                ('victim', 2, 'Pinned Author', 'pinned'), ('a', 0, 'Shared Author', 'shared');
            INSERT INTO tags VALUES ('victim', 'ml'), ('a', 'ml');
            INSERT INTO links VALUES ('victim', 'a'), ('a', 'victim'), ('b', 'victim'), ('ghost', 'victim');
            INSERT INTO categories VALUES ('victim', 'cs.LG');
            INSERT INTO fulltext VALUES ('victim', 'full text', 1);
            INSERT INTO connections VALUES
                ('a', 'doi:10.1000/victim', 'victim', 'refs', 'doi', 'The Victim', 2020),
                ('b', 'arxiv:2001.00001', 'victim', 'refs', 'arxiv', NULL, NULL),
                ('b', 'doi:10.1000/victim', 'victim', 'manual', 'doi', NULL, NULL),
                ('victim', 'doi:10.1000/a', 'a', 'refs', 'doi', NULL, NULL),
                ('victim', 'doi:10.1000/b', 'b', 'refs', 'doi', NULL, NULL),
                ('victim', 'doi:10.5555/outside', NULL, 'refs', 'doi', 'Outside', 1999);
        )sql");
        // The full-text rows are written by the library's own function instead of plain SQL, since
        // `papers_fts` and `papers_fts_rowids` have to agree. "b" gets none.
        for (auto const id : { "victim", "a" }) {
            auto written = replace_paper_fts_row(connection, { id, "title", "abstract", "text", "authors" });
            ASSERT_TRUE(written.has_value()) << written.error().text();
        }
    }

    // Adds up matches per column, so a row of `links` or `connections` that named the same id on
    // both sides would count twice. The id is pasted into the SQL text as it is and must not
    // contain a single quote.
    std::size_t rows_naming(std::string_view id)
    {
        std::size_t count = 0;
        for (auto const& [table, column] : kPaperColumns) {
            count += rows_of(connection, fmt::format("SELECT 1 FROM {} WHERE {} = '{}'", table, column, id)).size();
        }
        return count;
    }

    std::vector<std::string> connection_rows()
    {
        // The sort columns give rows a fixed order, so whole lists can be compared before and
        // after an operation.
        return rows_of(connection, "SELECT src_paper_id, dst_canon, dst_paper_id, source, dst_label FROM connections "
                                    "ORDER BY src_paper_id, dst_canon, source");
    }

};

TEST_F(PaperDeletion, ImpactCountsCitationsAndInboundLinks)
{
    struct Case {
        std::string_view id;
        std::string_view json;
    };
    // Incoming citations are counted by row, not by citing paper: "b" cites the victim under two
    // keys, which together with "a" makes 3. Outgoing ones count only targets inside the library,
    // so the outside work is left out and 2 remain. Inbound links include "ghost" even though it
    // is not indexed.
    Case const cases[] = {
        { "victim", R"({"folderPath":"/u/victim","title":"The Victim","incomingCitations":3,)"
                    R"("outgoingCitations":2,"inboundManualLinks":["a","b","ghost"]})" },
        // No `papers` row: connections and links naming the id still count.
        { "ghost-target", R"({"folderPath":null,"title":null,"incomingCitations":1,"outgoingCitations":0,)"
                          R"("inboundManualLinks":["victim"]})" },
    };
    run_sql(connection, R"sql(
        INSERT INTO connections VALUES ('a', 'doi:10.1000/ghost', 'ghost-target', 'refs', 'doi', NULL, NULL);
        INSERT INTO links VALUES ('victim', 'ghost-target');
    )sql");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto const impact = paper_delete_impact(connection, c.id);
        ASSERT_TRUE(impact.has_value()) << impact.error().text();
        EXPECT_EQ(delete_impact_json(*impact).dump(), c.json);
    }
}

TEST_F(PaperDeletion, ImpactFailsWhenACountCannotBeTaken)
{
    // A count that fails while it runs (not while it is prepared) must not
    // read as "nothing cites this paper".
    run_sql(connection, R"sql(
        DROP TABLE connections;
        CREATE VIEW connections AS SELECT 'a' AS src_paper_id, 'victim' AS dst_paper_id
            FROM (SELECT 1) WHERE abs(-9223372036854775807 - 1) > 0;
    )sql");
    auto const impact = paper_delete_impact(connection, "victim");
    ASSERT_FALSE(impact.has_value());
    // This is SQLite's own message for the overflowing abs(), so the failure came from running the
    // count and not from a missing table or column.
    EXPECT_EQ(impact.error().message, "integer overflow");
}

TEST_F(PaperDeletion, ListsIndexedPapersLinkingToAPaper)
{
    auto const papers = list_inbound_link_papers(connection, "victim");
    ASSERT_TRUE(papers.has_value()) << papers.error().text();
    // "ghost" links to the victim too, but has no `papers` row and therefore no folder to return.
    EXPECT_EQ(*papers, (std::vector<InboundLinkPaper> { { "a", "/u/a" }, { "b", "/u/b" } }));
}

TEST_F(PaperDeletion, DeletionKeepsCitationsOfThePaperAsExternal)
{
    std::size_t const rows_of_a = rows_naming("a");
    ASSERT_TRUE(delete_paper_rows(connection, "victim").has_value());
    // Citations pointing at the paper keep their key, source and label, and only the paper id
    // becomes NULL, which turns them into external targets. The victim's own three outgoing rows
    // are gone.
    EXPECT_EQ(connection_rows(), (std::vector<std::string> {
                                     "a|doi:10.1000/victim|NULL|refs|The Victim",
                                     "b|arxiv:2001.00001|NULL|refs|NULL",
                                     "b|doi:10.1000/victim|NULL|manual|NULL",
                                 }));
    // Only the links of other papers naming it stay, for links.yaml rewrites.
    EXPECT_EQ(rows_naming("victim"), 3u);
    EXPECT_EQ(rows_of(connection, "SELECT paper_id FROM links WHERE link = 'victim' ORDER BY paper_id"),
        (std::vector<std::string> { "a", "b", "ghost" }));
    // "name-only" loses its last author row and is pruned. "shared" is still used by "a", and
    // "pinned" stays without any author row because its identity rests on an ORCID and not just on
    // a name.
    EXPECT_EQ(rows_of(connection, "SELECT id FROM author_profiles ORDER BY id"),
        (std::vector<std::string> { "pinned", "shared" }));
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM papers_fts"), "1");
    // Of another paper's rows only the deleted paper's link to it and citation of it go.
    EXPECT_EQ(rows_naming("a"), rows_of_a - 2);

    auto const before = connection_rows();
    ASSERT_TRUE(delete_paper_rows(connection, "victim").has_value()) << "deleting twice succeeds";
    EXPECT_EQ(connection_rows(), before);
}

TEST_F(PaperDeletion, AFailedDeletionChangesNothing)
{
    // RAISE(ABORT) undoes only the statement that hit the trigger and leaves the transaction open.
    // The deletion therefore has to roll back by itself, or earlier deletes would stay pending and
    // the connection would remain inside a transaction.
    run_sql(connection, "CREATE TRIGGER refuse BEFORE DELETE ON papers BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto const before = connection_rows();
    auto const deleted = delete_paper_rows(connection, "victim");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message, "refused");
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(connection_rows(), before);
    // The full count from `SetUp`: 3 authors, 3 links to the paper and 1 from it, 3 citations in
    // each direction, and one row each in papers, tags, categories, fulltext, papers_fts and
    // papers_fts_rowids, so 3 + 4 + 6 + 6 = 19.
    EXPECT_EQ(rows_naming("victim"), 19u);
}

TEST_F(PaperDeletion, RekeyMovesEveryReferenceAndKeepsOutgoingConnections)
{
    std::size_t const rows_before = rows_naming("victim");
    ASSERT_TRUE(rekey_paper_rows(connection, "new-id", "victim").has_value());

    EXPECT_EQ(rows_naming("victim"), 0u);
    EXPECT_EQ(rows_of(connection, "SELECT paper_id FROM links WHERE link = 'new-id' ORDER BY paper_id"),
        (std::vector<std::string> { "a", "b", "ghost" }));
    EXPECT_EQ(connection_rows(), (std::vector<std::string> {
                                     "a|doi:10.1000/victim|new-id|refs|The Victim",
                                     "b|arxiv:2001.00001|new-id|refs|NULL",
                                     "b|doi:10.1000/victim|new-id|manual|NULL",
                                     "new-id|doi:10.1000/a|a|refs|NULL",
                                     "new-id|doi:10.1000/b|b|refs|NULL",
                                     "new-id|doi:10.5555/outside|NULL|refs|Outside",
                                 }));
    // The caller indexes the paper under its new id; profiles are not pruned.
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM papers WHERE id = 'new-id'"), "0");
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM author_profiles"), "3");
    // Nine rows move: 3 links to the paper and 3 citations in each direction. The other ten rows
    // of the old id, among them its own link to "a", are dropped and not renamed.
    EXPECT_EQ(rows_naming("new-id"), 9u) << rows_before;
}

TEST_F(PaperDeletion, RekeyFailsWithoutChangeWhenBothIdsCollide)
{
    struct Case {
        std::string_view name;
        std::string_view setup;
    };
    // In both cases the move would produce a row that already exists. "a" links to the victim as
    // well, so renaming gives it a second link to "new-id". The victim also cites doi:10.1000/a
    // from the same source, so its row would clash with the one inserted here.
    Case const cases[] = {
        { "a paper links to both ids", "INSERT INTO links VALUES ('a', 'new-id')" },
        { "the new id already cites the same key",
            "INSERT INTO connections VALUES ('new-id', 'doi:10.1000/a', NULL, 'refs', 'doi', NULL, NULL)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        run_sql(connection, std::string(c.setup));
        // Counted after the setup, so the row that causes the collision is part of what must
        // survive.
        std::size_t const old_rows = rows_naming("victim");
        std::size_t const new_rows = rows_naming("new-id");
        EXPECT_FALSE(rekey_paper_rows(connection, "new-id", "victim").has_value());
        EXPECT_FALSE(connection.in_transaction());
        EXPECT_EQ(rows_naming("victim"), old_rows);
        EXPECT_EQ(rows_naming("new-id"), new_rows);
        // Clears the collision, so that the next case can fail only for its own reason. `SetUp`
        // creates nothing under "new-id", so no other rows are lost.
        run_sql(connection,
            "DELETE FROM links WHERE link = 'new-id'; DELETE FROM connections WHERE src_paper_id = 'new-id'");
    }
}

TEST_F(PaperDeletion, RekeyOntoTheSameIdChangesNothing)
{
    // A rekey normally drops the old id's own rows, such as those in papers and authors. With
    // equal ids that would wipe out the paper itself, so the call has to succeed without touching
    // anything.
    std::size_t const before = rows_naming("victim");
    ASSERT_TRUE(rekey_paper_rows(connection, "victim", "victim").has_value());
    EXPECT_EQ(rows_naming("victim"), before);
}

} // namespace
