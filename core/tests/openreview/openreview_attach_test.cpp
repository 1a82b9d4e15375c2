/*
 * Runs attach_openreview_to_paper on a temporary paper folder, with two local HTTP servers in
 * place of the two OpenReview APIs. A test writes metadata.yaml and perhaps some PDFs or an
 * attachment list, scripts answers for "/notes" and "/pdf", calls the fixture's attach(), and
 * compares the returned result with what is then on disk. The fixture owns the folder, the servers
 * and the log capture, so state lasts through one test; the tests that loop over cases therefore
 * reset files or captured lines at the top of each round. Tests that depend on PDFium opening the
 * download are skipped where the engine is absent.
 */
#include "openreview/openreview_import.h"

#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "openreview/openreview_api.h"
#include "net/service_urls.h"
#include "records/attachments.h"
#include "records/metadata_yaml.h"
#include "support/fake_http_server.h"
#include "support/pdf_engine.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {
// The table these tests' writers of paper folders meet in, as the program's
// writers meet in the services' one.
quorval::rt::KeyedLocks openreview_attach_folder_locks;
} // namespace

namespace quorval::openreview {
namespace {

using imports::ImportServices;
using imports::ManualImportResult;

namespace fs = std::filesystem;

// The extra noteId has to be dropped when the link is parsed: the expected record holds just the
// id, and its url is rebuilt without the noteId part.
constexpr std::string_view kAttachTestUrl = "https://openreview.net/forum?id=rJ4km2R5t7&noteId=x";
constexpr std::string_view kAttachTestPaper = "paper-1";

// Gives the bytes of a real one-page PDF. A bare "%PDF-1.4" header is enough for files that
// already lie in a folder, but a downloaded body is opened with PDFium before it is accepted.
std::string openreview_attach_test_pdf()
{
    test::PdfMaker pdf;
    pdf.add_page().text(72, 700, 14, "Learning Sparse Graphs Quickly");
    return pdf.bytes();
}

// A version 2 note without a venue, with an id that differs from the paper's.
constexpr std::string_view kAttachTestNote = R"({"notes":[{"id":"rJ4km2R5t7","content":{
    "title":{"value":"Learning Sparse Graphs Quickly"},
    "authors":{"value":["Ada Lovelace"]},"abstract":{"value":"We learn."},
    "keywords":{"value":["graphs"]},"venueid":{"value":"ICLR.cc/2024/Conference"},
    "arxiv":{"value":"2401.01234"},"doi":{"value":"10.1000/note"}}}]})";

class OpenReviewAttachTest : public ::testing::Test {
protected:
    // The servers are members and so are already built when this body runs, which is why their
    // base URLs can be read here. The folder is created but left empty: each test decides whether
    // there is a metadata.yaml.
    OpenReviewAttachTest()
    {
        urls.set(net::Service::OpenReviewApi2, v2.base_url());
        urls.set(net::Service::OpenReviewApi, v1.base_url());
        fs::create_directories(folder);
    }

    // Calls the function under test with services made afresh each time, so neither the lock table
    // nor the OpenReview context carries over from one call to the next. Runtime and URLs are lent
    // by the fixture and outlive the call.
    AttachOpenReviewResult attach(std::string_view input = kAttachTestUrl, std::string_view paper = kAttachTestPaper)
    {
        ImportServices services { .runtime = &runtime, .urls = &urls,
            .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };
        // The sleep function returns true at once, so a wait asked for by the context costs the
        // test no time.
        services.openreview = std::make_shared<openreview::OpenReviewContext>(urls,
            openreview::OpenReviewContextOptions { .clock = {}, .waiting = { .sleep = [](auto) { return true; }, .now = {} }, .http = {} });
        return attach_openreview_to_paper(
            { universe.path().string(), std::string(paper), std::string(input) }, services);
    }

    // Reads the record back from disk instead of from the result, so the checks cover what was
    // written. If parsing fails the test is marked as failed and an empty record is returned,
    // which lets the remaining checks run without touching a missing value.
    records::PaperMetadata metadata() const
    {
        auto parsed = records::parse_metadata_yaml(test::read_text(folder / "metadata.yaml"));
        EXPECT_TRUE(parsed.has_value()) << parsed.error();
        return parsed.value_or(records::PaperMetadata {});
    }

    // Gives an empty list both when the file cannot be read and when there is none, so a caller
    // that must tell the two apart has to look for attachments.json itself.
    std::vector<records::Attachment> attachments() const
    {
        auto stored = records::read_attachments_file_blocking(folder);
        if (!stored || !*stored)
            return {};
        return (*stored)->items;
    }

