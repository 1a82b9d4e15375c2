/*
 * Writes rows into the `connections` table and checks how they are read back as a citation graph.
 * A row whose third column holds a paper id must come back as an edge, and a row with NULL there
 * as an external target grouped under its key. The two `texts` overloads flatten both results into
 * strings so that a whole case can be compared at once. The last test repeats this with the
 * functions that take a universe folder instead of a connection.
 */
#include <gtest/gtest.h>

#include "support/index_fixture.h"
#include "db/graph.h"
#include "db/index_db.h"
#include "db/schema.h"

#include <algorithm>

using namespace quorval;
using namespace quorval::db;
using namespace quorval::db::test;

namespace {

class CitationGraph : public ::testing::Test, public db::test::IndexFixture {
};

// Targets as "canon|kind|id|citing,ids|label|year" texts, in map order.
std::vector<std::string> texts(ExternalCitations const& targets)
{
    std::vector<std::string> out;
    for (auto const& [key, t] : targets) {
        // The map key has to repeat the target's own canon, because the text below prints only the
        // latter.
        EXPECT_EQ(key, t.canon);
        std::string citing;
        for (auto const& id : t.citing_paper_ids)
            citing += (citing.empty() ? "" : ",") + id;
        out.push_back(t.canon + "|" + t.kind + "|" + t.id + "|" + citing + "|" + t.label.value_or("NULL") + "|"
            + (t.year ? std::to_string(*t.year) : "NULL"));
    }
    return out;
}

std::vector<std::string> texts(std::vector<CitationEdge> const& edges)
{
    std::vector<std::string> out;
    for (auto const& e : edges)
        out.push_back(e.src_paper_id + ">" + e.dst_paper_id);
    // Edges are sorted here, so the tests promise nothing about the order they are read in.
    // Duplicates survive the sort, which lets a case expect "a>b" twice. External targets are
    // deliberately compared in map order instead.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(CitationGraph, ReadsEdgesAndExternalTargets)
{
    struct Case {
        std::string_view name;
        std::string rows; // VALUES tuples of `connections`.
        std::vector<std::string> edges;
        std::vector<std::string> externals;
    };
    // Title and year are picked separately, in order of citing paper and not of insertion. In "two
    // papers cite one DOI" the row of `z` goes in first, yet `a` supplies X2 and 1999. In the next
    // case `a` has only the year 2000 and `b` only the title, so the target combines them as
    // "Late" and 2000, and the values of `c` are ignored.
    Case const cases[] = {
        { "empty table", "", {}, {} },
        { "all inside the library",
            "('a', 'doi:10.1/b', 'b', 'refs', 'doi', 'B', 2001), ('b', 'arxiv:2101.1', 'c', 'refs', 'arxiv', NULL, NULL)",
            { "a>b", "b>c" }, {} },
        { "one paper cites another under two keys",
            "('a', 'doi:10.1/b', 'b', 'refs', 'doi', NULL, NULL), ('a', 'arxiv:2101.2', 'b', 'refs', 'arxiv', NULL, NULL)",
            { "a>b", "a>b" }, {} },
        { "two papers cite one DOI",
            "('z', 'doi:10.1/x', NULL, 'refs', 'doi', 'X', 2000), ('a', 'doi:10.1/x', NULL, 'refs', 'doi', 'X2', 1999)",
            {}, { "doi:10.1/x|doi|10.1/x|a,z|X2|1999" } },
        { "title and year from the first rows that have them",
            "('a', 'doi:10.1/x', NULL, 'refs', 'doi', NULL, 2000), ('b', 'doi:10.1/x', NULL, 'refs', 'doi', 'Late', NULL),"
            "('c', 'doi:10.1/x', NULL, 'refs', 'doi', 'Later', 1990)",
            {}, { "doi:10.1/x|doi|10.1/x|a,b,c|Late|2000" } },
        { "one paper under two sources is listed once",
            "('a', 'doi:10.1/x', NULL, 'refs', 'doi', NULL, NULL), ('a', 'doi:10.1/x', NULL, 'manual', 'doi', NULL, NULL)",
            {}, { "doi:10.1/x|doi|10.1/x|a|NULL|NULL" } },
        { "prefixes and keys without one, in key order",
            "('a', 'arxiv:hep-th/9901001', NULL, 'refs', 'arxiv', NULL, NULL), ('a', 'odd key', NULL, 'refs', 'doi', NULL, NULL),"
            "('a', 'doi:10.1/b', 'b', 'refs', 'doi', NULL, NULL)",
            { "a>b" },
            { "arxiv:hep-th/9901001|arxiv|hep-th/9901001|a|NULL|NULL", "odd key|doi|odd key|a|NULL|NULL" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one connection, so the rows of the previous case must go first.
        run_sql(connection, "DELETE FROM connections");
        // With no tuples the statement would end after VALUES, which is a syntax error.
        if (!c.rows.empty())
            run_sql(connection, "INSERT INTO connections VALUES " + c.rows);
        auto const edges = read_citation_edges(connection);
        ASSERT_TRUE(edges.has_value()) << edges.error().text();
        EXPECT_EQ(texts(*edges), c.edges);
        auto const externals = read_external_citations(connection);
        ASSERT_TRUE(externals.has_value()) << externals.error().text();
        EXPECT_EQ(texts(*externals), c.externals);
    }
}

TEST_F(CitationGraph, AYearBeyondThirtyTwoBitsFailsTheWholeRead)
{
    // 4294967296 is 2^32, so cutting it to 32 bits would give a plausible-looking 0. The good row
    // next to it must not come back as a partial result.
    run_sql(connection, R"sql(
        INSERT INTO connections VALUES ('a', 'doi:10.1/fine', NULL, 'refs', 'doi', NULL, 2000);
        INSERT INTO connections VALUES ('a', 'doi:10.1/huge', NULL, 'refs', 'doi', NULL, 4294967296);
    )sql");
    EXPECT_FALSE(read_external_citations(connection).has_value());
}

TEST(CitationGraphOnIndex, ReadsThroughTheUniversesIndex)
{
    TempFolder universe;
    auto index = open_index_db(universe.path());
    ASSERT_TRUE(index.has_value()) << index.error().text();
    ASSERT_TRUE((*index)
                    ->call([](Connection& c) {
                        return c.exec("INSERT INTO connections VALUES ('a', 'doi:10.1/b', 'b', 'refs', 'doi', NULL, NULL),"
                                      "('a', 'doi:10.1/x', NULL, 'refs', 'doi', NULL, NULL)");
                    })
                    .has_value());
    auto const edges = list_citation_edges(universe.path());
    ASSERT_TRUE(edges.has_value()) << edges.error().text();
    EXPECT_EQ(texts(*edges), std::vector<std::string> { "a>b" });
    auto const externals = list_external_citations(universe.path());
    ASSERT_TRUE(externals.has_value()) << externals.error().text();
    EXPECT_EQ(texts(*externals), std::vector<std::string> { "doi:10.1/x|doi|10.1/x|a|NULL|NULL" });

    // The subfolder was never created. Both readers must report an error, since an empty list
    // would look like a library without citations.
    EXPECT_FALSE(list_citation_edges(universe.path() / "missing").has_value());
    EXPECT_FALSE(list_external_citations(universe.path() / "missing").has_value());
}

} // namespace
