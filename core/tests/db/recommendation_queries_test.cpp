// The index reads of the recommendations: seed folders and the seeds' citation
// rows outside the library, over seed lists longer than one statement takes.
#include "db/recommendation_queries.h"

#include "support/index_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorval {
namespace {

using db::RecommendationCandidate;

// The text and number of placeholders of every statement the connection runs.
class RecommendStatementLog {
public:
    // Registers note as the trace callback with this object's address as its context, so the log
    // must stay where it was built while tracing runs. A connection has one trace callback at a
    // time, so a second log on the same connection would replace the first.
    explicit RecommendStatementLog(db::Connection& connection)
        : m_connection(connection)
    {
        sqlite3_trace_v2(connection.handle(), SQLITE_TRACE_STMT, &RecommendStatementLog::note, this);
    }
    // An event mask of 0 with a null callback turns tracing off, so that SQLite does not call note
    // with a dead pointer. The connection must therefore outlive the log.
    ~RecommendStatementLog() { sqlite3_trace_v2(m_connection.handle(), 0, nullptr, nullptr); }

    std::vector<int> placeholders;
    std::vector<std::string> texts;

private:
    static int note(unsigned, void* self, void* statement, void*)
    {
        auto* log = static_cast<RecommendStatementLog*>(self);
        auto* prepared = static_cast<sqlite3_stmt*>(statement);
        log->placeholders.push_back(sqlite3_bind_parameter_count(prepared));
        // sqlite3_sql gives the text with its placeholders unfilled, which is what lets a test run
        // it again behind EXPLAIN QUERY PLAN.
        log->texts.emplace_back(sqlite3_sql(prepared));
        return 0;
    }
    db::Connection& m_connection;
};

class RecommendQueriesTest : public ::testing::Test, public db::test::IndexFixture {
protected:
    // The id is spliced into the SQL unescaped, so it must hold no single quote.
    void paper(std::string const& id) { db::test::run_sql(connection, "INSERT INTO papers (id, folder_path) VALUES ('" + id + "', '/u/" + id + "')"); }
    // src and canon are quoted here, but dst_paper, label and year go in as SQL expressions:
    // callers pass NULL, a quoted string or a blob literal. dst_kind is the part of canon before
    // its first colon, so "doi:10.1/x" gives "doi".
    void cites(std::string const& src, std::string const& canon, std::string const& dst_paper, std::string const& label,
        std::string const& year)
    {
        db::test::run_sql(connection,
            "INSERT INTO connections (src_paper_id, dst_canon, dst_paper_id, dst_kind, dst_label, dst_year) VALUES ('"
                + src + "', '" + canon + "', " + dst_paper + ", '" + canon.substr(0, canon.find(':')) + "', " + label
                + ", " + year + ")");
    }
};

TEST_F(RecommendQueriesTest, SeedFoldersComeInStatementsOfNineHundred)
{
    // One transaction around the inserts spares a commit for each row.
    db::test::run_sql(connection, "BEGIN");
    std::vector<std::string> ids;
    // Even numbers from 0 to 1800 get a row, which makes 901 papers; the odd ids stay unknown to
    // the index.
    for (int i = 0; i < 1801; ++i) {
        ids.push_back("p" + std::to_string(i));
        if (i % 2 == 0)
            paper(ids.back());
    }
    db::test::run_sql(connection, "COMMIT");
    ids.push_back("unknown");
    ids.push_back("p0"); // Asked for again, in the last statement.

    RecommendStatementLog log(connection);
    auto folders = db::select_seed_folders(connection, ids);
    ASSERT_TRUE(folders.has_value()) << folders.error().text();
    EXPECT_EQ(log.placeholders, (std::vector<int> { 900, 900, 3 }));
    // p0 is in the first statement and again in the third, and repeats are not merged across
    // statements, hence one more than the 901 papers.
    EXPECT_EQ(folders->size(), 901u + 1u);
    auto const p8 = std::find_if(folders->begin(), folders->end(), [](auto const& f) { return f.id == "p8"; });
    ASSERT_NE(p8, folders->end());
    EXPECT_EQ(p8->folder, std::filesystem::path("/u/p8"));

    // The list holds 1803 ids here: 1801 cuts off the last two, then 1901 pads with "unknown". The
    // last statement has exactly as many placeholders as ids are left, 1 and then 101.
    for (std::size_t const count : { 1801, 1901 }) {
        ids.resize(count, "unknown");
        log.placeholders.clear();
        ASSERT_TRUE(db::select_seed_folders(connection, ids).has_value());
        EXPECT_EQ(log.placeholders, (std::vector<int> { 900, 900, static_cast<int>(count - 1800) }));
    }

    log.placeholders.clear();
    // Within one statement a repeated id gives one row, unlike p0 above.
    auto const twice = db::select_seed_folders(connection, std::vector<std::string> { "p2", "p2" });
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->size(), 1u);
    EXPECT_TRUE(db::select_seed_folders(connection, {})->empty());
}

