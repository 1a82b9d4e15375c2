// The arXiv import and attach against a loopback arXiv (query API, abstract
// pages, PDFs) and a real universe index, and the limiter that spaces every
// arXiv request, on a clock the test moves.
#include "imports/arxiv_import.h"

#include "base/log_output.h"
#include "base/runtime.h"
#include "db/index_db.h"
#include "db/sqlite.h"
#include "fetch/arxiv.h"
#include "fetch/arxiv_limiter.h"
#include "net/http_client.h"
#include "net/service_urls.h"
#include "records/attachments.h"
#include "records/metadata_yaml.h"
#include "support/fake_http_server.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorval::imports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bare id, without a version. Inputs that carry v1 to v4 are expected to be reduced to this
// form before a request, a lookup or a write.
constexpr char const* kArxivImportTestId = "2301.00001";
// The public address, although the tests download from the loopback server. Metadata, attachments
// and import error messages are expected to carry this form, whatever host the ServiceUrls point
// to.
constexpr char const* kArxivImportTestPdfUrl = "https://arxiv.org/pdf/2301.00001.pdf";

// An id_list answer as arXiv writes it: one entry, with the arXiv elements
// under their own prefix. `extra` goes inside the entry.
std::string arxiv_import_test_feed(std::string const& title, std::string const& extra = "")
{
    // The feed has an id and a title of its own before the entry, so a reader that took the first
    // title would return "arXiv Query: ..." and fail the tests. The entry's id carries v2, which
    // must not reach the stored id. Both title and extra are pasted in unescaped, so callers must
    // pass text that is already valid XML.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">
  <id>https://arxiv.org/api/feedid</id>
  <title>arXiv Query: id_list=2301.00001</title>
  <entry>
    <id>http://arxiv.org/abs/2301.00001v2</id>
    <title>)" + title + R"(</title>
    <updated>2023-02-01T00:00:00Z</updated>
    <published>2023-01-01T00:00:00Z</published>
    <author><name>Ada Lovelace</name></author>
    <author><name>Alan Turing</name></author>
    <arxiv:primary_category term="cs.LG" scheme="http://arxiv.org/schemas/atom"/>
    <category term="cs.LG" scheme="http://arxiv.org/schemas/atom"/>
)" + extra + R"(  </entry>
</feed>
)";
}

std::string arxiv_import_test_pdf()
{
    test::PdfMaker pdf;
    pdf.add_page().text(72, 700, 17, "Engines of Analysis").text(72, 650, 12, "Ada Lovelace");
    return pdf.bytes();
}

// Names the direct children of a folder as a set, so listing order does not matter. The error_code
// overload makes a folder that cannot be opened count as empty instead of throwing.
std::set<std::string> arxiv_import_test_entries(fs::path const& folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error)) {
        // The index the duplicate checks open lives there too.
        if (entry.path().filename() != ".orvantis")
            names.insert(entry.path().filename().string());
    }
    return names;
}

// Gives each test its own universe folder, loopback server and runtime. The order of the members
// matters: root is built from temp, and pacing from the limiter and the clock. The import and
// attach helpers pass that pacing in, so the services they use carry no limiter.
class ArxivImportTest : public ::testing::Test {
protected:
    ArxivImportTest()
    {
        // Both services lead to the same server, so one request log shows the order of record and
        // PDF requests. Tests that need just one of them to fail repoint it alone.
        urls.set(net::Service::Arxiv, server.base_url());
        urls.set(net::Service::ArxivExport, server.base_url());
        fs::create_directories(root);
    }

    void serve_record(std::string const& title = "Engines of Analysis and Their Notes", std::string const& extra = "")
    {
        server.serve("/api/query", arxiv_import_test_feed(title, extra), "application/atom+xml");
    }

    void serve_pdf(std::string body, std::string content_type = "application/pdf", int status = 200)
    {
        server.serve("/pdf/2301.00001.pdf", std::move(body), std::move(content_type), status);
    }

