/*
 * Checks the path of a single note: its JSON is parsed into OpenReviewNoteMeta, fetched from
 * version 2 with version 1 as fallback, used to download the PDF, and turned into paper metadata.
 * The parser and text tests work on literal JSON, while the fetch and download tests run against
 * two loopback servers and inspect what each was asked. The api field ties the steps together:
 * parsing sets it from the version that answered, and the download uses it to pick the host.
 */
#include "openreview/openreview.h"

#include "base/log_output.h"
#include "net/service_urls.h"
#include "records/metadata_yaml.h"
#include "support/fake_http_server.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::openreview {
namespace {

constexpr std::string_view kOpenReviewTestSite = "https://openreview.net";

// Unwraps both layers of the parser's answer, the outer for unreadable JSON and the inner for JSON
// without a note. Either failure is recorded without aborting and gives a default note, so the
// caller's own checks still run.
OpenReviewNoteMeta openreview_test_read(std::string_view body, OpenReviewApiVersion api, std::string_view id = "asked1234")
{
    auto const read = parse_openreview_note(body, api, id, kOpenReviewTestSite);
    // The error is only read when the expectation fails, since gtest evaluates the streamed part
    // in that case alone.
    EXPECT_TRUE(read.has_value()) << read.error();
    if (!read || !*read) {
        ADD_FAILURE() << "no note in " << body;
        return {};
    }
    return **read;
}

TEST(OpenReviewNoteReader, AnswersWithoutANoteGiveNothingAndOnlyNonJsonFails)
{
    // Valid JSON of the wrong shape counts as having no note: a top-level array, notes as an
    // object, or a number where a note belongs.
    for (std::string_view const body : { R"({"notes":[]})", R"([1])", R"({"notes":{}})", R"({"notes":[3]})", "{}" }) {
        SCOPED_TRACE(body);
        auto const read = parse_openreview_note(body, OpenReviewApiVersion::V2, "x", kOpenReviewTestSite);
        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(read->has_value());
    }
    auto const v2 = parse_openreview_note("<html>", OpenReviewApiVersion::V2, "x", kOpenReviewTestSite);
    ASSERT_FALSE(v2.has_value());
    // The version prefix tells which host sent the unreadable body.
    EXPECT_EQ(v2.error(), "v2 json parse: expected value at line 1 column 1");
    auto const v1 = parse_openreview_note("{\"notes\":", OpenReviewApiVersion::V1, "x", kOpenReviewTestSite);
    ASSERT_FALSE(v1.has_value());
    EXPECT_TRUE(v1.error().starts_with("v1 json parse: ")) << v1.error();
}

TEST(OpenReviewNoteReader, ABareNoteKeepsItsIdAndTheAskedIdMakesTheAddresses)
{
    // The id in the answer and the asked id differ on purpose. The note keeps "abc", while both
    // addresses carry "Ab c&d" exactly as asked, without escaping.
    auto const bare = openreview_test_read(R"({"notes":[{"id":"abc"}]})", OpenReviewApiVersion::V1, "Ab c&d");
    OpenReviewNoteMeta want;
    want.id = "abc";
    want.pdf_url = "https://openreview.net/pdf?id=Ab c&d";
    want.forum_url = "https://openreview.net/forum?id=Ab c&d";
    want.api = OpenReviewApiVersion::V1;
    // Comparing the whole struct also proves that the absent fields keep their defaults.
    EXPECT_EQ(bare, want);

    // An id that isn't a string, here the number 7, is treated as missing and the asked id takes
    // its place.
    auto const unnamed = openreview_test_read(R"({"notes":[{"id":7,"content":{}}]})", OpenReviewApiVersion::V2);
    EXPECT_EQ(unnamed.id, "asked1234");
    EXPECT_EQ(unnamed.api, OpenReviewApiVersion::V2);
}

TEST(OpenReviewNoteReader, ReadsEachVersionsShapeOfTheContent)
{
    // Version 2 wraps each field in an object with a "value" member. Of the four author entries,
    // the empty string and the number are dropped and the other two are trimmed.
    auto const v2 = openreview_test_read(R"({"notes":[{"id":"n2","content":{
        "title":{"value":"  Sparse Things \n"},"abstract":{"value":"We study."},
        "authors":{"value":[" Ada Lovelace ","",5,"Alan Turing"]},"keywords":{"value":["graphs"]},
        "venue":{"value":"ICLR 2024 poster"},"venueid":{"value":"ICLR.cc/2024/Conference"},
        "arxiv":{"value":"https://arxiv.org/abs/2401.01234v2"},"doi":{"value":" not a doi "}}}]})",
        OpenReviewApiVersion::V2);
    EXPECT_EQ(v2.title, "Sparse Things");
    EXPECT_EQ(v2.abstract, "We study.");
    EXPECT_EQ(v2.authors, (std::vector<std::string> { "Ada Lovelace", "Alan Turing" }));
    EXPECT_EQ(v2.keywords, (std::vector<std::string> { "graphs" }));
    EXPECT_EQ(v2.venue, "ICLR 2024 poster");
    EXPECT_EQ(v2.venue_id, "ICLR.cc/2024/Conference");
    // The address is reduced to the bare id, and the version suffix "v2" is cut off.
    EXPECT_EQ(v2.arxiv_id, "2401.01234");
    EXPECT_EQ(v2.doi, "not a doi"); // Taken as it stands.

    // The same content as version 1 writes it; plain values read as version 2 count as absent.
    std::string_view const v1_body = R"({"notes":[{"id":"n1","content":{"title":"Plain Title",
        "authors":["  Grace Hopper ",""],"venue":"  ","_bibtex":"@inproceedings{x,\n DOI = {10.1000/XYZ.9},\n EPRINT = {2301.00001}\n}"}}]})";
    // There are no arxiv or doi fields in this body, so both come out of the _bibtex text, whose
    // keys match in upper case and with spaces around the equals sign. A blank venue counts as
    // absent.
    auto const v1 = openreview_test_read(v1_body, OpenReviewApiVersion::V1);
    EXPECT_EQ(v1.title, "Plain Title");
    EXPECT_EQ(v1.authors, (std::vector<std::string> { "Grace Hopper" }));
    EXPECT_EQ(v1.venue, std::nullopt);
    EXPECT_EQ(v1.arxiv_id, "2301.00001");
    EXPECT_EQ(v1.doi, "10.1000/XYZ.9");
    // Reading with the wrong version loses the content but not the id, which sits outside it and
    // has the same shape in both.
    auto const crossed = openreview_test_read(v1_body, OpenReviewApiVersion::V2);
    EXPECT_EQ(crossed.title, "");
    EXPECT_TRUE(crossed.authors.empty());
    EXPECT_EQ(crossed.doi, std::nullopt);
    EXPECT_EQ(crossed.id, "n1");
}

