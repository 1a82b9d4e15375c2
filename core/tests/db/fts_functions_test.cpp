#include <gtest/gtest.h>

#include "support/index_fixture.h"
#include "db/fts_functions.h"

#include <fmt/format.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace quorval::db;
using namespace quorval::db::test;

namespace {

// Text with what changes an excerpt: sentence ends ("." and ":" before white
// space), other punctuation, tabs and line breaks, accents, words that stem
// alike ("run", "running", "runs"), and lengths on both sides of the window.
std::string random_text(std::mt19937& random, int max_words)
{
    static constexpr char const* kWords[] = { "graph", "graphs", "neural", "network", "networks", "run", "running",
        "runs", "attention", "model", "models", "café", "naïve", "Über", "learning", "learned", "data", "x",
        "a", "of", "the", "2021", "été", "GRAPH" };
    static constexpr char const* kGaps[] = { " ", " ", " ", "  ", ". ", ": ", ", ", ".\n", "\t", " - ", ".", "; ",
        " (", ") ", "...", ":\t", " \r\n" };
    int const words = std::uniform_int_distribution<int>(0, max_words)(random);
    std::string text;
    if (std::uniform_int_distribution<int>(0, 5)(random) == 0)
        text += "  ";
    for (int i = 0; i < words; ++i) {
        if (i > 0)
            text += kGaps[std::uniform_int_distribution<std::size_t>(0, std::size(kGaps) - 1)(random)];
        text += kWords[std::uniform_int_distribution<std::size_t>(0, std::size(kWords) - 1)(random)];
    }
    if (std::uniform_int_distribution<int>(0, 3)(random) == 0)
        text += ".";
    return text;
}

// Queries of every shape the search box and FTS5 allow: single words,
// stems, prefixes, phrases, OR, column filters, NEAR, repeated words.
constexpr char const* kQueries[] = {
    "graph",
    "\"neural\" \"network\"*",
    "\"run\"",
    "attention OR models",
    "\"neural network\"",
    "\"the graph\" data",
    "title: graph",
    "caf*",
    "x OR a OR of",
    "NEAR(neural data, 3)",
    "\"graph graph\"",
    "uber",
    "graph NOT data",
};

class FtsFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto registered = register_fts_functions(connection);
        ASSERT_TRUE(registered.has_value()) << registered.error().text();
        // The index's own table, with gaps in its rowids as deletes leave
        // them, and another whose row sizes the ranking must not take from it.
        fill("papers_fts", 20261217);
        run_sql(connection, "DELETE FROM papers_fts WHERE rowid % 7 = 3 OR rowid BETWEEN 100 AND 140");
        fill("other_fts", 7);
    }

    void fill(std::string const& table, unsigned seed)
    {
        run_sql(connection,
            "CREATE VIRTUAL TABLE " + table
                + " USING fts5(id UNINDEXED, title, abstract, body, authors, tokenize = 'porter unicode61')");
        run_sql(connection, "BEGIN");
        std::mt19937 random(seed);
        auto insert = connection.prepare("INSERT INTO " + table + " (id, title, abstract, body, authors) VALUES (?, ?, ?, ?, ?)");
        ASSERT_TRUE(insert.has_value());
        for (int row = 0; row < 300; ++row) {
            auto title = random_text(random, 12);
            auto abstract = random_text(random, 40);
            auto body = random_text(random, 400);
            auto authors = random_text(random, 6);
            // Some rows leave a column NULL, as an index written by hand may.
            bool const null_abstract = row % 23 == 0;
            auto bound = null_abstract ? insert->bind_all(row, title, nullptr, body, authors)
                                       : insert->bind_all(row, title, abstract, body, authors);
            ASSERT_TRUE(bound.has_value());
            ASSERT_TRUE(insert->step().has_value());
            insert->reset();
        }
        run_sql(connection, "COMMIT");
    }

    // Runs `sql` with `query` bound and hands every row to `check`, until
    // `check` answers false; returns the number of rows checked.
    int each_row(std::string const& sql, char const* query, std::function<bool(Statement const&)> const& check)
    {
        auto statement = connection.prepare(sql);
        EXPECT_TRUE(statement.has_value()) << statement.error().text();
        if (!statement || !statement->bind(1, query))
            return 0;
        int rows = 0;
        for (;;) {
            auto row = statement->step();
            if (!row) {
                ADD_FAILURE() << row.error().text() << " for " << query;
                break;
            }
            if (!*row)
                break;
            ++rows;
            if (!check(*statement))
                break;
        }
        return rows;
    }

    TempFolder folder;
    Connection connection = open_file(folder.path() / "index.db");
};

// Every row of every query gets exactly the excerpt FTS5's snippet() makes,
// whatever the column argument and window size.
TEST_F(FtsFunctionsTest, MatchesFts5SnippetOnEveryRow)
{
    static constexpr int kColumns[] = { -1, 1, 3 };
    static constexpr int kTokens[] = { 16, 1, 3, 40 };
    int compared = 0;
    for (char const* query : kQueries) {
        for (int column : kColumns) {
            for (int tokens : kTokens) {
                auto const sql = fmt::format(
                    "SELECT id, snippet(papers_fts, {0}, '[', ']', '…', {1}),"
                    " quorval_snippet(papers_fts, {0}, '[', ']', '…', {1}) FROM papers_fts WHERE papers_fts MATCH ?",
                    column, tokens);
                compared += each_row(sql, query, [&](Statement const& row) {
                    bool const same = row.column_is_null(1) == row.column_is_null(2)
                        && (row.column_is_null(1) || row.column_text(1) == row.column_text(2));
                    EXPECT_TRUE(same) << "query " << query << ", column " << column << ", tokens " << tokens
                                      << ", row " << row.column_text(0) << ": " << row.column_text(1) << " against "
                                      << row.column_text(2);
                    return same;
                });
            }
        }
    }
    EXPECT_GT(compared, 1000) << "the fixture should give the queries plenty of rows";
}