    // Runs SQL on the index of the universe, to plant papers that the duplicate checks should
    // find. The ASSERTs return from this helper only; the calling test goes on after a failure
    // here.
    void index(std::string const& sql)
    {
        auto db = db::open_index_db(root);
        ASSERT_TRUE(db.has_value()) << db.error().text();
        auto done = (*db)->call([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    ArxivImportResult import(std::string_view input) { return arxiv_import_run(input, root, services(), pacing); }
    AttachArxivResult attach(std::string paper_id, std::string input)
    {
        return attach_arxiv_to_paper({ root.string(), std::move(paper_id), std::move(input) }, services(), pacing);
    }

    // The result points into the fixture, so it must not outlive the test. Each call makes new
    // folder locks, so two calls share none; that is enough here because the tests run imports and
    // attaches one after another.
    ImportServices services() { return { .runtime = &runtime, .urls = &urls,
        .paper_folder_locks = std::make_shared<rt::KeyedLocks>() }; }

    std::vector<std::string> paths_requested() const
    {
        std::vector<std::string> paths;
        for (auto const& request : server.requests())
            paths.push_back(request.path);
        return paths;
    }

    test::TempFolder temp;
    fs::path const root = temp / "Universe";
    testing::FakeHttpServer server;
    net::ServiceUrls urls;
    rt::Runtime runtime { rt::Runtime::Options { .workers = 2 } };
    // The spacing has a test of its own; here it would only make tests wait.
    fetch::ArxivRateLimiter unpaced { 0s };
    // Imports and attaches through this fixture do not advance it. With a spacing of zero a turn
    // is due at once, so no request waits for a clock that stands still.
    rt::ManualClock clock;
    fetch::ArxivPacing pacing { unpaced, clock };
};

TEST_F(ArxivImportTest, ImportsThePaperWithItsMetadataPdfAndAttachment)
{
    serve_record();
    auto const pdf = arxiv_import_test_pdf();
    serve_pdf(pdf);

    auto const result = import("https://arxiv.org/pdf/2301.00001v3.pdf");

    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_FALSE(result.error.has_value());
    EXPECT_FALSE(result.code.has_value());
    ASSERT_TRUE(result.folder_path.has_value());
    fs::path const folder(*result.folder_path);
    auto const id = folder.filename().string();
    // The folder name is a random UUID in lower case: the third group starts with the version
    // digit 4, the fourth with 8, 9, a or b. The PDF takes the same name, so the id found here is
    // used to build the expected paths below.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(folder.parent_path(), root);
    EXPECT_EQ(result.pdf_path, (folder / (id + ".pdf")).string());
    EXPECT_EQ(result.metadata_path, (folder / "metadata.yaml").string());
    EXPECT_EQ(arxiv_import_test_entries(folder), (std::set<std::string> { "attachments.json", "metadata.yaml", id + ".pdf" }));

    auto const metadata = records::parse_metadata_yaml(test::read_text(folder / "metadata.yaml"));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->arxiv_id, kArxivImportTestId);
    EXPECT_EQ(metadata->title, "Engines of Analysis and Their Notes");
    EXPECT_EQ(metadata->authors, (std::vector<std::string> { "Ada Lovelace", "Alan Turing" }));
    EXPECT_EQ(metadata->url, "https://arxiv.org/abs/2301.00001");
    EXPECT_EQ(metadata->pdf_url, kArxivImportTestPdfUrl);
    // An import leaves the id out of the metadata, whereas an attach writes the folder name there.
    EXPECT_FALSE(metadata->id.has_value());

    auto const stored = test::read_text(folder / (id + ".pdf"));
    EXPECT_TRUE(stored.starts_with("%PDF-"));
    // The stored file need not equal the served bytes, but it may grow by at most 1024 of them.
    EXPECT_LE(stored.size(), pdf.size() + 1024);

    auto const attachments = records::read_attachments_file_blocking(folder);
    // The outer value tells whether the read worked, the inner one whether there was a list to
    // read. Both must hold before the double dereference below.
    ASSERT_TRUE(attachments.has_value() && attachments->has_value());
    ASSERT_EQ((*attachments)->items.size(), 1u);
    auto const& item = (*attachments)->items[0];
    EXPECT_EQ(item.kind, records::AttachmentKind::Pdf);
    EXPECT_EQ(item.path, id + ".pdf");
    EXPECT_EQ(item.url, kArxivImportTestPdfUrl);
    EXPECT_TRUE(item.is_main);
    EXPECT_EQ(item.mime_type, "application/pdf");

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The input named v3, yet the query asks for the bare id.
    EXPECT_EQ(requests[0].query, "id_list=2301.00001");
    EXPECT_EQ(requests[1].path, "/pdf/2301.00001.pdf");

    auto const json = json::encode(result);
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    // Fields without a value still get their key, with null in it, so a successful result has
    // "error" and "code" too. The set makes the check independent of key order.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
        (std::set<std::string> { "ok", "folderPath", "pdfPath", "metadataPath", "error", "code" }));
    EXPECT_TRUE(json["error"].is_null());
}

TEST_F(ArxivImportTest, EveryFormOfTheIdAsksForTheBareId)
{
    serve_record();
    serve_pdf(arxiv_import_test_pdf());
    // The same id imports three times into one root without being refused. The duplicate check
    // goes by the index, and nothing in this test adds a paper to it.
    for (auto const* input : { "arXiv:2301.00001v2", "2301.00001", "see https://arxiv.org/abs/2301.00001v1?context=cs" }) {
        SCOPED_TRACE(input);
        auto const result = import(input);
        ASSERT_TRUE(result.ok) << result.error.value_or("");
        // Each import sends the record query and then the PDF request, so the last entry but one
        // in the log is this round's query.
        EXPECT_EQ(server.requests().rbegin()[1].query, "id_list=2301.00001");
    }
}

TEST_F(ArxivImportTest, AcceptsAPdfSentWithAnEmptyContentType)
{
    serve_record();
    auto const pdf = arxiv_import_test_pdf();
    // A missing type is let through and the body decides, unlike a type that is present but wrong:
    // the failure table below refuses the same kind of PDF when it is sent as
    // application/octet-stream.
    server.route("GET", "/pdf/2301.00001.pdf", [pdf](httplib::Request const&, httplib::Response& response) {
        // httplib names text/plain for a body without a type; an empty
        // header is what reaches the client instead.
        response.set_content(pdf, "");
    });

    auto const result = import(kArxivImportTestId);

    EXPECT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ArxivImportTest, RefusesAnIdTheIndexHoldsWithoutAsking)
{
    // The row alone is enough for a refusal: /u/p1 is no folder of this test, and its path comes
    // back in the result as it stands in the index.
    index("INSERT INTO papers (id, folder_path, arxiv_id) VALUES ('p1', '/u/p1', '2301.00001')");

    auto const result = import("arXiv:2301.00001v4");

    EXPECT_EQ(result, (ArxivImportResult { false, "/u/p1", {}, {}, "already imported: 2301.00001", "already-imported" }));
    // The id is known from the input, so this check comes before the first request. The title
    // check in the next test needs the record and can only come after it.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(arxiv_import_test_entries(root).empty());
}

TEST_F(ArxivImportTest, RefusesATitleTheIndexHoldsForTheSameFirstAuthor)
{
    serve_record("Engines of Analysis and Their Notes");
    serve_pdf(arxiv_import_test_pdf());
    // The planted title differs in case, has an added comma and ends in an exclamation mark, and
    // must still match. The row names no author, which does not prevent the match. The message
    // quotes the title from the record, not the one in the index.
    index("INSERT INTO papers (id, folder_path, title) VALUES ('p1', '/u/p1', 'Engines of analysis, and their notes!')");

    auto const result = import(kArxivImportTestId);

    EXPECT_EQ(result,
        (ArxivImportResult { false, "/u/p1", {}, {},
            "a paper with this title is already in the library: Engines of Analysis and Their Notes", "duplicate-title" }));
    // The refusal falls between the two requests: the record has been fetched, but no PDF is
    // downloaded for a duplicate.
    EXPECT_EQ(paths_requested(), (std::vector<std::string> { "/api/query" }));
}

struct ArxivImportFailureCase {
    char const* name;
    std::string input;
    std::string pdf_body; // Empty: no PDF route (the fake answers 404).
    std::string content_type;
    // Not used when pdf_body is empty, since the route then answers 404; those rows put 0 here.
    int pdf_status;
    char const* code;
    std::string error; // Empty: only checked to be non-empty.
};

TEST_F(ArxivImportTest, EveryFailureReportsItsCodeAndLeavesNoFolder)
{
    auto const pdf = arxiv_import_test_pdf();
    std::string const url = kArxivImportTestPdfUrl;
    // A 404 and a body that is no PDF give "not-found", while a 503 gives "network" even though a
    // valid PDF came with it. The type in the message is in lower case: "charset=UTF-8" is
    // reported as "charset=utf-8". "%PDF" is one byte short of the five-byte header and must be
    // refused, not read past its end.
    ArxivImportFailureCase const cases[] = {
        { "no id", "a paper about engines", "", "", 0, "parse-error", "could not parse arXiv id from: a paper about engines" },
        { "pdf 404", kArxivImportTestId, "", "", 0, "not-found", "PDF download failed with HTTP 404 for " + url },
        { "pdf 503", kArxivImportTestId, pdf, "application/pdf", 503, "network",
            "PDF download failed with HTTP 503 for " + url },
        { "html page", kArxivImportTestId, "<html>login</html>", "text/html; charset=UTF-8", 200, "not-found",
            "expected PDF but got Content-Type 'text/html; charset=utf-8' for " + url },
        { "octet stream", kArxivImportTestId, pdf, "application/octet-stream", 200, "not-found",
            "expected PDF but got Content-Type 'application/octet-stream' for " + url },
        { "no pdf header", kArxivImportTestId, "PK\x03\x04 not a pdf", "application/pdf", 200, "not-found",
            "downloaded file is not a PDF (missing %PDF- header) from " + url },
        { "just the header", kArxivImportTestId, "%PDF", "application/pdf", 200, "not-found",
            "downloaded file is not a PDF (missing %PDF- header) from " + url },
    };
    serve_record();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Registered anew for each row. The handler refers to the row itself, which is fine
        // because the table lives until the test ends.
        server.route("GET", "/pdf/2301.00001.pdf", [&c](httplib::Request const&, httplib::Response& response) {
            response.status = c.pdf_body.empty() ? 404 : c.pdf_status;
            response.set_content(c.pdf_body, c.content_type.c_str());
        });
        auto const result = import(c.input);
        EXPECT_EQ(result, (ArxivImportResult { false, {}, {}, {}, c.error, c.code }));
        // Checked inside the loop, so a leftover folder is reported under the row that caused it.
        EXPECT_TRUE(arxiv_import_test_entries(root).empty());
    }
}

