/*
 * Sends requests through zotero_web_send to a local fake server and checks headers, retries,
 * waits, cancelling and the size cap, along with the parsers for numeric headers. The fake answers
 * from scripted replies or handlers and remembers the requests it got. A recording context built
 * on that fake notes the waits the call asks for, so a test compares both the requests and the
 * pauses between them. One test uses a real context instead, because it has to interrupt a wait
 * that is truly under way.
 */
#include "zotero/web_send.h"

#include "support/temp_folder.h"
#include "zotero/fake_zotero_web.h"
#include "zotero/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
using namespace quorval::zotero;
using quorval::testing::FakeZoteroWeb;
using quorval::testing::RecordingZoteroWeb;
using Reply = FakeZoteroWeb::Reply;
using std::chrono::seconds;

namespace {

// The query is part of the URL sent, while replies are scripted under the path alone, /items/top.
std::string web_send_top_url(FakeZoteroWeb const& fake)
{
    return fake.base_url() + fake.user_path("/items/top?format=json");
}

} // namespace

TEST(ZoteroWebSend, SendsTheVersionAndKeyHeadersThenTheCallersInOrder)
{
    FakeZoteroWeb fake;
    // Filled by the handler through its reference while the request is running, so it is read only
    // after the send has returned.
    std::string seen_body;
    fake.on("POST", fake.user_path("/items"), [&](FakeZoteroWeb::Request const& request, httplib::Response& response) {
        seen_body = request.body;
        response.status = 200;
        response.set_content("{}", "application/json");
    });
    RecordingZoteroWeb context(fake);

    // No Content-Type is passed in, yet application/json is expected below: the call adds it for a
    // request with a body.
    auto const response = zotero_web_send(context.web, "POST", fake.base_url() + fake.user_path("/items"), fake.api_key(),
        { { "If-Unmodified-Since-Version", "12" }, { "Zotero-Write-Token", "abc" } }, std::string(R"([{"a":1}])"));

    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
    auto const requests = fake.requests();
    // Guards the indexing that follows and shows that a plain success is sent once.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Zotero-API-Version"), "3");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + fake.api_key());
    EXPECT_EQ(requests[0].header("If-Unmodified-Since-Version"), "12");
    EXPECT_EQ(requests[0].header("Zotero-Write-Token"), "abc");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen_body, R"([{"a":1}])");
    // A 200 without a Backoff header asks for no pause.
    EXPECT_TRUE(context.sleeps().empty());
}

// A first try may be followed by three retries. 429, 500, 502, 503 and 599 are retried here, while
// 501 and 404 come back at once.
TEST(ZoteroWebSend, RetriesOverloadThreeTimesAndWaitsAsAsked)
{
    struct Case {
        char const* name;
        std::vector<Reply> replies;
        int want_status;
        std::size_t want_requests;
        // Compared in order and in full, so one pause too many or too few fails the case. A wait
        // of zero is expected to leave no entry.
        std::vector<std::chrono::milliseconds> want_sleeps;
    };
    // Builds an answer with a status and headers, for the refusals in the table.
    auto const status = [](int code, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return Reply::status_only(code, std::move(headers));
    };
    // An answer from the fake's own library with headers added, for the success that ends a row.
    auto const ok = [](std::vector<std::pair<std::string, std::string>> headers = {}) {
        return Reply::library_with(std::move(headers));
    };
    // In the second row the 429 without a header waits 2 s, the 503 asking for 0 waits not at all,
    // and the 502 with a date falls back to 2 s, giving four requests and two pauses. In the last
    // two rows a Backoff of 30 is waited out after one retry but not after the third.
    Case const cases[] = {
        { "four 429 in a row: the fourth reaches the caller",
            { status(429, { { "Retry-After", "1" } }), status(429, { { "Retry-After", "1" } }),
                status(429, { { "Retry-After", "1" } }), status(429, { { "Retry-After", "1" } }) },
            429, 4, { seconds(1), seconds(1), seconds(1) } },
        { "no Retry-After waits 2 s, 0 not at all, a date counts as none",
            { status(429), status(503, { { "Retry-After", "0" } }),
                status(502, { { "Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT" } }), ok() },
            200, 4, { seconds(2), seconds(2) } },
        { "501 is returned at once", { status(501) }, 501, 1, {} },
        { "503 then success", { status(503, { { "Retry-After", "4" } }), ok() }, 200, 2, { seconds(4) } },
        { "a 404 is not retried", { status(404) }, 404, 1, {} },
        { "Backoff on a success is waited out", { ok({ { "Backoff", "5" } }) }, 200, 1, { seconds(5) } },
        { "Backoff 0 or not a number adds nothing", { ok({ { "Backoff", "0" } }) }, 200, 1, {} },
        { "Backoff not a number", { ok({ { "Backoff", "5.5" } }) }, 200, 1, {} },
        { "Retry-After above the cap waits the cap", { status(429, { { "Retry-After", "86400" } }), ok() }, 200, 2,
            { kZoteroMaxServerWait } },
        { "Backoff above the cap waits the cap", { ok({ { "Backoff", "99999999999" } }) }, 200, 1,
            { kZoteroMaxServerWait } },
        { "no back-off after the third retry",
            { status(429, { { "Retry-After", "1" } }), status(500, { { "Retry-After", "1" } }),
                status(599, { { "Retry-After", "1" } }), ok({ { "Backoff", "30" } }) },
            200, 4, { seconds(1), seconds(1), seconds(1) } },
        { "back-off after fewer retries", { status(500, { { "Retry-After", "1" } }), ok({ { "Backoff", "30" } }) }, 200,
            2, { seconds(1), seconds(30) } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, so replies left unused by one row cannot answer the next.
        FakeZoteroWeb fake;
        // Replies queue up under the path and are handed out one per request, in this order.
        for (auto const& reply : c.replies)
            fake.script(fake.user_path("/items/top"), reply);
        RecordingZoteroWeb context(fake);

        auto const response = zotero_web_send(context.web, "GET", web_send_top_url(fake), fake.api_key());

        // Running out of retries is not an error of the call: the fourth 429 arrives as an
        // ordinary response, and the caller judges its status.
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->status, c.want_status);
        EXPECT_EQ(fake.requests().size(), c.want_requests);
        EXPECT_EQ(context.sleeps(), c.want_sleeps);
    }
}