TEST(OpenReviewNoteReader, AnArxivFieldWithoutAnIdFallsBackToTheBibtex)
{
    // Text without an arXiv id in it is neither kept nor an error; the eprint entry in the bibtex
    // is used instead.
    auto const note = openreview_test_read(R"({"notes":[{"content":{"arxiv":{"value":"see the paper"},
        "_bibtex":{"value":"@article{k, eprint={2205.11111}}"}}}]})",
        OpenReviewApiVersion::V2);
    EXPECT_EQ(note.arxiv_id, "2205.11111");
    EXPECT_EQ(note.doi, std::nullopt);
}

TEST(OpenReviewNoteReader, FileFieldsBecomeSiteAttachmentsInNameOrder)
{
    // A field becomes an attachment when its value starts with a slash and is short enough. The
    // slash plus 1022 letters makes 1023 bytes and is kept; one more letter makes 1024 and is
    // dropped. The pdf and bibtex fields are left out by name, poster for its full address, and
    // slides because a plain string is not a version 2 value.
    auto const v2 = openreview_test_read(R"({"notes":[{"id":"n2","content":{
        "supplementary_material":{"value":"/attachment/abc.zip"},"Code":{"value":"/attachment/code.zip"},
        "pdf":{"value":"/pdf/abc.pdf"},"_bibtex":{"value":"/not/this"},"bibtex":{"value":"/nor/this"},
        "poster":{"value":"https://elsewhere/poster.pdf"},"slides":"/plain/string/in/v2",
        "video":{"value":"/)" + std::string(1023, 'v') + R"("},"huge":{"value":"/)" + std::string(1022, 'h') + R"("}}}]})",
        OpenReviewApiVersion::V2, "Ab c&d");
    std::vector<std::string> names;
    for (auto const& attachment : v2.attachments)
        names.push_back(attachment.name);
    // Upper case sorts first; "video" is one byte too long.
    EXPECT_EQ(names, (std::vector<std::string> { "Code", "huge", "supplementary_material" }));
    ASSERT_FALSE(v2.attachments.empty());
    // The path is built from the asked id and the field name, not from the value in the note. Here
    // the id is form-encoded, so a space becomes "+" and "&" becomes %26, unlike in the forum
    // address below.
    EXPECT_EQ(v2.attachments[0].path, "/attachment?id=Ab+c%26d&name=Code");
    EXPECT_EQ(v2.attachments[0].url, "https://openreview.net/attachment?id=Ab+c%26d&name=Code");
    EXPECT_EQ(v2.forum_url, "https://openreview.net/forum?id=Ab c&d");

    // Plain strings count in version 1. The value is not trimmed before the slash test, so " /x"
    // is no attachment.
    auto const v1 = openreview_test_read(R"({"notes":[{"content":{"slides":"/attachment/s.pdf","code":" /x"}}]})",
        OpenReviewApiVersion::V1);
    ASSERT_EQ(v1.attachments.size(), 1u);
    EXPECT_EQ(v1.attachments[0].name, "slides");
}