TEST_F(ArxivImportTest, TransportAndFileSystemFailures)
{
    serve_record();
    // A PDF that cannot be fetched at all: the site is a closed port.
    urls.set(net::Service::Arxiv, "http://127.0.0.1:1");
    // Only the PDF site is unreachable at this point, so the record is still fetched and the
    // failure comes from the download.
    auto const unreachable = import(kArxivImportTestId);
    EXPECT_FALSE(unreachable.ok);
    EXPECT_EQ(unreachable.code, "network");
    EXPECT_FALSE(unreachable.error.value_or("").empty());
    EXPECT_FALSE(unreachable.folder_path.has_value());
    EXPECT_TRUE(arxiv_import_test_entries(root).empty());

    // The record itself cannot be fetched: the fetch's failure is the answer.
    urls.set(net::Service::ArxivExport, "http://127.0.0.1:1");
    auto const no_record = import(kArxivImportTestId);
    EXPECT_EQ(no_record.code, "network");
    EXPECT_TRUE(arxiv_import_test_entries(root).empty());

    // A parent that is a file: no folder can be made there.
    urls.set(net::Service::Arxiv, server.base_url());
    urls.set(net::Service::ArxivExport, server.base_url());
    // A regular file stands where the universe folder should be. Both services are back on the
    // server by now, so a network failure cannot hide the one meant here.
    test::write_text(temp / "file", "x");
    // Calls the import directly because the fixture's helper is tied to root.
    auto const blocked = arxiv_import_run(kArxivImportTestId, temp / "file", services(), pacing);
    EXPECT_EQ(blocked.code, "unknown");
    EXPECT_FALSE(blocked.error.value_or("").empty());
    EXPECT_FALSE(blocked.folder_path.has_value());
}

