// The author commands through the dispatcher, on a small universe whose index
// holds one case of each thing the author view shows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/cli_runner.h"
#include "db/index_db.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/command_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Profiles: "ada" (name tier, two papers, one undated), "bob" (orcid, one
// paper), "cy" (name, one paper), "zed" (openalex, no paper), "bad" (name,
// unreadable aliases and one bare affiliation, no paper), and "ada-orcid"
// sharing ada's name key. Paper "mixed" has a pinned and a name-only author.
constexpr char const* kIndex = R"sql(
INSERT INTO papers (id, folder_path, title, year, arxiv_id, doi) VALUES
    ('p1', '/u/p1', 'Beta Paper', 2020, '2001.00001', '10.1/b'),
    ('p2', '/u/p2', 'Alpha Paper', 2020, NULL, NULL),
    ('p3', '/u/p3', 'Undated Paper', NULL, NULL, NULL),
    ('mixed', '/u/mixed', NULL, 2021, NULL, NULL);
INSERT INTO author_profiles (id, display_name, name_key, identity_tier, orcid, openalex_id, family_name,
    given_names, aliases_json, affiliations_json, homepage, works_count, cited_by_count, last_known_year,
    created_at, updated_at) VALUES
    ('ada', 'Ada Lovelace', 'lovelace|a', 'name', NULL, NULL, 'Lovelace', 'Ada', '["Ada Lovelace","A. Lovelace"]',
        '[{"name":"Analytical Society","country":"GB","yearFirst":1840,"yearLast":1843}]', NULL, NULL, NULL, 1843,
        1, 1),
    ('ada-orcid', 'A. Lovelace', 'lovelace|a', 'orcid', '0000-0001-0000-0001', NULL, NULL, NULL, '[]', NULL,
        'https://ada.example', 12, 345, NULL, 2, 2),
    ('bob', 'Bob Byron', 'byron|b', 'orcid', '0000-0002-0000-0002', NULL, NULL, NULL, '[]', NULL, NULL, NULL,
        NULL, NULL, 3, 3),
    ('cy', 'Cy Young', 'young|c', 'name', NULL, NULL, NULL, NULL, '[]', '[]', NULL, NULL, NULL, NULL, 4, 4),
    ('zed', 'Zed Zulu', 'zulu|z', 'openalex', NULL, 'A99', NULL, NULL, '[]', '[]', NULL, NULL, NULL, NULL, 5, 5),
    ('bad', 'Bad Lists', 'lists|b', 'name', NULL, NULL, NULL, NULL, 'not json', '[{"name":"Bare Institute"}]',
        NULL, NULL, NULL, NULL, 6, 6);
INSERT INTO authors (paper_id, position, name, author_id, source) VALUES
    ('p1', 0, 'Ada Lovelace', 'ada', 'arxiv'),
    ('p1', 1, 'Bob Byron', 'bob', 'arxiv'),
    ('p2', 0, 'Cy Young', 'cy', 'arxiv'),
    ('p3', 2, 'A. Lovelace', 'ada', 'arxiv'),
    ('mixed', 0, 'Bob Byron', 'bob', 'arxiv'),
    ('mixed', 1, 'Ada L.', 'ada-orcid', 'arxiv'),
    ('mixed', 2, 'Cy Young', 'cy', 'arxiv');
)sql";

// Each test gets its own temporary universe filled from kIndex. The commands are bound first, then
// the root is created and held open, and the rows are inserted last, through exec. run wraps a
// record for the commands, and with_root adds the path to it.
class LibraryAuthorsTest : public test::CommandFixture {
protected:
    LibraryAuthorsTest()
    {
        bind(test::make_test_services(runtime));
        fs::create_directories(root);
        hold_open(root);
        exec(kIndex);
    }

