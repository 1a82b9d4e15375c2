// discover through quorval-cli, each service a loopback fake named by
// QUORVAL_SERVICE_URLS: arXiv serves a genuine Atom feed, Crossref and
// OpenAlex small answers in their real shapes that share one DOI, Semantic
// Scholar fails. A universe indexed by migrate_sidecars_to_index holds two of
// the papers. Covered: the fusion across sources, the library marks and the
// order they give, the first error of each source, the limits sent, the
// task's label, meta, progress and end, rootless calls, refused arguments,
// and a cancel that cuts an arXiv turn short.
#include "tests/support/cli_session.h"
#include "support/alphaxiv_fake.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using DiscoverCliJson = nlohmann::json;
using namespace std::chrono_literals;

// Both the guard at the start of a test and the arXiv handler resolve this path through
// test::shared_fixture, so they look at the same file.
constexpr char kDiscoverCliAtom[] = "fixtures/arxiv/api/q_testing.atom.xml";

// The order of the items matters. The shared DOI stands first here and in the OpenAlex answer,
// which gives the fused paper its score of 2/60, and the second item can be matched to the library
// by its DOI alone, since it is given no author.
constexpr char kDiscoverCliCrossref[] = R"({"status":"ok","message-type":"work-list","message-version":"1.0.0",
 "message":{"total-results":2,"items-per-page":2,"items":[
  {"DOI":"10.1000/shared","title":["Shared Work Across Sources"],"author":[{"given":"Ada","family":"Lovelace"}],
   "issued":{"date-parts":[[2021,3]]},"URL":"https://doi.org/10.1000/shared"},
  {"DOI":"10.1000/held","title":["Held by its DOI"],"author":[],"issued":{"date-parts":[[2019]]}}]}})";

// W1 carries the shared DOI as a link and in capitals, so it merges with the Crossref item only if
// both are reduced to 10.1000/shared. W2 has a null DOI, which leaves the title as its key and as
// the way to find it in the library.
constexpr char kDiscoverCliOpenAlex[] = R"({"meta":{"count":2,"page":1,"per_page":50},"results":[
  {"id":"https://openalex.org/W1","doi":"https://doi.org/10.1000/SHARED","display_name":"Shared work across sources",
   "publication_year":2021,"authorships":[{"author":{"display_name":"Ada Lovelace"}}],
   "ids":{"openalex":"https://openalex.org/W1","doi":"https://doi.org/10.1000/SHARED"}},
  {"id":"https://openalex.org/W2","doi":null,"display_name":"A Distinctive Title Held In The Library",
   "publication_year":2018,"authorships":[],"ids":{"openalex":"https://openalex.org/W2"}}]})";

// Compared in full within sourceErrors, so a change of wording in the program has to be made here
// as well.
constexpr char kDiscoverCliEpoMissing[] = "Patent search needs a free EPO Open Patent Services key. Add the consumer "
                                          "key and secret in Settings → Integrations → EPO patents.";
// This build has the alphaXiv integration; without an account its source
// answers the integration's not-connected sentence.
constexpr char kDiscoverCliNoAlphaxiv[] = "alphaXiv isn't connected. Connect it in Settings \u2192 alphaXiv.";

// Has to be built before the CliSession that uses it, because environment() needs the base URLs.
// Declared first, it is also destroyed last, so the fakes are still there while the session shuts
// down.
struct DiscoverCliFakes {
    quorval::testing::FakeHttpServer arxiv;
    quorval::testing::FakeHttpServer crossref;
    quorval::testing::FakeHttpServer openalex;
    quorval::testing::FakeHttpServer s2;

