/*
 * Checks how a paper's source archive is fetched from OpenReview, in two layers. The fetch tests
 * replace the reads of a note with an in-memory table, then compare the paper folder, the names
 * asked for and the stage's log records with exact expected values. The API tests run the
 * HTTP-backed reader against local servers standing in for API v2 and v1, and look at the requests
 * those servers received. In both layers a fixture owns the log capture, so it must be built
 * before the call under test. Attachment order matters throughout, because the fetch tries
 * candidates one by one and stops at the first that unpacks.
 */
#include "pipeline/openreview_source.h"

#include "openreview/openreview_api.h"
#include "openreview/openreview_files.h"

#include "base/log_output.h"
#include "doctext/zip_maker.h"
#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "support/gzip_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quorval::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kOpenReviewSourceTestId = "aBc9_xYz";
// Log target of the stage under test. Records with another target are dropped before comparing, so
// logging elsewhere can't upset the exact lists.
constexpr std::string_view kOpenReviewSourceTestTarget = "orvantis_core::pipeline";

// A note's reads played from a table: the attachment list, and for each
// field name the body or the failure its download gives.
class OpenReviewSourceTestFiles final : public OpenReviewFiles {
public:
    // Starts as a successful read with no attachments, which is a different case from a failed
    // read.
    Result<std::vector<OpenReviewAttachment>> note = std::vector<OpenReviewAttachment> {};
    // Needs an entry for each attachment that may be asked for: the lookup uses at(), which throws
    // on a missing name instead of returning a failure.
    std::map<std::string, std::expected<std::string, OpenReviewFileError>> bodies;
    // Names in the order they were requested. Failed downloads are included, since the name is
    // stored before the body is looked up.
    std::vector<std::string> asked;
    // Runs parallel to the asked names: the time limit passed with each download.
    std::vector<std::chrono::seconds> limits;

    Result<std::vector<OpenReviewAttachment>> note_attachments(std::string_view note_id) override
    {
        EXPECT_EQ(note_id, kOpenReviewSourceTestId);
        return note;
    }
    std::expected<std::string, OpenReviewFileError> get(std::string_view note_id,
        OpenReviewAttachment const& attachment, std::chrono::seconds limit) override
    {
        EXPECT_EQ(note_id, kOpenReviewSourceTestId);
        asked.push_back(attachment.name);
        limits.push_back(limit);
        return bodies.at(attachment.name);
    }
};

// The stage's records as "LEVEL message name=value ...", in order.
std::vector<std::string> openreview_source_test_log(log::ScopedCapture& capture)
{
    std::vector<std::string> lines;
    for (auto const& record : capture.sink().records()) {
        if (record.target != kOpenReviewSourceTestTarget)
            continue;
        std::string line = std::string(log::level_name(record.level)) + " " + record.message;
        for (auto const& field : record.fields)
            line += " " + field.name + "=" + field.value;
        lines.push_back(std::move(line));
    }
    return lines;
}

// A paper folder that already holds a source from an earlier run.
struct OpenReviewSourceTestPaper {
    // Must stay declared above the folder path, whose initializer uses it; members are initialized
    // in declaration order.
    test::TempFolder root { "openreview-source" };
    fs::path folder = root / "paper";
    OpenReviewSourceTestFiles files;
    log::ScopedCapture capture;

    OpenReviewSourceTestPaper()
    {
        // Creates the paper folder and its source folder in one call, as neither exists yet in the
        // fresh temporary root.
        fs::create_directories(folder / "source");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a test can fetch or read the folder.
        std::ofstream(folder / "source" / "old.tex") << "old";
    }

    std::optional<fs::path> fetch() { return fetch_openreview_source(kOpenReviewSourceTestId, folder, files); }
};

std::string openreview_source_test_zip(std::string const& name, std::string const& content)
{
    return test::make_zip({ { .name = name, .content = content } });
}

