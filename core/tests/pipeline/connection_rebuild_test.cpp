/*
 * Runs rebuild_connections_from_disk on a temporary universe with a real index database, then
 * reads the `connections` and `schema_meta` tables back with SQL. The fixture opens the index
 * first; tests then add papers, each a folder on disk plus a `papers` row, and may plant old rows
 * or a refusing trigger before the rebuild. Rebuilds that succeed are judged by their rows, counts
 * and time marker. Rebuilds that fail have to leave the earlier rows and marker as they were, also
 * while several threads are reading.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/error.h"
#include "pipeline/connection_rebuild.h"
#include "db/connections.h"
#include "support/index_fixture.h"
#include "db/index_db.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

using namespace quorval;
using namespace quorval::db;
using namespace quorval::pipeline;
using namespace quorval::db::test;

namespace {

// The clock is fixed here so that the marker can be compared exactly. The last three digits are
// not zero, so a marker cut down to whole seconds would show.
constexpr std::int64_t kClockMs = 1'700'000'000'123;

// A universe folder with its index, paper folders (metadata.yaml and, when
// given, references.json) and their `papers` rows.
class ConnectionRebuild : public ::testing::Test {
protected:
    ConnectionRebuild()
        : clock(rt::SystemTime(std::chrono::milliseconds(kClockMs)))
    {
    }

    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so the tests can use `index`
        // without checking it.
        auto opened = open_index_db(universe.path());
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        index = *opened;
    }

    // A test sets just the identifier that the match should go through; fields left empty reach
    // the `papers` row as nullopt.
    struct Paper {
        std::string id;
        std::optional<std::string> arxiv_id;
        std::optional<std::string> doi;
        std::optional<std::string> title;
    };

    void add_paper(Paper const& paper, std::optional<std::string_view> references_json)
    {
        // The folder is named after the paper's id, and `folder_path` holds the same path. Nothing
        // here creates the folder beforehand, so write_text has to make missing parents.
        auto const folder = universe.path() / paper.id;
        quorval::test::write_text(folder / "metadata.yaml", "title: " + paper.title.value_or("Untitled") + "\n");
        // nullopt writes no file at all, while an empty string writes an empty file. The two are
        // separate cases further down.
        if (references_json)
            quorval::test::write_text(folder / "references.json", *references_json);
        // Goes through the index's own connection, so the row is stored before the rebuild starts.
        // The ASSERT below leaves only this helper when it fails; the calling test carries on with
        // the failure recorded.
        auto added = index->call([&](Connection& c) -> IndexResult<void> {
            auto insert = QV_TRY(
                c.prepare("INSERT INTO papers (id, folder_path, arxiv_id, doi, title) VALUES (?, ?, ?, ?, ?)"));
            QV_TRY(insert.bind_all(paper.id, folder.string(), paper.arxiv_id, paper.doi, paper.title));
            QV_TRY(insert.step());
            return {};
        });
        ASSERT_TRUE(added.has_value()) << added.error().text();
    }

    void exec(std::string sql)
    {
        auto done = index->call([&](Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    // Each row comes back as one string with its columns joined by `|` and SQL NULL spelled
    // `NULL`, which is the form the expected lists use.
    std::vector<std::string> rows(std::string const& sql)
    {
        return *index->call([&](Connection& c) -> IndexResult<std::vector<std::string>> { return rows_of(c, sql); });
    }

    // The ORDER BY makes the comparison independent of the order in which rows were inserted. A
    // NULL in the third column is a cited work that no paper in the library matches.
    std::vector<std::string> connection_rows()
    {
        return rows("SELECT src_paper_id, dst_canon, dst_paper_id, source, dst_kind, dst_label, dst_year "
                    "FROM connections ORDER BY src_paper_id, dst_canon, source");
    }

    // The name pattern leaves out the indexes SQLite makes by itself for keys, which are named
    // sqlite_autoindex_.
    std::vector<std::string> connection_indexes()
    {
        return rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'connections' "
                    "AND name LIKE 'idx_%' ORDER BY name");
    }

    // Gives a missing marker a text of its own, so tests can tell "never stamped" from a stamped
    // value with one comparison.
    std::string marker()
    {
        auto const values = rows("SELECT value FROM schema_meta WHERE key = 'connections_rebuilt_at'");
        return values.empty() ? "absent" : values.front();
    }

    // Members are destroyed in reverse order, so the index handle is released before the folder
    // that holds its database goes.
    TempFolder universe;
    rt::ManualClock clock;
    std::shared_ptr<IndexDb> index;
};

// The first paper has six references and four of them give rows. The arXiv id wins over the DOI
// beside it, so 10.9999/not-used appears nowhere; `v3`, the `DOI:` prefix and letter case are
// dropped before matching. The short title and the entry with only `raw` yield no key and so no
// row.
TEST_F(ConnectionRebuild, KeysMeetLibraryPapersByArxivDoiAndTitle)
{
    // The citing papers come first, so their targets are imported after them.
    add_paper({ "citer", std::nullopt, std::nullopt, "The Citing Paper" }, R"({
  "version": 2,
  "references": [
    { "raw": "x", "arxivId": "https://arxiv.org/abs/2301.12345v3", "doi": "10.9999/not-used", "title": "Attention" },
    { "doi": "DOI: 10.1000/XYZ", "year": 2017 },
    { "title": "A long enough title, for matching!" },
    { "doi": "10.5555/outside", "title": "Outside Work", "year": 2019 },
    { "title": "Too short" },
    { "raw": "nothing to key" }
  ]
})");
    // The DOI here is the one citer names as 10.5555/outside, written as a link and in capitals.
    // Both must end in the same key, or the count of outside works would be 2.
    add_paper({ "citer2", std::nullopt, std::nullopt, std::nullopt },
        R"({"references": [{"doi": "https://doi.org/10.5555/OUTSIDE"}, {"arxivId": "hep-th/9901001v2"}]})");
    add_paper({ "p-arxiv", "2301.12345", std::nullopt, std::nullopt }, std::nullopt);
    add_paper({ "p-doi", std::nullopt, "10.1000/xyz", std::nullopt }, std::nullopt);
    // Differs from the cited title in capitals and punctuation only. The paper has neither arXiv
    // id nor DOI, so the expected key is built from its id: `arxiv:p-title`.
    add_paper({ "p-title", std::nullopt, std::nullopt, "A Long Enough Title for Matching" }, std::nullopt);
    // Has no arXiv id in its row. It is found through its id, where `_` stands for the slash of
    // hep-th/9901001, after the `v2` of the reference is dropped.
    add_paper({ "hep-th_9901001", std::nullopt, std::nullopt, std::nullopt }, std::nullopt);
    // Two earlier rows with different fates: the `refs` row of a paper that is no longer in the
    // library must go, and the `manual` row must survive.
    exec(R"sql(
        INSERT INTO connections VALUES ('gone', 'doi:10.1000/xyz', 'p-doi', 'refs', 'doi', NULL, NULL);
        INSERT INTO connections VALUES ('citer', 'doi:10.1000/manual', NULL, 'manual', 'doi', NULL, NULL);
    )sql");

    auto const stats = rebuild_connections_from_disk(universe.path(), clock);
    ASSERT_TRUE(stats.has_value()) << stats.error().text();
    EXPECT_EQ(connection_rows(), (std::vector<std::string> {
                                     "citer|arxiv:2301.12345|p-arxiv|refs|arxiv|Attention|NULL",
                                     "citer|arxiv:p-title|p-title|refs|arxiv|A long enough title, for matching!|NULL",
                                     "citer|doi:10.1000/manual|NULL|manual|doi|NULL|NULL",
                                     "citer|doi:10.1000/xyz|p-doi|refs|doi|NULL|2017",
                                     "citer|doi:10.5555/outside|NULL|refs|doi|Outside Work|2019",
                                     "citer2|arxiv:hep-th/9901001|hep-th_9901001|refs|arxiv|NULL|NULL",
                                     "citer2|doi:10.5555/outside|NULL|refs|doi|NULL|NULL",
                                 }));
    // The table holds seven rows, but the manual one was not written by the rebuild and is not
    // counted. The outside work is cited by two papers and counts once.
    EXPECT_EQ(*stats, (ConnectionRebuildStats { .externals_tracked = 1, .rows = 6 }));
    EXPECT_EQ(connection_rebuild_stats_json(*stats).dump(), R"({"externalsTracked":1,"rows":6})");
    EXPECT_EQ(marker(), std::to_string(kClockMs));
    EXPECT_EQ(connections_are_fresh(*index), true);
    // A successful rebuild has to end with both secondary indexes in place as well.
    EXPECT_EQ(connection_indexes(), (std::vector<std::string> { "idx_connections_dst_canon", "idx_connections_dst_paper_id" }));
}

// All the cases sit in one library and go through one rebuild, so a file that cannot be used must
// neither stop the run nor take the good paper's row with it.
TEST_F(ConnectionRebuild, AReferenceFileThatCannotBeUsedCostsOnlyItsPaper)
{
    struct Case {
        std::string_view name;
        std::optional<std::string_view> file; // nullopt: no references.json at all.
        bool gives_row;
    };
    // A year that is not a plain integer, or a key given twice, costs the whole file and not just
    // that field. In the UTF-8 case, \xc3 opens a two-byte character but \x28 cannot continue one.
    // Unknown keys are passed over at both levels, so the last case still gives its row.
    Case const cases[] = {
        { "missing", std::nullopt, false },
        { "empty", "", false },
        { "year with a fraction", R"({"references": [{"doi": "10.1000/c", "year": 2020.0}]})", false },
        { "year as text", R"({"references": [{"doi": "10.1000/c", "year": "2020"}]})", false },
        { "doi given twice", R"({"references": [{"doi": "10.1000/c", "doi": "10.1000/d"}]})", false },
        { "not JSON", "{\"references\": [", false },
        { "not UTF-8", "{\"references\": [{\"doi\": \"10.1000/c\", \"title\": \"\xc3\x28\"}]}", false },
        { "no references key", R"({"version": 2})", false },
        { "extra keys everywhere", R"({"v": [1], "references": [{"doi": "10.1000/c", "x": {"y": null}}]})", true },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        add_paper({ "paper-" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt }, cases[i].file);
    // A folder where the file should be cannot be read as one.
    add_paper({ "folder-in-the-way", std::nullopt, std::nullopt, std::nullopt }, std::nullopt);
    std::filesystem::create_directories(universe.path() / "folder-in-the-way" / "references.json");

    auto const stats = rebuild_connections_from_disk(universe.path(), clock);
    ASSERT_TRUE(stats.has_value()) << stats.error().text();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The number in the paper's id is its place in `cases`, which ties each row count back to
        // its case.
        auto const paper_rows = rows("SELECT dst_canon FROM connections WHERE src_paper_id = 'paper-"
            + std::to_string(i) + "'");
        EXPECT_EQ(paper_rows.size(), cases[i].gives_row ? 1u : 0u);
    }
    // The total also covers the paper with a folder in the way, which has no case of its own and
    // must add nothing.
    EXPECT_EQ(stats->rows, 1u);
    // Skipped files do not hold back the marker; the rebuild as a whole counts as done.
    EXPECT_EQ(marker(), std::to_string(kClockMs));
}

TEST_F(ConnectionRebuild, AnEmptyLibraryStillStampsTheMarker)
{
    // With no papers there is nothing to insert, so this leftover row shows that old `refs` rows
    // are cleared all the same.
    exec("INSERT INTO connections VALUES ('gone', 'doi:10.1000/a', NULL, 'refs', 'doi', NULL, NULL)");
    // Taken before the rebuild, so the check holds whatever size the connection starts with.
    auto const cache_size = rows("PRAGMA cache_size");
    auto const stats = rebuild_connections_from_disk(universe.path(), clock);
    ASSERT_TRUE(stats.has_value()) << stats.error().text();
    EXPECT_EQ(*stats, ConnectionRebuildStats {});
    EXPECT_TRUE(connection_rows().empty());
    EXPECT_EQ(marker(), std::to_string(kClockMs));
    EXPECT_EQ(rows("PRAGMA cache_size"), cache_size) << "the rebuild's larger page cache is given back";
}

// By the time the trigger refuses `boom`, the old row may be deleted and `fine` inserted. Both
// have to be undone together, or the table would hold half a rebuild.
TEST_F(ConnectionRebuild, AFailedInsertLeavesRowsAndMarkerAsTheyWere)
{
    add_paper({ "citer", std::nullopt, std::nullopt, std::nullopt },
        R"({"references": [{"doi": "10.1000/fine"}, {"doi": "10.1000/boom"}]})");
    // The planted marker differs from the clock's time, so a stamp written before the failure and
    // not rolled back would be seen.
    exec(R"sql(
        INSERT INTO connections VALUES ('citer', 'doi:10.1000/old', NULL, 'refs', 'doi', NULL, NULL);
        INSERT OR REPLACE INTO schema_meta(key, value) VALUES ('connections_rebuilt_at', '42');
        CREATE TRIGGER refuse_boom BEFORE INSERT ON connections WHEN NEW.dst_canon = 'doi:10.1000/boom'
        BEGIN SELECT RAISE(ABORT, 'refused'); END;
    )sql");
    auto const before = connection_rows();

    auto const stats = rebuild_connections_from_disk(universe.path(), clock);
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().message, "refused");
    EXPECT_EQ(connection_rows(), before);
    EXPECT_EQ(marker(), "42");
    // The rebuild drops the secondary indexes while it inserts; a failure
    // gives them back with everything else.
    EXPECT_EQ(connection_indexes(), (std::vector<std::string> { "idx_connections_dst_canon", "idx_connections_dst_paper_id" }));

    // The trigger is still in place, so the second rebuild fails too. This time no marker exists,
    // and the failed run must not create one.
    exec("DELETE FROM schema_meta WHERE key = 'connections_rebuilt_at'");
    ASSERT_FALSE(rebuild_connections_from_disk(universe.path(), clock).has_value());
    EXPECT_EQ(marker(), "absent");
    EXPECT_EQ(connection_rows(), before);
}

TEST_F(ConnectionRebuild, ALargeLibraryIsReadOnSeveralThreadsWithEveryPaperInPlace)
{
    // Enough papers for the reading to be shared out; each cites the next
    // one by DOI, so a list read into the wrong paper's slot shows.
    constexpr int kPapers = 700;
    // The modulo closes the ring: p699 cites 10.1000/0, which is p0. Every citation therefore
    // meets a library paper, giving 700 rows and no outside works.
    for (int i = 0; i < kPapers; ++i) {
        // The `)` after the slash closes the raw string and is not part of the DOI; for i = 4 the
        // text reads 10.1000/5.
        add_paper({ "p" + std::to_string(i), std::nullopt, "10.1000/" + std::to_string(i), std::nullopt },
            R"({"references": [{"doi": "10.1000/)" + std::to_string((i + 1) % kPapers) + R"("}]})");
    }
    auto const stats = rebuild_connections_from_disk(universe.path(), clock);
    ASSERT_TRUE(stats.has_value()) << stats.error().text();
    EXPECT_EQ(stats->rows, static_cast<std::uint64_t>(kPapers));
    // This check is needed beside the query below: a NULL target is neither equal nor unequal in
    // SQL, so `<>` would not count it.
    EXPECT_EQ(stats->externals_tracked, 0u);
    // Works out the expected target from the source id: `p41` gives 41, plus one is 42, so the row
    // must point at `p42`. For p699 the remainder is 0, so `p0`.
    auto const wrong = rows("SELECT COUNT(*) FROM connections WHERE dst_paper_id <> "
                            "'p' || ((CAST(SUBSTR(src_paper_id, 2) AS INTEGER) + 1) % 700)");
    EXPECT_EQ(wrong, (std::vector<std::string> { "0" }));
}

TEST_F(ConnectionRebuild, AFailureWhileHelpersReadAheadEndsTheRebuildAndKeepsTheOldRows)
{
    // More papers than the helpers may read ahead of the writer, and an
    // insert refused early on: the helpers waiting for room must be let go
    // and the transaction undone.
    constexpr int kPapers = 2000;
    // One transaction for all the papers avoids a commit for each row. The papers get no
    // metadata.yaml and no DOI, as only their reference lists matter here.
    auto added = index->call([&](Connection& c) {
        return with_transaction(c, [&]() -> IndexResult<void> {
            auto insert = QV_TRY(c.prepare("INSERT INTO papers (id, folder_path) VALUES (?, ?)"));
            for (int i = 0; i < kPapers; ++i) {
                // Starting at 10000 keeps the ids equally long, so their text order is also their
                // number order, from p10000 to p11999.
                auto const id = "p" + std::to_string(10000 + i);
                quorval::test::write_text(universe.path() / id / "references.json",
                    R"({"references": [{"doi": "10.1000/)" + std::to_string(i) + R"("}]})");
                // A stepped SQLite statement must be reset before it takes new values. On the
                // first pass there is nothing to reset and the call does no harm.
                insert.reset();
                QV_TRY(insert.bind_all(id, (universe.path() / id).string()));
                QV_TRY(insert.step());
            }
            return IndexResult<void> {};
        });
    });
    ASSERT_TRUE(added.has_value()) << added.error().text();
    // DOI 10.1000/5 is cited by p10005 alone, the sixth paper by id, which leaves nearly all the
    // papers unwritten when the insert is refused.
    exec(R"sql(
        INSERT INTO connections VALUES ('p10000', 'doi:10.1000/old', NULL, 'refs', 'doi', NULL, NULL);
        CREATE TRIGGER refuse_one BEFORE INSERT ON connections WHEN NEW.dst_canon = 'doi:10.1000/5'
        BEGIN SELECT RAISE(ABORT, 'refused'); END;
    )sql");
    auto const before = connection_rows();

    auto const stats = rebuild_connections_from_disk(universe.path(), clock);
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().message, "refused");
    EXPECT_EQ(connection_rows(), before);
    // No marker was planted, so any value here would come from the failed rebuild.
    EXPECT_EQ(marker(), "absent");
}

// Uses no fixture, because SetUp would create a universe with an index. The parent folder exists
// and only the universe inside it is missing.
TEST(ConnectionRebuildErrors, AMissingUniverseIsAnError)
{
    TempFolder folder;
    rt::ManualClock clock;
    EXPECT_FALSE(rebuild_connections_from_disk(folder.path() / "missing", clock).has_value());
}

} // namespace