TEST_F(RecommendQueriesTest, CocitationGathersOutsideWorksPerCitationKey)
{
    paper("lib");
    cites("a", "doi:10.1/lib", "'lib'", "'In the library'", "2001");
    cites("b", "doi:10.1/lib", "'lib'", "NULL", "NULL");
    cites("a", "doi:10.1/x", "NULL", "NULL", "NULL");
    cites("b", "doi:10.1/x", "NULL", "'Label from b'", "2010");
    cites("c", "doi:10.1/x", "NULL", "'Label from c'", "2011");
    cites("c", "arxiv:2101.00001", "NULL", "NULL", "4294967296"); // No 32-bit year.
    cites("z", "doi:10.1/x", "NULL", "NULL", "NULL");              // Not a seed.
    // A second row from "a" to the same work, under another source, must not list "a" twice among
    // the citing papers.
    db::test::run_sql(connection, "INSERT INTO connections (src_paper_id, dst_canon, source, dst_kind) VALUES ('a', 'doi:10.1/x', 'other', 'doi')");

    // "a" again after 900 others: its rows come a second time, in the next
    // statement, and still count once.
    std::vector<std::string> seeds { "a", "b", "c" };
    for (int i = 0; i < 900; ++i)
        seeds.push_back("filler" + std::to_string(i));
    seeds.push_back("a");
    RecommendStatementLog log(connection);
    auto candidates = db::load_cocitation_candidates(connection, seeds);
    ASSERT_TRUE(candidates.has_value()) << candidates.error().text();
    // The 904 seeds split into 900 and 4; the second statement holds the last three fillers and
    // the repeated "a".
    EXPECT_EQ(log.placeholders, (std::vector<int> { 900, 4 }));
    // The seeds' rows are found through the primary key, not by walking
    // every row whose target is outside the library.
    auto const plan = db::test::rows_of(connection, "EXPLAIN QUERY PLAN " + log.texts.back());
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_NE(plan[0].find("sqlite_autoindex_connections_1 (src_paper_id=?)"), std::string::npos) << plan[0];
    std::sort(candidates->begin(), candidates->end(),
        [](auto const& l, auto const& r) { return l.canonical_id < r.canonical_id; });
    for (auto& candidate : *candidates)
        std::sort(candidate.citing_paper_ids.begin(), candidate.citing_paper_ids.end());
    // The label and year come from b: a has NULL for both, and c's values do not replace b's. The
    // work held as 'lib' is absent, and 4294967296, one past the unsigned 32-bit range, gives no
    // year instead of wrapping to 0.
    auto const want = std::vector<RecommendationCandidate> {
        { "arxiv:2101.00001", "arxiv", std::nullopt, std::nullopt, { "c" } },
        { "doi:10.1/x", "doi", "Label from b", 2010, { "a", "b", "c" } },
    };
    EXPECT_EQ(*candidates, want);
}

TEST_F(RecommendQueriesTest, AValueOfAnotherTypeFailsTheWholeRead)
{
    paper("a");
    // X'2F75' is a blob, not text. The sound row of "a" does not save the read: the result is an
    // error, not a shorter list.
    db::test::run_sql(connection, "INSERT INTO papers (id, folder_path) VALUES ('blob', X'2F75')");
    cites("a", "doi:10.1/x", "NULL", "X'00'", "NULL");
    EXPECT_FALSE(db::select_seed_folders(connection, std::vector<std::string> { "a", "blob" }).has_value());
    auto const rows = db::load_cocitation_candidates(connection, std::vector<std::string> { "a" });
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind, db::IndexError::Kind::Sqlite);
}

TEST(RecommendSeedLoad, AnswersTheIndexsOwnTextWhenItCannotOpen)
{
    db::test::TempFolder folder;
    auto const missing = db::load_seed_folders(folder.path() / "no-such-universe", std::vector<std::string> { "a" });
    ASSERT_FALSE(missing.has_value());
    auto const direct = db::open_index_db(folder.path() / "no-such-universe");
    ASSERT_FALSE(direct.has_value());
    // load_seed_folders reports a plain string, so it is compared with the text of the error that
    // opening the same path gives directly.
    EXPECT_EQ(missing.error(), direct.error().text());
}

} // namespace
} // namespace quorval
