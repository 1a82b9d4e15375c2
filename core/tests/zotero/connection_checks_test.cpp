/*
 * Runs zotero_test_web against a fake HTTP server with scripted answers, and checks the result,
 * the requests received and the waits asked for. The fixture ties these together: web() builds a
 * client that records its waits, answer() installs the route, and the handler and the client fill
 * members that the tests read afterwards. A test calls answer() before zotero_test_web, because
 * the route decides what the client sees. The last two tests do without the server: one aims at a
 * port where no answer is expected, the other checks which addresses may carry the key.
 */
#include "zotero/connection_checks.h"

#include "base/json_write.h"
#include "support/fake_http_server.h"
#include "zotero/web_send.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <vector>

using namespace quorval;
using namespace quorval::zotero;

namespace {

class ZoteroWebCheck : public ::testing::Test {
protected:
    ZoteroWeb web()
    {
        return { .http = net::HttpClient(),
            .base_url = server.base_url(),
            .waiting = { .sleep = [this](std::chrono::milliseconds d) {
                            // Notes the wait and returns true at once, so the retry test needs no
                            // real delay. The lambda holds `this`, so the returned ZoteroWeb must
                            // not outlive the fixture.
                            return waits.push_back(d.count()), true;
                        },
                .now = {} },
            .cancel = std::nullopt };
    }

    void answer(std::vector<int> statuses, std::string total = "")
    {
        // The statuses and the total are copied into the handler, since it runs after answer() has
        // returned.
        server.route("GET", "/users/42/items", [=, this](httplib::Request const&, httplib::Response& response) {
            // Calls past the end of the list repeat its last status, so { 200 } answers any number
            // of calls. The list must not be empty: size() - 1 would wrap around and the index
            // would be out of range.
            auto const n = std::min<std::size_t>(calls++, statuses.size() - 1);
            response.status = statuses[n];
            if (!total.empty())
                response.set_header("Total-Results", total);
            // Only the second answer names a wait, so one run covers both the client's own delay
            // and the server's.
            if (statuses[n] == 429 && n == 1)
                response.set_header("Retry-After", "7");
            response.set_content("[]", "application/json");
        });
    }

    quorval::testing::FakeHttpServer server;
    std::vector<long> waits;
    // Atomic so that the handler can count on a server thread while the test reads.
    std::atomic<std::size_t> calls { 0 };
};

} // namespace

TEST_F(ZoteroWebCheck, CountsTheLibraryFromOnePageWithTheValuesAsGiven)
{
    answer({ 200 }, "1234");
    auto const result = zotero_test_web(web(), "42", "Key-1");
    EXPECT_EQ(json::to_compact(zotero_test_result_json(result)),
        R"({"ok":true,"error":null,"itemCount":1234,"attachmentCount":null})");
    auto const seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "format=json&limit=1&start=0");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer Key-1");
    EXPECT_EQ(seen[0].header("Zotero-API-Version"), "3");
}

TEST_F(ZoteroWebCheck, AnswerWithoutTotalCountsNothing)
{
    answer({ 200 });
    auto const result = zotero_test_web(web(), "42", "k");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.item_count, 0u);
}

TEST_F(ZoteroWebCheck, RateLimitedFourTimesSendsFourRequestsAndKeepsTheLast)
{
    // The 200 in fifth place would turn the result into a success if the client sent one request
    // too many.
    answer({ 429, 429, 429, 429, 200 });
    auto const result = zotero_test_web(web(), "42", "k");
    EXPECT_EQ(calls.load(), 4u);
    // The 7000 comes from the Retry-After of 7 seconds on the second answer. No wait follows the
    // fourth, since no request comes after it.
    EXPECT_EQ(waits, (std::vector<long> { 2000, 7000, 2000 })); // Milliseconds.
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "HTTP 429: Zotero is limiting requests. Try again in a few minutes.");
}

TEST_F(ZoteroWebCheck, NotImplementedIsKeptAtOnceAndARefusedKeyIsNamed)
{
    answer({ 501 });
    EXPECT_EQ(zotero_test_web(web(), "42", "k").error, "HTTP 501: Zotero's server had a problem. Try again later.");
    EXPECT_EQ(calls.load(), 1u);
    EXPECT_TRUE(waits.empty());
    calls = 0;
    answer({ 403 });
    EXPECT_EQ(zotero_test_web(web(), "42", "k").error,
        "HTTP 403: the API key is invalid or lacks access to this library. Check the key under Settings → Zotero.");
}

TEST_F(ZoteroWebCheck, BlankFieldsAreRefusedWithoutARequest)
{
    answer({ 200 });
    EXPECT_EQ(zotero_test_web(web(), " ", "k").error, "user id is empty");
    // The no-break space shows that blank covers more than ASCII spaces.
    EXPECT_EQ(zotero_test_web(web(), "42", "\u00a0\t").error, "API key is empty");
    EXPECT_TRUE(server.requests().empty());
}

TEST(ZoteroWebCheckNetwork, NoAnswerIsANetworkFailure)
{
    ZoteroWeb web { .http = net::HttpClient(), .base_url = "http://127.0.0.1:1", .waiting = {}, .cancel = {} };
    auto const result = zotero_test_web(web, "42", "k");
    EXPECT_FALSE(result.ok);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_TRUE(result.error->starts_with("network: ")) << *result.error;
}

TEST(ZoteroWebAddress, TheKeyGoesOnlyOverHttpsOrToThisMachine)
{
    struct Case {
        char const* url;
        bool allowed;
    };
    // The whole host counts: 127.0.0.1.example.org only begins like the loopback address and is
    // refused, so comparing prefixes would not do.
    Case const cases[] = {
        { "https://api.zotero.org/users/1/items", true },
        { "http://127.0.0.1:8080/users/1/items", true },
        { "http://localhost:8080/users/1", true },
        { "http://[::1]:8080/users/1", true },
        { "http://api.zotero.org/users/1/items", false },
        { "http://127.0.0.1.example.org/users/1", false },
        { "ftp://api.zotero.org/x", false },
        { "not a url", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(zotero_web_url_allowed(c.url), c.allowed);
    }
    ZoteroWeb web { .http = net::HttpClient(), .base_url = "http://api.zotero.org", .waiting = {}, .cancel = {} };
    EXPECT_EQ(zotero_test_web(web, "42", "k").error, "network: the Zotero Web API is reached over https only");
}
