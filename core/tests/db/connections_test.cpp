/*
 * Checks how connection rows are written to an SQLite index, read back and turned into JSON. Tests
 * on the ConnectionStore fixture call the functions on a plain connection and compare rows as
 * text; those on a shared index open a temporary folder with open_index_db and reach the
 * connection through db.call. A replace covers one paper and one source, so the tests seed rows
 * that must go beside neighbours that must stay. The freshness marker in schema_meta is tested
 * apart from the rows: stamping sets it, marking stale removes it, and a write for a single paper
 * does not set it.
 */
#include <gtest/gtest.h>

#include "db/connections.h"
#include "support/index_fixture.h"
#include "db/index_db.h"
#include "db/schema.h"

#include <nlohmann/json.hpp>

#include <algorithm>

using namespace quorval;
using namespace quorval::db;
using namespace quorval::db::test;

namespace {

// A fresh index file with the full schema, used directly on this thread.
class ConnectionStore : public ::testing::Test, public db::test::IndexFixture {
protected:
    // Reads the whole table, so that rows a call should have left alone are checked as well. The
    // sort makes the result independent of insertion order: for one paper, manual comes before
    // refs, and within a source arxiv: keys come before doi: keys.
    std::vector<std::string> connection_rows()
    {
        return rows_of(connection, "SELECT src_paper_id, dst_canon, dst_paper_id, source, dst_kind, dst_label, "
                                    "dst_year FROM connections ORDER BY src_paper_id, source, dst_canon");
    }

};

// Rows as "src|canon|dst|source|kind|label|year" texts, so that a failure
// shows them readably.
std::vector<std::string> texts(std::vector<ConnectionRow> const& rows)
{
    // Keeps the order of the input, so a comparison also checks the order in which rows were
    // returned.
    std::vector<std::string> out;
    for (auto const& r : rows) {
        // An absent field prints as NULL, just as connection_rows shows it. A label holding the
        // text NULL would look the same, so the tests use none.
        out.push_back(r.src_paper_id + "|" + r.dst_canon + "|" + r.dst_paper_id.value_or("NULL") + "|" + r.source
            + "|" + r.dst_kind + "|" + r.dst_label.value_or("NULL") + "|"
            + (r.dst_year ? std::to_string(*r.dst_year) : "NULL"));
    }
    return out;
}

// Builds a row without label or year. The kind follows the prefix of the key, and a key that does
// not start with arxiv: counts as a DOI.
ConnectionRow row(std::string src, std::string canon, std::optional<std::string> dst, std::string source = "refs")
{
    // Has to be read before the next statement moves canon away. It points to a literal, so it
    // does not depend on canon afterwards.
    auto const kind = canon.starts_with("arxiv:") ? "arxiv" : "doi";
    return ConnectionRow { std::move(src), std::move(canon), std::move(dst), std::move(source), kind, std::nullopt,
        std::nullopt };
}

TEST_F(ConnectionStore, ReplaceTouchesOnlyThePapersRowsOfThatSource)
{
    // The second row shares the paper but not the source, the third shares the source but not the
    // paper. A delete that forgot either condition would take one of them.
    run_sql(connection, R"sql(
        INSERT INTO connections VALUES ('p1', 'doi:10.1/old', NULL, 'refs', 'doi', 'Old', 1999);
        INSERT INTO connections VALUES ('p1', 'doi:10.1/manual', NULL, 'manual', 'doi', NULL, NULL);
        INSERT INTO connections VALUES ('p2', 'doi:10.1/other', NULL, 'refs', 'doi', NULL, NULL);
    )sql");
    // The first row fills all seven fields and the second leaves the optional ones out, so both
    // real values and NULLs have to survive the write.
    ConnectionRow const fresh[] = {
        { "p1", "arxiv:2301.00001", "p2", "refs", "arxiv", "A Title", 2023 },
        row("p1", "doi:10.1/new", std::nullopt),
    };
    auto replaced = replace_paper_connections(connection, "p1", "refs", fresh);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
    EXPECT_EQ(connection_rows(), (std::vector<std::string> {
                                     "p1|doi:10.1/manual|NULL|manual|doi|NULL|NULL",
                                     "p1|arxiv:2301.00001|p2|refs|arxiv|A Title|2023",
                                     "p1|doi:10.1/new|NULL|refs|doi|NULL|NULL",
                                     "p2|doi:10.1/other|NULL|refs|doi|NULL|NULL",
                                 }));

    // An empty list is a valid replacement: it removes the paper's rows of that source and adds
    // none, as for a paper that no longer has references.
    ASSERT_TRUE(replace_paper_connections(connection, "p1", "refs", {}).has_value());
    EXPECT_EQ(connection_rows(), (std::vector<std::string> {
                                     "p1|doi:10.1/manual|NULL|manual|doi|NULL|NULL",
                                     "p2|doi:10.1/other|NULL|refs|doi|NULL|NULL",
                                 }));
}

TEST_F(ConnectionStore, FailedReplaceKeepsThePapersEarlierRows)
{
    // The trigger refuses one key, which makes an insert fail after the replace has begun. In
    // SQLite, RAISE(ABORT) undoes the failing statement only and leaves an open transaction open,
    // so the earlier work has to be rolled back by the replace itself.
    run_sql(connection, R"sql(
        INSERT INTO connections VALUES ('p1', 'doi:10.1/old', NULL, 'refs', 'doi', NULL, NULL);
        CREATE TRIGGER refuse_boom BEFORE INSERT ON connections WHEN NEW.dst_canon = 'doi:10.1/boom'
        BEGIN SELECT RAISE(ABORT, 'refused'); END;
    )sql");
    // The acceptable row stands before the refused one. Neither may remain afterwards, and the
    // deleted old row must be back.
    ConnectionRow const fresh[] = { row("p1", "doi:10.1/fine", std::nullopt), row("p1", "doi:10.1/boom", "p2") };
    auto replaced = replace_paper_connections(connection, "p1", "refs", fresh);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().message, "refused");
    // A transaction left open here would make the next BEGIN on this connection fail, since SQLite
    // does not nest them.
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(connection_rows(), (std::vector<std::string> { "p1|doi:10.1/old|NULL|refs|doi|NULL|NULL" }));
}

