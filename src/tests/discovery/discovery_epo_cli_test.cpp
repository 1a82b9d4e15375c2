// The patent search commands through quorval-cli against a loopback stand-in
// of EPO Open Patent Services 3.2 that answers in its own formats: the OAuth
// token JSON, fault documents, and world-patent-data XML with the throttling
// and quota headers on every answer. All calls of the run go in at once.
#include "tests/support/cli_runner.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using EpoCliJson = nlohmann::ordered_json;

// "key one:s3cr=t" in Base64, as coreutils writes it.
constexpr char kEpoCliBasic[] = "Basic a2V5IG9uZTpzM2NyPXQ=";

// One granted patent in the service's own layout. The number comes from the docdb id, so EP,
// 3000001 and B1 join to EP3000001B1, and 20200115 gives both the date 2020-01-15 and the year
// 2020. The applicant appears twice, as "SUNCO GMBH [DE]" and "Sunco GmbH"; the test expects just
// the second spelling. There are no inventors, which must come out as an empty list.
constexpr char kEpoCliBiblio[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<ops:world-patent-data xmlns="http://www.epo.org/exchange" xmlns:ops="http://ops.epo.org">
 <ops:biblio-search total-result-count="1">
  <ops:query syntax="CQL">ta all "solar panel"</ops:query><ops:range begin="1" end="1"/>
  <ops:search-result><exchange-documents>
   <exchange-document system="ops.epo.org" family-id="77" country="EP" doc-number="3000001" kind="B1">
    <bibliographic-data>
     <publication-reference>
      <document-id document-id-type="docdb"><country>EP</country><doc-number>3000001</doc-number><kind>B1</kind>
       <date>20200115</date></document-id>
      <document-id document-id-type="epodoc"><doc-number>EP3000001</doc-number><date>20200115</date></document-id>
     </publication-reference>
     <parties><applicants>
      <applicant sequence="1" data-format="epodoc"><applicant-name><name>SUNCO GMBH [DE]</name></applicant-name></applicant>
      <applicant sequence="1" data-format="original"><applicant-name><name>Sunco GmbH</name></applicant-name></applicant>
     </applicants></parties>
     <invention-title lang="en">Solar panel frame</invention-title>
    </bibliographic-data>
    <abstract lang="en"><p>A frame.</p></abstract>
   </exchange-document>
  </exchange-documents></ops:search-result>
 </ops:biblio-search>
</ops:world-patent-data>)";

// One request as the fake received it, copied out because the server's request object does not
// outlive its handler. A header that was not sent is stored as an empty string.
struct EpoCliSeen {
    std::string path;
    std::string authorization;
    std::string range;
    std::string body;
};

class EpoCliFake {
public:
    // The routes capture `this`, so the object has to stay where it was built; the mutex member
    // already rules out copying and moving.
    EpoCliFake()
    {
        // Only adds headers. Returning false leaves the answer itself to the routes below.
        server.set_gate([](httplib::Request const&, httplib::Response& response) {
            response.set_header("X-Throttling-Control", "idle (images=green:200, search=green:30)");
            response.set_header("X-IndividualQuotaPerHour-Used", "4711");
            response.set_header("X-RegisteredQuotaPerWeek-Used", "81234");
            return false;
        });
        server.route("POST", "/3.2/auth/accesstoken", [this](httplib::Request const& request, httplib::Response& response) {
            note(request);
            // Compared byte for byte, so a key or secret sent with its surrounding blanks still on
            // it is refused like a wrong one.
            if (request.get_header_value("Authorization") != kEpoCliBasic
                || request.body != "grant_type=client_credentials") {
                response.status = 401;
                response.set_content(R"(<fault xmlns="http://ops.epo.org"><code>CLIENT.InvalidClient</code>)"
                                     R"(<message>invalid_client</message><description>Bad credentials</description></fault>)",
                    "application/xml");
                return;
            }
            // The lifetime is a quoted string, "1199", not a JSON number, and the client has to
            // accept it that way.
            response.set_content(R"({"refresh_token_expires_in":"0","api_product_list":"[ops-prod]",)"
                                 R"("token_type":"BearerToken","access_token":"ops-token","expires_in":"1199"})",
                "application/json");
        });
        server.route("POST", "/3.2/rest-services/published-data/search/biblio",
            [this](httplib::Request const& request, httplib::Response& response) {
                note(request);
                // A search without the token from the route above, or one that does not ask for
                // XML, gets a fault instead of the hit, and the comparison of answers then fails.
                if (request.get_header_value("Authorization") != "Bearer ops-token"
                    || request.get_header_value("Accept") != "application/xml") {
                    response.status = 400;
                    response.set_content("<fault><code>CLIENT.InvalidAccessToken</code></fault>", "application/xml");
                } else if (request.body.find("robot") != std::string::npos) {
                    // The query's own text picks the answer. The body is still form-encoded here:
                    // "pa=robot" arrives as q=pa%3Drobot, which contains the plain word all the
                    // same.
                    response.status = 403;
                    response.set_content(R"(<fault xmlns="http://ops.epo.org"><code>CLIENT.RobotDetected</code>)"
                                         R"(<message>Recognised as robot</message></fault>)",
                        "application/xml");
                } else if (request.body.find("quota") != std::string::npos) {
                    // The same status as the robot case, so status alone cannot tell them apart.
                    // The rejection header and the fault code differ, and the test expects the
                    // weekly allowance sentence here, not the throttling one.
                    response.status = 403;
                    response.set_header("X-Rejection-Reason", "RegisteredQuotaPerWeek");
                    response.set_content("<fault><code>CLIENT.Forbidden</code></fault>", "application/xml");
                } else {
                    response.set_content(kEpoCliBiblio, "application/xml");
                }
            });
    }

