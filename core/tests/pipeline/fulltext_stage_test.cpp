/*
 * Runs the two stages that fill a paper folder's fulltext.txt, one from an arXiv HTML page and one
 * from a PDF or the main attachment, and checks outcome, file, references and log records
 * together. The HTML tests point the arXiv address at a local fake server, so a page, a status, a
 * redirect or a broken body is chosen by each test. The other tests put a PDF, or a document with
 * its attachment record, into a temporary folder before the run. Expected text mostly comes from
 * calling the parser or extractor directly on the same input, so the stages must pass it on
 * unchanged. Log records count only if the capture was set up before the stage ran.
 */
#include <gtest/gtest.h>

#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "doctext/document_text.h"
#include "doctext/zip_maker.h"
#include "fetch/arxiv_html.h"
#include "net/service_urls.h"
#include "pdf/text.h"
#include "pipeline/fulltext_stage.h"
#include "records/attachments.h"
#include "support/fake_http_server.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "support/latexml_page.h"
#include "support/shared_fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {
// The table these tests' writers of paper folders meet in, as the program's
// writers meet in the services' one.
quorval::rt::KeyedLocks fulltext_stage_folder_locks;
} // namespace

using namespace quorval;
using namespace quorval::pipeline;

namespace {

namespace fs = std::filesystem;

// A path only; the one test that reads the file first passes it through QV_NEED_SHARED_FIXTURE.
fs::path const kFulltextStageGenuinePage
    = quorval::test::shared_fixture("fixtures/arxiv/html/latexml_citation.xhtml");

// Tests rely on two things in this page besides the paragraph: its text starts with "We study
// things." and it yields two references, the first with arXiv id 1706.03762.
std::string fulltext_stage_page(std::string_view paragraph = "The body of the paper.")
{
    return quorval::test::latexml_page("A Paper", "We study things.", paragraph);
}

// A page whose paragraphs are all white space: LaTeXML classes, no text.
std::string fulltext_stage_empty_page()
{
    // The single bibliography entry matters: it lets a test see that references are still
    // collected when the page has no text to write.
    return R"(<!DOCTYPE html><html><head><title>x</title></head><body><article class="ltx_document">
<div class="ltx_para"><p class="ltx_p">   </p></div>
<section class="ltx_bibliography"><ul class="ltx_biblist"><li class="ltx_bibitem" id="bib.bib1">
<span class="ltx_bibblock">C. Author.</span><span class="ltx_bibblock">A title, 2020.</span></li></ul></section>
</article></body></html>)";
}

// A fake server together with the addresses that lead the stage to it. Only the arXiv service is
// redirected here. Both live in one object, so the server stays up for as long as the addresses
// that name it are in use.
struct FulltextStageArxiv {
    quorval::testing::FakeHttpServer server;
    net::ServiceUrls urls;

    FulltextStageArxiv() { urls.set(net::Service::Arxiv, server.base_url()); }
};

// Fills the stage's input with the paper id the log checks expect, "paper-1". The id is passed on
// as given, with any blanks or prefix, because cleaning it is the stage's work. The two flags are
// the separate switches for writing text and for keeping references.
ArxivHtmlStageInput fulltext_stage_html_input(fs::path const& folder, std::string_view arxiv_id, bool text,
    bool references)
{
    return { .paper_id = "paper-1",
        .paper_folder = folder,
        .arxiv_id = arxiv_id,
        .text = text,
        .references = references };
}

std::size_t fulltext_stage_count(quorval::log::CaptureSink const& sink, std::string_view message)
{
    return sink.find(message).size();
}