std::string openreview_source_test_truncated_gzip()
{
    // Cutting the stream in half keeps the leading bytes that mark it as gzip but loses the end of
    // the data and the trailer. It is therefore recognized as an archive and fails only while
    // being read, unlike a body that is no archive at all.
    auto bytes = test::gzip_bytes(std::string(5000, 'x'));
    bytes.resize(bytes.size() / 2);
    return bytes;
}

TEST(FetchOpenReviewSource, SubmissionFullIsTriedFirstAndReplacesTheOldSource)
{
    OpenReviewSourceTestPaper paper;
    // The preferred field is placed last on purpose: taking the note's order would ask for the pdf
    // first.
    paper.files.note = std::vector<OpenReviewAttachment> { { "pdf", "/pdf/p.pdf" },
        { "supplementary_material", "/attachment/s.zip" }, { "submission_full", "/attachment/f.zip" } };
    // The two attachments that should be skipped have bodies too, so a wrong order shows up as a
    // failed expectation and not as an exception from the table.
    paper.files.bodies = {
        { "pdf", "%PDF-1.7\n" },
        { "supplementary_material", openreview_source_test_zip("supp.tex", "supp") },
        { "submission_full",
            test::make_zip({ { .name = "main.tex", .content = "\\input{sec/a}" }, { .name = "sec/a.tex", .content = "A" } }) },
    };

    auto const result = paper.fetch();

    ASSERT_TRUE(result.has_value());
    // The returned path is the source folder inside the paper folder, not the paper folder itself.
    EXPECT_EQ(*result, paper.folder / "source");
    // Replaced, never merged: the old file is gone.
    EXPECT_EQ(test::read_tree(*result),
        (std::map<std::string, std::string> { { "main.tex", "\\input{sec/a}" }, { "sec/a.tex", "A" } }));
    // Nothing else may remain beside the source folder, such as a downloaded archive or a
    // half-built folder.
    EXPECT_EQ(test::entry_names(paper.folder), std::vector<std::string> { "source" });
    EXPECT_EQ(paper.files.asked, std::vector<std::string> { "submission_full" });
    // One download was made, so there is one limit: three minutes for that attachment.
    EXPECT_EQ(paper.files.limits, std::vector<std::chrono::seconds> { 180s });
    EXPECT_EQ(openreview_source_test_log(paper.capture),
        std::vector<std::string> { "INFO openreview-src: unpacked id=aBc9_xYz name=submission_full" });
}

TEST(FetchOpenReviewSource, GoesDownTheNoteOrderUntilAnAttachmentUnpacks)
{
    OpenReviewSourceTestPaper paper;
    // With no submission_full field the note's order decides. The first four fail in different
    // ways: a refused download, an empty body, a PDF and a cut-off gzip. Then e unpacks, and f,
    // though usable, must not be requested.
    paper.files.note = std::vector<OpenReviewAttachment> { { "a", "/attachment/a" }, { "b", "/attachment/b" },
        { "c", "/pdf/c.pdf" }, { "d", "/attachment/d.gz" }, { "e", "/attachment/e.zip" }, { "f", "/attachment/f.zip" } };
    paper.files.bodies = {
        { "a", std::unexpected(OpenReviewFileError { "forbidden", "OpenReview answered HTTP 403" }) },
        { "b", "" },
        { "c", "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n%%EOF\n" },
        { "d", openreview_source_test_truncated_gzip() },
        { "e", openreview_source_test_zip("paper.tex", "E") },
        { "f", openreview_source_test_zip("other.tex", "F") },
    };

    auto const result = paper.fetch();

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(test::read_tree(*result), (std::map<std::string, std::string> { { "paper.tex", "E" } }));
    EXPECT_EQ(paper.files.asked, (std::vector<std::string> { "a", "b", "c", "d", "e" }));
    // The level tells the failures apart. A download that fails or a body that isn't an archive is
    // expected and logged at DEBUG, while an archive that breaks during reading is a WARN. The
    // record for a failed download carries only its code, without id or name.
    EXPECT_EQ(openreview_source_test_log(paper.capture),
        (std::vector<std::string> {
            "DEBUG openreview-src: attachment unavailable code=forbidden",
            "DEBUG openreview-src: attachment not a usable archive id=aBc9_xYz name=b",
            "DEBUG openreview-src: attachment not a usable archive id=aBc9_xYz name=c",
            "WARN openreview-src: attempt failed id=aBc9_xYz name=d error=single-gz read: the gzip stream ends early",
            "INFO openreview-src: unpacked id=aBc9_xYz name=e",
        }));
}