// An interrupted wait must not be followed by another try.
TEST(ZoteroWebSend, AWaitCutShortEndsTheCallAsCancelled)
{
    FakeZoteroWeb fake;
    fake.script(fake.user_path("/items/top"), Reply::status_only(429, { { "Retry-After", "10" } }));
    RecordingZoteroWeb context(fake);
    // From here on the context reports its waits as cut short, which stands in for a cancel that
    // arrives during the pause.
    context.refuse_waits();

    auto const response = zotero_web_send(context.web, "GET", web_send_top_url(fake), fake.api_key());

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), "cancelled");
    // The first request went out and was answered 429; the retry it would have led to was not
    // sent.
    EXPECT_EQ(fake.requests().size(), 1u);
}

// Covers both places where the call can be waiting: before a retry, and after a success that
// carries Backoff.
TEST(ZoteroWebSend, CancellingDuringALongRealWaitEndsItPromptly)
{
    for (auto const* header : { "Retry-After", "Backoff" }) {
        SCOPED_TRACE(header);
        FakeZoteroWeb fake;
        // Each header needs its own kind of answer. Backoff is tested on a success, Retry-After on
        // a status that is retried.
        fake.script(fake.user_path("/items/top"),
            std::string(header) == "Backoff" ? Reply::library_with({ { header, "300" } })
                                             : Reply::status_only(503, { { header, "300" } }));
        rt::CancellationToken cancel;
        net::ServiceUrls urls;
        urls.set(net::Service::Zotero, fake.base_url());
        // The recording context is left out on purpose here, as the test needs a wait that really
        // takes time.
        auto const web = make_zotero_web(urls, net::HttpClient(), cancel);

        auto const started = std::chrono::steady_clock::now();
        std::thread canceller([&] {
            // Cancelling before the request has arrived would test something else, the token
            // checked before sending, so the thread first waits until the fake has seen it.
            while (fake.requests().empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Gives the client time to read the answer and to enter its wait before the cancel.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel.cancel();
        });
        auto const response = zotero_web_send(web, "GET", web_send_top_url(fake), fake.api_key());
        // Must come before the assertions: leaving the test early with a joinable thread would end
        // the program.
        canceller.join();

        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error(), "cancelled");
        // The server asked for 300 s, so anything under 30 s proves the interruption and still
        // leaves room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(30));
        EXPECT_EQ(fake.requests().size(), 1u);
    }
}

// The token is checked before the first request too, so the fake sees nothing at all.
TEST(ZoteroWebSend, ACancelledTokenSendsNothing)
{
    FakeZoteroWeb fake;
    rt::CancellationToken cancel;
    // Cancelled before the context is built from it.
    cancel.cancel();
    RecordingZoteroWeb context(fake, cancel);

    auto const response = zotero_web_send(context.web, "GET", web_send_top_url(fake), fake.api_key());

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), "cancelled");
    EXPECT_TRUE(fake.requests().empty());
}

// No connection at all is reported with the prefix "network: ", apart from statuses, which arrive
// as responses.
TEST(ZoteroWebSend, NoAnswerIsANetworkError)
{
    std::string closed_url;
    {
        // The inner scope ends this server but keeps its URL, leaving an address with nobody
        // listening.
        FakeZoteroWeb gone;
        closed_url = gone.base_url() + "/users/1/items/top";
    }
    FakeZoteroWeb fake;
    RecordingZoteroWeb context(fake);

    auto const response = zotero_web_send(context.web, "GET", closed_url, "key");

    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().starts_with("network: ")) << response.error();
    // A missing answer is not treated like an overload, so there is no pause for a retry.
    EXPECT_TRUE(context.sleeps().empty());
}