// Gives the library's path only if the variable is set and names an existing regular file; unset,
// or naming a folder or nothing at all, gives nullopt. The null test has to come first, since a
// path can't be built from a null pointer.
std::optional<fs::path> fulltext_stage_pdfium()
{
    char const* value = std::getenv("PDFIUM_DYNAMIC_LIB_PATH");
    if (!value || !fs::is_regular_file(value))
        return std::nullopt;
    return fs::path(value);
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// before the work that needs the library; inside a helper it would leave only the helper. It
// expands to an if without braces, so an else written after it would attach to that if.
#define QV_FULLTEXT_STAGE_REQUIRE_PDFIUM()                                                             \
    if (!fulltext_stage_pdfium())                                                                      \
    GTEST_SKIP() << "PDFIUM_DYNAMIC_LIB_PATH names no library: run scripts/install-deps and build"

// Writes an attachments file whose single item is the main one, which is where the stage looks
// when it gets no PDF path. The tests give the path as a bare file name, relative to the paper
// folder. The function must return void because it uses ASSERT_TRUE, and a failure there leaves
// this helper but not the calling test.
void fulltext_stage_main_attachment(fs::path const& folder, records::AttachmentKind kind,
    std::optional<std::string> path, std::optional<std::string> url = std::nullopt)
{
    records::Attachment item;
    item.id = records::new_attachment_id();
    item.kind = kind;
    item.path = std::move(path);
    item.url = std::move(url);
    item.is_main = true;
    auto const written = records::write_attachments_file_blocking(fulltext_stage_folder_locks, folder, { item });
    ASSERT_TRUE(written.has_value()) << written.error();
}

// Builds a .docx holding just word/document.xml with one paragraph in one run. The paragraph goes
// into the XML unescaped, so it must not contain characters such as & or <.
std::string fulltext_stage_word_document(std::string_view paragraph)
{
    return quorval::test::make_zip({ { .name = "word/document.xml",
        .content = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                   R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
                   "<w:p><w:r><w:t>"
            + std::string(paragraph) + "</w:t></w:r></w:p></w:body></w:document>" } });
}

// The page's text becomes fulltext.txt byte for byte, its references come
// back for the references stage, and its version is the last segment of the
// address it was finally served from.
TEST(FulltextStageHtml, PageTextIsWrittenAndReferencesHandedOn)
{
    quorval::log::ScopedCapture capture;
    quorval::test::TempFolder folder("fulltext-stage");
    FulltextStageArxiv arxiv;
    auto const page = fulltext_stage_page();
    // The address without a version redirects to v2 with a query string. The expected version
    // "2301.00001v2" therefore shows two things: it is taken from the final address, not the
    // requested one, and "?from=abs" is not part of it.
    arxiv.server.route("GET", "/html/2301.00001", [](httplib::Request const&, httplib::Response& response) {
        response.set_redirect("/html/2301.00001v2?from=abs");
    });
    arxiv.server.serve("/html/2301.00001v2", page, "text/html; charset=utf-8");

    // The id has a leading blank and the "arXiv:" prefix. The request must still go to
    // /html/2301.00001, while the log record keeps the id exactly as it was given.
    auto const result = run_arxiv_html_stage_blocking(
        fulltext_stage_html_input(folder.path(), " arXiv:2301.00001", true, true), make_arxiv_html_client("lab@example.org"),
        arxiv.urls);

    EXPECT_EQ(result.outcome, ArxivHtmlOutcome::TextWritten);
    EXPECT_TRUE(result.page_read());
    EXPECT_FALSE(result.failure.has_value());
    EXPECT_EQ(result.version, "2301.00001v2");
    // Parsing the served page directly gives the exact text and references to expect. The literal
    // checks that follow would still notice a parser that returned nothing, when both sides would
    // be equally empty.
    auto const parsed = fetch::parse_arxiv_html(page);
    auto const written = quorval::test::read_text(folder.path() / "fulltext.txt");
    EXPECT_EQ(written, parsed.text);
    EXPECT_TRUE(written.starts_with("We study things.")) << written;
    EXPECT_NE(written.find("The body of the paper."), std::string::npos);
    EXPECT_FALSE(written.ends_with("\n"));
    // Fatal on purpose: the first element is read below, which an empty list would not allow.
    ASSERT_EQ(result.references.size(), 2u);
    EXPECT_EQ(result.references, parsed.references);
    EXPECT_EQ(result.references[0].arxiv_id, "1706.03762");

    auto const requests = arxiv.server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, "/html/2301.00001");
    // Only the start of the header is compared; what follows the bracket is left open.
    EXPECT_TRUE(requests[0].header("User-Agent").starts_with("orvantis/1.0 (")) << requests[0].header("User-Agent");

    auto const used = capture.sink().find("arxiv-html: used HTML version for fulltext/references");
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].level, quorval::log::Level::Info);
    EXPECT_EQ(*used[0].field("paper"), "paper-1");
    EXPECT_EQ(*used[0].field("arxiv_id"), " arXiv:2301.00001");
    EXPECT_EQ(*used[0].field("version"), "2301.00001v2");
}