TEST(FetchOpenReviewSource, EveryAttemptFailingKeepsTheOldSource)
{
    OpenReviewSourceTestPaper paper;
    // Covers the three outcomes that leave nothing to install: not an archive, a broken archive,
    // and a failed download.
    paper.files.note = std::vector<OpenReviewAttachment> { { "pdf", "/pdf/p.pdf" },
        { "supplementary_material", "/attachment/s.gz" }, { "code", "/attachment/c.zip" } };
    paper.files.bodies = {
        { "pdf", "%PDF-1.7\n" },
        { "supplementary_material", openreview_source_test_truncated_gzip() },
        { "code", std::unexpected(OpenReviewFileError { "not-found", "The file is gone" }) },
    };

    EXPECT_FALSE(paper.fetch().has_value());

    EXPECT_EQ(paper.files.asked, (std::vector<std::string> { "pdf", "supplementary_material", "code" }));
    // The old source may be replaced only once a new one has unpacked, so after three failures its
    // file is still there with its content unchanged.
    EXPECT_EQ(test::read_tree(paper.folder),
        (std::map<std::string, std::string> { { "source/old.tex", "old" } }));
    // The broken gzip got as far as being read, so this also checks that the attempt left nothing
    // behind in the paper folder.
    EXPECT_EQ(test::entry_names(paper.folder), std::vector<std::string> { "source" });
}

TEST(FetchOpenReviewSource, NoteFailureOrNoAttachmentsAsksForNothing)
{
    struct Case {
        Result<std::vector<OpenReviewAttachment>> note;
        std::string_view record;
    };
    // Both cases end without a source, but a failed note read is a WARN carrying the error text,
    // while an empty note is merely a DEBUG record.
    Case const cases[] = {
        { std::unexpected(std::string("openreview id not found in v1 or v2: aBc9_xYz")),
            "WARN openreview-src meta fetch failed error=openreview id not found in v1 or v2: aBc9_xYz" },
        { std::vector<OpenReviewAttachment> {}, "DEBUG openreview-src: no attachments to try id=aBc9_xYz" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.record);
        // Built anew for each case, so the log and the list of asked names hold only what this
        // case caused.
        OpenReviewSourceTestPaper paper;
        paper.files.note = c.note;

        EXPECT_FALSE(paper.fetch().has_value());

        EXPECT_TRUE(paper.files.asked.empty());
        EXPECT_EQ(openreview_source_test_log(paper.capture), std::vector<std::string> { std::string(c.record) });
        EXPECT_TRUE(fs::exists(paper.folder / "source" / "old.tex"));
    }
}

// Notes in the shapes the two API versions answer with. Keys are deliberately
// not in alphabetical order: the note's own order is the one kept.
constexpr std::string_view kOpenReviewSourceTestV2Note = R"({"notes":[{"id":"Ab c/d&e","forum":"Ab c/d&e",
 "content":{"title":{"value":"A Paper"},"supplementary_material":{"value":"/attachment/def.zip"},
 "venue":{"value":"ICLR 2024 poster"},"pdf":{"value":"/pdf/abc.pdf"},"authors":{"value":["A. Author"]}},
 "invitations":["ICLR.cc/2024/Conference/-/Submission"]}],"count":1})";
// Here the values are bare strings, where the v2 note wraps each in an object with a value key.
// The code field holds a full web address and not a path on the host, and it is absent from the
// attachments the test expects.
constexpr std::string_view kOpenReviewSourceTestV1Note = R"({"notes":[{"id":"Ab c/d&e","forum":"Ab c/d&e",
 "content":{"title":"A Paper","pdf":"/pdf/abc.pdf","code":"https://github.com/x/y",
 "supplementary_material":"/attachment/def.zip","authors":["A. Author"]}}],"count":1})";
