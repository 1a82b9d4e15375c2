// The paper commands through the dispatcher, on small universes built here:
// list pages and filters, the detail, the full-text search, the citation
// connections, the deletion preview and the deletion itself, and the rules
// by which their argument records are read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/cli_runner.h"
#include "db/index_db.h"
#include "db/papers.h"
#include "platform/app_dirs.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/command_fixture.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using quorval::test::read_text;
using quorval::test::write_text;

// Exercises the paper commands through the dispatcher against a universe made of real folders and
// a real index. A test describes papers as Paper values; add writes a folder and an index row for
// each, exec and rows change and read the index directly, and call runs the command under test.
// The derived fixtures for listing, search and deletion fill the universe in their constructors,
// so their tests share the same starting data but not each other's changes. Most checks compare
// the dumped answer, which fixes the order of keys as well as the values. The last test sends a
// request through the command line program instead.
struct Paper {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::int32_t> year;
    std::vector<std::string> authors;
    std::vector<std::string> tags;
    std::optional<std::int64_t> imported_at; // nullopt: NULL in the index.
    // The last three fields may be left off a braced Paper. The abstract and the full text then
    // have no value, and the list of links is empty.
    std::optional<std::string> abstract {};
    std::optional<std::string> fulltext {};
    std::vector<std::string> links {};
};

// Base of the fixtures below. The universe folder, the open index and the temporary home live as
// long as one test, and a test may change the index while the commands use it.
class LibraryPapers : public test::CommandFixture {
protected:
    LibraryPapers()
    {
        bind(test::make_test_services(runtime));
        fs::create_directories(root);
        hold_open(root);
        // The folder must exist by now, or the open fails. EXPECT is used because ASSERT returns
        // from the function, which a constructor does not allow, so the handle is copied only when
        // the open succeeded.
        auto opened = db::open_index_db(root);
        EXPECT_TRUE(opened.has_value()) << opened.error().text();
        if (opened)
            index = *opened;
    }

    fs::path folder_of(std::string const& id) const { return root / id; }

    // Writes both halves of a paper: a folder on disk, which the deletion tests need, and the row
    // in the index. The title in the file is a plain x and differs from the indexed one on purpose
    // of the checks: the titles expected in the answers are those of the row.
    void add(Paper const& paper)
    {
        write_text(folder_of(paper.id) / "metadata.yaml", "title: x\n");
        db::PaperIndexRecord record;
        record.id = paper.id;
        record.folder_path = folder_of(paper.id).string();
        record.title = paper.title;
        record.year = paper.year;
        record.author_names = paper.authors;
        record.tags = paper.tags;
        record.abstract = paper.abstract;
        record.fulltext = paper.fulltext;
        record.links = paper.links;
        auto written = db::upsert_paper(*index, record);
        ASSERT_TRUE(written.has_value()) << written.error().text();
        // The import time is set by a second statement after the upsert, so the order of pages
        // depends on the numbers in the test and not on the clock. No value becomes an SQL NULL,
        // which needs a statement of its own.
        exec(paper.imported_at ? "UPDATE papers SET imported_at = " + std::to_string(*paper.imported_at)
                    + " WHERE id = '" + paper.id + "'"
                               : "UPDATE papers SET imported_at = NULL WHERE id = '" + paper.id + "'");
    }

