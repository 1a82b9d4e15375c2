// The four keyword searches through quorval-cli, each service a loopback fake
// named by QUORVAL_SERVICE_URLS that serves genuine answers (or, for Semantic
// Scholar, answers in its documented shape). All requests of a run go in at
// once: the arXiv searches wait their turns at the one arXiv pace meanwhile.
#include "tests/support/cli_runner.h"
#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using SearchCliJson = nlohmann::ordered_json;

// The slash here and the at sign in the address below must be percent-encoded in a query, so the
// expected targets can tell an encoded value from a raw one.
constexpr char kSearchCliKey[] = "oa/key";
constexpr char kSearchCliMailto[] = "me@example.org";
constexpr char kSearchCliS2Key[] = "s2-key";

// Reads a whole fixture, named relative to the fixtures folder. Tests call QV_NEED_SHARED_FIXTURE
// for some of these files before they start.
std::string search_cli_fixture(std::string const& relative)
{
    return test::read_text(test::shared_fixture("fixtures/" + relative));
}

// What a call answered: its ok value or its error text.
struct SearchCliAnswer {
    // False and a null value are also what an id that was never answered gives, because looking it
    // up in the map adds an empty entry. A check of ok alone cannot tell the two apart, so most
    // failures are compared by their text too.
    bool ok = false;
    SearchCliJson value;
    // A string comes back without its JSON quotes; any other value comes back as JSON text, so an
    // empty answer reads "null".
    std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// Holds a temporary home with two universes and a folder that is never opened. Tests build request
// lines with call, start the program through run or run_in, and then compare its answers with what
// the fake servers received.
class SearchCliTest : public ::testing::Test {
protected:
    using FakeServerRequest = quorval::testing::FakeHttpServer::Request;

    // Only creates the folders. The settings are left to write_settings, since they have to be
    // fresh for each run.
    SearchCliTest()
    {
        fs::create_directories(keyed);
        fs::create_directories(plain);
        fs::create_directories(closed_folder);
    }

    // The one universe with a key for each service, a contact address and a
    // Semantic Scholar key written with spaces around it; the other with a
    // Semantic Scholar key of spaces only, which counts as none. Written
    // before each run: opening moves the keys into the program's memory store.
    void write_settings() const
    {
        test::write_text(plain / ".orvantis" / "settings.json",
            SearchCliJson { { "semantic_scholar", { { "api_key", "   " } } } }.dump());
        test::write_text(keyed / ".orvantis" / "settings.json",
            SearchCliJson { { "openalex", { { "api_key", kSearchCliKey }, { "polite_mailto", kSearchCliMailto } } },
                { "semantic_scholar", { { "api_key", std::string("  ") + kSearchCliS2Key + " \t" } } } }
                .dump());
    }

    // Builds the shell assignment that points the four services at the given addresses. The single
    // quotes keep the JSON's double quotes intact in the shell, so an address must not contain a
    // single quote itself.
    static std::string environment(std::string const& arxiv, std::string const& crossref, std::string const& openalex,
        std::string const& semantic_scholar)
    {
        return "QUORVAL_SERVICE_URLS='"
            + SearchCliJson { { "arxiv_export", arxiv }, { "crossref", crossref }, { "openalex", openalex },
                { "semantic_scholar", semantic_scholar } }
                  .dump()
            + "'";
    }

    // Runs the request lines (raw, so a key can be given twice) with both
    // universes open; the answers by request id, their keys in wire order.
    std::map<std::string, SearchCliAnswer> run(std::string const& name, std::string const& env,
        std::vector<std::string> const& lines) const
    {
        // Rewrites the settings of both universes, so this must not run beside another run that is
        // using them; run_in leaves them alone.
        write_settings();
        return run_in(name, env, lines, { keyed.string(), plain.string() });
    }

    // The same with `roots` open, the settings as they stand.
    std::map<std::string, SearchCliAnswer> run_in(std::string const& name, std::string const& env,
        std::vector<std::string> const& lines, std::vector<std::string> const& roots) const
    {
        // The name keeps the files of one run apart from those of another. Runs that go on side by
        // side need different names, or they would overwrite each other's input and answers.
        auto const in = home.root() / (name + "-in.jsonl");
        auto const out = home.root() / (name + "-out.jsonl");
        // One JSON request to a line, each closed by a newline.
        std::string input;
        for (auto const& line : lines)
            input += line + "\n";
        test::write_text(in, input);
        int const status = test::run_cli_in_universes(env, roots, in, out);
        // The exit code has to be taken out of the wait status. Zero is expected even when
        // requests in the run fail, since those failures are reported in the answers. EXPECT is
        // used because ASSERT cannot stand in a function that returns a value.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::map<std::string, SearchCliAnswer> answers;
        auto const text = test::read_text(out);
        std::size_t start = 0;
        // Takes only lines that end in a newline: from "a\nb" it reads "a" and leaves "b".
        for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
            // With exceptions turned off, text that is not JSON gives a discarded value, which the
            // object check below then skips.
            auto line = SearchCliJson::parse(text.substr(start, end - start), nullptr, false);
            // Only lines with a string id are answers to a request; others are passed over.
            if (!line.is_object() || !line.contains("id") || !line["id"].is_string())
                continue;
            // The presence of the member decides, not its value, so an ok answer may hold an empty
            // list. If an id came twice, the later line would win.
            bool const ok = line.contains("ok");
            answers[line["id"].get<std::string>()] = { ok, ok ? line["ok"] : line["error"] };
        }
        return answers;
    }