// Which switch is on decides what is kept; a page read always counts as used,
// also when it had no text to write.
TEST(FulltextStageHtml, SwitchesAndEmptyTextDecideWhatIsKept)
{
    // One switch setting with the page served for it. want_file tells whether fulltext.txt may
    // exist afterwards, and want_references how many references come back.
    struct Case {
        char const* name;
        std::string page;
        bool text;
        bool references;
        ArxivHtmlOutcome want;
        bool want_file;
        std::size_t want_references;
    };
    // The page has two references, and they come back only when that switch is on: 2 in the first
    // row, 0 in the second. In the third row both switches are on, but the paragraphs are blank,
    // so the outcome is PageRead instead of TextWritten, no file appears, and the one bibliography
    // entry is still returned.
    std::vector<Case> const cases = {
        { "references only", fulltext_stage_page(), false, true, ArxivHtmlOutcome::PageRead, false, 2 },
        { "text only", fulltext_stage_page(), true, false, ArxivHtmlOutcome::TextWritten, true, 0 },
        { "empty text", fulltext_stage_empty_page(), true, true, ArxivHtmlOutcome::PageRead, false, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        quorval::log::ScopedCapture capture;
        // A new folder for each case, so that a fulltext.txt from the row before can't be taken
        // for this row's result. The new capture likewise keeps the count of "used" records at one
        // per case.
        quorval::test::TempFolder folder("fulltext-stage");
        FulltextStageArxiv arxiv;
        arxiv.server.serve("/html/2301.00002", c.page, "text/html");

        auto const result = run_arxiv_html_stage_blocking(
            fulltext_stage_html_input(folder.path(), "2301.00002", c.text, c.references), make_arxiv_html_client("lab@example.org"),
            arxiv.urls);

        EXPECT_EQ(result.outcome, c.want);
        EXPECT_TRUE(result.page_read());
        EXPECT_EQ(fs::exists(folder.path() / "fulltext.txt"), c.want_file);
        EXPECT_EQ(result.references.size(), c.want_references);
        // There is no redirect here, so the last segment of the address is the plain id and the
        // version carries no "v" suffix.
        EXPECT_EQ(result.version, "2301.00002");
        EXPECT_EQ(fulltext_stage_count(capture.sink(), "arxiv-html: used HTML version for fulltext/references"), 1u);
    }
}

// Without a page nothing is written and nothing counts as a failed step; a
// 404 is quiet, other answers and a body that breaks off are warned about.
TEST(FulltextStageHtml, NoPageFallsBackWithoutFailure)
{
    // One server serves all the cases, unlike the folder and the capture, because the requests are
    // added up after the loop.
    FulltextStageArxiv arxiv;
    arxiv.server.serve("/html/2301.00003", "busy", "text/plain", 503);
    arxiv.server.route("GET", "/html/2301.00004", [](httplib::Request const&, httplib::Response& response) {
        // Announces 100000 bytes, sends 32 and returns false, which makes the server give up the
        // response. The client thus gets a good status and a body that ends too early, and the
        // stage must not treat the piece it received as a page.
        response.set_content_provider(100000, "text/html", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            std::string_view const start = "<html><body><p class=\"ltx_p\">Cut";
            sink.write(start.data(), start.size());
            return false;
        });
    });

    // Expected outcome and the number of log records of each kind for one id. An id that yields no
    // page ends either as NoHtml, with the quiet "missing" record, or as FetchFailed, with its own
    // warning, and never with both.
    struct Case {
        char const* arxiv_id;
        ArxivHtmlOutcome want;
        // Zero in each row: the body that breaks off is reported by the "fetch failed" warning,
        // not by this message.
        std::size_t want_network_warnings;
        std::size_t want_status_warnings;
        std::size_t want_missing;
        std::size_t want_fetch_failed;
    };
    // The 503 row expects two records, the status warning and the "no HTML version" one, whereas
    // the 404 row expects only the latter. The last id is empty once the prefix and the blank are
    // removed, so it ends as NoHtml without a request.
    Case const cases[] = {
        { "2301.00009", ArxivHtmlOutcome::NoHtml, 0, 0, 1, 0 }, // 404
        { "2301.00003", ArxivHtmlOutcome::NoHtml, 0, 1, 1, 0 },
        { "2301.00004", ArxivHtmlOutcome::FetchFailed, 0, 0, 0, 1 },
        { "arXiv: ", ArxivHtmlOutcome::NoHtml, 0, 0, 1, 0 }, // Nothing to ask for.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arxiv_id);
        quorval::log::ScopedCapture capture;
        quorval::test::TempFolder folder("fulltext-stage");

        auto const result = run_arxiv_html_stage_blocking(
            fulltext_stage_html_input(folder.path(), c.arxiv_id, true, true), make_arxiv_html_client("lab@example.org"),
            arxiv.urls);

        EXPECT_EQ(result.outcome, c.want);
        EXPECT_FALSE(result.page_read());
        // Even the broken transfer leaves failure unset: the stage falls back to the PDF, and the
        // warning in the log is the only trace.
        EXPECT_FALSE(result.failure.has_value());
        EXPECT_TRUE(result.references.empty());
        EXPECT_FALSE(fs::exists(folder.path() / "fulltext.txt"));
        auto const& sink = capture.sink();
        EXPECT_EQ(fulltext_stage_count(sink, "arxiv-html network error"), c.want_network_warnings);
        EXPECT_EQ(fulltext_stage_count(sink, "arxiv-html non-2xx"), c.want_status_warnings);
        auto const missing = sink.find("arxiv-html: no HTML version, falling back to PDF");
        // A wrong count ends the whole test here, not just this case, so the rows after it are not
        // run.
        ASSERT_EQ(missing.size(), c.want_missing);
        if (!missing.empty()) {
            EXPECT_EQ(missing[0].level, quorval::log::Level::Debug);
            EXPECT_EQ(*missing[0].field("paper"), "paper-1");
        }
        auto const failed = sink.find("arxiv-html fetch failed; falling back to PDF");
        ASSERT_EQ(failed.size(), c.want_fetch_failed);
        if (!failed.empty()) {
            EXPECT_EQ(failed[0].level, quorval::log::Level::Warn);
            EXPECT_FALSE(failed[0].field("error")->empty());
        }
        EXPECT_EQ(fulltext_stage_count(sink, "arxiv-html: used HTML version for fulltext/references"), 0u);
    }
    // Four cases but three requests: the empty id sends none, and the other three are asked for
    // once each, so neither the 503 nor the broken body is tried again.
    EXPECT_EQ(arxiv.server.requests().size(), 3u);
}