    // Returns a copy made under the lock, so the caller can walk it without holding up the
    // handlers.
    std::vector<EpoCliSeen> seen() const
    {
        std::lock_guard lock(mutex);
        return requests;
    }

    quorval::testing::FakeHttpServer server;

private:
    // Both handlers call this before they choose an answer, so refused requests are recorded too.
    // The lock is needed because calls that run together can reach the handlers on different
    // threads.
    void note(httplib::Request const& request)
    {
        std::lock_guard lock(mutex);
        requests.push_back({ request.path, request.get_header_value("Authorization"),
            request.get_header_value("X-OPS-Range"), request.body });
    }

    // Mutable so that the const `seen()` can lock it.
    mutable std::mutex mutex;
    std::vector<EpoCliSeen> requests;
};

TEST(EpoCli, SearchAndCheckSignInSearchAndWordFaults)
{
    test::TempHome home;
    auto const keyed = home.root() / "Keyed";
    auto const plain = home.root() / "Plain";
    fs::create_directories(keyed);
    fs::create_directories(plain);
    // The blanks and the tab around the stored values are deliberate: the sign-in matches only
    // after they are trimmed, while the space inside "key one" has to survive.
    test::write_text(keyed / ".orvantis" / "settings.json",
        EpoCliJson { { "epo", { { "consumer_key", " key one " }, { "consumer_secret", "s3cr=t\t" } } } }.dump());
    // Not valid JSON. Settings that cannot be read must count as having no key, which the "nokey"
    // call checks.
    test::write_text(plain / ".orvantis" / "settings.json", "{");

    EpoCliFake fake;
    // Builds one request as a single line. The command's arguments sit under a second "args"
    // inside the first, and `dump()` without an indent writes no line breaks, so one line stays
    // one call.
    auto const call = [](std::string const& id, std::string const& command, EpoCliJson const& args) {
        return EpoCliJson { { "id", id }, { "cmd", command }, { "args", { { "args", args } } } }.dump();
    };
    // Arguments come by name or, in "one", by position as query, limit and root path. Every id is
    // distinct because the answers are matched by id later.
    std::vector<std::string> const lines = {
        call("hits", "epo_search", { { "query", "solar panel" }, { "rootPath", keyed.string() } }),
        call("one", "epo_search", EpoCliJson::array({ "\"solar panel\"", 0, keyed.string() })),
        call("robot", "epo_search", { { "query", "pa=robot" }, { "limit", 500 }, { "rootPath", keyed.string() } }),
        call("quota", "epo_search", { { "query", "quota" }, { "rootPath", keyed.string() } }),
        call("blank", "epo_search", { { "query", "  " }, { "rootPath", keyed.string() } }),
        call("nokey", "epo_search", { { "query", "solar" }, { "rootPath", plain.string() } }),
        call("noquery", "epo_search", { { "rootPath", keyed.string() } }),
        call("check", "epo_check_credentials", { { "consumerKey", "\tkey one " }, { "consumerSecret", " s3cr=t" } }),
        call("spaces", "epo_check_credentials", { { "consumerKey", "key one" }, { "consumerSecret", "   " } }),
        call("wrong", "epo_check_credentials", { { "consumerKey", "key one" }, { "consumerSecret", "nope" } }),
    };
    std::string input;
    for (auto const& line : lines)
        input += line + "\n";
    auto const in = home.root() / "in.jsonl";
    auto const out = home.root() / "out.jsonl";
    test::write_text(in, input);
    // The JSON is full of double quotes, so the value is wrapped in single quotes for the shell.
    auto const env = "QUORVAL_SERVICE_URLS='" + EpoCliJson { { "epo", fake.server.base_url() } }.dump() + "'";
    ASSERT_EQ(WEXITSTATUS(test::run_cli_in_universes(env, { keyed.string(), plain.string() }, in, out)), 0);

    std::map<std::string, EpoCliJson> answers;
    auto const text = test::read_text(out);
    std::size_t start = 0;
    // Takes only lines that end in a newline; an unfinished tail is left out.
    for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
        // Parsing with exceptions off turns a line that is not JSON into a value that is no
        // object, so it is skipped instead of ending the test.
        auto line = EpoCliJson::parse(text.substr(start, end - start), nullptr, false);
        // A success is kept as its bare value and a failure as an object with "error", so one map
        // can hold both. Keying by id makes the order of the answers irrelevant.
        if (line.is_object() && line.contains("id") && line["id"].is_string())
            answers[line["id"].get<std::string>()] = line.contains("ok") ? line["ok"] : EpoCliJson { { "error", line["error"] } };
    }

    // Must hold before the lookups below: `operator[]` creates null for an absent id, and null is
    // just what "check" expects, so a lost answer could otherwise pass.
    ASSERT_EQ(answers.size(), lines.size()) << text;
    auto const error = [](std::string const& sentence) { return EpoCliJson { { "error", sentence } }; };
    // Ordered JSON keeps its keys as a sequence, so this comparison also pins the order of the
    // fields.
    auto const hits = EpoCliJson::parse(R"([{"canonicalId":"patent:EP3000001B1","kind":"patent","value":"EP3000001B1",
        "title":"Solar panel frame","authors":["Sunco GmbH"],"abstract_":"A frame.","year":2020,"source":"epo",
        "url":"https://worldwide.espacenet.com/patent/search?q=pn%3DEP3000001B1",
        "patent":{"publicationNumber":"EP3000001B1","familyId":"77","applicants":["Sunco GmbH"],"inventors":[],
        "publicationDate":"2020-01-15"}}])");
    // "noquery" is left out because only part of its message is checked, further down. A blank
    // query is a success with no hits, and an accepted key answers null.
    std::map<std::string, EpoCliJson> const expected {
        { "hits", hits },
        { "one", hits },
        { "robot", error("EPO is throttling searches right now. Try again in a minute.") },
        { "quota", error("This week's free EPO allowance is used up. It resets on Monday at 00:00 UTC.") },
        { "blank", EpoCliJson::array() },
        { "nokey", error("Patent search needs a free EPO Open Patent Services key. Add the consumer key and secret in "
                         "Settings → Integrations → EPO patents.") },
        { "check", nullptr },
        { "spaces", error("Enter both the consumer key and the consumer secret.") },
        { "wrong", error("EPO didn't accept this consumer key and secret.") },
    };
    for (auto const& [id, answer] : expected)
        EXPECT_EQ(answers[id], answer) << id;
    ASSERT_TRUE(answers["noquery"].contains("error"));
    EXPECT_NE(answers["noquery"]["error"].get<std::string>().find("missing field `query`"), std::string::npos)
        << answers["noquery"];

    // The searches share one sign-in; the check signs in past it and the
    // refused check once more. Every search carries its range and its CQL.
    int searches_sign_in = 0;
    // A multiset, since searches running together may arrive in any order while a repeated one
    // must still show up.
    std::multiset<std::string> searches;
    for (auto const& seen : fake.seen()) {
        if (seen.path == "/3.2/auth/accesstoken") {
            // Adds one only for the right credentials. The refused pair "key one" and "nope"
            // encodes differently and is not counted.
            searches_sign_in += seen.authorization == kEpoCliBasic;
            continue;
        }
        searches.insert(seen.range + " " + seen.body);
    }
    EXPECT_EQ(searches_sign_in, 2);
    // The limit sets the end of the range: none gives 1-25, 0 is raised to 1-1 and 500 is cut to
    // 1-100. Bare words are wrapped as ta all "...", a quoted phrase becomes ta="...", and a query
    // with its own field goes through unchanged. The two refused searches appear once each, so
    // they are not retried, and "blank", "nokey" and "noquery" send no search.
    EXPECT_EQ(searches, (std::multiset<std::string> { "1-25 q=ta+all+%22solar+panel%22", "1-1 q=ta%3D%22solar+panel%22",
                            "1-100 q=pa%3Drobot", "1-25 q=ta+all+%22quota%22" }));
}

} // namespace
} // namespace quorval