// --- Attaching a record ------------------------------------------------------

constexpr char const* kArxivAttachPaper = "paper-1";

// Adds one existing paper to the import fixture. Its metadata mixes values the plain record also
// has, such as title and authors, with values it lacks and one key, reading_status, that has no
// field of its own.
class ArxivAttachTest : public ArxivImportTest {
protected:
    ArxivAttachTest()
    {
        // Nothing before this creates paper-1, so the helper is relied on to make the folder along
        // with the file.
        test::write_text(folder / "metadata.yaml",
            "title: \"Old Title\"\nauthors:\n  - \"Someone Else\"\ndoi: \"10.1000/old\"\nabstract: \"Kept abstract.\"\n"
            "venue: \"ICML\"\nopenreview_id: \"abc123\"\nkeywords:\n  - \"engines\"\nreading_status: \"read\"\n");
    }

    // Initialised after the base class, so root is already set, and before the constructor body
    // that writes into it.
    fs::path const folder = root / kArxivAttachPaper;
};

TEST_F(ArxivAttachTest, RewritesTheMetadataKeepingWhatArxivDoesNotKnow)
{
    serve_record();
    serve_pdf(arxiv_import_test_pdf());
    // The list starts with a web link marked as main, to show that the new PDF takes over that
    // mark and the first place while the link stays in the list.
    test::write_text(folder / "attachments.json", R"({"version": 1, "items": [{"id": "w1", "kind": "web_url",
        "url": "https://example.org/x", "isMain": true, "order": 0, "addedAt": 1}]})");

    // Blanks around the input and the version are both dropped; the result carries the bare id.
    auto const result = attach(kArxivAttachPaper, "  https://arxiv.org/abs/2301.00001v3  ");

    EXPECT_EQ(result, (AttachArxivResult { true, kArxivImportTestId, true, (folder / "metadata.yaml").string(), {}, {} }));
    auto const metadata = records::parse_metadata_yaml(test::read_text(folder / "metadata.yaml"));
    ASSERT_TRUE(metadata.has_value());
    // The old file had no id; the attach fills it with the folder name.
    EXPECT_EQ(metadata->id, kArxivAttachPaper);
    EXPECT_EQ(metadata->title, "Engines of Analysis and Their Notes");
    EXPECT_EQ(metadata->authors, (std::vector<std::string> { "Ada Lovelace", "Alan Turing" }));
    EXPECT_EQ(metadata->arxiv_id, kArxivImportTestId);
    EXPECT_EQ(metadata->doi, "10.1000/old");
    EXPECT_EQ(metadata->abstract, "Kept abstract.");
    EXPECT_EQ(metadata->venue, "ICML");
    EXPECT_EQ(metadata->openreview_id, "abc123");
    EXPECT_EQ(metadata->keywords, (std::vector<std::string> { "engines" }));
    // A key the metadata has no field for is kept in extra, so rewriting the file does not lose
    // it.
    ASSERT_EQ(metadata->extra.size(), 1u);
    EXPECT_EQ(metadata->extra[0].first, "reading_status");

    EXPECT_TRUE(test::read_text(folder / "paper-1.pdf").starts_with("%PDF-"));
    auto const attachments = records::read_attachments_file_blocking(folder);
    ASSERT_TRUE(attachments.has_value() && attachments->has_value());
    auto const& items = (*attachments)->items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, records::AttachmentKind::Pdf);
    EXPECT_EQ(items[0].path, "paper-1.pdf");
    EXPECT_TRUE(items[0].is_main);
    EXPECT_EQ(items[1].id, "w1");
    EXPECT_FALSE(items[1].is_main);
}