    static records::Attachment entry(records::AttachmentKind kind, std::optional<std::string> path,
        std::optional<std::string> url, bool is_main)
    {
        records::Attachment item;
        // The id ends in the number of the kind, so the entries of one list have distinct ids as
        // long as no two share a kind.
        item.id = "00000000-0000-4000-8000-00000000000" + std::to_string(static_cast<int>(kind));
        item.kind = kind;
        item.path = std::move(path);
        item.url = std::move(url);
        item.is_main = is_main;
        item.added_at = 1;
        return item;
    }

    rt::Runtime runtime;
    net::ServiceUrls urls;
    quorval::testing::FakeHttpServer v2;
    quorval::testing::FakeHttpServer v1;
    test::TempFolder universe;
    // Initialised from universe, so it must stay declared after it: members are built in the order
    // of declaration.
    fs::path folder = universe.path() / std::string(kAttachTestPaper);
    // Collects log lines for as long as the fixture lives. A test that counts lines per case has
    // to clear the sink between cases.
    log::ScopedCapture capture;
};

TEST_F(OpenReviewAttachTest, MergesTheNoteIntoTheRecordAndKeepsAPdfTheFolderHas)
{
    test::write_text(folder / "metadata.yaml", "id: old\nopenreview_id: oldid12345\ntitle: Kept Title\n"
                                               "keywords: [mine]\nvenue: Old Venue\ndoi: 10.1/mine\n"
                                               "reading_note: keep me\n");
    // Neither the name nor the capital extension matches paper-1.pdf, yet the file counts as the
    // paper's PDF and stops the download. No "/pdf" answer is scripted for this test.
    test::write_text(folder / "Paper.PDF", "%PDF-1.4 already here");
    v2.serve("/notes", std::string(kAttachTestNote));

    auto const result = attach();

    // Comparing the whole struct also pins the error and code members, which must be unset on
    // success. Not downloading is no failure here: ok stays true.
    EXPECT_EQ(result, (AttachOpenReviewResult { .ok = true, .openreview_id = "rJ4km2R5t7", .downloaded_pdf = false,
                          .metadata_path = (folder / "metadata.yaml").string() }));
    auto const meta = metadata();
    // The file said "old"; the folder's name wins over it.
    EXPECT_EQ(meta.id, kAttachTestPaper);
    EXPECT_EQ(meta.openreview_id, "rJ4km2R5t7");           // Replaced.
    EXPECT_EQ(meta.venue, std::nullopt);                   // The note has none.
    EXPECT_EQ(meta.venue_id, "ICLR.cc/2024/Conference");   // Always the note's.
    EXPECT_EQ(meta.title, "Kept Title");                   // The paper's own.
    EXPECT_EQ(meta.authors, (std::vector<std::string> { "Ada Lovelace" })); // The paper had none.
    EXPECT_EQ(meta.keywords, (std::vector<std::string> { "mine" }));
    EXPECT_EQ(meta.abstract, "We learn.");
    EXPECT_EQ(meta.arxiv_id, "2401.01234");
    EXPECT_EQ(meta.doi, "10.1/mine");
    EXPECT_EQ(meta.url, "https://openreview.net/forum?id=rJ4km2R5t7");
    EXPECT_EQ(meta.pdf_url, "https://openreview.net/pdf?id=rJ4km2R5t7");
    // A key the record type does not know is carried through the rewrite in extra, so a reader's
    // own additions survive an attach.
    ASSERT_EQ(meta.extra.size(), 1u);
    EXPECT_EQ(meta.extra[0].first, "reading_note");
    EXPECT_FALSE(fs::exists(folder / "attachments.json"));
    ASSERT_EQ(v2.requests().size(), 1u); // No PDF asked for.
}

TEST_F(OpenReviewAttachTest, ABlankRecordIsRewrittenFromTheNote)
{
    // Text of nothing but blanks counts as a record without values, not as broken YAML, so each
    // field is free to be filled from the note.
    test::write_text(folder / "metadata.yaml", "  \n");
    // An existing PDF keeps the download out of this test, which therefore needs no PDF engine.
    test::write_text(folder / "notes.pdf", "%PDF-1.4");
    v2.serve("/notes", std::string(kAttachTestNote));

    ASSERT_TRUE(attach().ok);

    auto const meta = metadata();
    EXPECT_EQ(meta.id, kAttachTestPaper);
    EXPECT_EQ(meta.title, "Learning Sparse Graphs Quickly");
    EXPECT_EQ(meta.keywords, (std::vector<std::string> { "graphs" }));
    EXPECT_EQ(meta.doi, "10.1000/note");
}