    DiscoverCliFakes()
    {
        // The feed is the same whatever the query asks. A test therefore can't tell two arXiv
        // queries apart by their hits, only by matchedQueries and the number of requests.
        arxiv.route("GET", "/api/query", [](httplib::Request const&, httplib::Response& response) {
            response.set_content(test::read_text(test::shared_fixture(kDiscoverCliAtom)), "application/atom+xml");
        });
        crossref.route("GET", "/works", [](httplib::Request const&, httplib::Response& response) {
            response.set_content(kDiscoverCliCrossref, "application/json");
        });
        openalex.route("GET", "/works", [](httplib::Request const&, httplib::Response& response) {
            response.set_content(kDiscoverCliOpenAlex, "application/json");
        });
        // The body has a message of its own, but the expected source error gives only the status:
        // "semantic scholar search HTTP 500".
        s2.route("GET", "/graph/v1/paper/search", [](httplib::Request const&, httplib::Response& response) {
            response.status = 500;
            response.set_content(R"({"message":"Internal Server Error"})", "application/json");
        });
    }

    // The single quotes keep the JSON, with its double quotes, together as one value, so no URL in
    // it may contain a single quote. Each inner pair starts with a string, which makes nlohmann
    // build an object here and not an array of arrays.
    std::string environment() const
    {
        return "QUORVAL_SECRETS=memory QUORVAL_SERVICE_URLS='"
            + DiscoverCliJson { { "arxiv_export", arxiv.base_url() }, { "crossref", crossref.base_url() },
                { "openalex", openalex.base_url() }, { "semantic_scholar", s2.base_url() } }
                  .dump()
            + "'";
    }

    // Leaves arXiv out, because that source also runs without a universe. The test compares the
    // sum before and after the rootless calls, so only the difference counts, not the requests of
    // the first search.
    std::size_t rooted_requests() const
    {
        return crossref.requests().size() + openalex.requests().size() + s2.requests().size();
    }
};

// A discover call that names a root needs that root opened first: the refused case with
// "Elsewhere" shows the error otherwise. A failed ASSERT leaves only this helper, not the test
// that called it.
void discover_cli_open(test::CliSession& cli, fs::path const& root)
{
    auto const opened = cli.request("universe_lock_acquire", { { "rootPath", root.string() }, { "force", true } });
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
}

// Looks at the first request only. A server that was never asked and a parameter that was not sent
// both give "-", so the caller's comparison fails with a readable value and no element of an empty
// list is touched.
std::string discover_cli_param(quorval::testing::FakeHttpServer const& server, std::string const& name)
{
    auto const requests = server.requests();
    if (requests.empty())
        return "-";
    auto const it = requests.front().params.find(name);
    return it == requests.front().params.end() ? "-" : it->second;
}

// The key must exist in each paper, since operator[] on a const JSON object cannot add it.
std::vector<std::string> discover_cli_strings(DiscoverCliJson const& papers, std::string const& key)
{
    std::vector<std::string> values;
    // Strings are taken without their quotes and other values as JSON text, so one helper serves
    // both "key" and the boolean "inLibrary", which becomes "true" or "false".
    for (auto const& paper : papers)
        values.push_back(paper[key].is_string() ? paper[key].get<std::string>() : paper[key].dump());
    return values;
}