TEST_F(ArxivAttachTest, TheRecordsOwnValuesWinAndAVenueIsNeverInvented)
{
    // The record now has a DOI, a summary and a journal reference. The DOI must replace the old
    // one, and the journal reference goes to its own field without also filling the venue.
    serve_record("Engines of Analysis and Their Notes",
        "    <summary>From arXiv.</summary>\n    <arxiv:doi>10.1000/new</arxiv:doi>\n"
        "    <arxiv:journal_ref>J. Engines 1 (1843)</arxiv:journal_ref>\n");
    serve_pdf(arxiv_import_test_pdf());
    // Replaces the fixture's file, which has a venue; with that one in place the last check could
    // not tell a kept venue from an invented one.
    test::write_text(folder / "metadata.yaml", "title: \"Old\"\ndoi: \"10.1000/old\"\n");

    auto const result = attach(kArxivAttachPaper, kArxivImportTestId);

    ASSERT_TRUE(result.ok) << result.error.value_or("");
    auto const metadata = records::parse_metadata_yaml(test::read_text(folder / "metadata.yaml"));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->doi, "10.1000/new");
    EXPECT_EQ(metadata->abstract, "From arXiv.");
    EXPECT_EQ(metadata->journal_ref, "J. Engines 1 (1843)");
    EXPECT_FALSE(metadata->venue.has_value());
}

