// The topic commands through quorval-cli: library_topics over a universe
// indexed by migrate_sidecars_to_index whose papers hold OpenAlex records
// as the OpenAlex stage writes them (the genuine eLife work among them), a
// record rewritten between calls, a paper folder replaced by a link out of
// the universe; and topic_details asked from two universes of one run
// against an OpenAlex fake named by QUORVAL_SERVICE_URLS.
#include "tests/support/cli_session.h"

#include "pipeline/openalex_record.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using TopicCliJson = nlohmann::ordered_json;

constexpr char kTopicCliElife[] = "fixtures/openalex/works_doi_10.7554_elife.01567.json";

// The work is wrapped by the same two calls the program offers for its records, so the index and
// the topic reader meet that layout rather than a hand-written imitation.
std::string topic_cli_record(Json work)
{
    return pipeline::openalex_record_text(pipeline::openalex_record_new(std::move(work), "doi", std::nullopt));
}

// Gives each test three sibling folders under one temporary home. Library and Other are opened as
// universes, while Outside is never opened, so a link into it leaves the universe.
class TopicCliTest : public ::testing::Test {
protected:
    // A paper always gets its metadata.yaml. Without a record no openalex.json is written, and
    // such a paper still counts in paperCount but not in papersWithTopics.
    void add_paper(fs::path const& root, std::string const& name, std::optional<std::string> record) const
    {
        test::write_text(root / name / "metadata.yaml", "title: \"Paper " + name + "\"\nyear: 2014\n");
        if (record)
            test::write_text(root / name / "openalex.json", *record);
    }

    // Hands back the whole answer, so the caller has to assert that it contains "ok" before it
    // goes on.
    TopicCliJson open_universe(test::CliSession& cli, fs::path const& root) const
    {
        return cli.request("universe_lock_acquire", { { "rootPath", root.string() }, { "force", true } });
    }

    // The topic and index commands expect their fields nested under "args", whereas
    // universe_lock_acquire above takes rootPath at the top level.
    static TopicCliJson rooted(fs::path const& root)
    {
        return { { "args", { { "rootPath", root.string() } } } };
    }

    // Must stay declared before the three paths: members are initialised in declaration order, and
    // each path is built from home.root().
    test::TempHome home;
    fs::path const library = home.root() / "Library";
    fs::path const other = home.root() / "Other";
    fs::path const outside = home.root() / "Outside";
};

TEST_F(TopicCliTest, LibraryTopicsOfAnIndexedUniverse)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kTopicCliElife));
    auto const elife = topic_cli_record(Json::parse(test::read_text(test::shared_fixture(kTopicCliElife))));
    // Shares one topic with the eLife work, written as a lower-case t14365, so the two only merge
    // if ids are normalised. T99999 is its primary topic and has no subfield or field, which have
    // to come out as null. The name is a parameter so that the record can be rewritten later.
    auto const second = [](char const* name) {
        return topic_cli_record(Json { { "id", "https://openalex.org/W2" }, { "display_name", "Second" },
            { "topics",
                { { { "id", "https://openalex.org/t14365" }, { "display_name", "Leaf growth, as named later" } },
                    { { "id", "https://openalex.org/T99999" }, { "display_name", name },
                        { "domain", { { "display_name", "Life Sciences" } } } } } },
            { "primary_topic", { { "id", "https://openalex.org/T99999" }, { "display_name", name } } } });
    };
    add_paper(library, "paper-elife", elife);
    add_paper(library, "paper-second", second("Zeta"));
    add_paper(library, "paper-none", std::nullopt);
    // Holds the same record as paper-elife, so a followed link would show at once:
    // papersWithTopics would be 3 and paper-out would join the eLife topics.
    add_paper(library, "paper-out", elife);

    test::CliSession cli("");
    ASSERT_TRUE(open_universe(cli, library).contains("ok"));
    // Has to run while paper-out is still a real folder, so that the paper is indexed and
    // paperCount stays 4 afterwards.
    cli.ok("migrate_sidecars_to_index", rooted(library));
    // Once indexed, the folder becomes a link to a copy outside the universe.
    test::write_text(outside / "paper-out" / "openalex.json", elife);
    // The folder has to go first, since a symlink cannot be created over an existing path.
    fs::remove_all(library / "paper-out");
    fs::create_directory_symlink(outside / "paper-out", library / "paper-out");

    auto const topics = cli.ok("library_topics", rooted(library));
    // Sorts the ids because the test makes no claim about the order of papers within a topic.
    auto const paper_ids = [](TopicCliJson const& topic) {
        auto ids = topic["paperIds"].get<std::vector<std::string>>();
        std::ranges::sort(ids);
        return ids;
    };
    // Asserted rather than expected, as the indexing below relies on four entries. They are the
    // eLife work's three topics plus T99999, with T14365 shared by both papers.
    ASSERT_EQ(topics["topics"].size(), 4u) << topics.dump();
    EXPECT_EQ(topics["paperCount"], 4);
    EXPECT_EQ(topics["papersWithTopics"], 2);
    // The number of papers outranks the primary count: T14365 has two papers and comes first
    // although it is the primary topic of neither.
    EXPECT_EQ(topics["topics"][0]["id"], "T14365");
    EXPECT_EQ(paper_ids(topics["topics"][0]), (std::vector<std::string> { "paper-elife", "paper-second" }));
    EXPECT_EQ(topics["topics"][0]["primaryCount"], 0);
    // The one-paper topics with a primary paper, by name, then the last.
    auto const plant = topics["topics"][1];
    // The session reads answers with sorted keys: values compared, not order.
    EXPECT_EQ(plant, TopicCliJson(nlohmann::json::parse(R"({"id":"T10184","name":"Plant Molecular Biology Research","subfield":"Plant Science",)"
                            R"("field":"Agricultural and Biological Sciences","domain":"Life Sciences",)"
                            R"("paperIds":["paper-elife"],"primaryCount":1})")));
    EXPECT_EQ(topics["topics"][2], TopicCliJson(nlohmann::json::parse(R"({"id":"T99999","name":"Zeta","subfield":null,"field":null,)"
                                          R"("domain":"Life Sciences","paperIds":["paper-second"],"primaryCount":1})")));
    EXPECT_EQ(topics["topics"][3]["id"], "T11247");

    // A rewritten record (another size) is read again on the next call.
    test::write_text(library / "paper-second" / "openalex.json", second("Alpha, renamed"));
    // The new name also moves the topic: "Alpha, renamed" sorts before "Plant Molecular Biology
    // Research", so T99999 and T10184 swap places 1 and 2.
    auto const again = cli.ok("library_topics", rooted(library));
    ASSERT_EQ(again["topics"].size(), 4u);
    EXPECT_EQ(again["topics"][1]["name"], "Alpha, renamed");
    EXPECT_EQ(again["topics"][2]["id"], "T10184");

    EXPECT_EQ(cli.error("library_topics", { { "args", TopicCliJson::object() } }),
        "invalid args `args` for command `library_topics`: missing field `rootPath`");
    // Other was never opened in this test, so the command fails, and the message has to name the
    // folder concerned.
    EXPECT_NE(cli.error("library_topics", rooted(other)).find(other.string()), std::string::npos);
}