TEST(DiscoverCli, FusesSourcesMarksTheLibraryAndReportsEachSourcesFirstError)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kDiscoverCliAtom));
    test::TempHome home;
    auto const library = home.root() / "Library";
    // The sidecar spells the DOI in capitals with a full stop at the end, while Crossref sends
    // 10.1000/held. The match asserted below holds only if case and that last stop are ignored.
    // The second sidecar has no DOI and differs from W2's title in its capitals.
    test::write_text(library / "held-doi" / "metadata.yaml", "title: \"Held by its DOI\"\ndoi: \"10.1000/HELD.\"\n");
    test::write_text(library / "held-title" / "metadata.yaml",
        "title: \"A distinctive title held in the library\"\nyear: 2018\n");
    DiscoverCliFakes fakes;

    test::CliSession cli(fakes.environment());
    discover_cli_open(cli, library);
    // The library marks rest on this index, so it is built after the root is opened and before the
    // search. The events it raised are then dropped, so that the first update read later belongs
    // to discover.
    cli.ok("migrate_sidecars_to_index", { { "args", { { "rootPath", library.string() } } } });
    (void)cli.take_events("task:update");

    // The input is untidy on purpose. Of the two queries, one needs trimming and one is blank,
    // which leaves "ecology". Crossref is named twice among seven entries, which leaves six
    // sources, and the limit of 500 is far above what is sent.
    auto const answer = cli.ok("discover",
        { { "args",
            { { "queries", { "  ecology ", " \t" } },
                { "sources", { "arxiv", "crossref", "openalex", "crossref", "semanticScholar", "epo", "alphaxiv" } },
                { "perSourceLimit", 500 }, { "rootPath", library.string() } } } });
    EXPECT_EQ(answer["queries"], DiscoverCliJson({ "ecology" }));
    // Only sources that answered are listed, in the order asked for and without the repeat. The
    // three that failed appear in sourceErrors instead.
    EXPECT_EQ(answer["sources"], DiscoverCliJson({ "arxiv", "crossref", "openalex" }));
    // The sentences are pasted into the JSON text unescaped, which works because neither holds a
    // double quote or a backslash. The std::string around the first one is needed, as two
    // character arrays cannot be joined with +.
    EXPECT_EQ(answer["sourceErrors"], DiscoverCliJson::parse(R"([
        {"source":"semanticScholar","message":"semantic scholar search HTTP 500"},
        {"source":"epo","message":")" + std::string(kDiscoverCliEpoMissing) + R"("},
        {"source":"alphaxiv","message":")" + kDiscoverCliNoAlphaxiv + R"("}])"));
    // Every source was asked for 50, the most a source gives.
    EXPECT_EQ(discover_cli_param(fakes.arxiv, "max_results"), "50");
    EXPECT_EQ(discover_cli_param(fakes.crossref, "rows"), "50");
    EXPECT_EQ(discover_cli_param(fakes.openalex, "per-page"), "50");
    EXPECT_EQ(discover_cli_param(fakes.s2, "limit"), "50");

    auto const& papers = answer["papers"];
    // Five is one fused paper, the two held ones and at least two from arXiv, so the checks on the
    // first and on the last two entries never meet the same paper.
    ASSERT_GE(papers.size(), 5U) << answer.dump();
    auto const& top = papers[0];
    EXPECT_EQ(top["key"], "doi:10.1000/shared");
    // First place in a source's list is worth 1/60. The shared paper is first at Crossref and at
    // OpenAlex, so it gets 1/60 + 1/60 = 2/60 and stands above the best arXiv hit, which has 1/60.
    EXPECT_DOUBLE_EQ(top["score"].get<double>(), 2.0 / 60);
    EXPECT_EQ(top["sources"], DiscoverCliJson({ "crossref", "openalex" }));
    EXPECT_EQ(top["matchedQueries"], DiscoverCliJson({ "ecology" }));
    // The capitals tell which record was kept: Crossref writes "Shared Work Across Sources",
    // OpenAlex "Shared work across sources".
    EXPECT_EQ(top["hit"]["title"], "Shared Work Across Sources");
    EXPECT_EQ(top["hit"]["source"], "crossref");
    EXPECT_EQ(top["inLibrary"], false);

    // The two held papers come last, each group in fused order.
    EXPECT_EQ(answer["knownCount"], 2);
    // A paper with a DOI is keyed by it, one without by its title in lower case. The iterator
    // arithmetic below relies on the size check above.
    auto const keys = discover_cli_strings(papers, "key");
    EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
        (std::vector<std::string> { "doi:10.1000/held", "title:a distinctive title held in the library" }));
    auto const marks = discover_cli_strings(papers, "inLibrary");
    // Counting "false" over everything but the last two entries shows that no held paper slipped
    // in further up. The cast matches the signed type that std::count returns.
    EXPECT_EQ(std::count(marks.begin(), marks.end() - 2, "false"), static_cast<long>(papers.size() - 2));
    EXPECT_EQ(marks.back(), "true");
    EXPECT_EQ(marks[marks.size() - 2], "true");
    // The arXiv hits rank in the feed's order among themselves.
    std::vector<double> arxiv_scores;
    // Picks the papers found by arXiv alone; a paper also found elsewhere would carry a higher,
    // summed score and disturb the order.
    for (auto const& paper : papers) {
        if (paper["sources"] == DiscoverCliJson({ "arxiv" }))
            arxiv_scores.push_back(paper["score"].get<double>());
    }
    ASSERT_FALSE(arxiv_scores.empty());
    EXPECT_DOUBLE_EQ(arxiv_scores.front(), 1.0 / 60);
    // Read backwards the scores must not fall, which means that forwards they must not rise. Equal
    // scores pass.
    EXPECT_TRUE(std::is_sorted(arxiv_scores.rbegin(), arxiv_scores.rend()));

    auto const updates = cli.take_events("task:update");
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.front()["kind"], "discover");
    // The label and the meta count what is left after tidying: one query of two and six sources of
    // seven. The singular "query" goes with the one.
    EXPECT_EQ(updates.front()["label"], "Discovering papers (1 query, 6 sources)");
    EXPECT_EQ(updates.front()["meta"], DiscoverCliJson({ { "queryCount", 1 }, { "sourceCount", 6 } }));
    EXPECT_EQ(updates.front()["rootPath"], library.string());
    EXPECT_EQ(updates.front()["cancellable"], true);
    EXPECT_EQ(updates.back()["status"], "done");
    // One query times six sources makes six steps. The three failed sources count as completed
    // too, otherwise the task would end at three.
    EXPECT_EQ(updates.back()["progress"]["completed"], 6);
    EXPECT_EQ(updates.back()["progress"]["total"], 6);

    // Without a universe the sources that read its settings stay silent;
    // alphaXiv runs once, for the first query. Both forms of "no root".
    auto const before = fakes.rooted_requests();
    // The first form is an object whose rootPath is null. The second is positional: queries,
    // sources, per-source limit and root, where the empty string stands for no root.
    for (auto const& args : std::vector<DiscoverCliJson> {
             { { "queries", { "a", "b" } },
                 { "sources", { "openalex", "crossref", "semanticScholar", "epo", "alphaxiv" } },
                 { "rootPath", nullptr } },
             DiscoverCliJson::array({ DiscoverCliJson::array({ "a", "b" }),
                 DiscoverCliJson::array({ "openalex", "crossref", "semanticScholar", "epo", "alphaxiv" }), 3, "" }),
         }) {
        auto const rootless = cli.ok("discover", { { "args", args } });
        // The four skipped sources appear neither under sources nor under sourceErrors, and even
        // EPO does not mention its missing key. Only alphaXiv, which needs no universe, reports
        // why it failed.
        EXPECT_EQ(rootless, DiscoverCliJson::parse(R"({"queries":["a","b"],"sources":[],"papers":[],"knownCount":0,
            "sourceErrors":[{"source":"alphaxiv","message":")" + std::string(kDiscoverCliNoAlphaxiv) + R"("}]})"));
        auto const rootless_updates = cli.take_events("task:update");
        ASSERT_FALSE(rootless_updates.empty());
        EXPECT_EQ(rootless_updates.front()["label"], "Discovering papers (2 queries, 5 sources)");
        // Two queries times four sources give 8 steps, and alphaXiv adds a single one: 9, not 10.
        // Skipped sources still count.
        EXPECT_EQ(rootless_updates.back()["progress"]["total"], 9);
    }
    EXPECT_EQ(fakes.rooted_requests(), before);

    // Nothing left to search: an empty answer, no task.
    EXPECT_EQ(cli.ok("discover", { { "args", { { "queries", { " ", "" } }, { "sources", { "crossref" } } } } }),
        DiscoverCliJson::parse(R"({"queries":[],"sources":[],"papers":[],"knownCount":0,"sourceErrors":[]})"));
    // With no sources the query is still echoed, whereas the blank queries above leave the list
    // empty.
    EXPECT_EQ(cli.ok("discover", { { "args", { { "queries", { "x" } }, { "sources", DiscoverCliJson::array() } } } }),
        DiscoverCliJson::parse(R"({"queries":["x"],"sources":[],"papers":[],"knownCount":0,"sourceErrors":[]})"));

    struct Refused {
        DiscoverCliJson args;
        char const* names;
    };
    // In order: an unknown source, each required field left out, a string where a list belongs,
    // and a root this session never opened. Only a part of each message is compared, except that
    // the first case spells out the whole list of accepted names.
    for (auto const& refused : std::vector<Refused> {
             { { { "queries", { "x" } }, { "sources", { "bing" } } },
                 "unknown variant `bing`, expected one of `arxiv`, `openalex`, `crossref`, `semanticScholar`, `epo`, "
                 "`alphaxiv`" },
             { { { "sources", { "arxiv" } } }, "missing field `queries`" },
             { { { "queries", { "x" } } }, "missing field `sources`" },
             { { { "queries", "x" }, { "sources", { "arxiv" } } }, "invalid type" },
             { { { "queries", { "x" } }, { "sources", { "crossref" } }, { "rootPath", (home.root() / "Elsewhere").string() } },
                 "rootPath" },
         }) {
        auto const error = cli.error("discover", { { "args", refused.args } });
        EXPECT_NE(error.find(refused.names), std::string::npos) << error;
    }
    // Events were last taken in the rootless loop, so this covers the two empty answers as well as
    // the five refused calls.
    EXPECT_TRUE(cli.take_events("task:update").empty());
    // The one request is from the first search. The later calls that name arXiv were refused
    // before anything was sent.
    EXPECT_EQ(fakes.arxiv.requests().size(), 1U);
}