TEST_F(ConnectionStore, QueryConnectionRowsRefusesWhatARowCannotHold)
{
    // One query with the values for its numbered placeholders, in order.
    struct Case {
        std::string_view name;
        std::string sql;
        std::vector<std::string_view> parameters;
    };
    // The selects give seven columns in the order of a row: source paper, key, target paper,
    // source, kind, label, year. SQLite treats an unbound placeholder as NULL, so without a count
    // check the first case would quietly return no rows. 2147483648 is one more than a signed
    // 32-bit integer holds, and '2020' is refused for its type although it reads as a number.
    Case const cases[] = {
        { "too few parameters", "SELECT 'a', 'b', NULL, 'refs', 'doi', NULL, NULL WHERE ?1 = ?2", { "x" } },
        { "too many parameters", "SELECT 'a', 'b', NULL, 'refs', 'doi', NULL, NULL", { "x" } },
        { "NULL source paper", "SELECT NULL, 'b', NULL, 'refs', 'doi', NULL, NULL", {} },
        { "NULL kind", "SELECT 'a', 'b', NULL, 'refs', NULL, NULL, NULL", {} },
        { "year beyond 32 bits", "SELECT 'a', 'b', NULL, 'refs', 'doi', NULL, 2147483648", {} },
        { "year as text", "SELECT 'a', 'b', NULL, 'refs', 'doi', NULL, '2020'", {} },
        { "not a statement", "SELEKT 1", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const rows = query_connection_rows(connection, c.sql, c.parameters);
        EXPECT_FALSE(rows.has_value());
    }

    std::string_view const parameters[] = { "x" };
    // The counterpart to the refusals: both ends of the 32-bit range are accepted, and NULL is
    // fine for target paper and label. ?1 appears twice but is one placeholder, so one value is
    // the right count.
    auto const rows = query_connection_rows(connection,
        "SELECT ?1, 'doi:10.1/a', NULL, 'refs', 'doi', NULL, -2147483648 UNION ALL "
        "SELECT ?1, 'arxiv:1', 'q', 'refs', 'arxiv', 'T', 2147483647",
        parameters);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    EXPECT_EQ(texts(*rows), (std::vector<std::string> {
                                "x|doi:10.1/a|NULL|refs|doi|NULL|-2147483648",
                                "x|arxiv:1|q|refs|arxiv|T|2147483647",
                            }));
}

TEST_F(ConnectionStore, CanonMapIsReadFromThePapersInTableOrder)
{
    // The first two papers spell one DOI differently, and the third has nothing but an id in
    // folder form.
    run_sql(connection, R"sql(
        INSERT INTO papers (id, folder_path, arxiv_id, doi, title) VALUES
            ('first', '/u/first', NULL, '10.1000/SAME', 'Deep Learning for Everything Everywhere'),
            ('second', '/u/second', 'https://arxiv.org/abs/2301.12345v3', 'doi:10.1000/same', 'Short'),
            ('hep-th_9901001', '/u/old', NULL, NULL, NULL);
    )sql");
    auto const map = build_library_canon_map(connection);
    ASSERT_TRUE(map.has_value()) << map.error().text();
    // Both spellings fold to the same key, and the paper that comes first in the table keeps it.
    EXPECT_EQ(map->paper_for_canon("doi:10.1000/same"), "first");
    // Losing the DOI does not cost the second paper its arXiv key, which is stored without the v3.
    EXPECT_EQ(map->paper_for_canon("arxiv:2301.12345"), "second");
    EXPECT_EQ(map->paper_for_canon("arxiv:hep-th/9901001"), "hep-th_9901001");
    EXPECT_EQ(map->paper_for_title("deep learning: for everything, everywhere"), "first");
    // "Short" is too short to serve as a title key and the third paper has no title, which leaves
    // one entry.
    EXPECT_EQ(map->by_title().size(), 1u);

    // An unreadable table must come back as an error. An empty map would pass for a library
    // without papers, and references would then lose their links.
    run_sql(connection, "DROP TABLE papers");
    EXPECT_FALSE(build_library_canon_map(connection).has_value());
}

TEST_F(ConnectionStore, ReadsAPapersConnectionsInBothDirections)
{
    // Outgoing rows are found by their source paper, incoming ones by dst_paper_id. The row for
    // doi:10.1/x has no target paper, so it can appear only among the outgoing rows of a.
    run_sql(connection, R"sql(
        INSERT INTO connections VALUES ('a', 'doi:10.1/b', 'b', 'refs', 'doi', 'B', 2001);
        INSERT INTO connections VALUES ('a', 'doi:10.1/x', NULL, 'refs', 'doi', NULL, NULL);
        INSERT INTO connections VALUES ('c', 'arxiv:2101.00001', 'a', 'refs', 'arxiv', NULL, 2021);
        INSERT INTO connections VALUES ('b', 'doi:10.1/a', 'a', 'manual', 'doi', NULL, NULL);
    )sql");
    auto const a = read_paper_connections(connection, "a");
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(texts(a->outgoing), (std::vector<std::string> {
                                      "a|doi:10.1/b|b|refs|doi|B|2001",
                                      "a|doi:10.1/x|NULL|refs|doi|NULL|NULL",
                                  }));
    // Incoming rows are not limited to one source. The expected order has c before b and refs
    // before manual, so it follows neither the source paper nor the source name.
    EXPECT_EQ(texts(a->incoming), (std::vector<std::string> {
                                      "c|arxiv:2101.00001|a|refs|arxiv|NULL|2021",
                                      "b|doi:10.1/a|a|manual|doi|NULL|NULL",
                                  }));

    // A paper without rows, known or not, is a success with two empty lists and not an error.
    auto const unknown = read_paper_connections(connection, "nobody");
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(*unknown, PaperConnections {});
}

TEST(ConnectionJson, LeavesAbsentFieldsOutAndKeepsKeyOrder)
{
    ConnectionRow const full { "a", "doi:10.1/b", "b", "refs", "doi", "B", 2001 };
    // Compares the dumped text and not parsed values, because that also fixes the key order. A
    // default nlohmann::json object sorts its keys and would put dstCanon first.
    EXPECT_EQ(connection_row_json(full).dump(),
        R"({"srcPaperId":"a","dstCanon":"doi:10.1/b","dstPaperId":"b","source":"refs","dstKind":"doi",)"
        R"("dstLabel":"B","dstYear":2001})");
    EXPECT_EQ(connection_row_json(row("a", "arxiv:1", std::nullopt)).dump(),
        R"({"srcPaperId":"a","dstCanon":"arxiv:1","source":"refs","dstKind":"arxiv"})");
    PaperConnections const both { { full }, {} };
    // An empty list is written as [], unlike an absent field of a row, which is left out.
    EXPECT_EQ(paper_connections_json(both).dump(),
        R"({"outgoing":[)" + connection_row_json(full).dump() + R"(],"incoming":[]})");
}

// The operations that run on a universe's shared index connection.
TEST(ConnectionStoreOnIndex, FreshnessMarkerFollowsStampAndStale)
{
    // Declared before the index, so it is destroyed after it and the folder object outlives the
    // open database.
    TempFolder universe;
    auto index = open_index_db(universe.path());
    ASSERT_TRUE(index.has_value()) << index.error().text();
    auto& db = **index;

    // The result wraps a bool, so success of the call and the answer are checked separately.
    auto fresh = connections_are_fresh(db);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
    EXPECT_FALSE(*fresh) << "a new index has never been rebuilt";

    // Takes the folder and not the open index. Removing a marker that is not there succeeds, so a
    // caller need not ask first.
    ASSERT_TRUE(mark_connections_stale(universe.path()).has_value()) << "no marker to delete is fine";
    ASSERT_TRUE(db.call([](Connection& c) { return stamp_connections_rebuilt(c, 1234); }).has_value());
    EXPECT_EQ(connections_are_fresh(db), true);
    auto stamped = db.call([](Connection& c) -> IndexResult<std::string> {
        return value_of(c, "SELECT value FROM schema_meta WHERE key = 'connections_rebuilt_at'");
    });
    EXPECT_EQ(stamped, "1234");

    // The change is made by path while db is open, and the next read through db has to see it.
    ASSERT_TRUE(mark_connections_stale(universe.path()).has_value());
    EXPECT_EQ(connections_are_fresh(db), false);

    // A missing folder is an error, which keeps it apart from the harmless case of a missing
    // marker.
    TempFolder gone;
    EXPECT_FALSE(mark_connections_stale(gone.path() / "missing").has_value());
}

TEST(ConnectionStoreOnIndex, UpsertWritesTheRowsOfAPapersReferences)
{
    TempFolder universe;
    auto index = open_index_db(universe.path());
    ASSERT_TRUE(index.has_value()) << index.error().text();
    auto& db = **index;
    // The refs row for doi:10.1000/stale has to vanish in the upsert, while the manual row has to
    // survive it.
    ASSERT_TRUE(db.call([](Connection& c) -> IndexResult<void> {
                      return c.exec(R"sql(
                          INSERT INTO papers (id, folder_path, doi) VALUES
                              ('citing', '/u/citing', '10.1000/citing'), ('cited', '/u/cited', '10.1000/cited');
                          INSERT INTO connections VALUES ('citing', 'doi:10.1000/stale', NULL, 'refs', 'doi', NULL, NULL);
                          INSERT INTO connections VALUES ('citing', 'doi:10.1000/kept', NULL, 'manual', 'doi', NULL, NULL);
                      )sql");
                  }).has_value());

    auto const map = load_library_canon_map(db);
    ASSERT_TRUE(map.has_value()) << map.error().text();
    // Five references give two rows. The first becomes doi:10.1000/cited and hides its repeat, the
    // third is dropped as a self-citation, the fourth is keyed arxiv:2301.00001 with its DOI
    // ignored, and the last has neither a key nor a matching title.
    RefRow const references[] = {
        { std::nullopt, "https://doi.org/10.1000/CITED", "Cited First", 2020 },
        { std::nullopt, "10.1000/cited", "Cited Again", 2021 }, // Same key: the first reference wins.
        { std::nullopt, "10.1000/citing", std::nullopt, std::nullopt }, // The paper itself.
        { "2301.00001v2", "10.1000/ignored", std::nullopt, std::nullopt },
        { std::nullopt, std::nullopt, "No identifier and an unknown title", std::nullopt },
    };
    auto const written = upsert_paper_connections(db, "citing", references, **map);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    // Counts the rows written, not the references passed in and not the manual row that stays in
    // the table.
    EXPECT_EQ(*written, 2u);

    auto const connections = load_paper_connections(db, "citing");
    ASSERT_TRUE(connections.has_value()) << connections.error().text();
    auto outgoing = texts(connections->outgoing);
    // Sorted here so that the test does not rely on the order in which the rows come back.
    std::sort(outgoing.begin(), outgoing.end());
    EXPECT_EQ(outgoing, (std::vector<std::string> {
                            "citing|arxiv:2301.00001|NULL|refs|arxiv|NULL|NULL",
                            "citing|doi:10.1000/cited|cited|refs|doi|Cited First|2020",
                            "citing|doi:10.1000/kept|NULL|manual|doi|NULL|NULL",
                        }));
    auto const cited = load_paper_connections(db, "cited");
    ASSERT_TRUE(cited.has_value());
    // The row written for the citing paper, seen from its other end: it is found because the
    // upsert filled in dst_paper_id.
    EXPECT_EQ(cited->incoming.size(), 1u);
    EXPECT_EQ(connections_are_fresh(db), false) << "a per-paper write does not make the table fresh";
}

} // namespace