TEST_F(OpenReviewAttachTest, ADownloadedPdfBecomesTheOnlyMainEntryUnlessAListedPdfIsThere)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    using records::AttachmentKind;
    // The download is stored under the folder's name, here paper-1.pdf.
    auto const pdf_name = std::string(kAttachTestPaper) + ".pdf";
    struct Case {
        std::string_view name;
        std::vector<records::Attachment> listed; // Empty: no attachments.json.
        std::vector<std::string> want_paths;     // Of the list afterwards, in order.
    };
    Case const cases[] = {
        // Readers make the list from the folder's files, the new PDF among them.
        { "no list", {}, {} },
        { "only a web link as main", { entry(AttachmentKind::WebUrl, std::nullopt, "https://example.org", true) },
            { pdf_name, "" } },
        // The listed file is gone: the download takes its place.
        { "a listed pdf whose file is missing", { entry(AttachmentKind::Pdf, "old.pdf", std::nullopt, true),
                                                      entry(AttachmentKind::Image, "fig.png", std::nullopt, false) },
            { pdf_name, "fig.png" } },
        // The paper has its PDF in a subfolder: the list is left as it is.
        { "a listed pdf that is there", { entry(AttachmentKind::Pdf, "files/main.pdf", std::nullopt, true) },
            { "files/main.pdf" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the paper-1.pdf of the round before would still be there, and the next
        // attach would find a PDF and download nothing.
        fs::remove_all(folder);
        fs::create_directories(folder / "files");
        // Present in every round, and every round still expects a download: a PDF in a subfolder
        // does not count as one the folder has. It matters in the last case alone, where the list
        // names it.
        test::write_text(folder / "files" / "main.pdf", "%PDF-1.4");
        test::write_text(folder / "metadata.yaml", "title: Kept Title\n");
        if (!c.listed.empty()) {
            // This write has finished before attach() starts, so it does no harm that attach()
            // locks through a different table.
            ASSERT_TRUE(records::write_attachments_file_blocking(openreview_attach_folder_locks, folder,
                c.listed).has_value());
        }
        v2.serve("/notes", std::string(kAttachTestNote));
        v2.serve("/pdf", openreview_attach_test_pdf(), "application/pdf");

        auto const result = attach();

        EXPECT_TRUE(result.ok);
        EXPECT_TRUE(result.downloaded_pdf);
        EXPECT_TRUE(fs::is_regular_file(folder / pdf_name));
        auto const items = attachments();
        std::vector<std::string> paths;
        int mains = 0;
        for (auto const& item : items) {
            // A web link has no path and shows up as an empty string in want_paths.
            paths.push_back(item.path.value_or(""));
            mains += item.is_main ? 1 : 0;
        }
        EXPECT_EQ(paths, c.want_paths);
        // A list that is not empty has exactly one main entry. In the web link case the link
        // started as main; afterwards paper-1.pdf stands first with the mark and the link has lost
        // it, so the sum is 1 and not 2.
        EXPECT_EQ(mains, items.empty() ? 0 : 1);
        // Skips the case whose list stays as it was, where the first path is files/main.pdf and
        // there is no download entry to check.
        if (!items.empty() && items[0].path == pdf_name) {
            EXPECT_TRUE(items[0].is_main);
            EXPECT_EQ(items[0].url, "https://openreview.net/pdf?id=rJ4km2R5t7");
        }
    }
}

TEST_F(OpenReviewAttachTest, APdfThatCannotBeHadLeavesTheRecordUpdatedAndNoFile)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    struct Case {
        std::string_view name;
        std::string body;
        std::string_view type;
        // The exact text expected in the warning's "error" field.
        std::string_view logged;
    };
    Case const cases[] = {
        { "an HTML page", "<html>sign in</html>", "text/html",
            "OpenReview sent text/html instead of a PDF for rJ4km2R5t7" },
        { "a PDF PDFium cannot open", "%PDF-1.7\nno objects here\n", "application/pdf",
            "downloaded PDF for rJ4km2R5t7 failed structural validation (pdfium could not parse)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The count of warnings below is per case; lines kept from the first round would make it 2
        // in the second.
        capture.sink().clear();
        test::write_text(folder / "metadata.yaml", "title: Kept Title\n");
        v2.serve("/notes", std::string(kAttachTestNote));
        v2.serve("/pdf", c.body, std::string(c.type));

        auto const result = attach();

        // A failed download does not fail the attach. The record is updated all the same, and the
        // PDF's failure shows in downloaded_pdf and in the log.
        EXPECT_TRUE(result.ok);
        EXPECT_FALSE(result.downloaded_pdf);
        EXPECT_EQ(metadata().openreview_id, "rJ4km2R5t7");
        // The rejected body must not stay behind under the PDF's name, where a later attach would
        // take it for the paper's PDF.
        EXPECT_FALSE(fs::exists(folder / (std::string(kAttachTestPaper) + ".pdf")));
        EXPECT_FALSE(fs::exists(folder / "attachments.json"));
        auto const warnings = capture.sink().find("attach_openreview: PDF download failed; metadata still updated");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(*warnings[0].field("paper"), kAttachTestPaper);
        EXPECT_EQ(*warnings[0].field("error"), c.logged);
    }
}

TEST_F(OpenReviewAttachTest, RefusalsLeaveThePaperAsItWas)
{
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
    std::string const invalid_utf8 = "title: \xff\xfe\n";
    struct Case {
        std::string_view name;
        std::string_view input;
        std::string paper;
        std::optional<std::string> metadata; // nullopt: no metadata.yaml.
        AttachOpenReviewResult want;
        // Whether the note is requested before the refusal. Bad input, a bad paper id and missing
        // files are refused without network traffic, while the content of metadata.yaml is judged
        // after the note has arrived.
        bool asks;
    };
    auto const failure = [](std::string message, std::string_view code) {
        return openreview_attach_failure(std::move(message), code);
    };
    Case const cases[] = {
        { "blank input", " \t ", "paper-1", "title: T\n", failure("empty input", "parse-error"), false },
        { "a bare id", "rJ4km2R5t7", "paper-1", "title: T\n",
            failure("could not parse OpenReview id from input", "parse-error"), false },
        { "a paper id that leaves the root", kAttachTestUrl, "../paper-1", "title: T\n",
            failure("invalid paper id: \"../paper-1\" (a paper id is one folder name directly in the universe root)",
                "parse-error"),
            false },
        { "no such paper", kAttachTestUrl, "paper-2", "title: T\n",
            failure("paper folder not found: " + (universe.path() / "paper-2").string(), "not-found"), false },
        { "no metadata.yaml", kAttachTestUrl, "paper-1", std::nullopt,
            failure("metadata.yaml missing in paper folder", "not-found"), false },
        { "not YAML", kAttachTestUrl, "paper-1", "title: [unclosed\n", {}, true },
        { "not UTF-8", kAttachTestUrl, "paper-1", invalid_utf8, failure("metadata.yaml is not UTF-8 text", "unknown"),
            true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The paper folder stays and just its record is renewed. Cases that name another paper
        // still write to paper-1, which shows that a refusal leaves the neighbour alone too.
        fs::remove(folder / "metadata.yaml");
        if (c.metadata)
            test::write_text(folder / "metadata.yaml", *c.metadata);
        v2.serve("/notes", std::string(kAttachTestNote));
        // The server's list of requests grows over the rounds, so each case looks at the
        // difference.
        auto const asked_before = v2.requests().size();

        auto const result = attach(c.input, c.paper);

        EXPECT_EQ(v2.requests().size() - asked_before, c.asks ? 1u : 0u);
        // The YAML case leaves want empty because the message ends in the parser's own words; for
        // it the code and the start of the message are compared.
        if (c.want.error) {
            EXPECT_EQ(result, c.want);
        } else {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.code, "unknown");
            EXPECT_TRUE(result.error.value_or("").starts_with("metadata.yaml is not valid YAML: "))
                << result.error.value_or("");
        }
        if (c.metadata) {
            EXPECT_EQ(test::read_text(folder / "metadata.yaml"), *c.metadata);
        }
    }

    // A record that cannot be read is not replaced by one made without it.
    fs::remove(folder / "metadata.yaml");
    // A directory under the file's name exists but cannot be read as text, which forces a read
    // error whatever the user's rights are.
    fs::create_directory(folder / "metadata.yaml");
    v2.serve("/notes", std::string(kAttachTestNote));
    auto const unreadable = attach();
    EXPECT_FALSE(unreadable.ok);
    EXPECT_EQ(unreadable.code, "unknown");
    EXPECT_TRUE(unreadable.error.value_or("").starts_with("read metadata.yaml: ")) << unreadable.error.value_or("");
    EXPECT_TRUE(fs::is_directory(folder / "metadata.yaml"));
    // Works because the directory is empty, and frees the name for the file written next.
    fs::remove(folder / "metadata.yaml");

    // The note's own failure comes through with its code.
    test::write_text(folder / "metadata.yaml", "title: T\n");
    // The version 1 server has no answer scripted, so the search fails in both versions and the
    // message names both.
    v2.serve("/notes", "", "application/json", 404);
    auto const missing = attach();
    EXPECT_EQ(missing, failure("openreview id not found in v1 or v2: rJ4km2R5t7", "not-found"));
    EXPECT_EQ(test::read_text(folder / "metadata.yaml"), "title: T\n");
}

} // namespace
} // namespace quorval::openreview