TEST(FulltextStageHtml, DeclaredCharacterSetIsDecoded)
{
    quorval::test::TempFolder folder("fulltext-stage");
    FulltextStageArxiv arxiv;
    // \xE9 and \xEF are single bytes in ISO-8859-1 and not valid UTF-8 where they stand. A hex
    // escape takes in all hex digits that follow, so the blank after \xE9 and the "v" after \xEF
    // are what end them.
    arxiv.server.serve("/html/2301.00005", fulltext_stage_page("Caf\xE9 na\xEFve."), "text/html; charset=ISO-8859-1");

    auto const result = run_arxiv_html_stage_blocking(
        fulltext_stage_html_input(folder.path(), "2301.00005", true, false), make_arxiv_html_client("lab@example.org"),
        arxiv.urls);

    ASSERT_EQ(result.outcome, ArxivHtmlOutcome::TextWritten);
    // The file must hold the decoded letters: the one byte E9 on the wire becomes the two bytes C3
    // A9 in UTF-8. Copying the body unchanged would not match.
    EXPECT_NE(quorval::test::read_text(folder.path() / "fulltext.txt").find("Caf\u00e9 na\u00efve."), std::string::npos);
}

TEST(FulltextStageHtml, GenuineLatexmlPageGivesItsBibliography)
{
    QV_NEED_SHARED_FIXTURE(kFulltextStageGenuinePage);
    quorval::test::TempFolder folder("fulltext-stage");
    FulltextStageArxiv arxiv;
    // Served as XHTML, where the other pages go out as text/html, so this media type has to be
    // accepted too.
    arxiv.server.serve("/html/2301.00006", quorval::test::read_text(kFulltextStageGenuinePage), "application/xhtml+xml");

    auto const result = run_arxiv_html_stage_blocking(
        fulltext_stage_html_input(folder.path(), "2301.00006", false, true), make_arxiv_html_client("lab@example.org"),
        arxiv.urls);

    // With the text switch off a page that was read ends as PageRead. The number of references is
    // not fixed here, only that there are some.
    EXPECT_EQ(result.outcome, ArxivHtmlOutcome::PageRead);
    EXPECT_FALSE(result.references.empty());
}