// Contains a space, a slash and an ampersand, so an id put into the query unescaped would be cut
// or split.
constexpr std::string_view kOpenReviewSourceTestNoteId = "Ab c/d&e";
// The id above in form encoding: the space becomes +, the slash %2F and the ampersand %26.
constexpr std::string_view kOpenReviewSourceTestNoteQuery = "id=Ab+c%2Fd%26e";

struct OpenReviewSourceTestApi {
    quorval::testing::FakeHttpServer v2;
    quorval::testing::FakeHttpServer v1;
    net::ServiceUrls urls;
    log::ScopedCapture capture;

    OpenReviewSourceTestApi()
    {
        // Points both API versions at the local servers; this has to happen before a context is
        // made from these addresses.
        urls.set(net::Service::OpenReviewApi2, v2.base_url());
        urls.set(net::Service::OpenReviewApi, v1.base_url());
    }

    // A context of the current addresses whose waits pass at once.
    std::shared_ptr<openreview::OpenReviewContext> context() const
    {
        // The sleep function returns at once, so the retries after a rate limit cost the test no
        // time.
        return std::make_shared<openreview::OpenReviewContext>(urls,
            openreview::OpenReviewContextOptions { .clock = {}, .waiting = { .sleep = [](auto) { return true; }, .now = {} }, .http = {} });
    }
};