// The second arXiv query waits five seconds for its turn at the arXiv pace;
// a cancel ends that wait at once, the searched query's hits still come back,
// and the task ends as cancelled.
TEST(DiscoverCli, ACancelCutsAWaitingArxivTurnShort)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kDiscoverCliAtom));
    DiscoverCliFakes fakes;
    test::CliSession cli(fakes.environment());
    // Sent without waiting for the answer, because the test has to watch the task and cancel it
    // while the call is still running. The id fetches the answer later.
    auto const id = cli.send("discover", { { "args", { { "queries", { "first", "second" } }, { "sources", { "arxiv" } } } } });
    // One completed step means that one query has been searched and the other is waiting. The
    // contains check comes first because a const JSON object must not be indexed by a key it
    // lacks.
    auto const halfway = cli.wait_for_event("task:update", [](DiscoverCliJson const& task) {
        return task["kind"] == "discover" && task.contains("progress") && task["progress"]["completed"] == 1;
    });
    ASSERT_FALSE(halfway.is_null());
    // The clock starts before the cancel is sent. Had the wait run its course, the answer would
    // take close to five seconds, so three separates the two outcomes with room for a slow
    // machine.
    auto const asked = std::chrono::steady_clock::now();
    EXPECT_EQ(cli.ok("task_cancel", { { "id", halfway["id"] } }), true);
    auto const answer = cli.answer(id);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    // A source that was cut short still counts as answered, since one of its queries brought hits.
    EXPECT_EQ(answer["ok"]["sources"], DiscoverCliJson({ "arxiv" }));
    // Either query may have had the first turn; only that one was searched.
    auto const& papers = answer["ok"]["papers"];
    ASSERT_FALSE(papers.empty());
    // Both queries would get the same feed, so a second search would show up here as a second
    // matched query.
    for (auto const& paper : papers)
        EXPECT_EQ(paper["matchedQueries"], papers[0]["matchedQueries"]);
    EXPECT_EQ(papers[0]["matchedQueries"].size(), 1U);
    EXPECT_EQ(fakes.arxiv.requests().size(), 1U);
    auto const updates = cli.take_events("task:update");
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back()["status"], "cancelled");
}