TEST(OpenReviewNoteText, ContentTextReadsEachVersionsShape)
{
    struct Case {
        std::string_view note;
        OpenReviewApiVersion api;
        std::optional<std::string> want;
    };
    // Wrong types and shapes give nothing instead of throwing, even when the note itself is an
    // array. The ideographic space U+3000 is trimmed like an ordinary one, so a title of nothing
    // else is absent.
    Case const cases[] = {
        { R"({"content":{"title":"  A  "}})", OpenReviewApiVersion::V1, "A" },
        { R"({"content":{"title":{"value":"A"}}})", OpenReviewApiVersion::V2, "A" },
        { R"({"content":{"title":"A"}})", OpenReviewApiVersion::V2, std::nullopt },
        { R"({"content":{"title":5}})", OpenReviewApiVersion::V1, std::nullopt },
        { R"({"content":{"title":["A"]}})", OpenReviewApiVersion::V1, std::nullopt },
        { R"({"content":{"title":{"value":" \u3000 "}}})", OpenReviewApiVersion::V2, std::nullopt },
        { R"({"content":[]})", OpenReviewApiVersion::V1, std::nullopt },
        { R"([])", OpenReviewApiVersion::V1, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(content_text(Json::parse(c.note), "title", c.api), c.want);
    }
}

TEST(OpenReviewNoteText, FieldLabelsReadAsWords)
{
    struct Case {
        std::string_view key;
        std::string_view want;
    };
    // Underscores and hyphens become spaces, leading ones vanish, and only the first character is
    // raised. Raising follows Unicode and may change the length, as "ß" becomes "SS"; later
    // capitals stay as they were.
    constexpr Case kCases[] = {
        { "summary_of_the_paper", "Summary of the paper" },
        { "_x", "X" },
        { "__", "" },
        { "", "" },
        { "main-review", "Main review" },
        { "ßeta", "SSeta" },
        { "élan_vital", "Élan vital" },
        { "already Upper", "Already Upper" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(field_label(c.key), c.want);
    }
}

// Two loopback API hosts; the site stays the real one, so records show its addresses.
struct OpenReviewTestApi {
    quorval::testing::FakeHttpServer v2;
    quorval::testing::FakeHttpServer v1;
    net::ServiceUrls urls;
    log::ScopedCapture capture;

    OpenReviewTestApi()
    {
        urls.set(net::Service::OpenReviewApi2, v2.base_url());
        urls.set(net::Service::OpenReviewApi, v1.base_url());
    }

    // Waits after rate limits and gateway faults pass at once.
    OpenReviewApiClient client() const
    {
        // Each call builds a new context from the current addresses, so a test that redirects a
        // service has to do it before asking for the client.
        return OpenReviewApiClient(std::make_shared<OpenReviewContext>(urls,
            OpenReviewContextOptions { .clock = {}, .waiting = { .sleep = [](auto) { return true; }, .now = {} }, .http = net::HttpClient() }));
    }
};

// The two notes share an id but differ in title and shape, so the title shows which host's answer
// was used.
constexpr std::string_view kOpenReviewTestV2Note
    = R"({"notes":[{"id":"Ab c/d&e","content":{"title":{"value":"From Two"}}}]})";
constexpr std::string_view kOpenReviewTestV1Note = R"({"notes":[{"id":"Ab c/d&e","content":{"title":"From One"}}]})";

TEST(FetchOpenReviewNote, TriesVersionTwoThenVersionOne)
{
    struct Case {
        std::string_view name;
        int v2_status;
        std::string_view v2_body;
        int v1_status; // 0: no such route (404).
        std::string_view v1_body;
        std::string_view title;  // Empty: a failure.
        std::string_view code;   // Of the failure.
        std::string_view message;
        bool asks_v1;
        bool warns;
    };
    constexpr std::string_view kNowhere = "openreview id not found in v1 or v2: Ab c/d&e";
    // Version 1 is asked when version 2 has no such note (a 404 or an empty list) or fails with
    // 500 or 422. Only the latter two leave a warning, since a missing note is an ordinary outcome
    // for older papers. Sign-in refusals, rate limits and unreadable JSON end the lookup at once.
    // When version 1 refuses in turn, its own trimmed message is the one reported.
    Case const cases[] = {
        { "v2 has it", 200, kOpenReviewTestV2Note, 200, kOpenReviewTestV1Note, "From Two", "", "", false, false },
        { "v2 404", 404, "", 200, kOpenReviewTestV1Note, "From One", "", "", true, false },
        { "v2 empty", 200, R"({"notes":[]})", 0, "", "", "not-found", kNowhere, true, false },
        { "v2 server error", 500, "", 200, kOpenReviewTestV1Note, "From One", "", "", true, true },
        { "v2 refuses", 422, R"({"message":"no"})", 200, kOpenReviewTestV1Note, "From One", "", "", true, true },
        // Without a token a refusal means that signing in is needed; the other host would say the same.
        { "v2 forbidden", 403, R"({"message":"no"})", 200, kOpenReviewTestV1Note, "", "signin-required", "", false,
            false },
        { "v2 rate limit", 429, "", 200, kOpenReviewTestV1Note, "", "rate-limited",
            "OpenReview is limiting requests right now. Try again in a minute.", false, false },
        { "v2 sign-in", 401, "", 200, kOpenReviewTestV1Note, "", "signin-required", "", false, false },
        { "v2 not JSON", 200, "<html>", 200, kOpenReviewTestV1Note, "", "parse-error",
            "v2 json parse: expected value at line 1 column 1", false, false },
        { "on neither", 404, "", 0, "", "", "not-found", kNowhere, true, false },
        { "v1 refuses", 404, "", 400, R"({"message":" Private note "})", "", "invalid", "Private note", true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        OpenReviewTestApi api;
        api.v2.serve("/notes", std::string(c.v2_body), "application/json", c.v2_status);
        // Leaving the route out makes the server answer 404 by itself.
        if (c.v1_status != 0)
            api.v1.serve("/notes", std::string(c.v1_body), "application/json", c.v1_status);

        auto const note = fetch_openreview_note(api.client(), "Ab c/d&e");

        // A rate limit is waited out twice before it counts.
        ASSERT_EQ(api.v2.requests().size(), c.v2_status == 429 ? 3u : 1u);
        EXPECT_EQ(api.v2.requests()[0].path, "/notes");
        // On the wire the id is form-encoded: the space as "+", the slash as %2F and "&" as %26.
        // The note's pdf address, checked further down, keeps it raw.
        EXPECT_EQ(api.v2.requests()[0].query, "id=Ab+c%2Fd%26e");
        // No token is configured, so the header must be absent, which reads as an empty string
        // here.
        EXPECT_EQ(api.v2.requests()[0].header("Authorization"), "");
        EXPECT_EQ(api.v1.requests().size(), c.asks_v1 ? 1u : 0u);
        auto const warnings = api.capture.sink().find("openreview v2 failed; trying v1");
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            // The field is returned as a pointer, so it has to be checked before the next line
            // dereferences it.
            ASSERT_NE(warnings[0].field("status"), nullptr);
            EXPECT_EQ(*warnings[0].field("status"), std::to_string(c.v2_status));
            EXPECT_EQ(*warnings[0].field("id"), "Ab c/d&e");
        }
        // Failure rows end inside this block, because reading the note below would not be valid
        // when it holds an error.
        if (c.title.empty()) {
            ASSERT_FALSE(note.has_value());
            EXPECT_EQ(note.error().code, c.code);
            if (!c.message.empty()) {
                EXPECT_EQ(note.error().message, c.message);
            }
            continue;
        }
        ASSERT_TRUE(note.has_value()) << note.error().message;
        EXPECT_EQ(note->title, c.title);
        EXPECT_EQ(note->api, c.asks_v1 ? OpenReviewApiVersion::V1 : OpenReviewApiVersion::V2);
        EXPECT_EQ(note->pdf_url, "https://openreview.net/pdf?id=Ab c/d&e");
    }
}

TEST(FetchOpenReviewNote, AnUnreachableHostIsANetworkFailureAndVersionOneIsNotAsked)
{
    OpenReviewTestApi api;
    {
        // The server lives only for this block. Its address is taken while it runs and no longer
        // answers once it is destroyed, which gives a connection failure and not an HTTP status.
        quorval::testing::FakeHttpServer gone;
        api.urls.set(net::Service::OpenReviewApi2, gone.base_url());
    }
    auto const note = fetch_openreview_note(api.client(), "abcdefghi");
    ASSERT_FALSE(note.has_value());
    EXPECT_EQ(note.error().code, "network");
    // A connection failure is not taken as a sign that the note is missing, so there is no
    // fallback.
    EXPECT_TRUE(api.v1.requests().empty());
}

TEST(DownloadOpenReviewPdf, ChecksTypeHeaderAndLengthOnTheNotesHost)
{
    struct Case {
        std::string_view name;
        std::string body;
        std::string type; // Empty: none sent.
        std::string_view message; // Empty: the body comes back.
    };
    // The type is judged before the body: a real PDF sent as an octet stream is refused, while a
    // missing type leaves the decision to the first bytes. All five bytes of "%PDF-" are needed,
    // so the four-byte body "%PDF" fails.
    Case const cases[] = {
        { "pdf", "%PDF-1.7 body", "application/pdf", "" },
        { "no type", "%PDF-1.4 body", "", "" },
        { "octet stream", "%PDF-1.7 body", "application/octet-stream",
            "OpenReview sent application/octet-stream instead of a PDF for nOte_1-x" },
        { "html error page", "<html>Sign in</html>", "text/html; charset=utf-8",
            "OpenReview sent text/html; charset=utf-8 instead of a PDF for nOte_1-x" },
        { "four bytes", "%PDF", "application/pdf",
            "downloaded body is not a PDF (missing %PDF- header) (id=nOte_1-x)" },
        { "not a pdf", "GIF89a....", "", "downloaded body is not a PDF (missing %PDF- header) (id=nOte_1-x)" },
    };
    for (auto const api_version : { OpenReviewApiVersion::V2, OpenReviewApiVersion::V1 }) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::string(openreview_api_label(api_version)));
            OpenReviewTestApi api;
            auto& host = api_version == OpenReviewApiVersion::V2 ? api.v2 : api.v1;
            // The case is captured by reference, which holds because the server is created and
            // destroyed within the same iteration.
            host.route("GET", "/pdf", [&c](httplib::Request const&, httplib::Response& response) {
                response.body = c.body;
                // An empty type stands for none: the server would add text/plain.
                response.set_header("Content-Type", c.type);
            });
            OpenReviewNoteMeta note;
            note.id = "nOte_1-x";
            note.api = api_version;

            auto const body = download_openreview_pdf(api.client(), note);

            ASSERT_EQ(host.requests().size(), 1u);
            EXPECT_EQ(host.requests()[0].query, "id=nOte_1-x");
            // A download stays with the host that supplied the note, even when it fails; the other
            // one is not tried.
            EXPECT_TRUE((api_version == OpenReviewApiVersion::V2 ? api.v1 : api.v2).requests().empty());
            if (c.message.empty()) {
                ASSERT_TRUE(body.has_value()) << body.error().message;
                EXPECT_EQ(*body, c.body);
                continue;
            }
            ASSERT_FALSE(body.has_value());
            // Unusable content is reported as not-found although the server answered with success.
            EXPECT_EQ(body.error().code, "not-found");
            EXPECT_EQ(body.error().message, c.message);
        }
    }
}