    // Wraps the arguments twice: the outer args holds the command's parameters, and the one
    // parameter is itself named args, the name the error texts quote. The inner value may be an
    // object read by field name or an array read by position, so "electron" and 0 in an array are
    // the query and the limit.
    static std::string call(std::string const& id, std::string const& command, SearchCliJson const& args)
    {
        return SearchCliJson { { "id", id }, { "cmd", command }, { "args", { { "args", args } } } }.dump();
    }

    // Finds requests by the decoded value of a query parameter, so callers write "sample works"
    // although the target has a plus sign. Requests from a run go in together, so picking them by
    // query avoids relying on their order of arrival.
    static std::vector<FakeServerRequest> requests_with(quorval::testing::FakeHttpServer const& server,
        std::string const& param, std::string const& value)
    {
        std::vector<FakeServerRequest> found;
        for (auto const& request : server.requests()) {
            auto const it = request.params.find(param);
            if (it != request.params.end() && it->second == value)
                found.push_back(request);
        }
        return found;
    }

    // Must stay above the three paths, which are initialised from it in declaration order.
    test::TempHome home;
    fs::path const keyed = home.root() / "Keyed";
    fs::path const plain = home.root() / "Plain";
    // The folder exists but is never passed as a root, so a refusal comes from its not being open
    // and not from its being missing.
    fs::path const closed_folder = home.root() / "NotOpen";
};

// One field of each hit as JSON text, so one comparison covers the whole list and its order. A
// missing field gives a bare dash, which differs from a null and from a quoted string.
std::vector<std::string> search_cli_field(SearchCliJson const& hits, std::string const& key)
{
    std::vector<std::string> values;
    for (auto const& hit : hits)
        values.push_back(hit.contains(key) ? hit[key].dump() : std::string("-"));
    return values;
}

// The member names in the order they were written. This relies on ordered_json, as the plain json
// type would sort them.
std::vector<std::string> search_cli_keys(SearchCliJson const& hit)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : hit.items())
        keys.push_back(key);
    return keys;
}

// One paper for each way of choosing an id: the first has both an arXiv id and a DOI, the second
// only a DOI, the third neither, so its paperId is used. The last has an empty title and is left
// out of the hits. The nulls show which members are dropped from a hit.
std::string const kSemanticScholarAnswer = R"({"total": 4, "offset": 0, "next": 4, "data": [
  {"paperId": "649def34f8be52c8b66281af98ae884c09aef38b", "externalIds": {"ArXiv": "2303.08774", "DBLP": "journals/corr/abs-2303-08774", "DOI": "10.48550/arXiv.2303.08774", "CorpusId": 257532815},
   "title": "GPT-4 Technical Report", "abstract": null, "year": 2023, "authors": [{"authorId": "2281968", "name": "OpenAI"}], "openAccessPdf": null},
  {"paperId": "a1b2", "externalIds": {"DOI": "10.1000/XYZ", "CorpusId": 1}, "title": "A DOI Paper", "abstract": "Plain text.",
   "year": 2020, "authors": [], "openAccessPdf": {"url": "https://example.org/a.pdf", "status": "GREEN"}},
  {"paperId": "SsOnly9", "externalIds": {"CorpusId": 5}, "title": "Only an Id", "abstract": null, "year": null,
   "authors": [{"authorId": null, "name": "B. Author"}], "openAccessPdf": null},
  {"paperId": "untitled", "externalIds": {}, "title": "", "abstract": null, "year": 2001, "authors": [], "openAccessPdf": null}
]})";