// The text of every page, separated by two line feeds, exactly as the
// extractor gives it; a PDF without text still gives an (empty) file.
TEST(FulltextStagePdf, PagesAreWrittenExactly)
{
    // Comes first because it leaves the test when the library is not there.
    QV_FULLTEXT_STAGE_REQUIRE_PDFIUM();
    quorval::test::TempFolder folder("fulltext-stage");
    quorval::test::PdfMaker pdf;
    pdf.add_page().text(72, 700, 12, "First page text");
    pdf.add_page().text(72, 700, 12, "Second page text");
    quorval::test::write_text(folder.path() / "paper.pdf", pdf.bytes());
    quorval::test::PdfMaker blank;
    blank.add_page();
    quorval::test::write_text(folder.path() / "blank.pdf", blank.bytes());

    // Counts the calls of the callback the stage makes when it has found something to read.
    int announced = 0;
    auto const result = run_fulltext_stage_blocking(
        { .paper_id = "paper-1", .paper_folder = folder.path(), .pdf_path = folder.path() / "paper.pdf" },
        [&announced] { ++announced; });

    EXPECT_EQ(result.outcome, FulltextOutcome::Written);
    EXPECT_EQ(result.source, FulltextSource::Pdf);
    EXPECT_EQ(announced, 1);
    auto const expected = pdf::pdf_extract_text_pages((folder.path() / "paper.pdf").string());
    ASSERT_TRUE(expected.has_value()) << expected.error();
    auto const written = quorval::test::read_text(folder.path() / "fulltext.txt");
    EXPECT_EQ(written, *expected);
    // If the first page gives just its 15 characters, second is 17 and substr(15, 2) is the
    // separator. The ASSERT guards the subtraction: npos would give a position far past the end,
    // and substr would throw.
    auto const second = written.find("Second page text");
    ASSERT_NE(second, std::string::npos) << written;
    EXPECT_TRUE(written.starts_with("First page text"));
    EXPECT_EQ(written.substr(second - 2, 2), "\n\n");
    // The text is plain ASCII, so its bytes and its characters come to the same number.
    EXPECT_EQ(result.chars, written.size());

    // Runs in the same folder, where the first run's text still stands, so the empty result below
    // also shows that old text is replaced. No callback is passed this time; it is optional.
    auto const empty = run_fulltext_stage_blocking(
        { .paper_id = "paper-1", .paper_folder = folder.path(), .pdf_path = folder.path() / "blank.pdf" });
    EXPECT_EQ(empty.outcome, FulltextOutcome::Written);
    EXPECT_EQ(empty.chars, 0u);
    EXPECT_EQ(quorval::test::read_text(folder.path() / "fulltext.txt"), "");
}

TEST(FulltextStagePdf, UnreadablePdfIsAFailedStep)
{
    quorval::log::ScopedCapture capture;
    quorval::test::TempFolder folder("fulltext-stage");
    quorval::test::write_text(folder.path() / "paper.pdf", "not a PDF at all");
    // Text from an earlier run, there to show that a failed extraction neither empties nor removes
    // the file.
    quorval::test::write_text(folder.path() / "fulltext.txt", "earlier text");

    int announced = 0;
    auto const result = run_fulltext_stage_blocking(
        { .paper_id = "paper-1", .paper_folder = folder.path(), .pdf_path = folder.path() / "paper.pdf" },
        [&announced] { ++announced; });

    EXPECT_EQ(result.outcome, FulltextOutcome::ExtractFailed);
    EXPECT_EQ(announced, 1); // Announced before the extraction.
    ASSERT_TRUE(result.failure.has_value());
    EXPECT_EQ(result.failure->step, "fulltext extract failed");
    EXPECT_FALSE(result.failure->error.empty());
    EXPECT_EQ(quorval::test::read_text(folder.path() / "fulltext.txt"), "earlier text");
    // The failure is logged exactly once, and the record carries the same error text as the result
    // handed back to the caller.
    auto const records = capture.sink().find("fulltext extract failed");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, quorval::log::Level::Error);
    EXPECT_EQ(*records[0].field("paper"), "paper-1");
    EXPECT_EQ(*records[0].field("error"), result.failure->error);
}