TEST(OpenReviewApiFiles, ReadsTheNoteFromV2ThenV1AndDownloadsFromTheSameHost)
{
    struct Case {
        std::string_view name;
        int v2_status;
        std::string_view v2_body;
        int v1_status; // 0: the host has no such route (404).
        std::string_view v1_body;
        std::string_view error; // Empty: the note is read.
        // True whenever v1 should be asked, including cases where it then fails. The case "on
        // neither" still expects one request there, answered with a 404.
        bool from_v1;
    };
    constexpr std::string_view kForbidden = R"({"name":"ForbiddenError","message":" You can't read this note "})";
    // A 404, an empty notes list or a server error on v2 moves on to v1. A refusal, a rate limit
    // or a body that isn't JSON ends the read, even though v1 holds a good note in those cases.
    // Column 9 in the v1 parse error is the length of the cut-off text: one brace, seven
    // characters for the quoted key and one colon.
    Case const cases[] = {
        { "v2 note", 200, kOpenReviewSourceTestV2Note, 0, "", "", false },
        { "v2 404", 404, "not found", 200, kOpenReviewSourceTestV1Note, "", true },
        { "v2 without notes", 200, R"({"notes":[],"count":0})", 200, kOpenReviewSourceTestV1Note, "", true },
        { "v2 server error", 500, "bad gateway", 200, kOpenReviewSourceTestV1Note, "", true },
        // Sent without a token, a refusal asks for a sign-in.
        { "v2 forbidden", 403, kForbidden, 200, kOpenReviewSourceTestV1Note,
            "OpenReview needs you to sign in. Sign in under Settings → OpenReview.", false },
        { "v2 rate limit", 429, "", 200, kOpenReviewSourceTestV1Note,
            "OpenReview is limiting requests right now. Try again in a minute.", false },
        { "v2 not JSON", 200, "<html>", 200, kOpenReviewSourceTestV1Note,
            "v2 json parse: expected value at line 1 column 1", false },
        { "v1 not JSON", 404, "", 200, "{\"notes\":", "v1 json parse: EOF while parsing a value at line 1 column 9",
            true },
        { "on neither", 404, "", 0, "", "openreview id not found in v1 or v2: Ab c/d&e", true },
        { "v1 without notes", 404, "", 200, R"({"notes":[]})", "openreview id not found in v1 or v2: Ab c/d&e", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        OpenReviewSourceTestApi api;
        api.v2.serve("/notes", std::string(c.v2_body), "application/json", c.v2_status);
        if (c.v1_status != 0)
            api.v1.serve("/notes", std::string(c.v1_body), "application/json", c.v1_status);
        auto& host = c.from_v1 ? api.v1 : api.v2;
        // Only the host that should supply the note serves the download, so a request sent to the
        // other one would fail.
        host.serve("/attachment", "ZIP-BYTES", "application/zip");
        auto const files = openreview::make_openreview_api_files(api.context());

        auto const attachments = files->note_attachments(kOpenReviewSourceTestNoteId);

        // A rate limit is waited out twice before it counts.
        ASSERT_EQ(api.v2.requests().size(), c.v2_status == 429 ? 3u : 1u);
        EXPECT_EQ(api.v2.requests()[0].path, "/notes");
        EXPECT_EQ(api.v2.requests()[0].query, kOpenReviewSourceTestNoteQuery);
        // Zero requests here shows that an error that ends the read on v2 really stops before v1.
        EXPECT_EQ(api.v1.requests().size(), c.from_v1 ? 1u : 0u);
        if (!c.error.empty()) {
            ASSERT_FALSE(attachments.has_value());
            EXPECT_EQ(attachments.error(), c.error);
            continue;
        }
        ASSERT_TRUE(attachments.has_value()) << attachments.error();
        if (c.from_v1) {
            EXPECT_EQ(api.v1.requests()[0].query, kOpenReviewSourceTestNoteQuery);
            EXPECT_EQ(*attachments, (std::vector<OpenReviewAttachment> {
                { "pdf", "/pdf/abc.pdf" }, { "supplementary_material", "/attachment/def.zip" } }));
        } else {
            // This order tells the note's own order from a sorted one: sorting would put pdf
            // first, as it happens to stand in the v1 note.
            EXPECT_EQ(*attachments, (std::vector<OpenReviewAttachment> {
                { "supplementary_material", "/attachment/def.zip" }, { "pdf", "/pdf/abc.pdf" } }));
        }
        // Only the server error is logged as a v2 failure; a missing note falls through to v1
        // without this record.
        EXPECT_EQ(api.capture.sink().find("openreview v2 failed; trying v1").size(), c.v2_status == 500 ? 1u : 0u);

        // Uses the same object that read the note, because the download has to go to the host that
        // answered for it.
        auto const body = files->get(kOpenReviewSourceTestNoteId, { "supplementary_material", "/attachment/def.zip" }, 5s);

        ASSERT_TRUE(body.has_value()) << body.error().message;
        EXPECT_EQ(*body, "ZIP-BYTES");
        auto const requests = host.requests();
        ASSERT_EQ(requests.back().path, "/attachment");
        // The file is addressed by note id and field name in the query; the path stored in the
        // note is not the one requested.
        EXPECT_EQ(requests.back().query, std::string(kOpenReviewSourceTestNoteQuery) + "&name=supplementary_material");
        EXPECT_EQ(requests.back().header("Authorization"), "");
    }
}

TEST(OpenReviewApiFiles, TokenGoesToTheApiHostOnlyAndNeverAcrossARedirect)
{
    OpenReviewSourceTestApi api;
    quorval::testing::FakeHttpServer elsewhere;
    elsewhere.serve("/file.zip", "ELSEWHERE", "application/zip");
    api.v2.serve("/notes", std::string(kOpenReviewSourceTestV2Note));
    // The API host answers the download with a redirect to a second server, whose request list
    // shows whether it was followed and with which headers.
    api.v2.route("GET", "/attachment", [&](httplib::Request const&, httplib::Response& response) {
        response.set_redirect(elsewhere.url("/file.zip"), 302);
    });
    OpenReviewAttachment const supplement { "supplementary_material", "/attachment/def.zip" };

    auto const signed_in = api.context();
    openreview::OpenReviewSession session;
    session.token = "tok-123";
    session.profile_id = "~Test_User1";
    // The largest possible expiry time keeps the session valid whatever the clock says.
    session.expires_at_ms = std::numeric_limits<std::int64_t>::max();
    signed_in->sessions().set(session);
    auto const with_token = openreview::make_openreview_api_files(signed_in);
    ASSERT_TRUE(with_token->note_attachments(kOpenReviewSourceTestNoteId).has_value());
    auto const refused = with_token->get(kOpenReviewSourceTestNoteId, supplement, 5s);

    ASSERT_FALSE(refused.has_value());
    // With a token, the redirect is not followed and the download ends with the same code as a
    // connection failure.
    EXPECT_EQ(refused.error().code, "network");
    EXPECT_TRUE(elsewhere.requests().empty());
    // Has to run before the signed-out download below, which adds a request without a token to the
    // same server's list.
    for (auto const& request : api.v2.requests())
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");

    // Without a session the redirect is followed, and nothing is sent along.
    auto const without_token = openreview::make_openreview_api_files(api.context());
    auto const followed = without_token->get(kOpenReviewSourceTestNoteId, supplement, 5s);

    ASSERT_TRUE(followed.has_value()) << followed.error().message;
    EXPECT_EQ(*followed, "ELSEWHERE");
    // One request in total, from the signed-out download, as the signed-in one never arrived here.
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].header("Authorization"), "");
    EXPECT_EQ(api.v2.requests().back().header("Authorization"), "");
    // The capture spans the whole test, so both the signed-in and signed-out calls are searched
    // for the token, in messages and in field values.
    for (auto const& record : api.capture.sink().records()) {
        EXPECT_EQ(record.message.find("tok-123"), std::string::npos);
        for (auto const& field : record.fields)
            EXPECT_EQ(field.value.find("tok-123"), std::string::npos);
    }
}

