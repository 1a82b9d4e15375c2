/*
 * Writes papers into the index and reads the tables back with SQL to check rows, derived rows and
 * rollback. Three ways in are covered: upsert_paper_rows on a bare connection, upsert_paper on an
 * opened index, and the batch path, where upsert_paper_rows_but_search runs for each paper and
 * write_search_rows follows once in the same outer transaction. Snapshots of the tables show that
 * a failed write changes nothing and that a batch ends like single writes. The tests also check
 * that no transaction stays open afterwards.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "db/authors.h"
#include "support/index_fixture.h"
#include "db/index_db.h"
#include "db/papers.h"
#include "db/schema.h"
#include "db/sqlite.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

using namespace quorval;
using namespace quorval::db;
using namespace quorval::db::test;

namespace {

class PaperUpsertTest : public ::testing::Test, public db::test::IndexFixture {
protected:
    // Passing the time in makes the stored times predictable. A failed ASSERT_TRUE leaves only
    // this helper, so the calling test goes on with the failure recorded.
    void upsert(PaperIndexRecord const& record, std::int64_t now)
    {
        auto written = upsert_paper_rows(connection, record, now);
        ASSERT_TRUE(written.has_value()) << written.error().text();
        EXPECT_FALSE(connection.in_transaction());
    }

    /// Everything a paper write can touch, table by table.
    std::vector<std::string> index_contents()
    {
        std::vector<std::string> all;
        // The fixed orders make two snapshots comparable. The search rows are taken with their
        // rowid, so a row that was deleted and inserted again under another rowid counts as a
        // change.
        for (std::string_view sql : {
                 "SELECT * FROM papers ORDER BY id",
                 "SELECT * FROM authors ORDER BY paper_id, position",
                 "SELECT * FROM author_profiles ORDER BY id",
                 "SELECT * FROM tags ORDER BY paper_id, tag",
                 "SELECT * FROM categories ORDER BY paper_id, category",
                 "SELECT * FROM links ORDER BY paper_id, link",
                 "SELECT * FROM fulltext ORDER BY paper_id",
                 "SELECT rowid, * FROM papers_fts ORDER BY rowid",
                 "SELECT * FROM papers_fts_rowids ORDER BY fts_rowid",
             }) {
            // The query goes in ahead of its rows, so equal rows from different tables cannot
            // stand in for each other and a mismatch shows which table it is in.
            all.emplace_back(sql);
            for (auto& row : rows_of(connection, std::string(sql)))
                all.push_back(std::move(row));
        }
        return all;
    }

    std::vector<std::string> fts_rows()
    {
        return rows_of(connection, "SELECT id, title, abstract, fulltext, authors FROM papers_fts ORDER BY rowid");
    }

};

// author_inputs and openalex_authorships stay empty here, so authors come from author_names unless
// a test sets the inputs.
PaperIndexRecord sample_record()
{
    PaperIndexRecord record;
    record.id = "p1";
    record.folder_path = "/u/papers/p1";
    record.pdf_path = "/u/papers/p1/paper.pdf";
    record.arxiv_id = "2101.00001";
    record.openreview_id = "or1";
    record.doi = "10.1000/x";
    record.title = "Graph Things";
    record.year = 2021;
    record.published = "2021-01-05";
    record.primary_category = "cs.LG";
    record.venue = "Conf";
    record.venue_id = "conf.cc";
    record.abstract = "We study graphs.";
    record.main_attachment_kind = "pdf";
    // Differs from the write times the tests pass, such as 1000, so a mix-up between added_at and
    // the import or update time would show.
    record.added_at = 777;
    record.author_names = { "Ada Lovelace", "Alan Turing" };
    // 'b' is given twice and must end as a single row, without failing the write.
    record.tags = { "b", "a", "b" };
    record.categories = { "cs.LG", "stat.ML" };
    record.links = { "p2" };
    record.fulltext = "full text body";
    return record;
}

TEST_F(PaperUpsertTest, AFirstUpsertWritesThePaperAndEveryDerivedRow)
{
    upsert(sample_record(), 1000);
    // On a first write imported_at and updated_at both take the time passed in, 1000, while
    // added_at keeps the record's own 777.
    EXPECT_EQ(value_of(connection,
                  "SELECT id, folder_path, pdf_path, arxiv_id, openreview_id, doi, title, year, published,"
                  " primary_category, venue, venue_id, abstract, imported_at, updated_at, main_attachment_kind, added_at"
                  " FROM papers"),
        "p1|/u/papers/p1|/u/papers/p1/paper.pdf|2101.00001|or1|10.1000/x|Graph Things|2021|2021-01-05|cs.LG|Conf|"
        "conf.cc|We study graphs.|1000|1000|pdf|777");
    EXPECT_EQ(rows_of(connection, "SELECT position, name, source FROM authors ORDER BY position"),
        (std::vector<std::string> { "0|Ada Lovelace|arxiv", "1|Alan Turing|arxiv" }));
    // The inner join drops an author whose author_id leads to no profile, so a count of 2 proves
    // that both are linked.
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM authors a JOIN author_profiles ap ON ap.id = a.author_id"),
        "2");
    EXPECT_EQ(rows_of(connection, "SELECT tag FROM tags ORDER BY tag"), (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(rows_of(connection, "SELECT category FROM categories ORDER BY category"),
        (std::vector<std::string> { "cs.LG", "stat.ML" }));
    EXPECT_EQ(rows_of(connection, "SELECT link FROM links"), (std::vector<std::string> { "p2" }));
    EXPECT_EQ(value_of(connection, "SELECT paper_id, text, extracted_at FROM fulltext"), "p1|full text body|1000");
    // The search row is a flat copy: the author names are joined with ", " in position order.
    EXPECT_EQ(fts_rows(),
        (std::vector<std::string> { "p1|Graph Things|We study graphs.|full text body|Ada Lovelace, Alan Turing" }));
}

TEST_F(PaperUpsertTest, ARewriteKeepsTheFirstImportTimeAndReplacesEverythingElse)
{
    upsert(sample_record(), 1000);
    // Only a few fields are set. The rest must overwrite the stored values with NULL or empty
    // lists, not leave the first write's values in place.
    PaperIndexRecord second;
    second.id = "p1";
    second.folder_path = "/u/papers/p1-moved";
    second.title = "Graph Things, Revised";
    second.author_names = { "Grace Hopper", "Alan Turing" };
    second.tags = { "c" };
    upsert(second, 2000);

    // The import time stays at 1000 from the first write while updated_at moves to 2000.
    EXPECT_EQ(value_of(connection,
                  "SELECT folder_path, pdf_path, doi, year, title, imported_at, updated_at, added_at FROM papers"),
        "/u/papers/p1-moved|NULL|NULL|NULL|Graph Things, Revised|1000|2000|NULL");
    EXPECT_EQ(rows_of(connection, "SELECT position, name FROM authors ORDER BY position"),
        (std::vector<std::string> { "0|Grace Hopper", "1|Alan Turing" }));
    // The name-only profile the paper let go of is pruned; the one it kept stays.
    EXPECT_EQ(rows_of(connection, "SELECT display_name FROM author_profiles ORDER BY display_name"),
        (std::vector<std::string> { "Alan Turing", "Grace Hopper" }));
    EXPECT_EQ(rows_of(connection, "SELECT tag FROM tags"), (std::vector<std::string> { "c" }));
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM categories"), "0");
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM links"), "0");
    // Without a full text in the record the stored one stays, but the search
    // row reflects the record.
    EXPECT_EQ(value_of(connection, "SELECT text, extracted_at FROM fulltext"), "full text body|1000");
    // The three bars in a row stand for an empty abstract and an empty full text. The search row
    // does not fall back on the text still kept in the fulltext table.
    EXPECT_EQ(fts_rows(), (std::vector<std::string> { "p1|Graph Things, Revised|||Grace Hopper, Alan Turing" }));
    // A full-text table has no unique constraint to stop a second row for the same paper, so the
    // write itself has to replace the old one.
    auto count = count_paper_fts_rows(connection, "p1");
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 1);
}

TEST_F(PaperUpsertTest, AnImportTimeThatWasNeverSetStaysUnset)
{
    // The row exists before the upsert, with an update time but no import time.
    run_sql(connection, "INSERT INTO papers(id, folder_path, imported_at, updated_at) VALUES ('p1', 'old', NULL, 5)");
    upsert(sample_record(), 1000);
    // An existing row decides its import time even when that is NULL. Filling the gap with 1000
    // would make an old paper look newly imported and move it to another place in the list.
    EXPECT_EQ(value_of(connection, "SELECT imported_at, updated_at FROM papers"), "NULL|1000");
}

TEST_F(PaperUpsertTest, AuthorRowsComeFromTheInputsOrTheNonBlankNames)
{
    struct Case {
        std::string_view name;
        std::vector<std::string> names;
        std::vector<AuthorEntry> inputs;
        std::vector<std::string> want; ///< position|name|source
        std::string_view want_fts_authors;
    };
    // Positions are counted over the names that are kept: two blanks before 'Ada Lovelace' still
    // leave her at 0. In the second case the inputs replace 'Ignored Name', the spaces around
    // Ada's name are trimmed, 'Q' yields no row, and Grace Hopper therefore gets position 1 and
    // not 2.
    Case const cases[] = {
        { "blank names are dropped and positions close up", { "", "  ", "Ada Lovelace" }, {},
            { "0|Ada Lovelace|arxiv" }, "Ada Lovelace" },
        { "inputs win over names and carry their source", { "Ignored Name" },
            { { " Ada Lovelace ", std::nullopt, std::nullopt, false }, { "Q", std::nullopt, std::nullopt, true },
                { "Grace Hopper", std::nullopt, "A42", true } },
            { "0|Ada Lovelace|arxiv", "1|Grace Hopper|openalex" }, "Ada Lovelace, Grace Hopper" },
        { "no authors at all", {}, {}, {}, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = sample_record();
        record.author_names = c.names;
        record.author_inputs = c.inputs;
        // The cases write the same paper on the same connection, so each one after the first is
        // also a rewrite. The last, with no authors, must clear the rows the case before it left.
        upsert(record, 1000);
        EXPECT_EQ(rows_of(connection, "SELECT position, name, source FROM authors ORDER BY position"), c.want);
        EXPECT_EQ(value_of(connection, "SELECT authors FROM papers_fts"), c.want_fts_authors);
    }
}

TEST_F(PaperUpsertTest, AuthorshipsUpdateTheProfilesHoldingTheirAuthorIdsAndFailuresAreSkipped)
{
    // This profile already owns the ORCID that the second authorship below tries to give to A2.
    run_sql(connection,
        "INSERT INTO author_profiles(id, display_name, name_key, identity_tier, orcid, aliases_json, created_at,"
        " updated_at) VALUES ('holder', 'Someone Else', 'else|s', 'orcid', '0000-0001-0000-0001', '[]', 1, 1)");
    auto record = sample_record();
    // The id is given once as a full address and once bare. Both end up stored in the bare form,
    // as A1 and A2.
    record.author_inputs = {
        { "Ada Lovelace", std::nullopt, "https://openalex.org/A1", false },
        { "Alan Turing", std::nullopt, "A2", false },
    };
    record.openalex_authorships = {
        Json::parse(R"({"author":{"id":"https://openalex.org/A1"},"institutions":[{"display_name":"Analytical Society","country_code":"GB"}]})"),
        // Another profile holds this ORCID: the update fails and is skipped.
        Json::parse(R"({"author":{"id":"A2","orcid":"0000-0001-0000-0001"},"institutions":[{"display_name":"Bletchley"}]})"),
        Json::parse(R"({"author":{"id":"A999"},"institutions":[{"display_name":"Nobody's"}]})"),
        Json::parse(R"({"author":{"id":42}})"),
        Json::parse(R"("not an object")"),
    };
    // The helper asserts success, so neither the clash over the ORCID nor the malformed entries
    // may fail the write.
    upsert(record, 1000);
    // A1 gets its institution with the record's year, 2021, as first, last and last known year. A2
    // keeps NULL throughout: its institution is not stored either, so a failed update leaves
    // nothing half done. A999 matches no profile and creates none.
    EXPECT_EQ(rows_of(connection,
                  "SELECT openalex_id, orcid, affiliations_json, last_known_year FROM author_profiles"
                  " WHERE openalex_id IS NOT NULL ORDER BY openalex_id"),
        (std::vector<std::string> {
            R"(A1|NULL|[{"name":"Analytical Society","country":"GB","yearFirst":2021,"yearLast":2021}]|2021)",
            "A2|NULL|NULL|NULL",
        }));
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM papers"), "1");
}

TEST_F(PaperUpsertTest, AnAuthorWhoseTwoIdentifiersTwoProfilesHoldDoesNotFailTheWrite)
{
    // One profile holds the ORCID and another the OpenAlex id of what the record gives as a single
    // author.
    run_sql(connection,
        "INSERT INTO author_profiles(id, display_name, name_key, identity_tier, orcid, openalex_id, aliases_json,"
        " created_at, updated_at) VALUES"
        " ('by_orcid', 'Ada Lovelace', 'lovelace|a', 'orcid', '0000-0002-1825-009X', NULL, '[]', 1, 1),"
        " ('by_openalex', 'A. Lovelace', 'lovelace|a', 'openalex', NULL, 'A1', '[]', 1, 1)");
    auto record = sample_record();
    record.author_inputs = { { "Ada Lovelace", "0000-0002-1825-009X", "A1", false } };
    upsert(record, 1000);
    // The ORCID decides which profile the author is linked to.
    EXPECT_EQ(value_of(connection, "SELECT author_id FROM authors"), "by_orcid");
    // The profiles are neither merged nor given each other's identifier. by_openalex also survives
    // with no paper pointing to it, unlike the name-only profile that a rewrite prunes.
    EXPECT_EQ(rows_of(connection, "SELECT id, orcid, openalex_id FROM author_profiles ORDER BY id"),
        (std::vector<std::string> { "by_openalex|NULL|A1", "by_orcid|0000-0002-1825-009X|NULL" }));
}

TEST_F(PaperUpsertTest, AFailedWriteLeavesTheIndexAsItWas)
{
    upsert(sample_record(), 1000);
    // Taken after a good write, so that the failed one has existing rows of every sort to put
    // back, not just an empty index to leave empty.
    auto const before = index_contents();
    // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open. That the
    // whole paper is undone is therefore the work of upsert_paper_rows, not of the trigger.
    run_sql(connection,
        "CREATE TRIGGER refuse_tag BEFORE INSERT ON tags WHEN NEW.tag = 'bad'"
        " BEGIN SELECT RAISE(ABORT, 'tag refused'); END");
    auto record = sample_record();
    record.title = "Changed";
    record.author_names = { "Brand New Author", "Ada Lovelace" };
    // 'ok' passes the trigger and 'bad' does not, so the write is refused partway through.
    record.tags = { "ok", "bad" };
    record.fulltext = "changed text";
    // Called directly because the upsert helper asserts success.
    auto written = upsert_paper_rows(connection, record, 2000);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), "tag refused");
    EXPECT_FALSE(connection.in_transaction());
    // The comparison covers author_profiles too, so no profile for 'Brand New Author' may be left
    // behind.
    EXPECT_EQ(index_contents(), before);
}

TEST_F(PaperUpsertTest, AnAuthorshipFailureThatEndedTheTransactionFailsTheWrite)
{
    // A failed authorship is normally skipped. RAISE(ROLLBACK) also ends the surrounding
    // transaction, and if the write carried on after that, its later statements would be committed
    // one by one with the earlier rows gone.
    struct Case {
        std::string_view name;
        std::string_view raise;
        bool want_written;
    };
    Case const cases[] = {
        { "a statement failure is skipped", "ABORT", true },
        { "a failure that rolled the transaction back fails the write", "ROLLBACK", false },
    };
    // Seeded once before the loop. The clean-up in the loop leaves author_profiles alone, so both
    // cases find this profile.
    run_sql(connection,
        "INSERT INTO author_profiles(id, display_name, name_key, identity_tier, openalex_id, aliases_json,"
        " created_at, updated_at) VALUES ('p_a1', 'Ada Lovelace', 'lovelace|a', 'openalex', 'A1', '[]', 1, 1)");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the paper's tables back to empty and drops the trigger, which has to be created
        // again under the same name with the other action.
        run_sql(connection,
            "DELETE FROM papers; DELETE FROM authors; DELETE FROM tags; DELETE FROM categories; DELETE FROM links;"
            " DELETE FROM fulltext; DROP TRIGGER IF EXISTS refuse_affiliations;");
        // The deletes above do not reach the search row. Left in place, it would carry over from
        // the first case into the second.
        ASSERT_TRUE(delete_paper_fts_row(connection, "p1").has_value());
        // The trigger fires only for updates that set affiliations_json, so it strikes at the
        // authorship step and lets the paper's other rows through.
        run_sql(connection,
            "CREATE TRIGGER refuse_affiliations BEFORE UPDATE OF affiliations_json ON author_profiles"
            " BEGIN SELECT RAISE("
                + std::string(c.raise) + ", 'affiliations refused'); END");
        // Taken after the clean-up and the new trigger, so it is the state that the rolled-back
        // case must return to.
        auto const before = index_contents();
        auto record = sample_record();
        record.author_inputs = { { "Ada Lovelace", std::nullopt, "A1", false } };
        record.openalex_authorships = { Json::parse(R"({"author":{"id":"A1"},"institutions":[{"display_name":"X"}]})") };
        auto written = upsert_paper_rows(connection, record, 1000);
        EXPECT_EQ(written.has_value(), c.want_written);
        EXPECT_FALSE(connection.in_transaction());
        // NULL in both cases: the update is refused whether or not the rest of the paper is kept.
        EXPECT_EQ(value_of(connection, "SELECT affiliations_json FROM author_profiles WHERE id = 'p_a1'"), "NULL");
        if (c.want_written) {
            EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM papers"), "1");
        } else {
            // Nothing of the paper may land outside the rolled-back transaction.
            EXPECT_EQ(index_contents(), before);
        }
    }
}

TEST(UpsertPaper, RunsOnTheUniversesIndexConnection)
{
    // Declared before the index, so it is destroyed after it and outlives the open database.
    TempFolder root;
    auto index = open_index_db(root.path());
    ASSERT_TRUE(index.has_value()) << index.error().text();
    // Unlike upsert_paper_rows, this takes no time from the caller, so the test checks the title
    // and no times.
    auto written = upsert_paper(**index, sample_record());
    ASSERT_TRUE(written.has_value()) << written.error().text();
    // The connection is reached through call, which runs the function and passes its result or
    // error back. The statement must be stepped to its row before column_text can read it.
    auto titles = (*index)->call([](Connection& connection) -> IndexResult<std::string> {
        auto statement = QV_TRY(connection.prepare("SELECT title FROM papers WHERE id = 'p1'"));
        QV_TRY(statement.step());
        return statement.column_text(0);
    });
    ASSERT_TRUE(titles.has_value()) << titles.error().text();
    EXPECT_EQ(*titles, "Graph Things");
}

} // namespace

// A batch writes its papers' rows each in a nested transaction, and their
// search rows together afterwards; the index must end as it would after the
// same papers were written one at a time. Profile ids differ between two
// files, so the profiles are compared by what they hold.
class BatchedUpsertTest : public ::testing::Test {
protected:
    // Leaves out the profile ids and the authors' author_id, which differ between two indexes. The
    // MATCH query goes further than the stored columns and asks whether the words can be found in
    // the search index.
    static std::vector<std::string> contents(Connection& connection)
    {
        std::vector<std::string> all;
        for (std::string_view sql : {
                 "SELECT * FROM papers ORDER BY id",
                 "SELECT paper_id, position, name, source FROM authors ORDER BY paper_id, position",
                 "SELECT display_name, name_key, identity_tier FROM author_profiles ORDER BY name_key",
                 "SELECT * FROM tags ORDER BY paper_id, tag",
                 "SELECT * FROM categories ORDER BY paper_id, category",
                 "SELECT * FROM links ORDER BY paper_id, link",
                 "SELECT * FROM fulltext ORDER BY paper_id",
                 "SELECT rowid, * FROM papers_fts ORDER BY rowid",
                 "SELECT * FROM papers_fts_rowids ORDER BY fts_rowid",
                 "SELECT id FROM papers_fts WHERE papers_fts MATCH 'graphs OR revised' ORDER BY id",
             }) {
            all.emplace_back(sql);
            for (auto& row : rows_of(connection, std::string(sql)))
                all.push_back(std::move(row));
        }
        return all;
    }

    // Writes `batch` the batched way in one transaction; the ids whose write failed.
    static std::vector<std::string> write_batch(Connection& connection, std::vector<PaperIndexRecord> const& batch,
        std::int64_t now)
    {
        std::vector<std::string> failed;
        // A paper that fails is noted and not returned as an error, because an error from this
        // function would cost the whole batch. Only a failure to write the search rows does that.
        auto committed = with_transaction(connection, [&]() -> IndexResult<void> {
            std::vector<PendingSearchRow> search;
            for (auto const& record : batch) {
                // Writes the paper's other rows and hands back what its search row needs. A paper
                // that fails hands back nothing, so no search row can be written for it.
                auto row = upsert_paper_rows_but_search(connection, record, now);
                if (row)
                    search.push_back(std::move(*row));
                else
                    failed.push_back(record.id);
            }
            // Runs last but inside the same transaction, so the papers and their search rows are
            // committed together.
            return write_search_rows(connection, search);
        });
        EXPECT_TRUE(committed.has_value()) << committed.error().text();
        EXPECT_FALSE(connection.in_transaction());
        return failed;
    }

    // Two separate indexes are given the same papers, one in batches and one singly, and are
    // compared at the end.
    IndexFixture batched;
    IndexFixture one_at_a_time;
};

TEST_F(BatchedUpsertTest, ABatchEndsAsTheSameWritesOneAtATimeWouldAndAFailingPaperFailsAlone)
{
    auto p1 = sample_record();
    auto p2 = sample_record();
    p2.id = "p2";
    p2.title = "Other Graphs";
    p2.author_names = { "Grace Hopper" };
    p2.fulltext = "second body";
    auto p3 = sample_record();
    p3.id = "p3";
    p3.title = "Bad Paper";
    p3.tags = { "bad" };
    auto p4 = sample_record();
    p4.id = "p4";
    p4.title = "Fourth";
    // Covers a paper without a full text, which gets no fulltext row but still needs a search row.
    p4.fulltext = std::nullopt;
    auto p1_revised = p1;
    p1_revised.title = "Graph Things, Revised";
    // p1 lets go of Ada Lovelace, but p4, written just before it in the same batch, has her too,
    // so her profile must stay.
    p1_revised.author_names = { "Alan Turing" };
    auto p2_revised = p2;
    p2_revised.abstract = "Revised abstract.";

    // The second batch rewrites papers out of their rowid order and adds one.
    std::vector<std::vector<PaperIndexRecord>> const batches = { { p1, p2, p3 }, { p2_revised, p4, p1_revised } };
    // Both indexes need the trigger, or p3 would be refused in one and stored in the other.
    for (auto* fixture : { &batched, &one_at_a_time }) {
        run_sql(fixture->connection,
            "CREATE TRIGGER refuse_tag BEFORE INSERT ON tags WHEN NEW.tag = 'bad'"
            " BEGIN SELECT RAISE(ABORT, 'tag refused'); END");
    }
    // The ids expected to fail, batch by batch: p3 for its tag 'bad' in the first, none in the
    // second.
    std::vector<std::vector<std::string>> const failures = { { "p3" }, {} };
    std::int64_t now = 1000;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        EXPECT_EQ(write_batch(batched.connection, batches[i], now), failures[i]);
        // The single writes use the batch's time so that the stored times agree. p3 fails here as
        // well, and its result is dropped because the comparison below would show any row it left.
        for (auto const& record : batches[i])
            (void)upsert_paper_rows(one_at_a_time.connection, record, now);
        // The second batch runs at 2000, so a rewritten paper must show the import time 1000 and
        // the update time 2000 in both indexes.
        now += 1000;
    }
    EXPECT_EQ(value_of(batched.connection, "SELECT COUNT(*) FROM papers WHERE id = 'p3'"), "0");
    EXPECT_EQ(contents(batched.connection), contents(one_at_a_time.connection));
    // This insert is a command to the full-text engine and adds no row. It fails if the search
    // index is inconsistent, which comparing the stored columns alone could miss.
    EXPECT_EQ(rows_of(batched.connection, "INSERT INTO papers_fts(papers_fts) VALUES('integrity-check')"),
        std::vector<std::string> {});
}