// A paper without a PDF is read from its main document: a Word file or a
// plain text file, its text exactly as the document reader gives it.
TEST(FulltextStageDocument, MainDocumentTextIsWritten)
{
    // The attachment's file and kind, the bytes to store in it, and a piece of text that must turn
    // up in the output.
    struct Case {
        char const* file;
        records::AttachmentKind kind;
        std::string bytes;
        std::string_view needle;
    };
    std::vector<Case> const cases = {
        { "paper.docx", records::AttachmentKind::Docx, fulltext_stage_word_document("Word body"), "Word body" },
        { "notes.md", records::AttachmentKind::Markdown, "# Notes\n\nNo final line feed", "No final line feed" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        quorval::test::TempFolder folder("fulltext-stage");
        quorval::test::write_text(folder.path() / c.file, c.bytes);
        fulltext_stage_main_attachment(folder.path(), c.kind, c.file);

        int announced = 0;
        // No PDF path, so the stage turns to the main attachment. It reports the file it read as
        // the paper folder joined with the attachment's relative path.
        auto const result = run_fulltext_stage_blocking(
            { .paper_id = "paper-1", .paper_folder = folder.path(), .pdf_path = std::nullopt },
            [&announced] { ++announced; });

        EXPECT_EQ(result.outcome, FulltextOutcome::Written);
        EXPECT_EQ(result.source, FulltextSource::Document);
        EXPECT_EQ(result.file, folder.path() / c.file);
        EXPECT_EQ(announced, 1);
        auto const expected = doctext::extract_document_text(folder.path() / c.file);
        ASSERT_TRUE(expected.has_value()) << expected.error();
        auto const written = quorval::test::read_text(folder.path() / "fulltext.txt");
        EXPECT_EQ(written, *expected);
        // Guards against the reader giving an empty text, which the comparison above would accept
        // on both sides.
        EXPECT_NE(written.find(c.needle), std::string::npos) << written;
    }
}

// No document to read is not a failure: nothing is announced, logged or written.
TEST(FulltextStageDocument, NoMainDocumentDoesNothing)
{
    // kind, path and make_file together describe the folder before the run. make_file needs a
    // path, because the loop dereferences it to create the file; only the image row sets it.
    struct Case {
        char const* name;
        std::optional<records::AttachmentKind> kind; // None: no attachments.json.
        std::optional<std::string> path;
        bool make_file;
    };
    // Five ways to have nothing to read: an attachment with no file, a file that exists but is of
    // a kind not read for text, a file that is gone, a readable kind without a path, and no
    // attachments file at all. All must end alike, as NoDocument without a failure.
    Case const cases[] = {
        { "web link", records::AttachmentKind::WebUrl, std::nullopt, false },
        { "image", records::AttachmentKind::Image, "figure.png", true },
        { "missing on disk", records::AttachmentKind::Docx, "gone.docx", false },
        { "document without path", records::AttachmentKind::Text, std::nullopt, false },
        { "no attachments", std::nullopt, std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        quorval::log::ScopedCapture capture;
        quorval::test::TempFolder folder("fulltext-stage");
        if (c.make_file)
            quorval::test::write_text(folder.path() / *c.path, "bytes");
        // A URL is stored with each attachment, so the rows also show that an address alone is not
        // taken as a document to read.
        if (c.kind)
            fulltext_stage_main_attachment(folder.path(), *c.kind, c.path, "https://example.org/paper");

        int announced = 0;
        auto const result = run_fulltext_stage_blocking(
            { .paper_id = "paper-1", .paper_folder = folder.path(), .pdf_path = std::nullopt },
            [&announced] { ++announced; });

        EXPECT_EQ(result.outcome, FulltextOutcome::NoDocument);
        EXPECT_EQ(result.source, FulltextSource::None);
        EXPECT_FALSE(result.failure.has_value());
        EXPECT_EQ(announced, 0);
        EXPECT_FALSE(fs::exists(folder.path() / "fulltext.txt"));
        // Only Error records are ruled out here; a record of a lower level would pass.
        for (auto const& record : capture.sink().records())
            EXPECT_NE(record.level, quorval::log::Level::Error) << record.message;
    }
}

TEST(FulltextStageDocument, UnreadableDocumentIsAFailedStepAfterItsAnnouncement)
{
    quorval::log::ScopedCapture capture;
    quorval::test::TempFolder folder("fulltext-stage");
    // Starts with the letters a zip file starts with but has no archive behind them, so opening
    // the document fails after it has been found and announced.
    quorval::test::write_text(folder.path() / "paper.docx", "PK but not a zip archive");
    fulltext_stage_main_attachment(folder.path(), records::AttachmentKind::Docx, "paper.docx");

    int announced = 0;
    auto const result = run_fulltext_stage_blocking(
        { .paper_id = "paper-1", .paper_folder = folder.path(), .pdf_path = std::nullopt },
        [&announced] { ++announced; });

    EXPECT_EQ(result.outcome, FulltextOutcome::ExtractFailed);
    EXPECT_EQ(announced, 1);
    ASSERT_TRUE(result.failure.has_value());
    EXPECT_EQ(result.failure->step, "fulltext extract failed");
    // For a document the record is named "document text extract failed", while the step in the
    // result keeps the name the PDF path uses. The zero count makes sure the same failure is not
    // logged a second time under the step's name.
    EXPECT_EQ(fulltext_stage_count(capture.sink(), "fulltext extract failed"), 0u);
    auto const records = capture.sink().find("document text extract failed");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, quorval::log::Level::Error);
    EXPECT_EQ(*records[0].field("error"), result.failure->error);
    EXPECT_FALSE(fs::exists(folder.path() / "fulltext.txt"));
}

// A write that fails is a failed step for every source, and what stood in
// the place of fulltext.txt stays as it was.
TEST(FulltextStageWrite, FailedWriteIsAFailedStepForEverySource)
{
    quorval::log::ScopedCapture capture;
    quorval::test::TempFolder folder("fulltext-stage");
    // A directory with a file in it takes the name the stage wants to write to. A regular file
    // can't replace it, so the write fails while the folder around it stays usable, and the file
    // inside shows afterwards whether anything was removed.
    fs::create_directory(folder.path() / "fulltext.txt");
    quorval::test::write_text(folder.path() / "fulltext.txt" / "inside", "kept");
    FulltextStageArxiv arxiv;
    arxiv.server.serve("/html/2301.00007", fulltext_stage_page(), "text/html");
    quorval::test::write_text(folder.path() / "notes.txt", "plain text");
    fulltext_stage_main_attachment(folder.path(), records::AttachmentKind::Text, "notes.txt");

    auto const html = run_arxiv_html_stage_blocking(
        fulltext_stage_html_input(folder.path(), "2301.00007", true, true), make_arxiv_html_client("lab@example.org"),
        arxiv.urls);
    // Only the write failed, so the page still counts as read and its two references are still
    // handed on for the later stage.
    EXPECT_EQ(html.outcome, ArxivHtmlOutcome::WriteFailed);
    EXPECT_TRUE(html.page_read());
    EXPECT_EQ(html.references.size(), 2u);
    ASSERT_TRUE(html.failure.has_value());
    EXPECT_EQ(html.failure->step, "fulltext write failed");
    EXPECT_FALSE(html.failure->error.empty());

    auto const document = run_fulltext_stage_blocking(
        { .paper_id = "paper-1", .paper_folder = folder.path(), .pdf_path = std::nullopt });
    EXPECT_EQ(document.outcome, FulltextOutcome::WriteFailed);
    ASSERT_TRUE(document.failure.has_value());
    EXPECT_EQ(document.failure->step, "fulltext write failed");

    // One record from each run, in the order of the runs, so the first belongs to the HTML stage
    // and is compared with its error. Swapping the two calls above would break this.
    auto const records = capture.sink().find("fulltext write failed");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, quorval::log::Level::Error);
    EXPECT_EQ(*records[0].field("paper"), "paper-1");
    EXPECT_EQ(*records[0].field("error"), html.failure->error);
    // Use of the page is logged although its text could not be stored, in line with page_read()
    // being true.
    EXPECT_EQ(fulltext_stage_count(capture.sink(), "arxiv-html: used HTML version for fulltext/references"), 1u);
    EXPECT_EQ(quorval::test::read_text(folder.path() / "fulltext.txt" / "inside"), "kept");
}

} // namespace