// The same score as bm25() to the last bit, with and without column
// weights, so the ranking never differs; on another table as well.
TEST_F(FtsFunctionsTest, RanksExactlyAsBm25)
{
    static constexpr char const* kWeights[] = { "", ", 0.0, 10.0, 5.0, 1.0, 10.0", ", 2.5", ", 0.0, 0.0, 0.0, 0.0, 0.0, 3.0" };
    for (char const* table : { "papers_fts", "other_fts" }) {
        int compared = 0;
        for (char const* query : kQueries) {
            for (char const* weights : kWeights) {
                auto const sql = fmt::format(
                    "SELECT id, bm25({0}{1}), quorval_bm25({0}{1}) FROM {0} WHERE {0} MATCH ?", table, weights);
                compared += each_row(sql, query, [&](Statement const& row) {
                    EXPECT_EQ(row.column_double(1), row.column_double(2))
                        << table << ": query " << query << ", weights \"" << weights << "\", row "
                        << row.column_text(0);
                    return row.column_double(1) == row.column_double(2);
                });
            }
        }
        EXPECT_GT(compared, 1000) << table;
    }

    // As the table's rank, in the order the search list asks for.
    auto ranked_ids = [&](std::string const& rank) {
        return quorval::db::test::rows_of(connection,
            "SELECT id FROM papers_fts WHERE papers_fts MATCH 'graph OR neural' AND rank MATCH '" + rank
                + "' ORDER BY rank, id");
    };
    auto const ids = ranked_ids("quorval_bm25(0.0, 10.0, 5.0, 1.0, 10.0)");
    EXPECT_GT(ids.size(), 50u);
    EXPECT_EQ(ids, ranked_ids("bm25(0.0, 10.0, 5.0, 1.0, 10.0)"));
}

// Row sizes kept from one query must not outlive a write, whether this
// connection (committed or not) or another one makes it. The first row of each query keeps its
// size, so only a kept size could give the later rows theirs.
TEST_F(FtsFunctionsTest, RankingFollowsWritesOfEitherConnection)
{
    auto mismatches = [&](char const* query) {
        int differing = 0;
        int const rows = each_row(
            "SELECT id, bm25(papers_fts), quorval_bm25(papers_fts) FROM papers_fts WHERE papers_fts MATCH ?", query,
            [&](Statement const& row) {
                differing += row.column_double(1) != row.column_double(2) ? 1 : 0;
                return true;
            });
        EXPECT_GT(rows, 50) << query;
        return differing;
    };
    EXPECT_EQ(mismatches("graph"), 0);
    run_sql(connection, "UPDATE papers_fts SET body = body || ' graph graph graph graph' WHERE rowid > 20");
    EXPECT_EQ(mismatches("graph"), 0);
    // Inside a transaction that is still open, too.
    run_sql(connection, "BEGIN");
    run_sql(connection, "UPDATE papers_fts SET abstract = 'graph' WHERE rowid > 25");
    EXPECT_EQ(mismatches("graph"), 0);
    run_sql(connection, "COMMIT");

    Connection other = open_file(folder.path() / "index.db");
    run_sql(other, "UPDATE papers_fts SET title = title || ' neural graph data model' WHERE rowid > 30");
    EXPECT_EQ(mismatches("graph"), 0);
}

// A search ranked inside a transaction that is then rolled back must not
// leave the transaction's row sizes behind for the searches after it: the
// rollback undoes the rows, but neither the connection's change count nor the
// file's data version goes back.
TEST_F(FtsFunctionsTest, RankingForgetsRowSizesOfARolledBackTransaction)
{
    auto mismatches = [&](char const* query) {
        int differing = 0;
        each_row("SELECT id, bm25(papers_fts), quorval_bm25(papers_fts) FROM papers_fts WHERE papers_fts MATCH ?",
            query, [&](Statement const& row) {
                differing += row.column_double(1) != row.column_double(2) ? 1 : 0;
                return true;
            });
        return differing;
    };
    // The first rows keep their sizes, so the first ranked row agrees with
    // FTS5 and only kept sizes can give the later rows theirs.
    run_sql(connection, "BEGIN");
    run_sql(connection,
        "UPDATE papers_fts SET body = body || ' ' || (SELECT group_concat('padding', ' ') FROM"
        " (SELECT 1 FROM papers_fts LIMIT 200)) WHERE rowid > 60");
    EXPECT_EQ(mismatches("graph"), 0);
    run_sql(connection, "ROLLBACK");
    EXPECT_EQ(mismatches("graph"), 0);
    EXPECT_EQ(mismatches("graph OR neural"), 0);
}

TEST_F(FtsFunctionsTest, WrongArgumentCountIsAnError)
{
    auto statement = connection.prepare(
        "SELECT quorval_snippet(papers_fts, -1, '[', ']') FROM papers_fts WHERE papers_fts MATCH 'graph'");
    ASSERT_TRUE(statement.has_value());
    auto row = statement->step();
    ASSERT_FALSE(row.has_value());
    EXPECT_NE(row.error().message.find("wrong number of arguments"), std::string::npos) << row.error().message;
}

} // namespace