// Sends each kind of query to its service, waits for all runs to end, and only then looks at the
// recorded requests and the answers. The first two letters of a call's id name the service.
TEST_F(SearchCliTest, SearchesSendTheirRequestsAndAnswerHitsInOrder)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture("fixtures/arxiv/api/q_testing.atom.xml"));
    QV_NEED_SHARED_FIXTURE(test::shared_fixture("fixtures/crossref/works_query_ecology_author.json"));
    QV_NEED_SHARED_FIXTURE(test::shared_fixture("fixtures/openalex/works_sample5.json"));
    auto const testing_feed = search_cli_fixture("arxiv/api/q_testing.atom.xml");
    // Cut a little way into the third entry.
    std::size_t third = 0;
    // Each round searches from just past the last match, so after three rounds this is the offset
    // of the third entry.
    for (int i = 0; i < 3; ++i)
        third = testing_feed.find("<entry>", third + 1);
    // Two whole entries and 120 characters of the third are left, so the feed breaks off in the
    // middle of its XML.
    auto const cut_feed = testing_feed.substr(0, third + 120);

    quorval::testing::FakeHttpServer arxiv;
    // The handler refers to the two feeds above, which are declared before the server and so
    // outlive it.
    arxiv.route("GET", "/api/query", [&](httplib::Request const& request, httplib::Response& response) {
        auto const query = request.get_param_value("search_query");
        // The same error feed is served with status 400 and with status 200, to separate a failed
        // request from a successful one whose only entry reports an error.
        std::map<std::string, std::pair<int, std::string>> const answers {
            { "all:graph neural networks", { 200, testing_feed } },
            { "all:electron", { 200, search_cli_fixture("arxiv/api/rsxiv/query.xml") } },
            { "all:abc", { 400, search_cli_fixture("arxiv/api/id_abc.atom.xml") } },
            { "all:error entry", { 200, search_cli_fixture("arxiv/api/id_abc.atom.xml") } },
            { "all:cut", { 200, cut_feed } },
        };
        // A query that is not in the table gets a 404, so a wrongly built query shows up as a
        // failed search.
        auto const it = answers.find(query);
        response.status = it == answers.end() ? 404 : it->second.first;
        response.set_content(it == answers.end() ? std::string("no") : it->second.second, "application/atom+xml");
    });
    quorval::testing::FakeHttpServer crossref;
    crossref.route("GET", "/works", [](httplib::Request const& request, httplib::Response& response) {
        auto const query = request.get_param_value("query");
        if (query == "ecology") {
            response.set_content(search_cli_fixture("crossref/works_query_ecology_rows2.json"), "application/json");
        } else if (query == "Ökologie  boettiger") {
            response.set_content(search_cli_fixture("crossref/works_query_ecology_author.json"), "application/json");
        } else if (query == "limited") {
            // The short Retry-After tempts a client to ask again; the count of requests further
            // down shows that it does not.
            response.status = 429;
            response.set_header("Retry-After", "1");
            response.set_content(R"({"status":"error"})", "application/json");
        } else {
            // Sent with a success status, so the failure can only come from reading the body as
            // JSON.
            response.set_content("<html>busy</html>", "text/html");
        }
    });
    quorval::testing::FakeHttpServer openalex;
    openalex.route("GET", "/works", [](httplib::Request const& request, httplib::Response& response) {
        auto const query = request.get_param_value("search");
        if (query == "sample works") {
            response.set_content(search_cli_fixture("openalex/works_sample5.json"), "application/json");
        } else if (query == "budget") {
            // Nothing left of the budget, and 7200 seconds until it resets, which is 2 hours.
            response.status = 429;
            response.set_header("x-ratelimit-remaining-usd", "0.0");
            response.set_header("x-ratelimit-reset", "7200");
            response.set_content(R"({"error":"Rate limit exceeded"})", "application/json");
        } else if (query == "fast") {
            // Also a 429, but with budget left, so it has to be reported as too many requests at
            // once. The spaces around the number check that it is trimmed before it is read.
            response.status = 429;
            response.set_header("x-ratelimit-remaining-usd", " 3.5 ");
            response.set_content(R"({"error":"Rate limit exceeded"})", "application/json");
        } else {
            response.status = 503;
            response.set_content("down", "text/plain");
        }
    });
    quorval::testing::FakeHttpServer s2;
    s2.route("GET", "/graph/v1/paper/search", [](httplib::Request const& request, httplib::Response& response) {
        auto const query = request.get_param_value("query");
        if (query == "gpt") {
            response.set_content(kSemanticScholarAnswer, "application/json");
        } else if (query == "limited") {
            response.status = 429;
            response.set_header("Retry-After", "1");
            response.set_content(R"({"message": "Too Many Requests"})", "application/json");
        } else {
            // An answer without a data member counts as no hits, not as an error.
            response.set_content(R"({"total": 0, "offset": 0})", "application/json");
        }
    });

    auto const k = keyed.string();
    auto const p = plain.string();
    auto const env = environment(arxiv.base_url(), crossref.base_url(), openalex.base_url(), s2.base_url());
    // Each program keeps its own five-second arXiv pace, so the arXiv
    // searches run one to a program, side by side, with no universe open.
    std::vector<std::future<std::map<std::string, SearchCliAnswer>>> arxiv_runs;
    // The five calls cover a padded query without a limit, a limit of 0, one of 500, an error
    // entry and a feed that is cut off.
    for (auto const& line : {
             call("ax-testing", "arxiv_search", { { "query", "  graph neural networks\n" } }),
             call("ax-old", "arxiv_search", SearchCliJson::array({ "electron", 0 })),
             call("ax-400", "arxiv_search", { { "query", "abc" }, { "limit", 500 } }),
             call("ax-error-entry", "arxiv_search", { { "query", "error entry" }, { "limit", 3 } }),
             call("ax-cut", "arxiv_search", { { "query", "cut" }, { "limit", 7 } }),
         }) {
        // The number of runs so far makes the names arxiv-0 to arxiv-4, so no two programs share
        // their files.
        auto const name = "arxiv-" + std::to_string(arxiv_runs.size());
        // The name, environment and line are copied, since the task outlives this round of the
        // loop. It calls run_in and not run, because run would rewrite the settings while the
        // other program may be reading them.
        arxiv_runs.push_back(std::async(std::launch::async, [this, name, env, line] {
            return run_in(name, env, { line }, {});
        }));
    }
    // All other calls share this one program, which runs while the arXiv programs do. The blank
    // arXiv query can be among them because it sends no request and so has no turn to wait for.
    auto answers = run("searches", env,
        {
            call("ax-blank", "arxiv_search", { { "query", " \t\u3000" } }),
            call("cr-mailto", "crossref_search", { { "query", "ecology" }, { "rootPath", k }, { "limit", 2 } }),
            call("cr-plain", "crossref_search", { { "query", " Ökologie  boettiger " }, { "rootPath", p } }),
            call("cr-429", "crossref_search", { { "query", "limited" }, { "rootPath", k } }),
            call("cr-html", "crossref_search", { { "query", "html" }, { "rootPath", k } }),
            call("cr-blank", "crossref_search", { { "query", "   " }, { "rootPath", k } }),
            call("oa-keyed", "openalex_search", SearchCliJson::array({ "sample works", 5, k })),
            call("oa-budget-keyed", "openalex_search", { { "query", "budget" }, { "rootPath", k } }),
            call("oa-budget-free", "openalex_search", { { "query", "budget" }, { "rootPath", p }, { "limit", 0 } }),
            call("oa-fast", "openalex_search", { { "query", "fast" }, { "rootPath", k }, { "limit", 500 } }),
            call("oa-down", "openalex_search", { { "query", "down" }, { "rootPath", p } }),
            call("oa-blank", "openalex_search", { { "query", "\u2003" }, { "rootPath", k } }),
            call("s2-keyed", "semantic_scholar_search", { { "query", "gpt" }, { "rootPath", k }, { "limit", 3 } }),
            call("s2-plain", "semantic_scholar_search", { { "query", "nothing" }, { "rootPath", p } }),
            call("s2-429", "semantic_scholar_search", { { "query", "limited" }, { "rootPath", k } }),
            call("s2-blank", "semantic_scholar_search", { { "query", "\n" }, { "rootPath", k } }),
        });
    // Waits for each arXiv program to end, so the requests counted below are complete. The merge
    // relies on every call having its own id, since it would leave out one already present.
    for (auto& run : arxiv_runs)
        answers.merge(run.get());

    // arXiv: the query's field prefix as written, the query form-encoded, the
    // limit clamped; the program's own user agent, no contact.
    auto const arxiv_target = [&](std::string const& query) {
        // Checks that the query was sent exactly once and returns its target. With no request it
        // returns an empty text, so the comparison fails plainly instead of reading past the end
        // of the list.
        auto const found = requests_with(arxiv, "search_query", query);
        EXPECT_EQ(found.size(), 1u) << query;
        return found.empty() ? std::string() : found[0].target;
    };
    // The spaces and the newline around the query are gone, and the omitted limit has become 25.
    EXPECT_EQ(arxiv_target("all:graph neural networks"),
        "/api/query?search_query=all:graph+neural+networks&max_results=25&sortBy=relevance");
    EXPECT_EQ(arxiv_target("all:electron"), "/api/query?search_query=all:electron&max_results=1&sortBy=relevance");
    EXPECT_EQ(arxiv_target("all:abc"), "/api/query?search_query=all:abc&max_results=50&sortBy=relevance");
    EXPECT_EQ(arxiv_target("all:cut"), "/api/query?search_query=all:cut&max_results=7&sortBy=relevance");
    EXPECT_EQ(arxiv.requests().size(), 5u) << "the blank query sends nothing";
    for (auto const& request : arxiv.requests())
        EXPECT_EQ(request.header("User-Agent"), net::kDefaultUserAgent);

    // The reference stays valid while later lookups add entries, since a map does not move its
    // elements.
    auto const& testing_hits = answers["ax-testing"].value;
    ASSERT_TRUE(answers["ax-testing"].ok) << testing_hits.dump();
    EXPECT_EQ(search_cli_field(testing_hits, "canonicalId"),
        (std::vector<std::string> { R"("arxiv:2202.12139")", R"("arxiv:2405.13786")", R"("arxiv:2005.14124")",
            R"("arxiv:2204.08348")", R"("arxiv:2302.03287")", R"("arxiv:1202.4527")", R"("arxiv:2503.05378")",
            R"("arxiv:1205.1866")", R"("arxiv:2502.07719")", R"("arxiv:1812.11470")" }));
    // A dash marks a hit without a DOI.
    EXPECT_EQ(search_cli_field(testing_hits, "doi"),
        (std::vector<std::string> { R"("10.1109/ICSTW55395.2022.00035")", R"("10.1109/ICSTW58534.2023.00023")",
            R"("10.1145/3395363.3397376")", R"("10.1145/3533767.3534401")", R"("10.1109/ICSTW58534.2023.00078")", "-",
            "-", R"("10.5121/vlsic.2012.3205")", "-", "-" }));
    EXPECT_EQ(search_cli_field(testing_hits, "year"),
        (std::vector<std::string> { "2022", "2024", "2020", "2022", "2023", "2012", "2025", "2012", "2025", "2018" }));
    // The first hit has a DOI and the sixth, below, has none: there the member is left out
    // altogether and is not sent as null.
    EXPECT_EQ(search_cli_keys(testing_hits[0]), (std::vector<std::string> { "canonicalId", "kind", "value", "title",
                                                    "authors", "abstract_", "year", "doi", "arxivId", "source", "url" }));
    EXPECT_EQ(search_cli_keys(testing_hits[5]), (std::vector<std::string> { "canonicalId", "kind", "value", "title",
                                                    "authors", "abstract_", "year", "arxivId", "source", "url" }));
    EXPECT_EQ(testing_hits[0]["url"], "https://arxiv.org/abs/2202.12139");
    EXPECT_EQ(testing_hits[0]["source"], "arxiv");

    auto const& old_style = answers["ax-old"].value;
    ASSERT_TRUE(answers["ax-old"].ok) << old_style.dump();
    // One result was asked for and the fake sent ten. All ten are returned, so the limit is only
    // passed to the service and never applied to the answer.
    ASSERT_EQ(old_style.size(), 10u) << "the service's own count decides";
    // An old-style id keeps its archive name and slash, both in the canonical id and in arxivId.
    EXPECT_EQ(old_style[0]["canonicalId"], "arxiv:nucl-ex/0408020");
    EXPECT_EQ(old_style[0]["arxivId"], "nucl-ex/0408020");
    EXPECT_EQ(old_style[7]["value"], "nucl-th/9910021");
    EXPECT_EQ(old_style[7]["year"], 1999);

    EXPECT_FALSE(answers["ax-400"].ok);
    EXPECT_EQ(answers["ax-400"].error(), "arxiv search HTTP 400");
    EXPECT_TRUE(answers["ax-error-entry"].ok);
    // A successful answer with an empty list: the entry that reports the error is not taken for a
    // hit.
    EXPECT_EQ(answers["ax-error-entry"].value, SearchCliJson::array());
    ASSERT_TRUE(answers["ax-cut"].ok);
    // The two entries before the cut are kept and the broken third is dropped, without failing the
    // search.
    EXPECT_EQ(search_cli_field(answers["ax-cut"].value, "value"),
        (std::vector<std::string> { R"("2202.12139")", R"("2405.13786")" }));
    // The query holds an ideographic space besides a space and a tab, so blank covers Unicode
    // spaces as well as ASCII ones.
    EXPECT_EQ(answers["ax-blank"].value, SearchCliJson::array());

    // Crossref: the contact address as a query pair and in the user agent
    // only for the universe that has one; the genuine answers mapped whole.
    auto const cr_mailto = requests_with(crossref, "query", "ecology");
    ASSERT_EQ(cr_mailto.size(), 1u);
    EXPECT_EQ(cr_mailto[0].target, "/works?query=ecology&rows=2&mailto=me%40example.org");
    EXPECT_EQ(cr_mailto[0].header("User-Agent"), "orvantis/1.0 (mailto:me@example.org)");
    auto const cr_plain = requests_with(crossref, "query", "Ökologie  boettiger");
    ASSERT_EQ(cr_plain.size(), 1u);
    // The letter Ö is sent as its two UTF-8 bytes. The outer spaces are trimmed, but the two
    // inside the query both stay, as two plus signs.
    EXPECT_EQ(cr_plain[0].target, "/works?query=%C3%96kologie++boettiger&rows=25");
    EXPECT_EQ(cr_plain[0].header("User-Agent"), net::kDefaultUserAgent);
    ASSERT_TRUE(answers["cr-mailto"].ok) << answers["cr-mailto"].value.dump();
    auto const& rows2 = answers["cr-mailto"].value;
    EXPECT_EQ(search_cli_field(rows2, "canonicalId"),
        (std::vector<std::string> { R"("doi:10.1093/obo/9780199830060-0238")", R"("doi:10.1093/obo/9780199830060-0023")" }));
    // The first work has no authors and gets an empty list, so this member is present even when
    // there is nothing in it, unlike the DOI or the abstract.
    EXPECT_EQ(search_cli_field(rows2, "authors"), (std::vector<std::string> { "[]", R"(["André Kessler"])" }));
    EXPECT_EQ(search_cli_keys(rows2[0]), (std::vector<std::string> { "canonicalId", "kind", "value", "title", "authors",
                                             "abstract_", "year", "doi", "source", "url" }));
    ASSERT_TRUE(answers["cr-plain"].ok);
    // 25 rows were asked for; the number of hits follows what the service sent.
    EXPECT_EQ(answers["cr-plain"].value.size(), 20u);
    EXPECT_EQ(answers["cr-plain"].value[2]["url"], "https://doi.org/10.1007/s12080-020-00477-4");
    EXPECT_FALSE(answers["cr-plain"].value[2].contains("abstract_"));

    // OpenAlex: the key and the contact address as query pairs only where set.
    auto const oa_keyed = requests_with(openalex, "search", "sample works");
    ASSERT_EQ(oa_keyed.size(), 1u);
    // The positional arguments are read as query, limit and root, so 5 becomes the page size and
    // the root supplies the key and the address.
    EXPECT_EQ(oa_keyed[0].target, "/works?search=sample+works&per-page=5&api_key=oa%2Fkey&mailto=me%40example.org");
    EXPECT_EQ(oa_keyed[0].header("User-Agent"), "orvantis/1.0 (mailto:me@example.org)");
    auto const oa_plain = requests_with(openalex, "search", "down");
    ASSERT_EQ(oa_plain.size(), 1u);
    EXPECT_EQ(oa_plain[0].target, "/works?search=down&per-page=25");
    EXPECT_EQ(oa_plain[0].header("User-Agent"), net::kDefaultUserAgent);
    // The limit of 500 is lowered to 50. Using at makes the test fail with an exception if the
    // request was never sent.
    EXPECT_EQ(requests_with(openalex, "search", "fast").at(0).params.find("per-page")->second, "50");
    ASSERT_TRUE(answers["oa-keyed"].ok) << answers["oa-keyed"].value.dump();
    auto const& works = answers["oa-keyed"].value;
    // A work without a DOI gets an empty canonical id here, and the list below shows that it has
    // no url either.
    EXPECT_EQ(search_cli_field(works, "canonicalId"),
        (std::vector<std::string> { R"("")", R"("")", R"("doi:10.5580/1cbc")", R"("")",
            R"("doi:10.1016/j.landusepol.2004.08.009")" }));
    EXPECT_EQ(search_cli_field(works, "url"),
        (std::vector<std::string> { "-", "-", R"("https://doi.org/10.5580/1cbc")", "-",
            R"("https://doi.org/10.1016/j.landusepol.2004.08.009")" }));
    // Without a DOI or an abstract, the members doi, url and abstract_ are missing, while kind and
    // value are still there.
    EXPECT_EQ(search_cli_keys(works[1]),
        (std::vector<std::string> { "canonicalId", "kind", "value", "title", "authors", "year", "source" }));

    // Semantic Scholar: the key trimmed, as a header, only where set.
    auto const s2_keyed = requests_with(s2, "query", "gpt");
    ASSERT_EQ(s2_keyed.size(), 1u);
    EXPECT_EQ(s2_keyed[0].target,
        "/graph/v1/paper/search?query=gpt&limit=3&fields=title%2Cauthors%2Cyear%2Cabstract%2CexternalIds%2CopenAccessPdf");
    // The settings hold this key with spaces before it and a space and a tab after it.
    EXPECT_EQ(s2_keyed[0].header("x-api-key"), kSearchCliS2Key);
    auto const s2_plain = requests_with(s2, "query", "nothing");
    ASSERT_EQ(s2_plain.size(), 1u);
    // The key in this universe is only spaces, so the header is left out and not sent empty.
    EXPECT_FALSE(s2_plain[0].headers.contains("x-api-key"));
    EXPECT_EQ(s2_plain[0].header("User-Agent"), net::kDefaultUserAgent);
    ASSERT_TRUE(answers["s2-keyed"].ok);
    // Compared as text, so the order of the members counts too. The canonical id has its DOI in
    // lower case, while value and doi keep the service's spelling. An arXiv paper links to its
    // arXiv page, the second paper to its open PDF, and the third has no url. Null abstracts and
    // years are left out.
    EXPECT_EQ(answers["s2-keyed"].value.dump(),
        R"([{"canonicalId":"arxiv:2303.08774","kind":"arxiv","value":"2303.08774","title":"GPT-4 Technical Report",)"
        R"("authors":["OpenAI"],"year":2023,"doi":"10.48550/arXiv.2303.08774","arxivId":"2303.08774","source":"ss",)"
        R"("url":"https://arxiv.org/abs/2303.08774"},)"
        R"({"canonicalId":"doi:10.1000/xyz","kind":"doi","value":"10.1000/XYZ","title":"A DOI Paper","authors":[],)"
        R"("abstract_":"Plain text.","year":2020,"doi":"10.1000/XYZ","source":"ss","url":"https://example.org/a.pdf"},)"
        R"({"canonicalId":"ss:SsOnly9","kind":"ss","value":"SsOnly9","title":"Only an Id","authors":["B. Author"],)"
        R"("source":"ss"}])");
    EXPECT_EQ(answers["s2-plain"].value, SearchCliJson::array());

    // Failures: one sentence each, a 429 asked once, whatever it says of retrying.
    struct Failure {
        char const* id;
        char const* sentence;
    };
    // The two budget cases get the same reply from the service and differ only in whether the
    // universe has a key, which decides the wording. The HTML body gives the JSON parser's own
    // message, with no service name before it.
    for (auto const& failure : {
             Failure { "cr-429", "crossref search HTTP 429" },
             Failure { "cr-html", "expected value at line 1 column 1" },
             Failure { "oa-budget-keyed", "OpenAlex daily budget for your API key used up; try again after midnight UTC (in about 2 h)" },
             Failure { "oa-budget-free", "OpenAlex daily free budget used up; add a free API key in Settings → Integrations or try after midnight UTC (in about 2 h)" },
             Failure { "oa-fast", "OpenAlex rate limit hit (over 100 requests per second); try again in a moment" },
             Failure { "oa-down", "openalex search HTTP 503" },
             Failure { "s2-429", "semantic scholar search HTTP 429" },
         }) {
        EXPECT_FALSE(answers[failure.id].ok) << failure.id;
        // The whole text is compared, so an id that was never answered fails here with "null".
        EXPECT_EQ(answers[failure.id].error(), failure.sentence) << failure.id;
    }
    // One request each, although both services answered with a Retry-After of one second.
    EXPECT_EQ(requests_with(crossref, "query", "limited").size(), 1u);
    EXPECT_EQ(requests_with(s2, "query", "limited").size(), 1u);
    // One from the universe with a key and one from the other, so neither call asked twice.
    EXPECT_EQ(requests_with(openalex, "search", "budget").size(), 2u);
    // Either of the two may have arrived first, so only what holds for both is checked: a page
    // size is sent once.
    EXPECT_EQ(requests_with(openalex, "search", "budget").at(0).params.count("per-page"), 1u);

    // Blank queries answer at once and send nothing.
    for (char const* id : { "cr-blank", "oa-blank", "s2-blank" })
        EXPECT_EQ(answers[id].value, SearchCliJson::array()) << id;
    // Four queries reached Crossref, five OpenAlex, with the budget query counted twice, and three
    // Semantic Scholar. A blank query that was sent, or a second try, would raise one of these
    // totals.
    EXPECT_EQ(crossref.requests().size(), 4u);
    EXPECT_EQ(openalex.requests().size(), 5u);
    EXPECT_EQ(s2.requests().size(), 3u);
}

// One run mixes calls that fail to connect, calls with malformed arguments and calls for a folder
// that is not open. Since no service can be reached, each error text shows how far its call got.
TEST_F(SearchCliTest, ArgumentsAreReadFirstAndFailuresNameNoAddressOrKey)
{
    // Every service on a port nobody listens on any more.
    std::string closed;
    {
        // The server takes a free port and gives it up at the end of this block. What is left is a
        // well-formed address that refuses connections, so the calls fail at once and not by a
        // timeout.
        quorval::testing::FakeHttpServer gone;
        closed = gone.base_url();
    }
    auto const k = keyed.string();
    // The line with the repeated query is written by hand, because a JSON object built in code
    // cannot hold the same key twice. Of the arXiv calls only ax-transport gets as far as a
    // request, so none has to wait for the pace.
    auto answers = run("failures", environment(closed, closed, closed, closed),
        {
            call("ax-transport", "arxiv_search", { { "query", "x" } }),
            call("cr-transport", "crossref_search", { { "query", "x" }, { "rootPath", k } }),
            call("oa-transport", "openalex_search", { { "query", "x" }, { "rootPath", k } }),
            call("s2-transport", "semantic_scholar_search", { { "query", "x" }, { "rootPath", k } }),
            call("ax-none", "arxiv_search", SearchCliJson::object()),
            call("ax-empty", "arxiv_search", SearchCliJson::array()),
            call("ax-three", "arxiv_search", SearchCliJson::array({ "x", 1, 2 })),
            call("ax-negative", "arxiv_search", { { "query", "x" }, { "limit", -1 } }),
            call("ax-fraction", "arxiv_search", { { "query", "x" }, { "limit", 2.5 } }),
            call("ax-number", "arxiv_search", { { "query", 5 } }),
            call("oa-two", "openalex_search", SearchCliJson::array({ "x", 5 })),
            call("oa-no-root", "openalex_search", { { "query", "x" }, { "limit", 5 } }),
            R"({"id":"s2-twice","cmd":"semantic_scholar_search","args":{"args":{"query":"a","query":"b","rootPath":")"
                + k + R"("}}})",
            call("cr-not-open", "crossref_search", { { "query", "x" }, { "rootPath", closed_folder.string() } }),
            call("oa-not-open", "openalex_search", SearchCliJson::array({ "x", 5, closed_folder.string() })),
            call("s2-not-open", "semantic_scholar_search", { { "query", "x" }, { "rootPath", closed_folder.string() } }),
        });

    // A transport failure is the client's own account, the address (which
    // holds the OpenAlex key) and every secret taken out.
    for (auto const& [id, prefix] : std::vector<std::pair<std::string, std::string>> {
             { "ax-transport", "" }, { "cr-transport", "crossref search failed: " },
             { "oa-transport", "openalex search failed: " }, { "s2-transport", "" } }) {
        // An empty prefix means that the message has no fixed beginning; the check for a prefix
        // then passes for any text.
        auto const& answer = answers[id];
        EXPECT_FALSE(answer.ok) << id;
        auto const text = answer.error();
        EXPECT_TRUE(text.starts_with(prefix)) << id << ": " << text;
        // Something must follow the prefix, so the cause is still told after the address has been
        // taken out.
        EXPECT_GT(text.size(), prefix.size()) << id;
        // Looks for the key and the contact address both raw and percent-encoded, and for pieces
        // of the paths and queries, so a part of the address left behind is noticed too.
        for (std::string const secret : { "oa/key", "oa%2Fkey", "me@example.org", "me%40example.org", "s2-key",
                 "/works", "/api/query", "/graph/v1", "search=", "query=" })
            EXPECT_EQ(text.find(secret), std::string::npos) << id << ": " << text;
    }

    // The beginning shared by all the argument errors below.
    std::string const wrapped = "invalid args `args` for command ";
    // A limit outside the range is clamped only if it is a whole number that is not negative: 0
    // and 500 are accepted in the test above, while -1 and 2.5 are refused here. Arrays must have
    // every element, two for arXiv and three for OpenAlex, which also takes a root.
    for (auto const& [id, sentence] : std::vector<std::pair<std::string, std::string>> {
             { "ax-none", wrapped + "`arxiv_search`: missing field `query`" },
             { "ax-empty", wrapped + "`arxiv_search`: invalid length 0, expected struct ArxivSearchArgs with 2 elements" },
             { "ax-three", wrapped + "`arxiv_search`: invalid length 3, expected fewer elements in array" },
             { "ax-negative", wrapped + "`arxiv_search`: invalid value: integer `-1`, expected u32" },
             { "ax-fraction", wrapped + "`arxiv_search`: invalid type: floating point `2.5`, expected u32" },
             { "ax-number", wrapped + "`arxiv_search`: invalid type: integer `5`, expected a string" },
             { "oa-two", wrapped + "`openalex_search`: invalid length 2, expected struct OpenAlexSearchArgs with 3 elements" },
             { "oa-no-root", wrapped + "`openalex_search`: missing field `rootPath`" },
             { "s2-twice", wrapped + "`semantic_scholar_search`: duplicate field `query`" },
         }) {
        EXPECT_FALSE(answers[id].ok) << id;
        EXPECT_EQ(answers[id].error(), sentence) << id;
    }
    // A folder that is not an open universe is refused before any request.
    for (char const* id : { "cr-not-open", "oa-not-open", "s2-not-open" }) {
        EXPECT_FALSE(answers[id].ok) << id;
        // The message must name the refused folder. Had the call gone on to a request, it would
        // have met the closed port and given a connection error instead.
        EXPECT_NE(answers[id].error().find(closed_folder.string()), std::string::npos) << id << ": " << answers[id].error();
    }
}

} // namespace
} // namespace quorval
