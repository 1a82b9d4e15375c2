/*
 * Checks how Crossref addresses are built, how years and authors are read from a work, and how a
 * request ends. The request tests send a real client to a local fake server and read both the
 * answer and the captured log. An answer has two layers: the outer one holds an error when the
 * body could not be taken in, the inner one is empty when the service gave nothing usable, which
 * is logged as a warning.
 */
#include <gtest/gtest.h>

#include "base/log_output.h"
#include "fetch/crossref.h"
#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::fetch;

namespace {

// Every test of this executable hands in the same contact: the client is
// built once per process with the first caller's.
constexpr std::string_view kCrossrefTestContact = "ada@example.org";

std::filesystem::path const kCrossrefFixtures
    = quorval::test::shared_fixture("fixtures/crossref");

// Reads the file as raw bytes. A file that can't be opened gives nullopt, so the caller chooses
// between failing and using a text of its own.
std::optional<std::string> crossref_fixture(std::string const& name)
{
    std::ifstream in(kCrossrefFixtures / name, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

Json crossref_json(std::string_view text)
{
    return Json::parse(text);
}

// The marker keeps a field that is missing apart from one that is there but empty.
std::string crossref_field(log::Record const& record, std::string_view name)
{
    auto const* value = record.field(name);
    return value ? *value : std::string("<absent>");
}

} // namespace

TEST(CrossrefAddresses, DoiAndSearchAreFormEncoded)
{
    net::ServiceUrls urls;
    // This address is only used to build text; the test sends no request.
    urls.set(net::Service::Crossref, "http://127.0.0.1:9");
    // The slash inside the DOI becomes %2F, which keeps the DOI a single path segment, and the
    // space becomes a plus sign.
    EXPECT_EQ(crossref_work_url(urls, "10.1000/a b"), "http://127.0.0.1:9/works/10.1000%2Fa+b");
    // Encoding works on UTF-8 bytes, so "é" turns into the two escapes %C3%A9. Without an author,
    // as in the second call, the whole query.author parameter is left out rather than sent empty.
    EXPECT_EQ(crossref_search_url(urls, "Deep Nets: a Study", std::string_view("José Ñúñez")),
        "http://127.0.0.1:9/works?query.bibliographic=Deep+Nets%3A+a+Study"
        "&query.author=Jos%C3%A9+%C3%91%C3%BA%C3%B1ez&rows=5");
    EXPECT_EQ(crossref_search_url(urls, "T", std::nullopt), "http://127.0.0.1:9/works?query.bibliographic=T&rows=5");
}

TEST(CrossrefWorkYear, TakesTheFirstPlausibleIntegerYear)
{
    // A member whose first date part is no usable year is passed over for the next one. Print
    // beats online (2001 over 2018) and online beats issued (2018 over 2019), whatever their order
    // in the text. Only JSON integers count, so 2019.0 and "2019" are refused. The year 2999 is
    // still accepted while 3000 and 1750 are not. The largest unsigned 64-bit value is there
    // because it would turn into -1 if read as signed.
    struct Case {
        char const* work;
        std::optional<std::int32_t> year;
    } const cases[] = {
        { R"({"published-print":{"date-parts":[[null]]},"issued":{"date-parts":[[2019,5]]}})", 2019 },
        { R"({"created":{"date-parts":[[1750]]}})", std::nullopt },
        { R"({"issued":{"date-parts":[[2019.0]]}})", std::nullopt },
        { R"({"issued":{"date-parts":[[2019]]},"published-online":{"date-parts":[[2018,1,1]]}})", 2018 },
        { R"({"published-print":{"date-parts":[[2001]]},"published-online":{"date-parts":[[2018]]}})", 2001 },
        { R"({"published-print":"2001","issued":{"date-parts":[]},"created":{"date-parts":[[]]}})", std::nullopt },
        { R"({"issued":{"date-parts":[["2019"]]},"created":{"date-parts":[[2999,12]]}})", 2999 },
        { R"({"issued":{"date-parts":[[-2019]]},"created":{"date-parts":[[3000]]}})", std::nullopt },
        // 2^32 + 2000: would wrap to 2000 if cut to 32 bits first.
        { R"({"issued":{"date-parts":[[4294969296]]}})", std::nullopt },
        { R"({"issued":{"date-parts":[[18446744073709551615]]}})", std::nullopt },
        { R"([{"issued":{"date-parts":[[2019]]}}])", std::nullopt },
        { "null", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.work);
        EXPECT_EQ(crossref_work_year(crossref_json(c.work)), c.year);
    }
}

TEST(CrossrefAuthorsOverlap, MatchesFamilyNamesAgainstAuthorKeys)
{
    // Only " Ñúñez " and "van der Berg" are usable here. The bare string "Berg" matters: were it
    // read as a name, "Jan van der Berg" with its key "berg" would match. The empty family is
    // there for the authors without a key.
    auto const work = crossref_json(
        R"({"author":[{"given":"X"},"Berg",{"family":7},{"family":"  Ñúñez "},{"family":"van der Berg"},{"family":""}]})");
    // With a comma, everything before it is the family name, so "van der Berg, Jan" matches in
    // full. "ÑÚÑEZ, J." needs case folding beyond ASCII. The authors "   " and ", Jan" yield no
    // family name, and must not match the work's empty one.
    struct Case {
        std::vector<std::string> authors;
        bool overlap;
    } const cases[] = {
        { { "José Ñúñez" }, true },
        { { "van der Berg, Jan" }, true },
        { { "Jan van der Berg" }, false }, // Its key is "berg".
        { { "Someone Else", "ÑÚÑEZ, J." }, true },
        { {}, false },
        { { "   ", ", Jan" }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.authors.empty() ? std::string("no authors") : c.authors.front());
        EXPECT_EQ(crossref_authors_overlap(c.authors, work), c.overlap);
    }
    // The name would match in both calls, but the shape is wrong: an author object instead of an
    // array, then an array in place of the work itself.
    EXPECT_FALSE(crossref_authors_overlap({ "A Smith" }, crossref_json(R"({"author":{"family":"Smith"}})")));
    EXPECT_FALSE(crossref_authors_overlap({ "A Smith" }, crossref_json(R"([{"family":"Smith"}])")));
}

TEST(CrossrefStatusText, CarriesTheReasonPhrase)
{
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
    // A code without a known phrase is given as the bare number, with no space after it.
    EXPECT_EQ(http_status_text(599), "599");
}

TEST(CrossrefGetJson, GenuineWorkAnswerIsReadWithSortedKeys)
{
    QV_NEED_SHARED_FIXTURE(kCrossrefFixtures / "works_10.7554_elife.01567.json");
    auto const body = crossref_fixture("works_10.7554_elife.01567.json");
    ASSERT_TRUE(body.has_value());
    quorval::testing::FakeHttpServer server;
    // The route is written with a plain slash while the request below sends %2F, since the server
    // matches on the decoded path.
    server.serve("/works/10.7554/elife.01567", *body);

    auto const answer = crossref_get_json(crossref_http_client(kCrossrefTestContact), server.url("/works/10.7554%2Felife.01567"));

    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(answer->has_value());
    // The first star opens the expected value, the second the optional inside it. Both were
    // asserted above, and the reference stays valid only as long as the answer does.
    auto const& message = (**answer)["message"];
    EXPECT_EQ(message["DOI"], "10.7554/elife.01567");
    std::vector<std::string> keys;
    for (auto const& item : message.items())
        keys.push_back(item.key());
    // Iteration must follow the sorted keys, not the order in which the service wrote them.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "orvantis/1.0 (mailto:ada@example.org)");
}

TEST(CrossrefGetJson, ProblemsAreWarningsAndNothingFound)
{
    quorval::testing::FakeHttpServer server;
    // The status decides this case, not the body, so a short text will do when the recorded one
    // can't be read.
    auto const not_found = crossref_fixture("works_notfound_404.txt").value_or("Resource not found.");
    server.serve("/works/missing", not_found, "text/plain", 404);
    server.serve("/works/html", "<html>busy</html>", "text/html");
    std::string closed_url;
    {
        // The address is taken while this server lives and used after the block has ended it,
        // which gives a URL where nothing answers.
        quorval::testing::FakeHttpServer gone;
        closed_url = gone.url("/works/x");
    }

    struct Case {
        std::string url;
        std::string message;
        std::string field;
        std::string value; // Empty: only present.
    } const cases[] = {
        { server.url("/works/missing"), "crossref non-2xx", "status", "404 Not Found" },
        { server.url("/works/html"), "crossref json parse failed", "error", "expected value at line 1 column 1" },
        { closed_url, "crossref network error", "error", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        // A new capture for each case, so the count of one record below covers this request alone.
        log::ScopedCapture capture;
        auto const answer = crossref_get_json(crossref_http_client(kCrossrefTestContact), c.url);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        // A value outside and nothing inside: the caller can carry on without a work, and the log
        // alone tells why.
        EXPECT_FALSE(answer->has_value());
        auto const records = capture.sink().find(c.message, kCrossrefLogTarget);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Warn);
        EXPECT_EQ(crossref_field(records[0], "url"), c.url);
        // The wording of a failed connection is not pinned down, so for that case the field only
        // has to exist.
        if (c.value.empty())
            EXPECT_NE(crossref_field(records[0], c.field), "<absent>");
        else
            EXPECT_EQ(crossref_field(records[0], c.field), c.value);
    }
}

TEST(CrossrefGetJson, BodyThatBreaksOffFails)
{
    quorval::testing::FakeHttpServer server;
    server.route("GET", "/works/cut", [](httplib::Request const&, httplib::Response& response) {
        // The header promises 1000 bytes, but the provider writes 10 and returns false, which ends
        // the transfer early. The client has then seen a good status and a body that stops midway.
        response.set_content_provider(1000, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write("{\"status\":", 10);
            return false;
        });
    });
    log::ScopedCapture capture;

    auto const answer = crossref_get_json(crossref_http_client(kCrossrefTestContact), server.url("/works/cut"));

    // Unlike an unreachable server, a body cut short is an outer error, and it must not also be
    // logged as a network error.
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("crossref answer from " + server.url("/works/cut") + " could not be read: "))
        << answer.error();
    EXPECT_TRUE(capture.sink().find("crossref network error").empty());
}