// With a key pasted in the same session, the "alphaxiv" source is alphaXiv's
// own search: its hits come back under that source, cut to the per-source
// limit, completed from the site's paper pages.
TEST(DiscoverCli, TheAlphaxivSourceIsAlphaxivsSearchOnceConnected)
{
    test::TempHome home;
    quorval::testing::AlphaxivFake alphaxiv;
    alphaxiv.tool_text("list_library", R"({"folders":[]})");
    // Three hits against a limit of 2, so the third must be cut. The titles here differ from those
    // on the paper pages, which lets the test see which of the two ends up in the answer.
    alphaxiv.tool_text("discover_papers",
        "1. [ID=x.graph-nets] **Graph nets** (x). Published 2024-01-02: one\n"
        "2. [ID=x.message-passing] **Message passing** (x). Published 2024-01-03: two\n"
        "3. [ID=x.third] **Third** (x). Published 2024-01-04: three\n");
    // substr(5) drops the five characters of "/abs/": the path "/abs/x.graph-nets" gives the title
    // "Page x.graph-nets".
    alphaxiv.server().route_prefix("GET", "/abs/", [](httplib::Request const& request, httplib::Response& response) {
        response.set_content("<html><head><meta name=\"citation_title\" content=\"Page " + request.path.substr(5)
                + "\"></head></html>",
            "text/html");
    });
    // Two service names lead to the same fake, one for the tool calls and one for the site's paper
    // pages.
    test::CliSession cli("QUORVAL_SECRETS=memory QUORVAL_SERVICE_URLS='"
        + DiscoverCliJson { { "alphaxiv", alphaxiv.base_url() }, { "alphaxiv_site", alphaxiv.base_url() } }.dump() + "'");
    // Must come before the search and in the same session; without a key the source would only
    // answer that it isn't connected. ASSERT, because nothing below makes sense otherwise.
    ASSERT_EQ(cli.ok("alphaxiv_use_api_key", { { "key", "ak_discover" } })["method"], "apiKey");

    // The query has spaces around it and two inside. It reaches the tool as "graph nets", so inner
    // runs of spaces are reduced as well. No rootPath is given, as this source works without one.
    auto const answer = cli.ok("discover",
        { { "args", { { "queries", { " graph  nets " } }, { "sources", { "alphaxiv" } }, { "perSourceLimit", 2 } } } });
    EXPECT_EQ(answer["sources"], DiscoverCliJson({ "alphaxiv" }));
    EXPECT_EQ(answer["sourceErrors"], DiscoverCliJson::array());
    std::vector<std::string> titles;
    for (auto const& paper : answer["papers"]) {
        EXPECT_EQ(paper["sources"], DiscoverCliJson({ "alphaxiv" }));
        titles.push_back(paper["hit"]["title"]);
    }
    EXPECT_EQ(titles, (std::vector<std::string> { "Page x.graph-nets", "Page x.message-passing" }));
    auto const asked = alphaxiv.tool_arguments("discover_papers");
    ASSERT_EQ(asked.size(), 1U);
    // Comparing the text is stable because nlohmann's default object keeps its keys sorted. The
    // whole query is one keyword, not one per word.
    EXPECT_EQ(asked[0].dump(), R"({"difficulty":3,"keywords":["graph nets"],"question":"graph nets"})");

    // A failing search is the source's error; the answer still comes.
    alphaxiv.tool_text("discover_papers", "Search is down.", true);
    auto const failed
        = cli.ok("discover", { { "args", { { "queries", { "graph nets" } }, { "sources", { "alphaxiv" } } } } });
    // The tool's own text is kept behind the prefix "alphaXiv: ", which sets it apart from the
    // not-connected sentence.
    EXPECT_EQ(failed["sourceErrors"],
        DiscoverCliJson::parse(R"([{"source":"alphaxiv","message":"alphaXiv: Search is down."}])"));
    EXPECT_EQ(failed["papers"], DiscoverCliJson::array());
}

} // namespace
} // namespace quorval