TEST_F(ArxivAttachTest, APdfAlreadyThereIsKept)
{
    serve_record();
    serve_pdf(arxiv_import_test_pdf());
    // The upper-case extension and a name unlike the folder's show that neither hinders the file
    // from counting as the paper's PDF.
    test::write_text(folder / "paper.PDF", "%PDF-1.4 mine");

    auto const kept = attach(kArxivAttachPaper, kArxivImportTestId);

    EXPECT_TRUE(kept.ok);
    EXPECT_FALSE(kept.downloaded_pdf);
    EXPECT_EQ(paths_requested(), (std::vector<std::string> { "/api/query" }));
    // A PDF that was already there is not entered in a list either: no attachments.json appears.
    EXPECT_FALSE(fs::exists(folder / "attachments.json"));

    // A file named only ".pdf" is no PDF of the paper.
    fs::remove(folder / "paper.PDF");
    test::write_text(folder / ".pdf", "x");
    // With paper.PDF gone, the attach downloads again, although a file called ".pdf" is present.
    auto const fetched = attach(kArxivAttachPaper, kArxivImportTestId);
    EXPECT_TRUE(fetched.downloaded_pdf);
}

TEST_F(ArxivAttachTest, AFailedDownloadOrListUpdateIsOnlyLogged)
{
    // Opened before the first attach, so it holds the warnings of both attaches in this test.
    log::ScopedCapture capture;
    serve_record();
    serve_pdf("<html></html>", "text/html");

    auto const html = attach(kArxivAttachPaper, kArxivImportTestId);

    EXPECT_TRUE(html.ok);
    EXPECT_FALSE(html.downloaded_pdf);
    // The metadata is updated although the download failed, so the attach still counts as done and
    // only downloaded_pdf tells the difference.
    EXPECT_EQ(records::parse_metadata_yaml(test::read_text(folder / "metadata.yaml"))->arxiv_id, kArxivImportTestId);
    auto const download_warnings = capture.sink().find("attach_arxiv: PDF download failed; metadata still updated",
        kArxivAttachLogTarget);
    ASSERT_EQ(download_warnings.size(), 1u);
    EXPECT_EQ(*download_warnings[0].field("paper"), kArxivAttachPaper);
    // The attach words this failure differently from the import and leaves out the address; a
    // change to the import's message does not carry over.
    EXPECT_EQ(*download_warnings[0].field("error"), "expected pdf, got Content-Type 'text/html'");

    // The first attach left no PDF behind, so this one tries the download again and gets as far as
    // the attachment list.
    serve_pdf(arxiv_import_test_pdf());
    test::write_text(folder / "attachments.json", "{ not json");
    auto const listed = attach(kArxivAttachPaper, kArxivImportTestId);
    EXPECT_TRUE(listed.ok);
    EXPECT_TRUE(listed.downloaded_pdf);
    // A list that cannot be parsed stays byte for byte as it was, rather than being replaced by a
    // new one. The PDF is kept and the problem appears as a single warning.
    EXPECT_EQ(test::read_text(folder / "attachments.json"), "{ not json");
    EXPECT_EQ(capture.sink().find("attach_arxiv: failed to update attachments.json", kArxivAttachLogTarget).size(), 1u);
}

struct ArxivAttachFailureCase {
    char const* name;
    std::string paper_id;
    std::string input;
    std::string error;
    char const* code;
};