TEST_F(TopicCliTest, TopicDetailsAreFetchedOnceForEveryUniverse)
{
    // Started before the session because its address goes into the session's environment, and
    // destroyed after it because locals are torn down in reverse order.
    quorval::testing::FakeHttpServer openalex;
    openalex.serve("/topics/T10184", R"({"id": "https://openalex.org/T10184",
        "display_name": "Plant Molecular Biology Research", "description": "Plant gene regulation.",
        "keywords": ["Gene Expression", {"display_name": "Arabidopsis"}],
        "subfield": {"display_name": "Plant Science"}, "field": {"display_name": "Agricultural and Biological Sciences"},
        "domain": {"display_name": "Life Sciences"}, "works_count": 153012})");
    // No paper is added here, so Library has to be created by hand. Other comes into being through
    // its settings file, which is the only one holding a key.
    fs::create_directories(library);
    test::write_text(other / ".orvantis" / "settings.json", R"({"openalex": {"api_key": "other-key"}})");
    // Single quotes keep the JSON, with its own double quotes, together as one value.
    test::CliSession cli("QUORVAL_SERVICE_URLS='" + TopicCliJson { { "openalex", openalex.base_url() } }.dump() + "'");
    ASSERT_TRUE(open_universe(cli, library).contains("ok"));
    ASSERT_TRUE(open_universe(cli, other).contains("ok"));

    // Uses request instead of ok or error, so one helper serves both the answers and the failures
    // below.
    auto const ask = [&](fs::path const& root, char const* id) {
        return cli.request("topic_details", { { "args", { { "rootPath", root.string() }, { "topicId", id } } } });
    };
    auto const first = ask(library, "T10184");
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(first["ok"], TopicCliJson(nlohmann::json::parse(R"({"id":"T10184","name":"Plant Molecular Biology Research",)"
                                  R"("description":"Plant gene regulation.","keywords":["Gene Expression","Arabidopsis"],)"
                                  R"("subfield":"Plant Science","field":"Agricultural and Biological Sciences",)"
                                  R"("domain":"Life Sciences","worksCount":153012})")));
    // A full address with a lower-case id, asked from the other universe, has to give the same
    // details without a second request.
    EXPECT_EQ(ask(other, "https://openalex.org/t10184")["ok"], first["ok"]);
    // Not there: asked each time, never kept.
    EXPECT_EQ(ask(other, "T1")["error"], "OpenAlex HTTP 404");
    EXPECT_EQ(ask(other, "T1")["error"], "OpenAlex HTTP 404");
    auto const requests = openalex.requests();
    // Three requests for four questions: one for T10184, whose second asking came from memory, and
    // two for T1.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/topics/T10184");
    // The key comes from the settings of the universe that asks, here Other, and the commas of the
    // select list are percent-encoded.
    EXPECT_EQ(requests[1].target, "/topics/T1?select=id%2Cdisplay_name%2Cdescription%2Ckeywords%2Csubfield%2Cfield%2C"
                                  "domain%2Cworks_count&api_key=other-key");
    // The refused id is quoted exactly as typed, blanks included.
    EXPECT_EQ(ask(library, " W1 ")["error"], "Not an OpenAlex topic id:  W1 ");
}

} // namespace
} // namespace quorval