TEST(CrossrefGetJson, OversizedBodyFailsClearly)
{
    quorval::testing::FakeHttpServer server;
    server.route("GET", "/works/huge", [](httplib::Request const&, httplib::Response& response) {
        // One byte over the limit is the smallest body that has to be refused.
        constexpr auto length = static_cast<std::size_t>(kCrossrefMaxAnswerBytes) + 1;
        response.set_content_provider(length, "application/json",
            [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The provider is called again and again with a growing offset, so the block is
                // built once and reused. The last call sends only what is left: with a limit of 16
                // MiB, 256 full blocks and then a single byte.
                static std::string const block(64 * 1024, ' ');
                // The lambda uses length without capturing it, which works because it is constexpr
                // and only its value is read. Handing length itself to std::min, which takes
                // references, would need a capture.
                return sink.write(block.data(), std::min(block.size(), length - offset));
            });
    });

    auto const answer = crossref_get_json(crossref_http_client(kCrossrefTestContact), server.url("/works/huge"));

    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "crossref answer from " + server.url("/works/huge") + " is larger than 16 MiB");
}

// A changed contact e-mail must reach the very next request: no client
// outlives the settings it was made from.
TEST(CrossrefHttpClient, EachContactSendsItsOwnUserAgent)
{
    struct Case {
        std::optional<std::string_view> contact;
        std::string_view want;
    };
    // The first contact comes back at the end, after another address and after none, so that a
    // client left over from an earlier round would show up as a wrong header.
    Case const cases[] = {
        { kCrossrefTestContact, "orvantis/1.0 (mailto:ada@example.org)" },
        { "someone.else@example.org", "orvantis/1.0 (mailto:someone.else@example.org)" },
        { std::nullopt, net::kDefaultUserAgent },
        { kCrossrefTestContact, "orvantis/1.0 (mailto:ada@example.org)" },
    };
    quorval::testing::FakeHttpServer server;
    server.serve("/works", R"({"message":{"items":[]}})");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.contact.value_or("<none>"));
        auto const client = crossref_http_client(c.contact);
        EXPECT_EQ(client.timeout(), kCrossrefHttpTimeout);
        auto const answer = crossref_get_json(client, server.url("/works"));
        ASSERT_TRUE(answer.has_value() && answer->has_value());
        // The server is shared by all rounds and its list of requests keeps growing, so round i
        // must have added exactly the entry at index i.
        ASSERT_EQ(server.requests().size(), i + 1);
        EXPECT_EQ(server.requests()[i].header("User-Agent"), c.want);
    }
}