TEST(OpenReviewApiFiles, AttachmentFailuresCarryTheirCodes)
{
    OpenReviewSourceTestApi api;
    // The field name picks the answer's status.
    api.v2.route("GET", "/attachment", [](httplib::Request const& request, httplib::Response& response) {
        // Each case passes its status as the attachment name, which arrives here as the name
        // parameter: an attachment called "404" is answered with HTTP 404.
        response.status = std::stoi(request.get_param_value("name"));
        response.set_content(R"({"name":"SomeError","message":"Said by the server"})", "application/json");
    });
    struct Case {
        std::string_view status;
        std::string_view code;
        std::string_view message; // Empty: not checked.
    };
    // Both 401 and 403 ask for a sign-in, other client errors such as 400 and 410 count as
    // invalid, and 5xx is a server problem. Where a message is checked, it is the program's own
    // wording and not the text the server sent.
    constexpr Case kCases[] = {
        { "401", "signin-required", "OpenReview needs you to sign in. Sign in under Settings → OpenReview." },
        { "403", "signin-required", "OpenReview needs you to sign in. Sign in under Settings → OpenReview." },
        { "404", "not-found", "" },
        { "429", "rate-limited", "" },
        { "400", "invalid", "" },
        { "410", "invalid", "" },
        { "500", "server", "OpenReview had a problem (HTTP 500). Try again later." },
        { "503", "server", "" },
    };
    auto const files = openreview::make_openreview_api_files(api.context());
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.status);
        auto const got = files->get("n1", { std::string(c.status), "/attachment/x.zip" }, 5s);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().message, c.message);
        }
    }

    std::string gone_url;
    {
        // Lives only inside this block. Once it is destroyed, the copied address is well formed
        // but nothing listens there, which gives a connection failure without relying on an
        // outside host.
        quorval::testing::FakeHttpServer gone;
        gone_url = gone.base_url();
    }
    // Must be set before the next context is made, since that context is built from the addresses
    // as they stand then.
    api.urls.set(net::Service::OpenReviewApi2, gone_url);
    auto const unreachable = openreview::make_openreview_api_files(api.context())->get("n1", { "a", "/attachment/a.zip" }, 5s);
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().code, "network");
}

} // namespace
} // namespace quorval::pipeline
