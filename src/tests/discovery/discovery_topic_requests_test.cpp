// topic_search and topic_details through the dispatcher against an OpenAlex
// fake in the API's shapes: the request addresses with and without
// credentials, every outcome of one OpenAlex GET as the sentence the user
// sees (and never the address or the secrets), the normalised topic ids, the
// details cache shared by every universe, and failures that are not kept.
#include "tests/support/command_fixture.h"

#include "net/http_client.h"
#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "support/loopback_listener.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;

// The slash makes encoding visible: this key has to appear as oa%2Fkey in a request address.
constexpr char kTopicKey[] = "oa/key";
// The @ has to become %40 in the query but stay as it is in the User-Agent header.
constexpr char kTopicMailto[] = "me@example.org";

// One autocomplete answer as OpenAlex shapes it.
constexpr char kTopicAutocomplete[] = R"({"meta": {"count": 3, "db_response_time_ms": 12, "page": 1, "per_page": 10},
  "results": [
    {"id": "https://openalex.org/T10203", "short_id": "topics/T10203", "display_name": "Ecology and Biodiversity",
     "hint": " Ecosystem dynamics and species richness. ", "cited_by_count": 100, "works_count": 162031,
     "entity_type": "topic", "external_id": null, "filter_key": "topics.id"},
    {"id": "https://openalex.org/W42", "short_id": "works/W42", "display_name": "A work", "hint": null,
     "works_count": 1, "entity_type": "work"},
    {"id": "https://openalex.org/T11222", "short_id": "topics/T11222", "display_name": "Soil ecology",
     "hint": null, "works_count": 5000000000, "entity_type": "topic"}
  ]})";

// The padding shows which texts are trimmed: name, description and keywords are, while " Ecology "
// keeps its blanks. The empty keyword and the number 7 are dropped, and the object counts by its
// display_name.
constexpr char kTopicRecord[] = R"({"id": "https://openalex.org/T10203", "display_name": " Ecology and Biodiversity ",
  "description": "  Ecosystem dynamics and species richness.  ",
  "keywords": ["Biodiversity", " Species Richness ", "", 7, {"display_name": "Ecosystems"}],
  "ids": {"openalex": "https://openalex.org/T10203", "wikipedia": "https://en.wikipedia.org/wiki/Ecology"},
  "subfield": {"id": "https://openalex.org/subfields/2303", "display_name": " Ecology "},
  "field": {"id": "https://openalex.org/fields/23", "display_name": "Environmental Science"},
  "domain": {"id": "https://openalex.org/domains/3", "display_name": "Physical Sciences"},
  "works_count": 162031})";

// Runs commands through the dispatcher with OpenAlex pointed at a local fake. Two universes differ
// only in credentials: Keyed has a key and a contact address, Plain has no key and a blank
// address. What the fake answers is decided by the served map, which a test may change between
// calls.
class TopicRequestsTest : public test::CommandFixture {
protected:
    TopicRequestsTest()
        : services(test::make_test_services(runtime))
    {
        services.service_urls->set(net::Service::OpenAlex, server.base_url());
        // Writing the settings also brings the universe folders into being, so this comes before
        // they are opened.
        test::write_text(keyed / ".orvantis" / "settings.json",
            Json { { "openalex", { { "api_key", kTopicKey }, { "polite_mailto", kTopicMailto } } } }.dump());
        // A contact address of blanks only is still sent, but not in the user agent.
        test::write_text(plain / ".orvantis" / "settings.json",
            Json { { "openalex", { { "polite_mailto", "  " } } } }.dump());
        bind(services);
        hold_open(keyed);
        hold_open(plain);
        // The served map is looked up by the decoded q parameter, so an entry for "ecology soil"
        // matches a request that carried ecology+soil.
        server.route("GET", "/autocomplete/topics", [this](httplib::Request const& request, httplib::Response& response) {
            respond(request.get_param_value("q"), response);
        });
        // The path has no query string, so /topics/T10203?select=... looks up plain T10203 in the
        // same map.
        server.route_prefix("GET", "/topics/", [this](httplib::Request const& request, httplib::Response& response) {
            respond(request.path.substr(std::string("/topics/").size()), response);
        });
    }

    struct Served {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    // Anything not in the map is a 404, which lets tests ask for T404 or T999 without preparing
    // them.
    void respond(std::string const& what, httplib::Response& response)
    {
        auto const it = served.find(what);
        if (it == served.end()) {
            response.status = 404;
            response.set_content(R"({"error": "not found"})", "application/json");
            return;
        }
        response.status = it->second.status;
        // Carries the rate-limit headers that some 429 cases depend on.
        for (auto const& [name, value] : it->second.headers)
            response.set_header(name, value);
        response.set_content(it->second.body, "application/json");
    }

    // The pair holds whether the command succeeded, then its value or, on failure, the error text.
    std::pair<bool, Json> search(fs::path const& root, std::string const& query)
    {
        return call("topic_search", Json { { "args", { { "query", query }, { "rootPath", root.string() } } } });
    }