TEST_F(ArxivAttachTest, EveryFailureLeavesThePaperAsItWas)
{
    serve_record();
    serve_pdf(arxiv_import_test_pdf());
    test::write_text(root / "broken" / "metadata.yaml", "title: [unclosed\n");
    fs::create_directories(root / "bare");
    auto const before = test::read_text(folder / "metadata.yaml");
    // These rows fail on the input or the folder, before any request. "../Universe/paper-1" leads
    // to the existing paper folder and is refused all the same: an id is judged by its form, not
    // by where it ends up.
    ArxivAttachFailureCase const cases[] = {
        { "blank input", kArxivAttachPaper, "  \t ", "empty input", "parse-error" },
        { "no id", kArxivAttachPaper, "nothing here", "could not parse arxiv id from input", "parse-error" },
        { "id leaves the root", "../Universe/paper-1", kArxivImportTestId, "invalid paper id: \"../Universe/paper-1\" (a paper id is one folder name directly in the universe root)",
            "parse-error" },
        { "id is a path", "a/b", kArxivImportTestId, "invalid paper id: \"a/b\" (a paper id is one folder name directly in the universe root)", "parse-error" },
        { "no folder", "missing", kArxivImportTestId, "paper folder not found: " + (root / "missing").string(),
            "not-found" },
        { "no metadata", "bare", kArxivImportTestId, "metadata.yaml missing in paper folder", "not-found" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole result is compared, so a failure may carry neither the arXiv id nor a metadata
        // path, not even when the id itself was parsed.
        EXPECT_EQ(attach(c.paper_id, c.input), (AttachArxivResult { false, {}, false, {}, c.error, c.code }));
    }
    EXPECT_TRUE(server.requests().empty());

    auto const broken = attach("broken", kArxivImportTestId);
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.code, "unknown");
    // Only the start of the message is fixed; what follows it is shown if the check fails.
    EXPECT_TRUE(broken.error.value_or("").starts_with("metadata.yaml is not valid YAML")) << broken.error.value_or("");

    // Replaces the good answer from here on, so it must come after the cases above. The abstract
    // page is not served, so a fallback to it cannot rescue the attach.
    server.serve("/api/query", "Rate exceeded.", "text/plain", 429);
    auto const limited = attach(kArxivAttachPaper, kArxivImportTestId);
    EXPECT_EQ(limited.code, "rate-limited");
    // The limited attach names the fixture's paper, so this shows that its metadata was left alone
    // when the record could not be had.
    EXPECT_EQ(test::read_text(folder / "metadata.yaml"), before);
    EXPECT_FALSE(fs::exists(folder / "paper-1.pdf"));
}

// --- The limiter ------------------------------------------------------------

TEST(ArxivRateLimiterTest, ASecondFetchWaitsFiveSecondsAfterTheFirst)
{
    testing::FakeHttpServer server;
    net::ServiceUrls urls;
    urls.set(net::Service::ArxivExport, server.base_url());
    urls.set(net::Service::Arxiv, server.base_url());
    server.serve("/api/query", arxiv_import_test_feed("Engines of Analysis"), "application/atom+xml");
    // Uses the default spacing, which this test expects to be five seconds, unlike the zero
    // spacing of the fixture.
    fetch::ArxivRateLimiter limiter;
    rt::ManualClock clock;
    fetch::ArxivPacing const pacing { limiter, clock };
    net::HttpClient client;

    auto const start = clock.now();
    EXPECT_TRUE(fetch::arxiv_fetch_metadata(client, urls, pacing, kArxivImportTestId).has_value());
    EXPECT_EQ(server.requests().size(), 1u);

    std::atomic<bool> done = false;
    // Runs on its own thread because it blocks until the clock is moved, and this thread is the
    // one that moves it.
    std::thread second([&] {
        EXPECT_TRUE(fetch::arxiv_fetch_metadata(client, urls, pacing, kArxivImportTestId).has_value());
        done = true;
    });
    // Waits in real time until the second fetch is parked on the manual clock. Without this, the
    // clock could move before the fetch had started to wait, and the checks below would prove
    // nothing about the wait.
    while (clock.pending_wakeups() == 0)
        std::this_thread::sleep_for(1ms);
    clock.advance(4s);
    // Gives a fetch that woke too early real time to send its request, so that the count below
    // would show it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);
    EXPECT_EQ(server.requests().size(), 1u);

    // This makes exactly five seconds since the first start, and the turn is due at that very
    // moment, not after it.
    clock.advance(1s);
    second.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(server.requests().size(), 2u);
    // The first start reserved start + 5s and the second, made at that time, moved the next one to
    // start + 10s.
    EXPECT_EQ(limiter.next_start(), start + 10s);

    // After a quiet spell the next request goes out at once.
    clock.advance(60s);
    // The clock stands at start + 65s, past the reserved start + 10s, so the call returns at once
    // and sets the next start from now, giving start + 70s. If it had to wait, the test would
    // hang, since no other thread moves the clock.
    limiter.wait_turn(clock);
    EXPECT_EQ(limiter.next_start(), start + 70s);
}