TEST(DownloadOpenReviewPdf, RefusalsKeepTheirCodesAndACutTransferIsNoPdf)
{
    OpenReviewTestApi api;
    OpenReviewNoteMeta note;
    note.id = "abcdefghi";
    // The note's api was left at its default, which sends the request to version 2. The server's
    // own message and the status 404 both have to survive into the error.
    api.v2.serve("/pdf", R"({"message":"Paper is not public"})", "application/json", 404);
    auto const refused = download_openreview_pdf(api.client(), note);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (OpenReviewLookupError { "not-found", "Paper is not public", 404 }));

    // The answer announces more than it sends.
    api.v2.route("GET", "/pdf", [](httplib::Request const&, httplib::Response& response) {
        // The length says 1000 bytes, but the first call writes 5 + 895 = 900 and the next one, at
        // offset 900, returns false to break off. The part starts with a proper PDF header, so the
        // header check alone would let it through.
        response.set_content_provider(1000, "application/pdf",
            [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset > 0)
                    return false;
                std::string const part = "%PDF-" + std::string(895, 'x');
                sink.write(part.data(), part.size());
                return true;
            });
    });
    auto const cut = download_openreview_pdf(api.client(), note);
    ASSERT_FALSE(cut.has_value());
    // Either code will do, as long as the 900 bytes are not handed back as a complete file.
    EXPECT_TRUE(cut.error().code == "network" || cut.error().code == "not-found") << cut.error().code;
}

