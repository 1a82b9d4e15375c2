#include <gtest/gtest.h>

#include "base/clock.h"
#include "discovery/epo.h"
#include "support/fake_http_server.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using discovery::EpoTagged;

TEST(EpoQuery, SearchTextBecomesCql)
{
    struct Case {
        char const* text;
        std::optional<std::string> query;
    };
    Case const cases[] = {
        { "   ", std::nullopt },
        { "\"  -- \"", std::nullopt },
        { "solar panel", R"(ta all "solar panel")" },
        { "  \"solar panel\" ", R"(ta="solar panel")" },
        { "pa=siemens", "pa=siemens" },
        { "pd<2020", "pd<2020" },
        { R"(TI all "battery cell")", R"(TI all "battery cell")" },
        { R"(battery pa any "acme")", R"(battery pa any "acme")" },
        // A relation without a quoted phrase after it is plain words.
        { "ti all battery", R"(ta all "ti all battery")" },
        { "Li-ion/NiMH", R"(ta all "Li ion NiMH")" },
        { "Wärme-Pumpe №5", R"(ta all "Wärme Pumpe 5")" },
        { "a b c d e f g h i j k", R"(ta all "a b c d e f g h i j")" },
        { "\"", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(discovery::epo_build_query(c.text), c.query) << c.text;
}

TEST(EpoFaults, StatusCodeAndRejectionGiveTheSentence)
{
    auto const fault = [](char const* code, char const* message) {
        std::string body = R"(<?xml version="1.0" encoding="UTF-8"?><fault xmlns="http://ops.epo.org">)";
        if (code)
            body += std::string("<code>") + code + "</code>";
        if (message)
            body += std::string("<message>") + message + "</message>";
        return body + "</fault>";
    };
    struct Case {
        int status;
        std::optional<std::string_view> rejection;
        std::string body;
        std::optional<std::string> answer;
    };
    Case const cases[] = {
        { 400, std::nullopt, fault("CLIENT.CQL", "Unknown  field\n xx"), "EPO couldn't read this query: Unknown field xx" },
        { 400, std::nullopt, fault("CLIENT.InvalidQuery", nullptr), "EPO couldn't read this query." },
        { 400, std::nullopt, fault("CLIENT.Other", "bad"), "EPO patent search HTTP 400: bad" },
        { 403, "RegisteredQuotaPerWeek", fault("CLIENT.RobotDetected", "x"),
            "This week's free EPO allowance is used up. It resets on Monday at 00:00 UTC." },
        { 403, "IndividualQuotaPerHour", fault(nullptr, "x"), "EPO's hourly limit is reached. Try again later in the hour." },
        { 403, std::nullopt, fault("CLIENT.RobotDetected", "x"),
            "EPO is throttling searches right now. Try again in a minute." },
        { 403, std::nullopt, fault(nullptr, "Forbidden &amp; more"), "EPO refused the search: Forbidden & more" },
        { 403, std::nullopt, "not xml", "EPO refused the search (HTTP 403)." },
        { 404, std::nullopt, fault("SERVER.EntityNotFound", "No results found"), std::nullopt },
        { 404, std::nullopt, "", std::nullopt },
        { 404, std::nullopt, fault("SERVER.Other", nullptr), "EPO patent search HTTP 404" },
        { 408, std::nullopt, "", "EPO timed out on this query. Try fewer or more specific terms." },
        { 413, std::nullopt, "", "This query matches too much for EPO to return. Add more specific terms." },
        { 401, std::nullopt, fault("CLIENT.InvalidAccessToken", "invalid_access_token"),
            "EPO patent search HTTP 401: invalid_access_token" },
        { 500, std::nullopt, "<fault><message>down", "EPO patent search HTTP 500" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(discovery::epo_fault_message(c.status, c.rejection, c.body), c.answer) << c.status << " " << c.body;
}

TEST(EpoSignIn, FailedAndOddTokenAnswersGiveTheSentence)
{
    struct SignIn {
        int status;
        char const* body;
        char const* sentence;
    };
    SignIn const failures[] = {
        { 401, "", "EPO didn't accept this consumer key and secret." },
        { 400, "<error><message>invalid_client</message></error>", "EPO didn't accept this consumer key and secret." },
        { 403, "<fault><message>m</message><description>Blocked app</description></fault>",
            "EPO refused the sign-in: Blocked app" },
        { 403, "<fault><message>m</message><description/></fault>", "EPO refused the sign-in: m" },
        { 403, "{}", "EPO refused the sign-in." },
        { 500, "<fault><message>Server down</message></fault>", "EPO sign-in failed (HTTP 500): Server down" },
        { 503, "", "EPO sign-in failed (HTTP 503)." },
    };
    for (auto const& c : failures)
        EXPECT_EQ(discovery::epo_sign_in_error(c.status, c.body), c.sentence) << c.status << " " << c.body;

    struct Answer {
        char const* body;
        std::optional<std::uint64_t> lifetime; // None: the sentence below.
        char const* sentence;
    };
    constexpr char const* other = "EPO's sign-in answered with something other than a token.";
    Answer const answers[] = {
        { R"({"access_token":" tok ","expires_in":"3600","token_type":"BearerToken"})", 3600, "" },
        { R"({"access_token":"tok","expires_in":3600})", 3600, "" },
        { R"({"access_token":"tok","expires_in":"+20"})", 20, "" },
        { R"({"access_token":"tok"})", 1199, "" },
        { R"({"access_token":"tok","expires_in":-5})", 1199, "" },
        { R"({"access_token":"tok","expires_in":12.5})", 1199, "" },
        { R"({"access_token":"tok","expires_in":"soon"})", 1199, "" },
        { R"({"access_token":"tok","expires_in":"+"})", 1199, "" },
        { R"({"access_token":"tok","expires_in":null})", 1199, "" },
        { R"(["tok","30"])", 30, "" },
        { R"({"access_token":"   "})", std::nullopt, "EPO's sign-in answered without a token." },
        { R"({"access_token":5})", std::nullopt, other },
        { R"({"token":"tok"})", std::nullopt, other },
        { "<html/>", std::nullopt, other },
    };
    for (auto const& c : answers) {
        auto const token = discovery::parse_epo_token_response(c.body);
        if (c.lifetime) {
            ASSERT_TRUE(token.has_value()) << c.body << ": " << token.error();
            EXPECT_EQ(token->token, "tok") << c.body;
            EXPECT_EQ(token->lifetime_seconds, *c.lifetime) << c.body;
        } else {
            EXPECT_EQ(token, std::unexpected(std::string(c.sentence))) << c.body;
        }
    }
}

TEST(EpoNames, OriginalEntriesAreCleanedOnce)
{
    struct Case {
        std::vector<EpoTagged> entries;
        std::vector<std::string> names;
    };
    Case const cases[] = {
        { { { "original", "ACME  CORP [DE]" }, { "docdba", "Acme Corp" } }, { "ACME CORP" } },
        // The country goes only when it ends the name; trailing marks go after.
        { { { "epodoc", "DOE, JOHN," }, { "epodoc", "ROE JANE [US];" }, { "epodoc", "DOE, JOHN" } },
            { "DOE, JOHN", "ROE JANE [US]" } },
        { { { "docdb", " , ; " }, { "docdb", "[DE]" }, { "docdb", "X [a] b" } }, { "[DE]", "X [a] b" } },
        { {}, {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(discovery::epo_clean_names(c.entries), c.names) << ::testing::PrintToString(c.entries);
}

// An answer in the shape OPS gives, with the documents the reader must skip
// between the ones it keeps.
constexpr char const* kBiblioAnswer = R"(<?xml version="1.0" encoding="UTF-8"?>
<ops:world-patent-data xmlns="http://www.epo.org/exchange" xmlns:ops="http://ops.epo.org">
 <ops:biblio-search total-result-count="7">
  <ops:query syntax="CQL">ta all "solar panel"</ops:query>
  <ops:range begin="1" end="7"/>
  <ops:search-result><exchange-documents>
   <exchange-document system="ops.epo.org" family-id="54321" country="EP" doc-number="1234567" kind="A1">
    <bibliographic-data>
     <publication-reference>
      <document-id document-id-type="epodoc"><doc-number>EP1234567</doc-number><date>19990101</date></document-id>
      <document-id document-id-type="docdb"><country>EP</country><doc-number>1234567</doc-number>
       <kind>A1</kind><date>20210304</date></document-id>
     </publication-reference>
     <application-reference><document-id document-id-type="docdb"><date>20180101</date></document-id></application-reference>
     <parties>
      <applicants>
       <applicant sequence="1" data-format="docdba"><applicant-name><name>Acme Corp</name></applicant-name></applicant>
       <applicant sequence="1" data-format="original"><applicant-name><name>ACME CORP [DE]</name></applicant-name></applicant>
      </applicants>
      <inventors>
       <inventor sequence="1" data-format="epodoc"><inventor-name><name>DOE JOHN [DE]</name></inventor-name></inventor>
       <inventor sequence="1" data-format="original"><inventor-name><name>DOE, JOHN,</name></inventor-name></inventor>
      </inventors>
     </parties>
     <invention-title lang="de">Solarmodul</invention-title>
     <invention-title lang="EN">Solar  panel &amp; mount</invention-title>
    </bibliographic-data>
    <abstract lang="de"><p>Ein Modul.</p></abstract>
    <abstract lang="en"><p>First
      paragraph.</p><p></p><p>Second.</p></abstract>
   </exchange-document>
   <exchange-document country="EP" doc-number="2" kind="B1" status="INVALID result">
    <bibliographic-data><invention-title lang="en">Gone</invention-title></bibliographic-data>
   </exchange-document>
   <exchange-document country="EP" kind="A1">
    <bibliographic-data><invention-title lang="en">No number</invention-title></bibliographic-data>
   </exchange-document>
   <exchange-document country="EP" doc-number="3" kind="A1">
    <bibliographic-data><invention-title lang="en"> </invention-title></bibliographic-data>
   </exchange-document>
   <exchange-document country="EP" doc-number="4" kind="A1">
    <bibliographic-data><invention-title lang="en">This record is not available in English</invention-title>
    <invention-title lang="de">Da</invention-title></bibliographic-data>
   </exchange-document>
   <exchange-document country="US" doc-number="2021000123" kind="A1">
    <bibliographic-data>
     <publication-reference><document-id document-id-type="docdb"><date>2021</date></document-id></publication-reference>
     <parties><applicants>
      <applicant data-format="epodoc"><applicant-name><name>BETA INC [US]</name></applicant-name></applicant>
     </applicants></parties>
     <invention-title lang="de">Erster</invention-title><invention-title lang="fr">Premier</invention-title>
    </bibliographic-data>
   </exchange-document>
   <exchange-document country="JP" doc-number="7" kind="A">
    <bibliographic-data>
     <publication-reference><document-id document-id-type="docdb"><date>2021-3-4</date></document-id></publication-reference>
     <invention-title>Untagged</invention-title>
    </bibliographic-data>
   </exchange-document>
   <exchange-document country="EP" doc-number="9" kind="A1">
    <bibliographic-data><invention-title lang="en">Left open</invention-title>
)";

TEST(EpoBiblio, AnswerGivesThePatentHitsItHolds)
{
    auto const hits = discovery::parse_epo_biblio(kBiblioAnswer);
    ASSERT_EQ(hits.size(), 3u);

    discovery::SearchHit first;
    first.canonical_id = "patent:EP1234567A1";
    first.kind = "patent";
    first.value = "EP1234567A1";
    first.title = "Solar panel & mount";
    first.authors = { "DOE, JOHN" };
    first.abstract = "First paragraph.\n\nSecond.";
    first.year = 2021;
    first.source = "epo";
    first.url = std::string(discovery::kEspacenetSearchPrefix) + "EP1234567A1";
    first.patent = discovery::PatentInfo { "EP1234567A1", "54321", { "ACME CORP" }, { "DOE, JOHN" }, "2021-03-04" };
    EXPECT_EQ(hits[0], first);

    // No inventors: the applicants stand as authors; no lang is "en": the first title.
    EXPECT_EQ(hits[1].value, "US2021000123A1");
    EXPECT_EQ(hits[1].title, "Erster");
    EXPECT_EQ(hits[1].authors, std::vector<std::string> { "BETA INC" });
    EXPECT_EQ(hits[1].year, 2021);
    EXPECT_EQ(hits[1].patent->publication_date, "2021");
    EXPECT_EQ(hits[1].patent->family_id, std::nullopt);
    EXPECT_EQ(hits[1].abstract, std::nullopt);

    EXPECT_EQ(hits[2].value, "JP7A");
    EXPECT_EQ(hits[2].year, std::nullopt);
    EXPECT_EQ(hits[2].patent->publication_date, std::nullopt);
    EXPECT_TRUE(hits[2].authors.empty());
}

TEST(EpoBiblio, ElementTextStopsAtTheFirstEndTag)
{
    EXPECT_EQ(discovery::xml_element_text("<a><ops:code> X \n Y </ops:code><code>Z</code></a>", "code"), "X Y");
    EXPECT_EQ(discovery::xml_element_text("<a><code/></a>", "code"), std::nullopt);
    EXPECT_EQ(discovery::xml_element_text("<a><code></code></a>", "code"), "");
    EXPECT_EQ(discovery::xml_element_text("<a><code>cut", "code"), std::nullopt);
}

// An OPS stand-in that issues numbered tokens and checks what a search sends.
class EpoFake {
public:
    EpoFake()
    {
        server.route("POST", "/3.2/auth/accesstoken", [this](httplib::Request const& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            if (request.get_header_value("Authorization") != expected_basic
                || request.body != "grant_type=client_credentials"
                || request.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
                response.status = 401;
                response.set_content("<error><message>invalid_client</message></error>", "application/xml");
                return;
            }
            if (sign_in_status != 200) {
                response.status = sign_in_status;
                response.set_content("<fault><message>Busy</message></fault>", "application/xml");
                return;
            }
            if (sign_in_delay.count() > 0)
                std::this_thread::sleep_for(sign_in_delay);
            current = "tok-" + std::to_string(++issued);
            response.set_content(R"({"access_token":")" + current + R"(","token_type":"BearerToken","expires_in":")"
                    + expires_in + R"("})",
                "application/json");
        });
        server.route("POST", "/3.2/rest-services/published-data/search/biblio",
            [this](httplib::Request const& request, httplib::Response& response) {
                std::lock_guard lock(mutex);
                response.set_header("X-Throttling-Control", "idle (images=green:100, search=green:30)");
                response.set_header("X-IndividualQuotaPerHour-Used", "1234");
                ranges.push_back(request.get_header_value("X-OPS-Range"));
                bodies.push_back(request.body);
                if (always_401 || request.get_header_value("Authorization") != "Bearer " + current
                    || request.get_header_value("Accept") != "application/xml") {
                    response.status = refusal_status;
                    response.set_content("<fault><code>CLIENT.InvalidAccessToken</code><message>invalid_access_token"
                                         "</message></fault>",
                        "application/xml");
                    return;
                }
                response.set_content(kBiblioAnswer, "application/xml");
            });
    }

    discovery::EpoEndpoint endpoint()
    {
        return { .client = discovery::epo_http_client().value(), .base = server.url("/3.2"), .clock = &clock };
    }

    testing::FakeHttpServer server;
    rt::ManualClock clock;
    std::mutex mutex;
    // "key one:s3cr=t" in Base64, as coreutils writes it.
    std::string expected_basic = "Basic a2V5IG9uZTpzM2NyPXQ=";
    std::string expires_in = "1199";
    int sign_in_status = 200;
    bool always_401 = false;
    int refusal_status = 401;
    std::chrono::milliseconds sign_in_delay { 0 };
    int issued = 0;
    std::string current;
    std::vector<std::string> ranges;
    std::vector<std::string> bodies;
};

TEST(EpoClient, TokenIsReusedUntilAMinuteBeforeItsLifetime)
{
    struct Case {
        char const* expires_in;
        std::chrono::seconds reused_until; // The last instant the first token still serves.
    };
    Case const cases[] = {
        { "1199", std::chrono::seconds(1138) },
        { "30", std::chrono::seconds(-1) }, // Stale at its next use.
        { "99999999999999", std::chrono::seconds(24 * 3600 - 61) },
    };
    for (auto const& c : cases) {
        EpoFake fake;
        fake.expires_in = c.expires_in;
        discovery::EpoTokenCache cache;
        auto const endpoint = fake.endpoint();
        auto const search = [&] {
            return discovery::epo_search_biblio(endpoint, cache, " key one ", "s3cr=t\t", "solar panel", 25);
        };
        ASSERT_TRUE(search().has_value()) << c.expires_in;
        EXPECT_EQ(fake.issued, 1);
        if (c.reused_until.count() >= 0) {
            fake.clock.advance(c.reused_until);
            ASSERT_TRUE(search().has_value());
            EXPECT_EQ(fake.issued, 1) << c.expires_in;
            fake.clock.advance(std::chrono::seconds(1));
        }
        ASSERT_TRUE(search().has_value());
        EXPECT_EQ(fake.issued, 2) << c.expires_in;
        EXPECT_EQ(fake.bodies.back(), "q=ta+all+%22solar+panel%22");
    }
}

TEST(EpoClient, ConcurrentSearchesWaitForOneSignIn)
{
    EpoFake fake;
    fake.sign_in_delay = std::chrono::milliseconds(150);
    discovery::EpoTokenCache cache;
    auto const endpoint = fake.endpoint();
    std::vector<Result<std::string>> tokens(4);
    {
        std::vector<std::thread> searches;
        for (auto& token : tokens)
            searches.emplace_back([&] { token = cache.token(endpoint, "key one", "s3cr=t", false); });
        for (auto& search : searches)
            search.join();
    }
    EXPECT_EQ(fake.issued, 1);
    for (auto const& token : tokens)
        EXPECT_EQ(token, "tok-1");
}

TEST(EpoClient, OtherKeysReplaceTheSlotAndFailedSignInsKeepIt)
{
    EpoFake fake;
    discovery::EpoTokenCache cache;
    auto const endpoint = fake.endpoint();
    ASSERT_EQ(cache.token(endpoint, "key one", "s3cr=t", false), "tok-1");

    // A refused key leaves the slot as it was.
    EXPECT_EQ(cache.token(endpoint, "key one", "other", false),
        std::unexpected(std::string("EPO didn't accept this consumer key and secret.")));
    fake.sign_in_status = 503;
    EXPECT_EQ(cache.token(endpoint, "key one", "s3cr=t", true),
        std::unexpected(std::string("EPO sign-in failed (HTTP 503): Busy")));
    EXPECT_EQ(cache.token(endpoint, "key one", "s3cr=t", false), "tok-1");

    // Another key signs in afresh, and the first key then needs a token again.
    fake.sign_in_status = 200;
    fake.expected_basic = "Basic " + std::string("b3RoZXI6czNjcj10"); // other:s3cr=t
    EXPECT_EQ(cache.token(endpoint, "other", "s3cr=t", false), "tok-2");
    fake.expected_basic = "Basic a2V5IG9uZTpzM2NyPXQ=";
    EXPECT_EQ(cache.token(endpoint, "key one", "s3cr=t", false), "tok-3");
}

TEST(EpoClient, SearchRangesRefreshAndRefusals)
{
    EpoFake fake;
    discovery::EpoTokenCache cache;
    auto const endpoint = fake.endpoint();
    auto const search = [&](std::string_view key, std::string_view query, std::uint32_t limit) {
        return discovery::epo_search_biblio(endpoint, cache, key, "s3cr=t", query, limit);
    };

    // Blank keys fail first, blank queries answer nothing; neither is sent.
    EXPECT_EQ(search("  ", "", 5), std::unexpected(std::string(discovery::kEpoMissingKeyMessage)));
    EXPECT_EQ(search("key one", " \" \" ", 5), std::vector<discovery::SearchHit> {});
    EXPECT_TRUE(fake.server.requests().empty());

    ASSERT_EQ(search("key one", "pa=siemens", 0)->size(), 3u);
    ASSERT_EQ(search("key one", "pa=siemens", 500)->size(), 3u);
    EXPECT_EQ(fake.ranges, (std::vector<std::string> { "1-1", "1-100" }));
    EXPECT_EQ(fake.bodies.back(), "q=pa%3Dsiemens");

    // A token the service no longer takes is renewed once and the search resent.
    fake.current = "revoked";
    ASSERT_EQ(search("key one", "pa=siemens", 10)->size(), 3u);
    EXPECT_EQ(fake.issued, 2);
    EXPECT_EQ(fake.ranges.size(), 4u);

    // The body's word renews the token too, whatever the status.
    fake.refusal_status = 400;
    fake.current = "revoked";
    ASSERT_EQ(search("key one", "pa=siemens", 10)->size(), 3u);
    EXPECT_EQ(fake.issued, 3);
    EXPECT_EQ(fake.ranges.size(), 6u);

    // A second refusal is the answer.
    fake.refusal_status = 401;
    fake.always_401 = true;
    EXPECT_EQ(search("key one", "pa=siemens", 10),
        std::unexpected(std::string("EPO patent search HTTP 401: invalid_access_token")));
    EXPECT_EQ(fake.issued, 4);
    EXPECT_EQ(fake.ranges.size(), 8u);

    // A refused key gains its hint on the search.
    EXPECT_EQ(search("wrong", "pa=siemens", 10),
        std::unexpected(std::string(discovery::kEpoRejectedKeyMessage) + std::string(discovery::kEpoRejectedKeyHint)));
}

TEST(EpoClient, UnreachableAndUnsafeAddressesAreSentences)
{
    // A port nobody listens at: take one from a server that has stopped.
    std::string closed;
    {
        testing::FakeHttpServer gone;
        closed = gone.url("/3.2");
    }
    struct Case {
        std::string base;
        char const* sign_in_prefix;
        char const* search_prefix;
    };
    Case const cases[] = {
        { closed, "Couldn't reach EPO to sign in: ", "Couldn't reach EPO to sign in: " },
        // The key and the token travel only over https or to this computer.
        { "http://ops.example.org/3.2", "Couldn't reach EPO to sign in: ", "EPO patent search failed: " },
    };
    rt::ManualClock clock;
    for (auto const& c : cases) {
        discovery::EpoEndpoint const endpoint { discovery::epo_http_client().value(), c.base, &clock };
        auto const token = discovery::epo_access_token(endpoint, "k", "s");
        ASSERT_FALSE(token.has_value()) << c.base;
        EXPECT_TRUE(token.error().starts_with(c.sign_in_prefix)) << token.error();
        EXPECT_GT(token.error().size(), std::string_view(c.sign_in_prefix).size()) << token.error();
        discovery::EpoTokenCache cache;
        auto const hits = discovery::epo_search_biblio(endpoint, cache, "k", "s", "solar", 5);
        ASSERT_FALSE(hits.has_value()) << c.base;
        EXPECT_TRUE(hits.error().starts_with(c.search_prefix)) << hits.error();
    }
}

} // namespace
} // namespace quorval
