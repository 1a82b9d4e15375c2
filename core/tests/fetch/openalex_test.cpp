/*
 * Runs the OpenAlex client functions against fixed tables and an in-process HTTP server, checking
 * the results they return, the requests they send and the log records they leave. The table tests
 * call pure functions: building and masking URLs, choosing the rate-limit text, rebuilding
 * abstracts, reading topics. The request tests go through one shared site type, which points the
 * service URL at the fake server. Log checks depend on a capture object created before the
 * requests whose records they read. Fetch results have two layers: an outer error text for
 * failures the caller should report, and an inner empty optional when there is no usable answer.
 */
#include <gtest/gtest.h>

#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/log_output.h"
#include "base/url.h"
#include "fetch/openalex.h"
#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::fetch;

namespace {

std::filesystem::path const kOpenAlexClientFixtures
    = quorval::test::shared_fixture("fixtures/openalex");

// Returns the file's raw bytes, or nullopt when it can't be opened. Binary mode keeps line endings
// as stored. An empty file gives an empty string, not nullopt: inserting an empty buffer sets the
// fail bit on the string stream, but str() still works.
std::optional<std::string> openalex_client_fixture(std::string const& name)
{
    std::ifstream in(kOpenAlexClientFixtures / name, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The space and the ampersand make the raw and the form-encoded key differ, so a test can search
// for both forms and notice a query built without encoding.
constexpr std::string_view kOpenAlexTestKey = "qv-secret-Key 7&x";
// The plus sign matters: left unencoded in a query it would be read back as a space, so it has to
// travel as %2B.
constexpr std::string_view kOpenAlexTestMailto = "me+polite@example.org";

// One fake server together with the settings and client aimed at it. Each test builds its own, so
// routes and recorded requests don't carry over. Member order is part of the contract: client is
// initialised from auth, so auth must stay declared above it.
struct OpenAlexClientSite {
    quorval::testing::FakeHttpServer server;
    net::ServiceUrls urls;
    OpenAlexAuth auth { kOpenAlexTestKey, kOpenAlexTestMailto };
    net::HttpClient client = openalex_http_client(auth);

    // Redirects the OpenAlex service to the local server, whose base URL is known only once it
    // exists. Requests built from urls then stay on this machine.
    OpenAlexClientSite() { urls.set(net::Service::OpenAlex, server.base_url()); }

    // Gives a full URL with the key and address already in the query, which is the form
    // openalex_get_json is handed. openalex_fetch_work takes urls and auth and builds its own, so
    // its tests don't use this.
    std::string url(std::string const& path) const
    {
        return openalex_auth_query(urls.url(net::Service::OpenAlex, path), auth);
    }
};

/// Every text of a captured record, for searching secrets in.
std::string openalex_record_texts(log::Record const& record)
{
    // Joins the message and the name=value pairs with newlines, so one search covers the whole
    // record and a match can't be pieced together from two neighbouring fields.
    std::string all = record.message;
    for (auto const& field : record.fields)
        all += "\n" + field.name + "=" + field.value;
    return all;
}

// The first parameter is joined with "?" or, when the URL already has a query, with "&". The key
// comes before the address, and an empty value adds no parameter at all.
TEST(OpenAlexAuthQuery, AppendsKeyThenAddressFormEncoded)
{
    struct Case {
        char const* url;
        OpenAlexAuth auth;
        char const* want;
    };
    Case const cases[] = {
        { "https://x/works/W1", {}, "https://x/works/W1" },
        { "https://x/works?search=a+b", { "k", "m@x.org" }, "https://x/works?search=a+b&api_key=k&mailto=m%40x.org" },
        { "https://x/works/W1", { "k", "" }, "https://x/works/W1?api_key=k" },
        { "https://x/works/W1", { "", " m@x.org" }, "https://x/works/W1?mailto=+m%40x.org" },
        { "https://x/works/W1", { "a&b= \xC3\xA9*-._", "" }, "https://x/works/W1?api_key=a%26b%3D+%C3%A9*-._" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(openalex_auth_query(c.url, c.auth), c.want);
    }
}

// Masking must leave the rest of the URL byte for byte as it was, so that a logged URL can still
// be matched to its request.
TEST(OpenAlexRedactUrl, MasksOnlyTheKeyAndTheAddress)
{
    struct Case {
        char const* url;
        char const* want;
    };
    // Names match case-sensitively, so API_KEY keeps its value. An empty value is still masked,
    // but a bare "mailto" without "=" has nothing to mask. The value runs from the first "=" to
    // the next "&", so "api_key=k=v" becomes "api_key=***", and the empty part in "&&" survives.
    Case const cases[] = {
        { "https://x/works?search=deep&api_key=SECRET&mailto=a%40b&bare",
            "https://x/works?search=deep&api_key=***&mailto=***&bare" },
        { "https://x/works?API_KEY=loud&api_key=&mailto", "https://x/works?API_KEY=loud&api_key=***&mailto" },
        { "https://x/works?a=1&&api_key=k=v", "https://x/works?a=1&&api_key=***" },
        { "https://x/works?", "https://x/works?" },
        { "https://x/works/W1", "https://x/works/W1" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(openalex_redact_url(c.url), c.want);
    }
}

// Two decisions are tested together: whether the daily budget or the per-second limit was hit,
// and, for the daily case, which wording fits a user with or without a key.
TEST(OpenAlexRateLimitMessage, ChoosesTheTextFromHeadersAndBody)
{
    std::string const free_text = "OpenAlex daily free budget used up; add a free API key in Settings \u2192 "
                                  "Integrations or try after midnight UTC";
    std::string const key_text = "OpenAlex daily budget for your API key used up; try again after midnight UTC";
    std::string const second_text = "OpenAlex rate limit hit (over 100 requests per second); try again in a moment";
    struct Case {
        char const* name;
        std::vector<net::HttpHeader> headers;
        char const* body;
        OpenAlexApiKey key;
        std::string want;
    };
    using enum OpenAlexApiKey;
    // The body marker wins over the remaining budget: the first case has 5 left and still gets the
    // daily text. Without the marker, a remaining value of 0.001 or more means the per-second
    // limit, whose text carries no reset hint even when the header is there. A missing or
    // unreadable value counts as the daily budget. Reset seconds are rounded to hours, so 5400 is
    // 1.5 h and reads "about 2 h", while anything from 0 to below 3600 reads "under an hour".
    // Negative or non-numeric resets add no hint.
    Case const cases[] = {
        { "credits marker, reset 2 h", { { "X-RateLimit-Reset", "7200" }, { "x-ratelimit-remaining-usd", "5" } },
            R"({"error":"not_enough_credits"})", Unset, free_text + " (in about 2 h)" },
        { "budget left: per-second text", { { "x-ratelimit-remaining-usd", "  0.5 " }, { "x-ratelimit-reset", "7200" } },
            "", Unset, second_text },
        { "budget left, exactly the threshold", { { "x-ratelimit-remaining-usd", "0.001" } }, "", Set, second_text },
        { "budget below the threshold", { { "x-ratelimit-remaining-usd", "0.0009" } }, "", Set, key_text },
        { "1.5 h rounds to 2", { { "x-ratelimit-remaining-usd", "0.0009" }, { "x-ratelimit-reset", "5400" } }, "", Set,
            key_text + " (in about 2 h)" },
        { "reset 0", { { "x-ratelimit-remaining-usd", "0" }, { "x-ratelimit-reset", "0" } }, "", Unset,
            free_text + " (in under an hour)" },
        { "reset 3599.9", { { "x-ratelimit-reset", "3599.9" } }, "", Unset, free_text + " (in under an hour)" },
        { "reset negative", { { "x-ratelimit-reset", "-5" } }, "", Unset, free_text },
        { "reset a word", { { "x-ratelimit-reset", "soon" } }, "", Unset, free_text },
        { "reset with a plus sign", { { "x-ratelimit-reset", "+3600" } }, "", Unset, free_text + " (in about 1 h)" },
        { "remaining not readable", { { "x-ratelimit-remaining-usd", "5\xC3\xA9" } }, "", Unset, free_text },
        { "no headers", {}, "", Unset, free_text },
        { "no headers, key set", {}, "", Set, key_text },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openalex_rate_limit_message(c.headers, c.body, c.key), c.want);
    }
}

// Elements are not checked: the number 3 counts beside the object, giving a size of 2. A results
// value that isn't an array, a top-level array or a missing answer all give an empty list, so
// callers can loop without testing first.
TEST(OpenAlexResults, GivesTheResultsArrayOrNothing)
{
    EXPECT_EQ(openalex_results(Json::parse(R"({"results":[{"id":"W1"},3]})")).size(), 2u);
    EXPECT_TRUE(openalex_results(Json::parse(R"({"results":{"id":"W1"}})")).empty());
    EXPECT_TRUE(openalex_results(Json::parse(R"([{"results":[1]}])")).empty());
    EXPECT_TRUE(openalex_results(std::nullopt).empty());
}

// The inverted index maps each word to the positions where it stands. Turning it around gives the
// text: "a" at 0 and 2 with "b" at 1 reads "a b a".
TEST(OpenAlexAbstractText, RebuildsTheTextFromTheInvertedIndex)
{
    struct Case {
        char const* name;
        char const* work;
        std::optional<std::string> want;
    };
    // Positions count only as non-negative integers, so -1, "x" and even 1.0 are dropped without
    // failing the work. Words sharing a position are ordered by byte, which puts "Zeta" before
    // "alpha" because capitals sort below small letters. If no word is left the result is nullopt,
    // not an empty string.
    Case const cases[] = {
        { "positions order the words", R"({"abstract_inverted_index":{"b":[1],"a":[0,2],"c":[-1,"x",1.0]}})", "a b a" },
        { "equal positions in byte order of the words", R"({"abstract_inverted_index":{"zeta":[0],"Zeta":[0],"alpha":[0]}})",
            "Zeta alpha zeta" },
        { "entries that are not arrays are skipped", R"({"abstract_inverted_index":{"a":0,"b":[0]}})", "b" },
        { "every word dropped", R"({"abstract_inverted_index":{"a":[-1],"b":["0"]}})", std::nullopt },
        { "empty index", R"({"abstract_inverted_index":{}})", std::nullopt },
        { "index not an object", R"({"abstract_inverted_index":null})", std::nullopt },
        { "no index", R"({"title":"T"})", std::nullopt },
        { "not a work", R"([1])", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openalex_abstract_text(Json::parse(c.work)), c.want);
    }
}

TEST(OpenAlexAbstractText, CutsLongTextsAtACharacterBoundary)
{
    // 999 words "abc" and one "xy" make 3998 bytes; " éé" then passes 4000
    // bytes, and byte 4000 is inside the first "é".
    std::vector<int> positions(999);
    for (int i = 0; i < 999; ++i)
        positions[i] = i;
    // Builds the expected prefix by hand: 999 words of 3 bytes plus 998 spaces make 3995 bytes.
    // Adding " xy" gives 3998 and adding " wxyz" gives exactly 4000.
    std::string words;
    for (int i = 0; i < 999; ++i)
        words += i == 0 ? "abc" : " abc";

    Json index = Json::object();
    index["abc"] = positions;
    index["xy"] = Json::array({ 999 });
    // Three copies of a five-byte piece (a space and two 2-byte letters) bring the uncut text to
    // 4013 bytes.
    index["\xC3\xA9\xC3\xA9"] = Json::array({ 1000, 1001, 1002 });
    // The nested braces make a JSON object, since nlohmann reads a list of string-and-value pairs
    // as members.
    auto const cut = openalex_abstract_text(Json { { "abstract_inverted_index", index } });
    ASSERT_TRUE(cut.has_value());
    // A cut at 4000 would keep half of the first "é", so it moves back to 3999. The space before
    // the letter is kept and the 3-byte ellipsis comes on top, which means a cut text can be
    // longer than 4000 bytes, here 4002.
    EXPECT_EQ(*cut, words + " xy \u2026");

    // A text that ends at exactly 4000 bytes gets no mark.
    Json exact = Json::object();
    exact["abc"] = positions;
    exact["wxyz"] = Json::array({ 999 });
    auto const whole = openalex_abstract_text(Json { { "abstract_inverted_index", exact } });
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, words + " wxyz");
    EXPECT_EQ(whole->size(), 4000u);
}

// Walks through the outcomes in turn: a parsed value, an unparsable 200 and a 404 that both give
// an empty optional, and a 429 that gives an error.
TEST(OpenAlexGetJson, AnswersByStatus)
{
    OpenAlexClientSite site;
    site.server.serve("/number", "3");
    site.server.serve("/empty", "");
    site.server.route("GET", "/limited", [](httplib::Request const&, httplib::Response& response) {
        response.status = 429;
        response.set_header("x-ratelimit-reset", "7200");
        response.set_content(R"({"error":"not_enough_credits"})", "application/json");
    });
    // Has to exist before the first request, because the checks below count the records those
    // requests cause.
    log::ScopedCapture capture;

    auto const number = openalex_get_json(site.client, site.url("/number"), site.auth);
    ASSERT_TRUE(number.has_value()) << number.error();
    ASSERT_TRUE(number->has_value());
    // The first dereference opens the result and the second the optional inside, which is why both
    // layers are asserted above.
    EXPECT_EQ(**number, Json(3));

    auto const empty = openalex_get_json(site.client, site.url("/empty"), site.auth);
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->has_value());
    EXPECT_EQ(capture.sink().find("openalex json parse failed", kOpenAlexLogTarget).size(), 1u);

    // No route matches, so the server answers 404. An unknown work is an ordinary outcome, not an
    // error, and the log line shows the URL with both values masked.
    auto const missing = openalex_get_json(site.client, site.url("/missing"), site.auth);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
    EXPECT_EQ(capture.sink().find("[openalex] 404 " + site.server.base_url() + "/missing?api_key=***&mailto=***").size(), 1u);

    auto const limited = openalex_get_json(site.client, site.url("/limited"), site.auth);
    ASSERT_FALSE(limited.has_value());
    // The site has a key, which selects the key wording, and the reset of 7200 seconds gives
    // "about 2 h".
    EXPECT_EQ(limited.error(),
        "OpenAlex daily budget for your API key used up; try again after midnight UTC (in about 2 h)");
    auto const warned = capture.sink().find("openalex 429");
    ASSERT_EQ(warned.size(), 1u);
    // A record's field lookup yields a pointer, so it is checked for null before the text is
    // compared with the returned error.
    ASSERT_NE(warned[0].field("message"), nullptr);
    EXPECT_EQ(*warned[0].field("message"), limited.error());
}

// The limit counts bytes but must not split a character, or the log would hold invalid UTF-8.
TEST(OpenAlexGetJson, LogsAtMost500BytesOfAFailedAnswer)
{
    OpenAlexClientSite site;
    site.server.serve("/ascii", std::string(2000, 'x'), "text/plain", 500);
    // A three-byte character over bytes 499..501.
    site.server.serve("/split", std::string(499, 'x') + "\u20AC" + std::string(1000, 'y'), "text/plain", 503);
    log::ScopedCapture capture;

    EXPECT_FALSE(openalex_get_json(site.client, site.url("/ascii"), site.auth)->has_value());
    EXPECT_FALSE(openalex_get_json(site.client, site.url("/split"), site.auth)->has_value());

    auto const warned = capture.sink().find("openalex non-2xx", kOpenAlexLogTarget);
    // The records come in request order, so index 0 belongs to /ascii and index 1 to /split.
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(*warned[0].field("status"), "500");
    EXPECT_EQ(*warned[0].field("body"), std::string(500, 'x'));
    EXPECT_EQ(*warned[0].field("url"), site.server.base_url() + "/ascii?api_key=***&mailto=***");
    // Only one byte of the euro sign would fit below 500, so the whole character is left out and
    // 499 bytes remain.
    EXPECT_EQ(*warned[1].field("body"), std::string(499, 'x'));
}

TEST(OpenAlexGetJson, NeverLogsTheKeyOrTheAddress)
{
    OpenAlexClientSite site;
    // Answers that echo the request, as error pages do.
    auto const echo = [](int status) {
        // Captures status by value, because the handler runs after echo has returned and its
        // parameter is gone.
        return [status](httplib::Request const& request, httplib::Response& response) {
            response.status = status;
            // The body repeats the secrets in both forms: encoded within the request target, and
            // decoded as parameter values. Masking the request URL alone would therefore not keep
            // them out of a logged body.
            response.set_content("you sent " + request.target + " with key " + request.get_param_value("api_key")
                    + " from " + request.get_param_value("mailto"),
                "text/plain");
        };
    };
    site.server.route("GET", "/echo500", echo(500));
    site.server.route("GET", "/echo200", echo(200));
    site.server.route("GET", "/echo429", echo(429));
    std::string closed_base;
    {
        // This server lives only for the inner block. Its address is copied out first, so the
        // later request goes to a port where it no longer listens and ends in a network error.
        quorval::testing::FakeHttpServer gone;
        closed_base = gone.base_url();
    }
    log::ScopedCapture capture;

    (void)openalex_get_json(site.client, site.url("/echo500"), site.auth);
    (void)openalex_get_json(site.client, site.url("/echo200"), site.auth);
    (void)openalex_get_json(site.client, site.url("/echo429"), site.auth);
    (void)openalex_get_json(site.client, site.url("/missing"), site.auth);
    (void)openalex_get_json(site.client, openalex_auth_query(closed_base + "/works/W1", site.auth), site.auth);
    (void)openalex_fetch_work(site.client, site.urls, "doi:10.1/x", site.auth);

    // Takes the records after the six calls above, whose results are discarded because only the
    // logging matters here.
    auto const records = capture.sink().records();
    EXPECT_EQ(capture.sink().find("openalex network error").size(), 1u);
    // Just /echo500 lands under this message; 404 and 429 answers are logged under their own
    // texts.
    EXPECT_EQ(capture.sink().find("openalex non-2xx").size(), 1u);
    // Guards the loop below against passing merely because little or nothing was captured.
    EXPECT_GE(records.size(), 8u);
    for (auto const& record : records) {
        auto const text = openalex_record_texts(record);
        SCOPED_TRACE(text);
        for (auto const secret : { kOpenAlexTestKey, kOpenAlexTestMailto }) {
            EXPECT_EQ(text.find(secret), std::string::npos);
            // The encoded form is searched too, since the raw text would not match a secret copied
            // from a URL.
            EXPECT_EQ(text.find(form_urlencode(secret)), std::string::npos);
        }
    }
    auto const network = capture.sink().find("openalex network error");
    ASSERT_EQ(network.size(), 1u);
    EXPECT_EQ(*network[0].field("url"), closed_base + "/works/W1?api_key=***&mailto=***");
}

// A broken body matters only when the status promised data: a 200 then becomes an error, while a
// 502 is handled like any other failed status.
TEST(OpenAlexGetJson, FailsWhenA2xxBodyBreaksOff)
{
    OpenAlexClientSite site;
    // The answer announces 100 bytes and the connection ends after 10.
    auto const broken = [](int status) {
        return [status](httplib::Request const&, httplib::Response& response) {
            response.status = status;
            response.set_content_provider(100, "application/json",
                [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // The first call, at offset 0, writes the start of an object and asks to go
                    // on. The second sees a larger offset and returns false, which makes httplib
                    // give up with the announced length unmet.
                    if (offset == 0)
                        sink.write("{\"results\":", 11);
                    return offset == 0;
                });
        };
    };
    site.server.route("GET", "/ok", broken(200));
    site.server.route("GET", "/bad", broken(502));
    log::ScopedCapture capture;

    auto const ok = openalex_get_json(site.client, site.url("/ok"), site.auth);
    ASSERT_FALSE(ok.has_value());
    EXPECT_TRUE(ok.error().starts_with("openalex response body could not be read: ")) << ok.error();
    // The read error is text meant for the caller, so the key must stay out of it just as it stays
    // out of the log.
    EXPECT_EQ(ok.error().find(kOpenAlexTestKey), std::string::npos);

    auto const bad = openalex_get_json(site.client, site.url("/bad"), site.auth);
    ASSERT_TRUE(bad.has_value());
    EXPECT_FALSE(bad->has_value());
    auto const warned = capture.sink().find("openalex non-2xx");
    ASSERT_EQ(warned.size(), 1u);
    // The part that did arrive is not logged; the body field is present but empty.
    EXPECT_EQ(*warned[0].field("body"), "");
}

// The identifier becomes one path segment, so its slash has to be sent as %2F and its space as
// "+".
TEST(OpenAlexFetchWork, FormEncodesTheKeyIntoThePath)
{
    OpenAlexClientSite site;
    std::string target;
    // The fake server decodes %XX escapes of the path but keeps "+".
    site.server.route("GET", "/works/doi:10.1000/x+y", [&target](httplib::Request const& request, httplib::Response& response) {
        // Keeps the target as it came over the wire. Matching the route isn't proof enough,
        // because the server compares the decoded path.
        target = request.target;
        response.set_content(R"({"id":"https://openalex.org/W1","title":"T"})", "application/json");
    });
    // Empty settings add no query, which leaves the target as the bare path. The query follows the
    // auth passed to the call, not the one the client was made with.
    OpenAlexAuth const no_settings {};

    auto const work = openalex_fetch_work(site.client, site.urls, "doi:10.1000/x y", no_settings);

    ASSERT_TRUE(work.has_value()) << work.error();
    ASSERT_TRUE(work->has_value());
    EXPECT_EQ(target, "/works/doi%3A10.1000%2Fx+y");
    EXPECT_EQ((**work)["title"], "T");
}

TEST(OpenAlexFetchWork, ReadsAGenuineWorkWithItsKeysInByteOrder)
{
    QV_NEED_SHARED_FIXTURE(kOpenAlexClientFixtures / "works_doi_10.7554_elife.01567.json");
    auto const body = openalex_client_fixture("works_doi_10.7554_elife.01567.json");
    ASSERT_TRUE(body.has_value());
    OpenAlexClientSite site;
    site.server.serve("/works/doi:10.7554/elife.01567", *body);

    auto const work = openalex_fetch_work(site.client, site.urls, "doi:10.7554/elife.01567", site.auth);

    ASSERT_TRUE(work.has_value()) << work.error();
    ASSERT_TRUE(work->has_value());
    EXPECT_EQ((**work)["id"], "https://openalex.org/W2121398592");
    // The first key shows the sorting: members are held in byte order, not in the order the
    // service sent them.
    EXPECT_EQ((**work).begin().key(), "abstract_inverted_index");
    auto const abstract = openalex_abstract_text(**work);
    ASSERT_TRUE(abstract.has_value());
    // The bound is 4000 bytes of text plus 3 for the ellipsis that marks a cut.
    EXPECT_LE(abstract->size(), 4003u);
    // Words are joined by single spaces, so a gap in the positions must not show up as a double
    // space.
    EXPECT_EQ(abstract->find("  "), std::string::npos);
    auto const requests = site.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Exactly one request went out, with the space, ampersand, plus and at sign of the settings
    // form-encoded.
    EXPECT_EQ(requests[0].query, "api_key=qv-secret-Key+7%26x&mailto=me%2Bpolite%40example.org");
}

// A changed contact address must reach the very next request, in the user
// agent as in the query: no client outlives the settings it was made from.
TEST(OpenAlexHttpClient, EachContactSendsItsOwnUserAgentAndMailto)
{
    struct Case {
        std::string_view mailto;
        std::string_view user_agent;
        std::string_view query;
    };
    Case const cases[] = {
        { "first@example.org", "orvantis/1.0 (mailto:first@example.org)", "mailto=first%40example.org" },
        { " other@example.org ", "orvantis/1.0 (mailto:other@example.org)", "mailto=+other%40example.org+" },
        { "", net::kDefaultUserAgent, "" },
    };
    OpenAlexClientSite site;
    site.server.serve("/works/W1", R"({"id":"https://openalex.org/W1"})");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.mailto);
        OpenAlexAuth const auth { "", c.mailto };
        // Made anew for each case, because the user agent is fixed from the auth given here.
        auto const client = openalex_http_client(auth);
        EXPECT_EQ(client.timeout(), std::chrono::milliseconds(30000));
        ASSERT_TRUE(openalex_fetch_work(client, site.urls, "W1", auth).has_value());
        auto const requests = site.server.requests();
        // The server keeps its requests across cases, so after round i there are i + 1 of them and
        // the newest is at index i.
        ASSERT_EQ(requests.size(), i + 1);
        EXPECT_EQ(requests[i].header("User-Agent"), c.user_agent);
        EXPECT_EQ(requests[i].query, c.query);
    }
}

// Unknown members such as score are ignored, and so is the id of a subfield, of which just the
// name is kept.
TEST(OpenAlexWorkTopics, ReadsTheTopicsAndSkipsTheRest)
{
    auto const topics = parse_openalex_work_topics(R"({
        "id": "https://openalex.org/W1", "title": "A work", "cited_by_count": 3,
        "primary_topic": {"id": "https://openalex.org/T10203", "display_name": "Graph Learning", "score": 0.99,
            "subfield": {"id": "https://openalex.org/subfields/1702", "display_name": "Artificial Intelligence"},
            "field": {"display_name": "Computer Science"}, "domain": null},
        "topics": [
            {"id": "https://openalex.org/T10203", "display_name": "Graph Learning"},
            {"display_name": null, "field": {}}
        ]})");
    ASSERT_TRUE(topics.has_value()) << topics.error();
    // A null domain reads as absent.
    RawTopic const primary { .id = "https://openalex.org/T10203", .display_name = "Graph Learning",
        .subfield = RawNamed { "Artificial Intelligence" }, .field = RawNamed { "Computer Science" }, .domain = std::nullopt };
    EXPECT_EQ(topics->primary_topic, primary);
    ASSERT_TRUE(topics->topics.has_value());
    // The second entry is kept although it has no id or name: its null name reads as absent, while
    // the empty field object gives a present RawNamed without a name. Null and {} are therefore
    // different results.
    EXPECT_EQ(*topics->topics, (std::vector<RawTopic> { { .id = "https://openalex.org/T10203", .display_name = "Graph Learning" },
                                   { .field = RawNamed {} } }));

    auto const bare = parse_openalex_work_topics(R"({"topics": null})");
    ASSERT_TRUE(bare.has_value()) << bare.error();
    // A null list equals a missing one, so the result matches a default WorkTopics.
    EXPECT_EQ(*bare, WorkTopics {});
}

TEST(OpenAlexWorkTopics, ReadsARealWork)
{
    QV_NEED_SHARED_FIXTURE(kOpenAlexClientFixtures / "works_doi_10.7554_elife.01567.json");
    auto const work = openalex_client_fixture("works_doi_10.7554_elife.01567.json");
    ASSERT_TRUE(work.has_value());
    auto const topics = parse_openalex_work_topics(*work);
    ASSERT_TRUE(topics.has_value()) << topics.error();
    // Both optionals are asserted together because the lines below dereference them unchecked.
    ASSERT_TRUE(topics->topics.has_value() && topics->primary_topic.has_value());
    std::vector<std::string> names;
    // A topic without a name would show up as an empty string and fail the comparison, not vanish
    // from the list.
    for (auto const& topic : *topics->topics)
        names.push_back(topic.display_name.value_or(""));
    EXPECT_EQ(names, (std::vector<std::string> { "Plant Molecular Biology Research", "Leaf Properties and Growth Measurement",
                         "Plant nutrient uptake and metabolism" }));
    EXPECT_EQ(topics->primary_topic->id, "https://openalex.org/T10184");
    EXPECT_EQ(topics->primary_topic->subfield, RawNamed { "Plant Science" });
    EXPECT_EQ(topics->primary_topic->domain, RawNamed { "Life Sciences" });
}

// Lenient about missing and unknown members, the reader is strict about types: one bad entry fails
// the whole read instead of being skipped.
TEST(OpenAlexWorkTopics, AMalformedTopicFailsTheRead)
{
    struct TopicsCase {
        char const* json;
        char const* error;
    };
    // A list is not accepted in place of a topic object, and numbers are not turned into strings.
    // Repeated members are an error at the top level and inside a topic. That can be noticed only
    // while reading text, because a parsed JSON object holds each key once.
    TopicsCase const cases[] = {
        { R"({"topics": [3]})", "invalid type: integer `3`, expected struct RawTopic" },
        { R"({"topics": [["T1", "Name"]]})", "invalid type: sequence, expected struct RawTopic" },
        { R"({"primary_topic": "T1"})", "invalid type: string \"T1\", expected struct RawTopic" },
        { R"({"topics": [{"field": "Computer Science"}]})", "invalid type: string \"Computer Science\", expected struct RawNamed" },
        { R"({"topics": [{"id": 10203}]})", "invalid type: integer `10203`, expected a string" },
        { R"({"topics": {}})", "invalid type: map, expected a sequence" },
        { R"({"primary_topic": {"id": "T1", "id": "T2"}})", "duplicate field `id`" },
        { R"({"topics": [], "topics": []})", "duplicate field `topics`" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto const read = parse_openalex_work_topics(c.json);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.error);
    }
    // A work already held as a value reads the same way.
    EXPECT_FALSE(read_openalex_work_topics(Json::parse(R"({"topics": [3]})")).has_value());
    // An empty list is a valid answer, so only the wrong element type above causes the failure.
    EXPECT_TRUE(read_openalex_work_topics(Json::parse(R"({"topics": []})")).has_value());
}

} // namespace