    // Runs SQL directly on the universe's index, beside the commands. It is a separate void
    // function because gtest's ASSERT macros cannot be used in a constructor. A failed ASSERT
    // leaves exec alone: the caller carries on, with the failure recorded.
    void exec(std::string const& sql)
    {
        auto db = db::open_index_db(root);
        ASSERT_TRUE(db.has_value()) << db.error().text();
        auto done = (*db)->call([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    // The author commands read their record from one "args" key. The record may be an object or a
    // positional array.
    std::pair<bool, Json> run(std::string const& command, Json args)
    {
        return call(command, Json { { "args", std::move(args) } });
    }

    // Takes the record by value and returns it with the root added. with_root({}) starts from
    // null, which nlohmann's operator[] turns into an object, so it yields a record holding
    // rootPath alone.
    Json with_root(Json args) const
    {
        args["rootPath"] = root.string();
        return args;
    }

    // home must come before root, which is derived from it.
    test::TempHome home;
    fs::path root = home.root() / "Universe";
};

TEST_F(LibraryAuthorsTest, ArgumentRecordsAreReadByKeyOrByPositionWithTheReadersMessages)
{
    hold_open("/r");
    // The call is kept as JSON text so that a missing "args", a null and a bare string can be
    // written exactly as sent.
    struct Case {
        char const* command;
        char const* call; // The whole argument object of the call.
        char const* want; // After "invalid args `args` for command `<command>`: ".
    };
    // Types are checked while the values are read, and missing fields afterwards: {"authorId": 5}
    // also lacks rootPath, yet the message is about the integer. When several fields are missing,
    // the first in member order is named, so an empty record reports rootPath. Positional records
    // are refused for being too short or too long before any body runs.
    Case const cases[] = {
        { "author_get", R"({})", "command author_get missing required key args" },
        { "author_get", R"({"args": {}})", "missing field `rootPath`" },
        { "author_get", R"({"args": {"rootPath": "/r"}})", "missing field `authorId`" },
        { "author_get", R"({"args": {"authorId": 5}})", "invalid type: integer `5`, expected a string" },
        { "author_get", R"({"args": {"rootPath": null, "authorId": "a"}})", "invalid type: null, expected a string" },
        { "author_get", R"({"args": ["/r"]})", "invalid length 1, expected struct GetAuthorArgs with 2 elements" },
        { "author_get", R"({"args": ["/r", "a", "x"]})", "invalid length 3, expected fewer elements in array" },
        { "author_get", R"({"args": "x"})", "invalid type: string \"x\", expected struct GetAuthorArgs" },
        { "author_papers", R"({"args": [true, "a"]})", "invalid type: boolean `true`, expected a string" },
        { "author_delete", R"({"args": {"rootPath": "/r"}})", "missing field `authorId`" },
        { "authors_list", R"({"args": []})", "invalid length 0, expected struct ListAuthorsArgs with 1 element" },
        { "author_anomalies", R"({"args": null})", "invalid type: null, expected struct ListAuthorsArgs" },
        { "author_merge", R"({"args": ["/r", "k"]})", "invalid length 2, expected struct MergeAuthorsArgs with 3 elements" },
        { "author_merge", R"({"args": {"rootPath": "/r", "mergeId": "m"}})", "missing field `keepId`" },
        { "author_merge", R"({"args": {"rootPath": "/r", "keepId": "k"}})", "missing field `mergeId`" },
        { "paper_set_authors", R"({"args": {"rootPath": "/r", "authors": []}})", "missing field `paperId`" },
        { "paper_set_authors", R"({"args": {"rootPath": "/r", "paperId": "p"}})", "missing field `authors`" },
        { "paper_set_authors", R"({"args": {"rootPath": "/r", "paperId": "p", "authors": null}})",
            "invalid type: null, expected a sequence" },
        { "paper_set_authors", R"({"args": ["/r", "p", ["A", 1]]})", "invalid type: integer `1`, expected a string" },
        { "paper_set_authors", R"({"args": ["/r", "p"]})",
            "invalid length 2, expected struct SetPaperAuthorsArgs with 3 elements" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.call);
        EXPECT_EQ(call(c.command, c.call),
            failure(std::string("invalid args `args` for command `") + c.command + "`: " + c.want));
    }

    // Keys of no member are skipped; both forms reach the body.
    EXPECT_EQ(run("author_get", Json { { "rootPath", root.string() }, { "authorId", "nobody" }, { "extra", 1 } }),
        answer(nullptr));
    // An unknown author is a successful answer of null, which also shows that the record was
    // accepted.
    EXPECT_EQ(run("author_get", Json::array({ root.string(), "nobody" })), answer(nullptr));
}

TEST_F(LibraryAuthorsTest, ListingGetAndPapersAnswerTheirRecords)
{
    // Ordered by paper count, highest first, with equal counts following the display name here.
    // The year comes from the attached papers: ada has p1 from 2020 and the undated p3, giving
    // 2020, although her profile row says 1843. cy has p2 from 2020 and mixed from 2021, giving
    // 2021. Authors without papers are still listed, with 0 and null. Dumped text is compared so
    // that key order counts too.
    EXPECT_EQ(run("authors_list", with_root({})).second.dump(),
        R"([{"id":"ada","displayName":"Ada Lovelace","identityTier":"name","orcid":null,"openalexId":null,"paperCount":2,"lastKnownYear":2020},)"
        R"({"id":"bob","displayName":"Bob Byron","identityTier":"orcid","orcid":"0000-0002-0000-0002","openalexId":null,"paperCount":2,"lastKnownYear":2021},)"
        R"({"id":"cy","displayName":"Cy Young","identityTier":"name","orcid":null,"openalexId":null,"paperCount":2,"lastKnownYear":2021},)"
        R"({"id":"ada-orcid","displayName":"A. Lovelace","identityTier":"orcid","orcid":"0000-0001-0000-0001","openalexId":null,"paperCount":1,"lastKnownYear":2021},)"
        R"({"id":"bad","displayName":"Bad Lists","identityTier":"name","orcid":null,"openalexId":null,"paperCount":0,"lastKnownYear":null},)"
        R"({"id":"zed","displayName":"Zed Zulu","identityTier":"openalex","orcid":null,"openalexId":"A99","paperCount":0,"lastKnownYear":null}])");

    // The profile's own last known year, not the papers'.
    EXPECT_EQ(run("author_get", with_root({ { "authorId", "ada" } })).second.dump(),
        R"({"id":"ada","displayName":"Ada Lovelace","nameKey":"lovelace|a","identityTier":"name","orcid":null,)"
        R"("openalexId":null,"familyName":"Lovelace","givenNames":"Ada","aliases":["Ada Lovelace","A. Lovelace"],)"
        R"("affiliations":[{"name":"Analytical Society","country":"GB","yearFirst":1840,"yearLast":1843}],)"
        R"("homepage":null,"worksCount":null,"citedByCount":null,"lastKnownYear":1843,"paperCount":2})");
    // Unreadable alias text becomes an empty list and does not fail the call. An affiliation
    // holding just a name comes back with that one key, not with nulls for the country and years.
    auto const bad = run("author_get", with_root({ { "authorId", "bad" } })).second;
    EXPECT_EQ(bad["aliases"], Json::array());
    EXPECT_EQ(bad["affiliations"].dump(), R"([{"name":"Bare Institute"}])");
    EXPECT_EQ(run("author_get", with_root({ { "authorId", "ada-orcid" } })).second["worksCount"], 12);
    EXPECT_EQ(run("author_get", with_root({ { "authorId", "nobody" } })), answer(nullptr));

    // The undated p3 follows the dated p1. rawName and position come from the paper's own author
    // row, so p3 shows "A. Lovelace" although the profile is displayed as "Ada Lovelace".
    EXPECT_EQ(run("author_papers", with_root({ { "authorId", "ada" } })).second.dump(),
        R"([{"paperId":"p1","title":"Beta Paper","year":2020,"arxivId":"2001.00001","doi":"10.1/b","position":0,"rawName":"Ada Lovelace"},)"
        R"({"paperId":"p3","title":"Undated Paper","year":null,"arxivId":null,"doi":null,"position":2,"rawName":"A. Lovelace"}])");
    // For an unknown author this command answers an empty array, where author_get answers null.
    EXPECT_EQ(run("author_papers", with_root({ { "authorId", "nobody" } })), answer(Json::array()));
}

TEST_F(LibraryAuthorsTest, AnomaliesComeInTheirFourKinds)
{
    // ada and ada-orcid share the name key lovelace|a, and one of the two has an ORCID. zed is an
    // orphan for having an OpenAlex id and no papers; bad has no papers either but is name-only,
    // so it is left out. Paper mixed has bob and ada-orcid identified and cy name-only, giving 2
    // and 1; p1 has bob against ada, giving 1 and 1. In the mixed-sources entries authorIds holds
    // the paper's id, and a paper without a title shows its id as displayName.
    EXPECT_EQ(run("author_anomalies", with_root({})).second.dump(),
        R"([{"kind":"ambiguous-name","authorIds":["ada","ada-orcid"],"displayName":"Ada Lovelace",)"
        R"("detail":"2 records share this name; 1 have ORCID/OpenAlex, the rest are name-only."},)"
        R"({"kind":"orphan-orcid","authorIds":["zed"],"displayName":"Zed Zulu","detail":"ORCID/OpenAlex record with no attached papers."},)"
        R"({"kind":"mixed-sources","authorIds":["mixed"],"displayName":"mixed",)"
        R"("detail":"2 authors have ORCID/OpenAlex, 1 are name-only. Reprocess OpenAlex to resolve."},)"
        R"({"kind":"mixed-sources","authorIds":["p1"],"displayName":"Beta Paper",)"
        R"("detail":"1 authors have ORCID/OpenAlex, 1 are name-only. Reprocess OpenAlex to resolve."}])");
}

TEST_F(LibraryAuthorsTest, MergeAndDeleteChangeTheProfilesOrFailWithTheirSentences)
{
    // The first id survives and the second is folded into it.
    auto const merge = [&](char const* keep, char const* merged) {
        return run("author_merge", with_root({ { "keepId", keep }, { "mergeId", merged } }));
    };
    // The same-id check comes before the lookup: ghost does not exist, yet the answer is about
    // merging into itself. The next two calls show that a missing author is named whichever side
    // it is on.
    EXPECT_EQ(merge("ghost", "ghost"), failure("Cannot merge an author into itself."));
    EXPECT_EQ(merge("ghost", "ada"), failure("Author ghost not found"));
    EXPECT_EQ(merge("ada", "ghost"), failure("Author ghost not found"));

    // Everything below reads the state this merge leaves, so it must follow the refused merges.
    EXPECT_EQ(merge("ada", "ada-orcid"), answer(nullptr));
    auto const kept = run("author_get", with_root({ { "authorId", "ada" } })).second;
    // The kept profile had no ORCID and takes over the merged one's, moving from the name tier to
    // orcid, while its own display name stays.
    EXPECT_EQ(kept["identityTier"], "orcid");
    EXPECT_EQ(kept["orcid"], "0000-0001-0000-0001");
    EXPECT_EQ(kept["displayName"], "Ada Lovelace");
    // The merged profile's name "A. Lovelace" was already an alias, so it is not added twice.
    EXPECT_EQ(kept["aliases"], Json::parse(R"(["Ada Lovelace","A. Lovelace"])"));
    // ada's p1 and p3 plus the paper mixed, taken over from ada-orcid.
    EXPECT_EQ(kept["paperCount"], 3);
    EXPECT_EQ(run("author_get", with_root({ { "authorId", "ada-orcid" } })), answer(nullptr));

    EXPECT_EQ(run("author_delete", with_root({ { "authorId", "ghost" } })), failure("Author ghost not found"));
    // cy still has two papers at this point: having papers does not prevent deletion.
    EXPECT_EQ(run("author_delete", with_root({ { "authorId", "cy" } })), answer(nullptr));
    EXPECT_EQ(run("author_get", with_root({ { "authorId", "cy" } })), answer(nullptr));
    // The rows stay, unattributed.
    auto db = db::open_index_db(root);
    ASSERT_TRUE(db.has_value());
    // Reads the author rows directly, since the profile can no longer be asked through the
    // commands. cy was on p2 and on mixed, so two rows must keep the printed name with a null
    // author_id.
    auto count = (*db)->call([](db::Connection& c) -> db::IndexResult<std::int64_t> {
        auto statement = QV_TRY(c.prepare("SELECT COUNT(*) FROM authors WHERE name = 'Cy Young' AND author_id IS NULL"));
        QV_TRY(statement.step());
        return statement.column_int64(0);
    });
    // A failed query becomes -1, which cannot pass for the expected count.
    EXPECT_EQ(count.value_or(-1), 2);
}

// Both ids are "a", which on an open universe would give the self-merge sentence. The answer is
// about the folder instead, so opening the root comes before the check of the ids.
TEST_F(LibraryAuthorsTest, AUniverseThatCannotBeOpenedIsReportedBeforeASelfMerge)
{
    auto const missing = home.root() / "Gone";
    hold_open(missing);
    auto const text = "The universe folder \"" + missing.string() + "\" does not exist.";
    Json const args { { "rootPath", missing.string() }, { "keepId", "a" }, { "mergeId", "a" } };
    EXPECT_EQ(run("author_merge", args), failure(text));
    EXPECT_EQ(run("authors_list", Json { { "rootPath", missing.string() } }), failure(text));
    // An empty author list is a valid argument, so here too the failure is the missing folder.
    EXPECT_EQ(run("paper_set_authors", Json { { "rootPath", missing.string() }, { "paperId", "p" }, { "authors", Json::array() } }),
        failure(text));
}

TEST_F(LibraryAuthorsTest, SettingAuthorsRewritesTheIndexAndTheMetadataFile)
{
    // Unlike the seeded rows, whose folders are made-up paths such as /u/p1, this paper needs a
    // real folder within the root, because the command rewrites its metadata file.
    auto const folder = root / "p9";
    test::write_text(folder / "metadata.yaml", "title: \"A Paper\"\nauthors:\n  - \"Old One\"\nstarred: true\n");
    exec("INSERT INTO papers (id, folder_path, title) VALUES ('p9', '" + folder.string() + "', 'A Paper');");
    // Names are trimmed and blank ones dropped, so these three entries become two authors.
    Json const args { { "rootPath", root.string() }, { "paperId", "p9" },
        { "authors", Json::array({ "  Ada Lovelace ", " ", "Nova Writer" }) } };
    EXPECT_EQ(run("paper_set_authors", args), answer(nullptr));
    // The authors block is replaced as a whole, so "Old One" disappears, while title and starred
    // keep their values and places. The file had no schema_version, and the rewrite puts one at
    // the top.
    EXPECT_EQ(test::read_text(folder / "metadata.yaml"),
        "schema_version: \"1\"\ntitle: \"A Paper\"\nauthors:\n  - \"Ada Lovelace\"\n  - \"Nova Writer\"\nstarred: true\n");
    // The trimmed name was matched to the existing profile ada, whose papers go from two to three.
    auto const papers = run("author_papers", with_root({ { "authorId", "ada" } })).second;
    // Stops the test here if the count is off, before papers[1] is read.
    ASSERT_EQ(papers.size(), 3u);
    EXPECT_EQ(papers[1]["paperId"], "p9"); // Undated, before "Undated Paper" by title.
    EXPECT_EQ(papers[1]["rawName"], "Ada Lovelace");

    // A row naming a folder outside the universe is refused and changes nothing.
    exec("INSERT INTO papers (id, folder_path) VALUES ('far', '" + (home.root() / "far").string() + "');");
    auto const refused = run("paper_set_authors",
        Json { { "rootPath", root.string() }, { "paperId", "far" }, { "authors", Json::array({ "X Y" }) } });
    // The text is compared in full: it names both the folder and the universe, and says that the
    // authors were left as they were.
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second, "The paper folder \"" + (home.root() / "far").string() + "\" is not inside the universe \""
            + root.string() + "\"; its authors were not changed.");
}

// quorval-cli drives the same dispatcher: one author command through it.
TEST_F(LibraryAuthorsTest, TheCliAnswersAnAuthorCommand)
{
    auto const in = home.root() / "in.jsonl";
    auto const out = home.root() / "out.jsonl";
    // The two "args" levels differ: the outer one is the argument object of the request, the inner
    // one the record that author_get reads.
    Json request { { "id", 1 }, { "cmd", "author_get" },
        { "args", { { "args", { { "rootPath", root.string() }, { "authorId", "zed" } } } } } };
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the CLI reads it.
    std::ofstream(in) << request.dump() << "\n";
    std::string const command = std::string(QV_CLI_PATH) + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    // A nonzero exit ends the test here, before the output is read.
    ASSERT_EQ(test::run_cli_in_universes("", { root.string() }, in, out), 0);
    std::istringstream lines(test::read_text(out));
    std::string line;
    Json answered;
    // The output is read as one JSON value per line, and lines other than the answer to request 1
    // are passed over. A line that is not JSON makes parse throw, which fails the test.
    while (std::getline(lines, line)) {
        auto const parsed = Json::parse(line);
        // contains must come first: parsed is const, and nlohmann's operator[] may not be used on
        // a const object for a key it lacks.
        if (parsed.contains("id") && parsed["id"] == 1)
            answered = parsed;
    }
    // If no line matched, answered is still null; contains is then false and the message prints
    // null.
    ASSERT_TRUE(answered.contains("ok")) << answered.dump();
    EXPECT_EQ(answered["ok"]["displayName"], "Zed Zulu");
    EXPECT_EQ(answered["ok"]["openalexId"], "A99");
}

} // namespace