    std::pair<bool, Json> details(fs::path const& root, std::string const& id)
    {
        return call("topic_details", Json { { "args", { { "rootPath", root.string() }, { "topicId", id } } } });
    }

    // Empties the server's list as it reads it, so each check counts only the requests made since
    // the previous one.
    std::vector<std::string> take_targets()
    {
        std::vector<std::string> targets;
        for (auto const& request : server.requests())
            targets.push_back(request.target);
        server.clear_requests();
        return targets;
    }

    // The constructor body uses all of these, which works because members are initialised before
    // it runs. Keyed and Plain are built from temp and therefore have to follow it.
    quorval::testing::FakeHttpServer server;
    AppServices services;
    test::TempFolder temp;
    fs::path const keyed = temp.path() / "Keyed";
    fs::path const plain = temp.path() / "Plain";
    std::map<std::string, Served> served;
};

TEST_F(TopicRequestsTest, SearchSendsTheQueryThenTheCredentialsAndKeepsOpenAlexOrder)
{
    // Stored without the padding of the query below, so the search only finds it if the no-break
    // space and the newline are trimmed before sending.
    served["ecology soil"] = { 200, kTopicAutocomplete, {} };
    auto const hits = search(keyed, " \u00a0ecology soil\n");
    ASSERT_TRUE(hits.first) << hits.second.dump();
    // Comparing the dumped text fixes the order of the fields too. W42 is left out because its
    // entity type is work, the hint becomes a trimmed description or null, and a count of
    // 5000000000 is capped at 4294967295, the largest 32-bit unsigned value.
    EXPECT_EQ(hits.second.dump(), R"([{"id":"T10203","name":"Ecology and Biodiversity",)"
                                  R"("description":"Ecosystem dynamics and species richness.","worksCount":162031},)"
                                  R"({"id":"T11222","name":"Soil ecology","description":null,"worksCount":4294967295}])");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Form encoding turns the space into +, the slash into %2F and the @ into %40, with the
    // credentials after the query.
    EXPECT_EQ(requests[0].target, "/autocomplete/topics?q=ecology+soil&api_key=oa%2Fkey&mailto=me%40example.org");
    EXPECT_EQ(requests[0].header("User-Agent"), "orvantis/1.0 (mailto:me@example.org)");
    server.clear_requests();

    ASSERT_TRUE(search(plain, "ecology soil").first);
    requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // No api_key parameter appears at all, and the two blanks of the contact address travel as ++.
    EXPECT_EQ(requests[0].target, "/autocomplete/topics?q=ecology+soil&mailto=++");
    EXPECT_EQ(requests[0].header("User-Agent"), net::kDefaultUserAgent);
    server.clear_requests();

    // A blank query asks nobody.
    EXPECT_EQ(search(keyed, " \t\u3000"), answer(Json::array()));
    EXPECT_TRUE(server.requests().empty());
}

// Each outcome of one GET, as the user reads it: whatever the body, a 429 is
// the rate-limit text; a 2xx body of any JSON kind is an answer (no hits
// unless it holds results); anything else names the status or the fault.
TEST_F(TopicRequestsTest, EveryOutcomeOfARequestIsOneSentence)
{
    // Holds the root as a pointer to a fixture member, so the table itself picks the universe, and
    // with it the wording for a user with or without a key.
    struct Case {
        char const* query;
        Served served;
        fs::path const* root;
        std::pair<bool, Json> expected;
    };
    // The 429 rows tell a spent budget from a burst. "budget" is a spent budget because its body
    // says not_enough_credits, although the header leaves 5. "free" has no remaining amount, and
    // its reset of 120 seconds reads as under an hour. "burst" still has 0.5 left once trimmed, so
    // only the pace was too high. Further down, "array" and "no results" carry a T1 that must not
    // become a hit, as neither has a results array, and "broken" fails on its status despite a
    // well-formed body.
    Case const cases[] = {
        { "budget", { 429, "not_enough_credits", { { "x-ratelimit-remaining-usd", "5" } } }, &keyed,
            failure("OpenAlex daily budget for your API key used up; try again after midnight UTC") },
        { "free", { 429, "{}", { { "x-ratelimit-reset", "120" } } }, &plain,
            failure("OpenAlex daily free budget used up; add a free API key in Settings \u2192 Integrations or try "
                    "after midnight UTC (in under an hour)") },
        { "burst", { 429, "<html>slow down</html>", { { "x-ratelimit-remaining-usd", " 0.5 " } } }, &plain,
            failure("OpenAlex rate limit hit (over 100 requests per second); try again in a moment") },
        { "null", { 200, "null", {} }, &keyed, answer(Json::array()) },
        { "array", { 200, R"([{"id": "T1", "display_name": "x"}])", {} }, &keyed, answer(Json::array()) },
        { "number", { 200, "42", {} }, &keyed, answer(Json::array()) },
        { "no results", { 200, R"({"results": {"id": "T1"}})", {} }, &keyed, answer(Json::array()) },
        { "empty", { 200, "", {} }, &keyed,
            failure("OpenAlex: unexpected response (EOF while parsing a value at line 1 column 0)") },
        { "html", { 200, "<html>", {} }, &keyed,
            failure("OpenAlex: unexpected response (expected value at line 1 column 1)") },
        { "broken", { 503, R"({"results": []})", {} }, &keyed, failure("OpenAlex HTTP 503") },
        { "missing", { 404, "{}", {} }, &keyed, failure("OpenAlex HTTP 404") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        // The query doubles as the key into the map, so every case needs a query of its own.
        served[c.query] = c.served;
        EXPECT_EQ(search(*c.root, c.query), c.expected);
    }
}

TEST_F(TopicRequestsTest, AFailedConnectionNamesNeitherTheAddressNorTheSecrets)
{
    // A port that refuses connections for the whole test.
    test::RefusingPort const refusing;
    auto const base = refusing.url();
    // Replaces the address set by the constructor, so the fixture's own server is not asked here.
    services.service_urls->set(net::Service::OpenAlex, base);
    for (auto const* root : { &keyed, &plain }) {
        auto const [succeeded, value] = search(*root, "ecology");
        // Asserted because the value is read as a string next, which only holds for a failure.
        ASSERT_FALSE(succeeded);
        auto const text = value.get<std::string>();
        SCOPED_TRACE(text);
        EXPECT_TRUE(text.starts_with("OpenAlex: "));
        // A bare prefix would tell the user nothing, so some reason has to follow it.
        EXPECT_GT(text.size(), std::string("OpenAlex: ").size());
        // Secrets are searched for both raw and percent-encoded, since an error that quoted the
        // request address would hold the encoded form.
        for (std::string const& hidden : { base + "/autocomplete", std::string("q=ecology"), std::string("oa/key"),
                 std::string("oa%2Fkey"), std::string(kTopicMailto), std::string("me%40example.org") })
            EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    }
}

TEST_F(TopicRequestsTest, DetailsAreFetchedOncePerAskedIdForEveryUniverse)
{
    served["T10203"] = { 200, kTopicRecord, {} };
    auto const first = details(keyed, "T10203");
    ASSERT_TRUE(first.first) << first.second.dump();
    EXPECT_EQ(first.second.dump(),
        R"({"id":"T10203","name":"Ecology and Biodiversity","description":"Ecosystem dynamics and species richness.",)"
        R"("keywords":["Biodiversity","Species Richness","Ecosystems"],"subfield":" Ecology ",)"
        R"("field":"Environmental Science","domain":"Physical Sciences","worksCount":162031})");
    // Besides fixing the address, this empties the list, so the later empty checks cover only what
    // follows.
    EXPECT_EQ(take_targets(), (std::vector<std::string> { "/topics/T10203?select=id%2Cdisplay_name%2Cdescription%2C"
                                                          "keywords%2Csubfield%2Cfield%2Cdomain%2Cworks_count"
                                                          "&api_key=oa%2Fkey&mailto=me%40example.org" }));
    // Other spellings, another universe and a changed record: all from memory.
    served["T10203"] = { 500, "", {} };
    for (auto const* id : { "t10203", "  T10203 ", "https://openalex.org/T10203" }) {
        SCOPED_TRACE(id);
        EXPECT_EQ(details(plain, id), first);
    }
    EXPECT_TRUE(take_targets().empty());

    // In turn: no leading T, an address with nothing after the slash, a work id, and a letter
    // after the digits. All are refused before any request, and the message repeats them
    // untrimmed.
    for (auto const* id : { "10203", "https://openalex.org/", "W123", " T1x " }) {
        SCOPED_TRACE(id);
        EXPECT_EQ(details(keyed, id), failure(std::string("Not an OpenAlex topic id: ") + id));
    }
    EXPECT_TRUE(take_targets().empty());
}

TEST_F(TopicRequestsTest, FailedDetailsAreAskedAgainAndTheAskedIdIsTheKey)
{
    // A 200 answer whose display_name is null counts as no record, so it is a failure and must not
    // be kept.
    served["T777"] = { 200, R"({"id": "https://openalex.org/T777", "display_name": null})", {} };
    // Answers for T555 with a record that calls itself T999, which separates the asked id from the
    // returned one.
    served["T555"] = { 200, R"({"id": "https://openalex.org/T999", "display_name": "Renamed"})", {} };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(details(keyed, "T404"), failure("OpenAlex HTTP 404"));
        EXPECT_EQ(details(keyed, "T777"), failure("OpenAlex returned no record for topic T777"));
    }
    // Two ids in two rounds make four requests; had either failure been remembered, there would be
    // fewer.
    EXPECT_EQ(take_targets().size(), 4u);

    auto const renamed = details(keyed, "T555");
    ASSERT_TRUE(renamed.first);
    // The caller sees the id from the record, even though the details are remembered under T555.
    EXPECT_EQ(renamed.second["id"], "T999");
    EXPECT_EQ(details(keyed, "t555"), renamed);
    // Only the first asking went out, since t555 normalises to the same key.
    EXPECT_EQ(take_targets().size(), 1u);
    // The record's own id was never a key.
    EXPECT_EQ(details(keyed, "T999"), failure("OpenAlex HTTP 404"));
}

} // namespace
} // namespace quorval