    void exec(std::string const& sql)
    {
        // The statement is added to the failure message, because one test may run several. A
        // failure ends this helper, and the calling test goes on.
        auto done = index->call([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
    }

    // Turns each result row into one string with | between the columns and the word NULL for a
    // null, so a whole table compares as a list: citer, doi:10.1/gone and a null read
    // "citer|doi:10.1/gone|NULL". A failed query is reported and gives an empty list.
    std::vector<std::string> rows(std::string const& sql)
    {
        auto result = index->call([&](db::Connection& c) -> db::IndexResult<std::vector<std::string>> {
            auto statement = QV_TRY(c.prepare(sql));
            std::vector<std::string> out;
            while (QV_TRY(statement.step())) {
                std::string row;
                for (int column = 0; column < statement.column_count(); ++column) {
                    row += column > 0 ? "|" : "";
                    row += statement.column_is_null(column) ? "NULL" : statement.column_text(column);
                }
                out.push_back(std::move(row));
            }
            return out;
        });
        EXPECT_TRUE(result.has_value()) << result.error().text();
        return result.value_or(std::vector<std::string> {});
    }

    Json args(Json value) const { return Json { { "args", std::move(value) } }; }
    // The record shared by paper_get, paper_get_connections and the two deletion commands, in its
    // object form.
    Json paper_args(std::string const& id) const { return args({ { "rootPath", root.string() }, { "paperId", id } }); }

    // Keeps the order of the answer, so a comparison also checks sorting. The key can be changed
    // for lists whose items have no id, such as connections with srcPaperId.
    static std::vector<std::string> ids_of(Json const& list, char const* key = "id")
    {
        std::vector<std::string> ids;
        for (auto const& item : list)
            ids.push_back(item[key].get<std::string>());
        return ids;
    }

    // root is initialized from home, so home must stay declared above it.
    test::TempHome home;
    fs::path root = home.root() / "universe";
    std::shared_ptr<db::IndexDb> index;
};

// ---- papers_list ---------------------------------------------------------

class PapersList : public LibraryPapers {
protected:
    // The data holds near misses for the filters: the tag Ml beside ml, the author alan turing
    // beside Alan Turing, an empty tag, and p4 without a year. The import times fall from p1 to
    // p3, then p5, and p4 has none, so the listing order differs from the order of ids.
    PapersList()
    {
        add({ "p1", "Graph Networks", 2020, { "Ada Lovelace", "Alan Turing" }, { "ml", "graph" }, 500 });
        add({ "p2", "Neural Nets", 2021, { "Alan Turing" }, { "ml" }, 400 });
        add({ "p3", "Old Notes", 2020, {}, {}, 300 });
        add({ "p4", "Untimed", std::nullopt, { "Grace Hopper" }, { "Ml" }, std::nullopt });
        add({ "p5", "Logic", 2020, { "alan turing" }, { "" }, 200 });
    }
};

TEST_F(PapersList, PagesAndFiltersInImportOrder)
{
    auto const r = root.string();
    struct Case {
        char const* name;
        Json args;
        std::vector<std::string> want;
    };
    // Pages count from 0, so page 1 of size 2 skips p1 and p2. Filters combine, and they match
    // exactly: ml with 2020 leaves p1 alone, because p2 is from 2021 and p4 is tagged Ml. An empty
    // tag filters for that tag, while a null one filters nothing. The largest page number times
    // the default size of 50 does not fit 32 bits and still has to give an empty page, not an
    // error.
    Case const cases[] = {
        { "only the root: newest first, no import time last", { { "rootPath", r } },
            { "p1", "p2", "p3", "p5", "p4" } },
        { "pageSize 0 is one paper", { { "rootPath", r }, { "pageSize", 0 } }, { "p1" } },
        { "page 1 of 2", { { "rootPath", r }, { "page", 1 }, { "pageSize", 2 } }, { "p3", "p5" } },
        { "past the end", { { "rootPath", r }, { "page", 3 }, { "pageSize", 2 } }, {} },
        { "the largest page number", { { "rootPath", r }, { "page", 4294967295u } }, {} },
        { "tag and year", { { "rootPath", r }, { "filter", { { "tag", "ml" }, { "year", 2020 } } } }, { "p1" } },
        { "exact author", { { "rootPath", r }, { "filter", { { "author", "Alan Turing" } } } }, { "p1", "p2" } },
        { "empty tag is a value", { { "rootPath", r }, { "filter", { { "tag", "" } } } }, { "p5" } },
        { "null and unknown filter keys", { { "rootPath", r }, { "filter", { { "tag", nullptr }, { "x", 1 } } } },
            { "p1", "p2", "p3", "p5", "p4" } },
        { "array form with an array filter", Json::array({ r, Json::array({ "ml", nullptr, 2020 }) }), { "p1" } },
        { "array form with page and size", Json::array({ r, Json::object(), 1, 3 }), { "p5", "p4" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const [ok, answer] = call("papers_list", args(c.args));
        ASSERT_TRUE(ok) << answer.dump();
        EXPECT_EQ(ids_of(answer), c.want);
    }
}

TEST_F(PapersList, WritesEveryKeyOfAnItemInOrder)
{
    // Fills columns that the Paper struct does not carry, and leaves arxivId, openreviewId and
    // venueId null to show that their keys are written all the same. In the answer the authors
    // keep their given order, while the tags come sorted: ml, graph turns into graph, ml.
    exec("UPDATE papers SET pdf_path = '/x.pdf', doi = '10.1/x', published = '2020-01-02', "
         "primary_category = 'cs.LG', venue = 'V', main_attachment_kind = 'pdf', added_at = 1700000000000 "
         "WHERE id = 'p1'");
    auto const [ok, answer] = call("papers_list", args({ { "rootPath", root.string() }, { "pageSize", 1 } }));
    ASSERT_TRUE(ok) << answer.dump();
    ASSERT_EQ(answer.size(), 1u);
    // Dumping the path as JSON adds the quotes and any escapes it needs, so it can be set into the
    // expected text as it is.
    auto const folder = Json(folder_of("p1").string()).dump();
    EXPECT_EQ(answer[0].dump(),
        R"({"id":"p1","folderPath":)" + folder
            + R"(,"pdfPath":"/x.pdf","arxivId":null,"openreviewId":null,"doi":"10.1/x","title":"Graph Networks",)"
              R"("year":2020,"published":"2020-01-02","primaryCategory":"cs.LG","venue":"V","venueId":null,)"
              R"("authors":["Ada Lovelace","Alan Turing"],"tags":["graph","ml"],"mainAttachmentKind":"pdf",)"
              R"("addedAt":1700000000000})");
    // With one paper to a page, page 2 is p3, which has neither authors nor tags. Both must be
    // empty arrays, not null or left out.
    auto const [ok3, third] = call("papers_list", args({ { "rootPath", root.string() }, { "page", 2 }, { "pageSize", 1 } }));
    ASSERT_TRUE(ok3);
    EXPECT_EQ(third[0]["authors"], Json::array());
    EXPECT_EQ(third[0]["tags"], Json::array());
}

TEST_F(LibraryPapers, ListPagesHoldAtMostFiveHundredPapers)
{
    // Inserts 620 rows directly, with no folders behind them, since listing works from the index.
    // The import time equals the number in the id, so the newest is p0620 and the oldest p0001.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 620) "
         "INSERT INTO papers (id, folder_path, imported_at) SELECT printf('p%04d', i), '/f', i FROM n");
    for (auto const& [size, want] : { std::pair { 10000, 500u }, std::pair { 501, 500u }, std::pair { 500, 500u } }) {
        auto const [ok, answer] = call("papers_list", args({ { "rootPath", root.string() }, { "pageSize", size } }));
        ASSERT_TRUE(ok) << answer.dump();
        EXPECT_EQ(answer.size(), want) << size;
    }
    // Page 1 of the clamped size starts after the first 500.
    auto const [ok, second] = call("papers_list",
        args({ { "rootPath", root.string() }, { "page", 1 }, { "pageSize", 900 } }));
    ASSERT_TRUE(ok);
    // Skipping 500 of 620 leaves 120, and the first of them is number 620 - 500 = 120. Had the
    // offset used the requested 900, the page would be empty.
    ASSERT_EQ(second.size(), 120u);
    EXPECT_EQ(second[0]["id"], "p0120");
    auto const [ok0, defaults] = call("papers_list", args({ { "rootPath", root.string() } }));
    ASSERT_TRUE(ok0);
    // Without a pageSize a page holds 50 papers, starting at the newest.
    EXPECT_EQ(defaults.size(), 50u);
    EXPECT_EQ(defaults[0]["id"], "p0620");
}

// ---- Argument rules ----------------------------------------------------------

TEST_F(LibraryPapers, ArgumentRecordsAreReadByTheSharedRules)
{
    auto const r = root.string();
    struct Case {
        char const* command;
        Json args; // The value of "args".
        std::string detail;
    };
    // The numbers sit just outside their types: 2147483648 is one more than an i32 holds and
    // 4294967296 one more than a u32. 2.0 is refused for being a floating point number, although
    // its value is whole. A null page or filter is an error, unlike a null tag inside a filter. In
    // the array [1] the first position is the tag, hence the complaint about a string.
    Case const cases[] = {
        { "papers_list", nullptr, "invalid type: null, expected struct ListArgs" },
        { "papers_list", Json::object(), "missing field `rootPath`" },
        { "papers_list", Json::array(), "invalid length 0, expected struct ListArgs with 4 elements" },
        { "papers_list", Json::array({ r, Json::object(), 0, 1, 2 }),
            "invalid length 5, expected fewer elements in array" },
        { "papers_list", { { "rootPath", r }, { "filter", nullptr } },
            "invalid type: null, expected struct PaperFilter" },
        { "papers_list", { { "rootPath", r }, { "filter", "ml" } },
            "invalid type: string \"ml\", expected struct PaperFilter" },
        { "papers_list", { { "rootPath", r }, { "filter", Json::array({ 1 }) } },
            "invalid type: integer `1`, expected a string" },
        { "papers_list", { { "rootPath", r }, { "filter", { { "year", 2147483648LL } } } },
            "invalid value: integer `2147483648`, expected i32" },
        { "papers_list", { { "rootPath", r }, { "page", 2.0 } }, "invalid type: floating point `2.0`, expected u32" },
        { "papers_list", { { "rootPath", r }, { "page", -1 } }, "invalid value: integer `-1`, expected u32" },
        { "papers_list", { { "rootPath", r }, { "pageSize", 4294967296LL } },
            "invalid value: integer `4294967296`, expected u32" },
        { "papers_list", { { "rootPath", r }, { "page", nullptr } }, "invalid type: null, expected u32" },
        { "papers_list", { { "rootPath", 5 } }, "invalid type: integer `5`, expected a string" },
        // Keys are visited in byte order, so `page` is met before `rootPath`.
        { "papers_list", { { "rootPath", 5 }, { "page", "x" } }, "invalid type: string \"x\", expected u32" },
        { "paper_get", { { "rootPath", r } }, "missing field `paperId`" },
        { "paper_get", Json::array({ r }), "invalid length 1, expected struct GetArgs with 2 elements" },
        { "paper_get", Json::array({ r, "p", "x" }), "invalid length 3, expected fewer elements in array" },
        { "paper_get", { { "paperId", "p" }, { "rootPath", nullptr } }, "invalid type: null, expected a string" },
        { "paper_delete_preview", true, "invalid type: boolean `true`, expected struct GetArgs" },
        { "paper_delete", Json::object(), "missing field `rootPath`" },
        { "paper_get_connections", Json::array({ r }),
            "invalid length 1, expected struct PaperConnectionsArgs with 2 elements" },
        { "paper_get_connections", 3, "invalid type: integer `3`, expected struct PaperConnectionsArgs" },
        { "papers_search_fts", { { "rootPath", r } }, "missing field `query`" },
        { "papers_search_fts", { { "rootPath", r }, { "query", "q" }, { "anyWords", 1 } },
            "invalid type: integer `1`, expected a boolean" },
        { "papers_search_fts", { { "rootPath", r }, { "query", "q" }, { "limit", -5 } },
            "invalid value: integer `-5`, expected u32" },
        { "pipeline_rebuild_connections", Json::object(), "missing field `rootPath`" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto const [ok, answer] = call(c.command, args(c.args));
        EXPECT_FALSE(ok);
        // The text names the command and then the detail, so the same rule reads alike whichever
        // command met it.
        EXPECT_EQ(answer, "invalid args `args` for command `" + std::string(c.command) + "`: " + c.detail);
    }
    // Leaving out args altogether is a different failure from an args value of null, and the
    // message says so.
    auto const [ok, missing] = call("papers_list", Json::object());
    EXPECT_FALSE(ok);
    EXPECT_EQ(missing, "invalid args `args` for command `papers_list`: command papers_list missing required key args");
}

TEST_F(LibraryPapers, AMissingUniverseIsTheIndexsSentence)
{
    auto const gone = (home.root() / "nowhere").string();
    // The root is held open although it was never created, so the expected text is the one from
    // opening the index.
    hold_open(gone);
    auto const [ok, answer] = call("papers_list", args({ { "rootPath", gone } }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "The universe folder \"" + gone + "\" does not exist.");
}

// ---- paper_get -----------------------------------------------------------------

TEST_F(LibraryPapers, DetailCarriesTheAbstractUnderItsOwnKeyAndNullForUnknownIds)
{
    // The authors are given against the alphabet and must stay so, while the links are given as
    // p9, p2 and come back sorted.
    add({ "p1", "Graph Networks", 2020, { "B Author", "A Author" }, {}, 1, "An abstract.", std::nullopt,
        { "p9", "p2" } });
    // Paper has no field for categories, so they are inserted directly, again out of order, and
    // the answer sorts them.
    exec("INSERT INTO categories VALUES ('p1', 'cs.LG'), ('p1', 'cs.AI')");
    auto const [ok, detail] = call("paper_get", paper_args("p1"));
    ASSERT_TRUE(ok) << detail.dump();
    EXPECT_EQ(detail.dump(),
        R"({"id":"p1","folderPath":)" + Json(folder_of("p1").string()).dump()
            + R"(,"pdfPath":null,"arxivId":null,"openreviewId":null,"doi":null,"title":"Graph Networks",)"
              R"("year":2020,"venue":null,"venueId":null,"abstract_":"An abstract.",)"
              R"("authors":["B Author","A Author"],"tags":[],"categories":["cs.AI","cs.LG"],"links":["p2","p9"]})");
    // An unknown id is a success with null, so callers have to test the answer and not just the
    // flag.
    auto const [ok2, unknown] = call("paper_get", args(Json::array({ root.string(), "nope" })));
    ASSERT_TRUE(ok2);
    EXPECT_TRUE(unknown.is_null());
}

// ---- papers_search_fts ---------------------------------------------------------

class PapersSearch : public LibraryPapers {
protected:
    // The words overlap on purpose: neural is in s1 and s3, networks in s1 and s2, and s1 alone
    // has both. The markup in the abstract of s2 is there for the snippet test.
    PapersSearch()
    {
        add({ "s1", "Graph neural networks", 2020, { "Ada" }, { "ml" }, 3, "About graphs." });
        add({ "s2", "Networks of roads", 2019, { "Bob" }, {}, 2, "Traffic on <b>roads</b>." });
        add({ "s3", "Neural coding", 2018, { "Cy" }, { "ml" }, 1 });
    }

    // Adds the root to its own copy of the arguments, so cases can leave it out. The ids are
    // sorted because these cases check which papers are found, not how they rank.
    std::vector<std::string> found(Json search_args)
    {
        search_args["rootPath"] = root.string();
        auto const [ok, answer] = call("papers_search_fts", args(search_args));
        EXPECT_TRUE(ok) << answer.dump();
        auto ids = ids_of(answer);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(PapersSearch, FindsByWordsPrefixesAndTags)
{
    struct Case {
        char const* name;
        Json args;
        std::vector<std::string> want;
    };
    // Words must all match unless anyWords is set, and just the last one counts as a prefix: neur
    // finds neural, but in "neur networks" it has to be a whole word and finds nothing. Queries
    // with nothing to search for, such as one-letter words or punctuation, give no hits instead of
    // an error. OR is looked up as an ordinary word, which no paper here contains.
    Case const cases[] = {
        { "every word", { { "query", "neural networks" } }, { "s1" } },
        { "any word", { { "query", "neural networks" }, { "anyWords", true } }, { "s1", "s2", "s3" } },
        { "the last word is a prefix", { { "query", "neur" } }, { "s1", "s3" } },
        { "only the last word", { { "query", "neur networks" } }, {} },
        { "one-letter words only", { { "query", "a b c" } }, {} },
        { "punctuation only", { { "query", "\"*()" } }, {} },
        { "a tag", { { "query", "neural" }, { "tag", "ml" } }, { "s1", "s3" } },
        { "null tag", { { "query", "roads" }, { "tag", nullptr } }, { "s2" } },
        { "limit 0 is one hit", { { "query", "neural" }, { "limit", 0 } }, { "s1" } },
        { "operators are words", { { "query", "neural OR roads" } }, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = found(c.args);
        // Two papers contain neural, and which of them comes first depends on ranking, so this
        // case checks the number of hits and leaves its listed id aside.
        if (std::string_view(c.name) == "limit 0 is one hit") {
            EXPECT_EQ(got.size(), 1u);
            continue;
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(PapersSearch, HitsCarryTitleAndAnEscapedMarkedSnippet)
{
    // The array form gives the root, query, limit, tag and anyWords by position, so the null in
    // fourth place means no tag filter.
    auto const [ok, answer] = call("papers_search_fts",
        args(Json::array({ root.string(), "traffic", 5, nullptr, false })));
    ASSERT_TRUE(ok) << answer.dump();
    ASSERT_EQ(answer.size(), 1u);
    // The paper's own tags arrive escaped, while the mark around the hit stays real markup. The
    // search ignores case, and the snippet keeps the capital T of the stored text.
    EXPECT_EQ(answer[0].dump(),
        R"({"id":"s2","title":"Networks of roads","snippet":"<mark>Traffic</mark> on &lt;b&gt;roads&lt;/b&gt;."})");
}

// ---- Connections -----------------------------------------------------------------

TEST_F(LibraryPapers, ConnectionsInBothDirectionsLeaveOutAbsentValues)
{
    add({ "a", "A", 2020, {}, {}, 2 });
    add({ "b", "B", 2021, {}, {}, 1 });
    // The columns are the source id, the canonical target, the target's id in the library, the
    // source, the kind, the label and the year. Paper a cites one work outside the library and b
    // inside it, and b cites a.
    exec("INSERT INTO connections VALUES "
         "('a', 'doi:10.1/out', NULL, 'refs', 'doi', NULL, NULL),"
         "('a', 'arxiv:2101.00001', 'b', 'refs', 'arxiv', 'B', 2021),"
         "('b', 'doi:10.1/a', 'a', 'refs', 'doi', 'A', NULL)");
    auto const [ok, answer] = call("paper_get_connections", paper_args("a"));
    ASSERT_TRUE(ok) << answer.dump();
    auto outgoing = answer["outgoing"];
    // Sorting by the dumped text makes the comparison independent of the order of the answer. Both
    // rows start with the same source id, so arxiv comes before doi.
    std::sort(outgoing.begin(), outgoing.end(), [](Json const& x, Json const& y) { return x.dump() < y.dump(); });
    // A null column leaves its key out here, unlike in the list and detail answers, where it is
    // written as null.
    EXPECT_EQ(outgoing.dump(),
        R"([{"srcPaperId":"a","dstCanon":"arxiv:2101.00001","dstPaperId":"b","source":"refs","dstKind":"arxiv","dstLabel":"B","dstYear":2021},)"
        R"({"srcPaperId":"a","dstCanon":"doi:10.1/out","source":"refs","dstKind":"doi"}])");
    EXPECT_EQ(answer["incoming"].dump(),
        R"([{"srcPaperId":"b","dstCanon":"doi:10.1/a","dstPaperId":"a","source":"refs","dstKind":"doi","dstLabel":"A"}])");
    // An id without connections, even one with no paper, gets two empty lists and not an error.
    auto const [ok2, none] = call("paper_get_connections", paper_args("nobody"));
    ASSERT_TRUE(ok2);
    EXPECT_EQ(none.dump(), R"({"outgoing":[],"incoming":[]})");
}

TEST_F(LibraryPapers, RebuildingConnectionsAnswersItsTwoCounts)
{
    add({ "citer", "Citing", 2020, {}, {}, 2 });
    add({ "cited", "Cited", 2019, {}, {}, 1 });
    // The identifier is set by hand, since Paper has no field for it. It is in lower case while
    // references.json has it in upper case, so the citation is matched only if case is ignored.
    exec("UPDATE papers SET doi = '10.1000/xyz' WHERE id = 'cited'");
    write_text(folder_of("citer") / "references.json",
        R"({"references": [{"doi": "10.1000/XYZ"}, {"doi": "10.5555/outside"}]})");
    auto const [ok, answer] = call("pipeline_rebuild_connections", args({ { "rootPath", root.string() } }));
    ASSERT_TRUE(ok) << answer.dump();
    // Both references become rows: the one that matches a paper of the library, and the one that
    // does not, which is counted as external.
    EXPECT_EQ(answer.dump(), R"({"externalsTracked":1,"rows":2})");
    auto const [ok2, incoming] = call("paper_get_connections", paper_args("cited"));
    ASSERT_TRUE(ok2);
    EXPECT_EQ(ids_of(incoming["incoming"], "srcPaperId"), std::vector<std::string> { "citer" });
}

// ---- Deletion --------------------------------------------------------------------

class PaperDeletion : public LibraryPapers {
protected:
    // The paper gone is cited by citer, linked by hand from linker, and itself cites other and one
    // work outside the library. The link files deliberately differ from the index: they also name
    // zeta, and links.yaml has a comment line, mixed quoting and gone twice. This lets the tests
    // see what a rewrite keeps and what it changes.
    PaperDeletion()
    {
        add({ "gone", "To Delete", 2020, { "Ada" }, { "ml" }, 5 });
        add({ "linker", "Links By Hand", 2021, {}, {}, 4, std::nullopt, std::nullopt, { "gone", "other" } });
        add({ "citer", "Cites It", 2022, {}, {}, 3 });
        add({ "other", "Other", 2019, {}, {}, 2 });
        exec("INSERT INTO connections VALUES "
             "('citer', 'doi:10.1/gone', 'gone', 'refs', 'doi', 'To Delete', 2020),"
             "('gone', 'doi:10.1/other', 'other', 'refs', 'doi', NULL, NULL),"
             "('gone', 'doi:10.1/out', NULL, 'refs', 'doi', NULL, NULL)");
        write_text(folder_of("linker") / "links.yaml", "# mine\nlinks:\n  - zeta\n  - gone\n  - 'other'\n  - gone\n");
        write_text(folder_of("linker") / "links.json", "[\"zeta\", \"gone\", \"other\"]\n");
        write_text(folder_of("gone") / "paper.pdf", "%PDF-1.4");
    }

    // The trash keeps the folder itself under files and a matching .trashinfo record under info.
    // The home is temporary, so the user's own trash is not involved.
    fs::path trash_files() const { return home.data() / "Trash" / "files"; }
};

TEST_F(PaperDeletion, PreviewCountsWithoutChangingAnything)
{
    auto const [ok, impact] = call("paper_delete_preview", paper_args("gone"));
    ASSERT_TRUE(ok) << impact.dump();
    // The outgoing count is 1 although gone has two outgoing rows: the work outside the library is
    // not counted.
    EXPECT_EQ(impact.dump(), R"({"folderPath":)" + Json(folder_of("gone").string()).dump()
            + R"(,"title":"To Delete","incomingCitations":1,"outgoingCitations":1,"inboundManualLinks":["linker"]})");
    EXPECT_TRUE(fs::exists(folder_of("gone")));
    auto const [ok2, unknown] = call("paper_delete_preview", paper_args("other"));
    ASSERT_TRUE(ok2);
    // The one incoming citation of other comes from gone, and linker names it by hand as well.
    EXPECT_EQ(unknown["incomingCitations"], 1);
    EXPECT_EQ(unknown["inboundManualLinks"], Json::array({ "linker" }));
    // An id that is not in the index gives a success with nulls, zeros and an empty list.
    auto const [ok3, none] = call("paper_delete_preview", paper_args("never"));
    ASSERT_TRUE(ok3);
    EXPECT_EQ(none.dump(),
        R"({"folderPath":null,"title":null,"incomingCitations":0,"outgoingCitations":0,"inboundManualLinks":[]})");
}

TEST_F(PaperDeletion, TrashesTheFolderRemovesTheRowsAndTheLinksInBothFiles)
{
    // Taken before the deletion, because afterwards the same preview is empty. The deletion must
    // answer what the preview promised.
    auto const [ok0, preview] = call("paper_delete_preview", paper_args("gone"));
    ASSERT_TRUE(ok0);
    auto const [ok, answer] = call("paper_delete", paper_args("gone"));
    ASSERT_TRUE(ok) << answer.dump();
    EXPECT_EQ(answer, preview);

    EXPECT_FALSE(fs::exists(folder_of("gone")));
    EXPECT_TRUE(fs::exists(trash_files() / "gone" / "paper.pdf"));
    EXPECT_TRUE(fs::exists(home.data() / "Trash" / "info" / "gone.trashinfo"));

    // The dependent rows are checked as well as the paper itself, since a leftover full-text entry
    // could still be found by a search.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM papers WHERE id = 'gone'"), std::vector<std::string> { "0" });
    EXPECT_EQ(rows("SELECT COUNT(*) FROM authors WHERE paper_id = 'gone'"), std::vector<std::string> { "0" });
    EXPECT_EQ(rows("SELECT COUNT(*) FROM papers_fts WHERE id = 'gone'"), std::vector<std::string> { "0" });
    // The citation of the deleted paper stays, as one of an outside work.
    EXPECT_EQ(rows("SELECT src_paper_id, dst_canon, dst_paper_id FROM connections ORDER BY 1, 2"),
        std::vector<std::string> { "citer|doi:10.1/gone|NULL" });
    // The null target shows up to the caller as a missing key, which is how works outside the
    // library are told apart.
    auto const [okc, citer] = call("paper_get_connections", paper_args("citer"));
    ASSERT_TRUE(okc);
    EXPECT_FALSE(citer["outgoing"][0].contains("dstPaperId"));

    // The YAML file keeps its comment line, loses both mentions of the id, and has the remaining
    // entries quoted and sorted. The JSON file keeps its order, zeta before other, and is written
    // with an indent.
    EXPECT_EQ(read_text(folder_of("linker") / "links.yaml"), "# mine\nlinks:\n  - \"other\"\n  - \"zeta\"\n");
    EXPECT_EQ(read_text(folder_of("linker") / "links.json"), "[\n  \"zeta\",\n  \"other\"\n]\n");
    // zeta was never in the index, and the deletion does not add it from the files.
    EXPECT_EQ(rows("SELECT link FROM links WHERE paper_id = 'linker'"), std::vector<std::string> { "other" });
    auto const [okp, after] = call("paper_delete_preview", paper_args("gone"));
    ASSERT_TRUE(okp);
    EXPECT_EQ(after.dump(),
        R"({"folderPath":null,"title":null,"incomingCitations":0,"outgoingCitations":0,"inboundManualLinks":[]})");
}

TEST_F(PaperDeletion, LinkFilesWithoutTheIdStayByteForByte)
{
    // The index still says that linker links to gone, but this file does not name it. The entries
    // are unsorted and unquoted, so even a rewrite with the same content would change the bytes
    // and fail the test.
    std::string const yaml = "links:\n  - zeta\n  - other\n";
    write_text(folder_of("linker") / "links.yaml", yaml);
    // With the JSON file removed, the test can also see that a deletion does not create one.
    fs::remove(folder_of("linker") / "links.json");
    auto const [ok, answer] = call("paper_delete", paper_args("gone"));
    ASSERT_TRUE(ok) << answer.dump();
    EXPECT_EQ(read_text(folder_of("linker") / "links.yaml"), yaml);
    EXPECT_FALSE(fs::exists(folder_of("linker") / "links.json"));
}

TEST_F(PaperDeletion, AFolderRemovedByHandIsDeletedFromTheIndex)
{
    // There is no folder left to put in the trash, which must not keep the row from being removed.
    fs::remove_all(folder_of("gone"));
    auto const [ok, answer] = call("paper_delete", paper_args("gone"));
    ASSERT_TRUE(ok) << answer.dump();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM papers WHERE id = 'gone'"), std::vector<std::string> { "0" });
}

TEST_F(PaperDeletion, AnUnknownIdStillLeavesTheLinkFiles)
{
    // Sets up a link to an id that has no paper, in the index and in the file. The deletion then
    // has just the links to clean up.
    exec("INSERT INTO links VALUES ('linker', 'ghost')");
    write_text(folder_of("linker") / "links.yaml", "links:\n  - ghost\n");
    auto const [ok, answer] = call("paper_delete", paper_args("ghost"));
    ASSERT_TRUE(ok) << answer.dump();
    EXPECT_TRUE(answer["folderPath"].is_null());
    EXPECT_EQ(answer["inboundManualLinks"], Json::array({ "linker" }));
    // Removing the last entry leaves an explicit empty list, not a key without a value.
    EXPECT_EQ(read_text(folder_of("linker") / "links.yaml"), "links: []\n");
    // The four papers of the fixture are untouched.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM papers"), std::vector<std::string> { "4" });
}

// The index is derived data: a row whose folder is not the paper's own entry
// of the universe must not steer the trash anywhere else.
TEST_F(PaperDeletion, RefusesAFolderThatIsNotThePapersOwnEntryOfTheUniverse)
{
    auto const outside = home.root() / "precious";
    write_text(outside / "keep.txt", "mine");
    struct Case {
        char const* name;
        std::string folder;
    };
    // The paths include ones that a simple prefix check on the universe would let through: another
    // paper's folder, a folder below the right one, and the last case, where gone/../.. leads up
    // out of the universe and into precious.
    Case const cases[] = {
        { "outside the universe", outside.string() },
        { "the universe itself", root.string() },
        { "another paper's folder", folder_of("other").string() },
        { "below the paper's folder", (folder_of("gone") / "sub").string() },
        { "through a parent step", (root / "gone" / ".." / ".." / "precious").string() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the row is changed; the real folders stay where they were. As a refusal leaves the
        // row in place, the next case can change it again.
        exec("UPDATE papers SET folder_path = '" + c.folder + "' WHERE id = 'gone'");
        auto const [ok, answer] = call("paper_delete", paper_args("gone"));
        EXPECT_FALSE(ok);
        EXPECT_EQ(answer, "Refusing to delete \"" + c.folder + "\": a paper's folder must be the folder \"gone\" "
                "directly inside the universe \"" + root.string() + "\". Nothing was deleted.");
        EXPECT_EQ(rows("SELECT COUNT(*) FROM papers WHERE id = 'gone'"), std::vector<std::string> { "1" });
    }
    EXPECT_EQ(read_text(outside / "keep.txt"), "mine");
    EXPECT_TRUE(fs::exists(folder_of("other")));
    // Not one of the cases got as far as using the trash, whose files folder was never created.
    EXPECT_FALSE(fs::exists(trash_files()));
}

// A trash that cannot take the folder is an error, never a permanent delete.
TEST_F(PaperDeletion, ATrashThatRefusesLeavesEverythingInPlace)
{
    // A plain file where the trash folder belongs makes it impossible to create files and info
    // below it.
    write_text(home.data() / "Trash", "not a folder");
    auto const [ok, answer] = call("paper_delete", paper_args("gone"));
    EXPECT_FALSE(ok);
    auto const prefix = "Failed to trash " + folder_of("gone").string() + ": Error during a `trash` operation: ";
    // The comparison stops after the prefix, because the rest of the message is the detail of the
    // failed operation.
    EXPECT_TRUE(answer.get<std::string>().starts_with(prefix)) << answer.dump();
    // The folder, the row and the link file are all unchanged, so the trash has to succeed before
    // the index or other papers' files are touched.
    EXPECT_TRUE(fs::exists(folder_of("gone") / "paper.pdf"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM papers WHERE id = 'gone'"), std::vector<std::string> { "1" });
    EXPECT_EQ(read_text(folder_of("linker") / "links.json"), "[\"zeta\", \"gone\", \"other\"]\n");
}

// ---- quorval-cli -------------------------------------------------------------------

TEST_F(LibraryPapers, TheCliAnswersAPageOfPapers)
{
    add({ "c1", "Through The Cli", 2024, { "Ada" }, {}, 1 });
    auto const in = home.root() / "in.jsonl";
    auto const out = home.root() / "out.jsonl";
    // The request is one JSON object on one line. The stream is a temporary that closes at the end
    // of this statement, so the text is on disk before the program starts to read it.
    std::ofstream(in) << Json { { "id", 1 }, { "cmd", "papers_list" }, { "args", args({ { "rootPath", root.string() } }) } }.dump()
                      << "\n";
    std::string const command = std::string(QV_CLI_PATH) + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    int const status = test::run_cli_in_universes("", { root.string() }, in, out);
    // The status is in the form wait gives, and WEXITSTATUS takes the exit code out of it.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Parsing the whole output as one value also fails if the program writes a second answer or
    // other text to it.
    auto const line = Json::parse(read_text(out));
    ASSERT_TRUE(line.contains("ok")) << line.dump();
    // The id of the request comes back with the answer, so a caller can match the two.
    EXPECT_EQ(line["id"], 1);
    ASSERT_EQ(line["ok"].size(), 1u);
    EXPECT_EQ(line["ok"][0]["title"], "Through The Cli");
    EXPECT_EQ(line["ok"][0]["authors"], Json::array({ "Ada" }));
}

} // namespace
} // namespace quorval