TEST(ArxivRateLimiterTest, TheFallbackRequestWaitsItsOwnTurn)
{
    testing::FakeHttpServer server;
    net::ServiceUrls urls;
    urls.set(net::Service::ArxivExport, server.base_url());
    urls.set(net::Service::Arxiv, server.base_url());
    // The refused query makes the fetch turn to the abstract page, which has no route here and
    // fails as well.
    server.serve("/api/query", "Rate exceeded.", "text/plain", 429);
    fetch::ArxivRateLimiter limiter;
    rt::ManualClock clock;
    net::HttpClient client;

    std::atomic<bool> done = false;
    std::thread fetching([&] {
        auto const result = fetch::arxiv_fetch_metadata(client, urls, { limiter, clock }, kArxivImportTestId);
        // The code of the first failure is reported, not that of the failed fallback.
        EXPECT_EQ(result.error().code(), "rate-limited");
        done = true;
    });
    while (clock.pending_wakeups() == 0)
        std::this_thread::sleep_for(1ms);
    // The query has gone out and the fetch is parked again, so the wait seen here belongs to the
    // fallback.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(done);
    clock.advance(5s);
    fetching.join();
    EXPECT_EQ(server.requests().size(), 2u);
    // The fallback asks for the abstract page, again by the bare id.
    EXPECT_EQ(server.requests()[1].path, "/abs/2301.00001");
}

TEST_F(ArxivImportTest, WithoutAPacingTheServicesLimiterPacesOnTheRuntimesClock)
{
    serve_record();
    serve_pdf(arxiv_import_test_pdf());
    auto const runtime_clock = std::make_shared<rt::ManualClock>();
    runtime_clock->advance(1h); // Apart from the fixture's clock and the real one.
    // Carries the manual clock, so a request paced on this runtime's clock can be told from one
    // paced on another clock.
    rt::Runtime paced_runtime { rt::Runtime::Options { .workers = 1, .clock = runtime_clock } };
    // With zero spacing the next start equals the time of the last one, so it shows which clock
    // the limiter was given.
    auto const limiter = std::make_shared<fetch::ArxivRateLimiter>(0s);
    ImportServices const with { .runtime = &paced_runtime, .urls = &urls, .arxiv_limiter = limiter,
        .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };

    EXPECT_TRUE(arxiv_import_run(kArxivImportTestId, root, with).ok);
    EXPECT_EQ(limiter->next_start(), runtime_clock->now());

    // Without a limiter nothing is sent: no request may skip the pace.
    auto const sent = server.requests().size();
    ImportServices const without { .runtime = &paced_runtime, .urls = &urls,
        .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };
    // A different id from the one just imported. The refusal is reported as "network", like a
    // request that failed.
    auto const imported = arxiv_import_run("2301.00002", root, without);
    EXPECT_EQ(imported.code, "network");
    // The paper folder does not exist, yet the answer is "network" and not "not-found": the
    // missing limiter is noticed before the folder is looked up.
    EXPECT_EQ(attach_arxiv_to_paper({ root.string(), "missing", kArxivImportTestId }, without).code, "network");
    EXPECT_EQ(server.requests().size(), sent);
}

} // namespace
} // namespace quorval::imports