TEST(PaperMetaFromFetched, CopiesTheNoteAndLeavesABlankAbstractOut)
{
    OpenReviewNoteMeta note {
        .id = "AbC123xyz",
        .title = "Sparse Things",
        .abstract = " \n\t ",
        .authors = { "Ada Lovelace", "Alan Turing" },
        .keywords = { "sparsity" },
        .pdf_url = "https://openreview.net/pdf?id=AbC123xyz",
        .forum_url = "https://openreview.net/forum?id=AbC123xyz",
        .venue = "ICLR 2024 poster",
        .venue_id = std::nullopt,
        .arxiv_id = "2301.01234",
        .doi = std::nullopt,
    };
    // The given id becomes the paper's own id, and the note's id goes to openreview_id, so the two
    // never mix.
    auto meta = paper_meta_from_fetched(note, "0b7c4a0e-5f55-4c52-9d6a-4f0f0d6f4e11");
    EXPECT_EQ(meta.id, "0b7c4a0e-5f55-4c52-9d6a-4f0f0d6f4e11");
    EXPECT_EQ(meta.openreview_id, "AbC123xyz");
    EXPECT_EQ(meta.arxiv_id, "2301.01234");
    EXPECT_EQ(meta.doi, std::nullopt);
    EXPECT_EQ(meta.title, "Sparse Things");
    EXPECT_EQ(meta.authors, note.authors);
    EXPECT_EQ(meta.keywords, note.keywords);
    // An abstract of nothing but whitespace becomes absent, so it isn't stored as blank text.
    EXPECT_EQ(meta.abstract, std::nullopt);
    EXPECT_EQ(meta.venue, "ICLR 2024 poster");
    // The general address is the forum page; the PDF keeps a field of its own.
    EXPECT_EQ(meta.url, note.forum_url);
    EXPECT_EQ(meta.pdf_url, note.pdf_url);
    EXPECT_EQ(meta.schema_version, std::nullopt);
    EXPECT_TRUE(meta.categories.empty());

    note.abstract = "  We study things.  ";
    // Without an id the field stays empty, and none is made up or borrowed from the note.
    meta = paper_meta_from_fetched(note, std::nullopt);
    EXPECT_EQ(meta.abstract, "  We study things.  "); // Unchanged, not trimmed.
    EXPECT_EQ(meta.id, std::nullopt);
}

} // namespace
} // namespace quorval::openreview