// The number must fill the whole header value; a leading plus is accepted, but blanks, signs below
// zero and fractions are not.
TEST(ZoteroHeaderNumber, ReadsOnlyAWholeUnsignedNumber)
{
    struct Case {
        char const* value;
        std::optional<std::uint64_t> want;
    };
    // One above the 64-bit maximum gives no number; it is neither wrapped round nor cut to the
    // maximum.
    Case const cases[] = {
        { "5", 5 },
        { "+5", 5 },
        { "0", 0 },
        { "18446744073709551615", UINT64_MAX },
        { "18446744073709551616", std::nullopt },
        { "5.0", std::nullopt },
        { "-5", std::nullopt },
        { "+", std::nullopt },
        { "", std::nullopt },
        { " 5", std::nullopt },
        { "5\t", std::nullopt },
        { "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt },
        { "\xC2\xB5", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        net::HttpResponseHead head;
        // The same name appears twice in different case with different values, so taking the later
        // one would give 7.
        head.headers = { { "total-results", c.value }, { "Total-Results", "7" }, { "Retry-After", c.value },
            { "Backoff", c.value } };
        EXPECT_EQ(zotero_total_results(head), c.want); // The first value counts, whatever its case.
        // Retry-After is capped at 300 s while still an unsigned number, and only then made into
        // seconds. UINT64_MAX therefore becomes 300 and does not overflow the signed count.
        auto const wait = c.want ? std::optional(std::chrono::seconds(std::min<std::uint64_t>(*c.want, 300)))
                                 : std::nullopt;
        EXPECT_EQ(zotero_retry_after(head), wait);
        // Backoff comes back uncapped from the parser; the cap is applied when the send waits, as
        // the retry table shows.
        EXPECT_EQ(zotero_backoff_secs(head), c.want);
    }
    // A header that is absent gives the same result as one that cannot be read.
    EXPECT_EQ(zotero_total_results(net::HttpResponseHead {}), std::nullopt);
}

// The cap holds for answers kept in memory, and it is tested at the limit, above it with a length
// given, and above it without one.
TEST(ZoteroWebSend, AnAnswerOverTheCapFailsBeforeItIsParsedButADownloadDoesNot)
{
    struct CapCase {
        char const* name;
        std::size_t body_bytes;
        bool announced; // Content-Length sent, or chunks without a length.
        bool want_ok;
    };
    // With the cap at 1024 bytes, exactly 1024 must pass and 4096 must fail on both routes.
    constexpr CapCase kCases[] = {
        { "announced over", 4096, true, false },
        { "streamed over", 4096, false, false },
        { "at the cap", 1024, false, true },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeZoteroWeb fake;
        // Blanks alone are not a JSON document, so the case that succeeds also shows that the send
        // does not parse the body.
        std::string const body(c.body_bytes, ' ');
        fake.on("GET", fake.user_path("/items/top"), [&](FakeZoteroWeb::Request const&, httplib::Response& response) {
            if (c.announced) {
                response.set_content(body, "application/json");
                return;
            }
            // Chunked sending gives no length beforehand, so the excess can be noticed only while
            // the bytes come in.
            response.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
                for (std::size_t sent = 0; sent < body.size(); sent += 256) {
                    // A failed write means that the client has stopped reading, which is expected
                    // for the case over the cap; returning false ends the stream.
                    if (!sink.write(body.data() + sent, std::min<std::size_t>(256, body.size() - sent)))
                        return false;
                }
                sink.done();
                return true;
            });
        });
        RecordingZoteroWeb context(fake);
        context.web.max_answer_bytes = 1024;
        auto const response = zotero_web_send(context.web, "GET", web_send_top_url(fake), fake.api_key());
        if (c.want_ok) {
            ASSERT_TRUE(response.has_value()) << response.error();
            EXPECT_EQ(response->body.size(), c.body_bytes);
            continue;
        }
        ASSERT_FALSE(response.has_value());
        // The message carries the cap that was set on this context, 1024, and not a default.
        EXPECT_EQ(response.error(),
            "the answer is larger than 1024 bytes, more than a page of the library can hold; it was not read");
    }

    // A file is held to the download's own cap, not the answers' one.
    FakeZoteroWeb fake;
    fake.put_item("ATT1", { { "itemType", "attachment" }, { "linkMode", "imported_file" } });
    // Starts with the PDF mark because the placing call below insists on a PDF. Its length is 5 +
    // 4096 = 4101 bytes, four times the answer cap.
    fake.put_file("ATT1", "%PDF-" + std::string(4096, 'x'));
    RecordingZoteroWeb context(fake);
    context.web.max_answer_bytes = 1024;
    test::TempFolder folder("quorval-zotero-answer-cap");
    ZoteroAttachment attachment;
    attachment.key = "ATT1";
    attachment.link_mode = ZoteroLinkMode::ImportedFile;
    attachment.source = RemoteFile {};
    // Holds a pointer to the context's web, so the context has to outlive it.
    ZoteroFileAccess const access { .web = &context.web, .user_id = fake.user_id(), .api_key = fake.api_key() };
    auto const placed = place_zotero_attachment_file(attachment, folder / "paper.pdf", access, RequirePdf::Yes);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    // The full size on disk shows that the file was neither refused nor cut at 1024 bytes.
    EXPECT_EQ(std::filesystem::file_size(folder / "paper.pdf"), 4101u);
}
