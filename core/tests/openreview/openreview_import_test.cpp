/*
 * Runs the OpenReview import against two fake HTTP hosts, one for each API version, and checks the
 * returned result, the files written and the requests sent. A typical test serves canned routes,
 * calls run(), which imports into a temporary universe with services built on the fixture's
 * addresses, and then inspects the paper folders and request logs. Routes and index rows must be
 * in place before the call, since the import reads them while it runs. Other cases cover the
 * shared request limiter, duplicates, failure codes, a run with no PDF engine and paths the file
 * system refuses.
 */
#include "openreview/openreview_import.h"

#include "base/clock.h"
#include "base/runtime.h"
#include "db/index_db.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_files.h"
#include "net/service_urls.h"
#include "pdf/pdfium.h"
#include "records/attachments.h"
#include "records/metadata_yaml.h"
#include "support/fake_http_server.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "support/pdf_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::openreview {
namespace {

using imports::ImportServices;
using imports::ManualImportResult;

namespace fs = std::filesystem;

constexpr std::string_view kOpenReviewImportTestId = "rJ4km2R5t7";
constexpr std::string_view kOpenReviewImportTestTitle = "Learning Sparse Graphs Quickly";

std::string openreview_import_test_pdf()
{
    test::PdfMaker pdf;
    pdf.add_page().text(72, 700, 14, "Learning Sparse Graphs Quickly");
    return pdf.bytes();
}

// A version 2 note in the API's shape.
std::string openreview_import_test_v2_note()
{
    // In a raw string each \n stays a backslash and an n, which the JSON parser later turns into a
    // line break inside the BibTeX. The padding around the abstract is deliberate, and the arXiv
    // id and DOI appear nowhere but in the BibTeX entry, so the record test can tell where they
    // were taken from.
    return R"({"notes":[{"id":"rJ4km2R5t7","forum":"rJ4km2R5t7","content":{
        "title":{"value":"Learning Sparse Graphs Quickly"},
        "authors":{"value":["Ada Lovelace","Alan Turing"]},
        "abstract":{"value":"  We learn sparse graphs. "},
        "keywords":{"value":["graphs","sparsity"]},
        "venue":{"value":"ICLR 2024 poster"},"venueid":{"value":"ICLR.cc/2024/Conference"},
        "pdf":{"value":"/pdf/0123abcd.pdf"},
        "_bibtex":{"value":"@inproceedings{lovelace2024,\n title={Learning Sparse Graphs Quickly},\n eprint={2401.01234},\n doi={10.1000/Sparse.1}\n}"}}}],"count":1})";
}

class OpenReviewImportTest : public ::testing::Test {
protected:
    OpenReviewImportTest()
    {
        urls.set(net::Service::OpenReviewApi2, v2.base_url());
        urls.set(net::Service::OpenReviewApi, v1.base_url());
    }

    // Each call builds a new context from the current urls, so request permits used by one run
    // don't count against the next, and a test may change an address between runs. The runtime and
    // urls are passed as pointers to fixture members, so the result must not outlive the fixture.
    ImportServices services()
    {
        ImportServices made { .runtime = &runtime, .urls = &urls,
            .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };
        // Waits after a rate limit pass at once.
        made.openreview = std::make_shared<openreview::OpenReviewContext>(urls,
            openreview::OpenReviewContextOptions { .clock = {}, .waiting = { .sleep = [](auto) { return true; }, .now = {} }, .http = {} });
        return made;
    }

    ManualImportResult run(std::string_view id = kOpenReviewImportTestId)
    {
        return import_openreview(id, universe.path(), services());
    }

    // Runs SQL on the index inside the universe that run() imports into, so the import sees these
    // rows. A failed ASSERT here leaves only this helper; the calling test carries on.
    void index(std::string const& sql)
    {
        auto db = db::open_index_db(universe.path());
        ASSERT_TRUE(db.has_value()) << db.error().text();
        auto done = (*db)->call([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    // The paper folders: the universe's entries but its own hidden folder.
    std::vector<fs::path> paper_folders() const
    {
        // Plain files count too, not just directories, and the order is whatever the directory
        // iterator gives, so callers check the size before using an element.
        std::vector<fs::path> folders;
        for (auto const& entry : fs::directory_iterator(universe.path())) {
            if (!entry.path().filename().string().starts_with("."))
                folders.push_back(entry.path());
        }
        return folders;
    }

    rt::Runtime runtime;
    net::ServiceUrls urls;
    quorval::testing::FakeHttpServer v2;
    quorval::testing::FakeHttpServer v1;
    test::TempFolder universe;
};

TEST_F(OpenReviewImportTest, StoresTheNotesRecordAndItsCheckedPdf)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    v2.serve("/notes", openreview_import_test_v2_note());
    v2.serve("/pdf", openreview_import_test_pdf(), "application/pdf");

    auto const result = run();

    ASSERT_TRUE(result.ok) << result.error.value_or("");
    auto const folders = paper_folders();
    ASSERT_EQ(folders.size(), 1u);
    // The folder's name doubles as the paper id: it is expected again as the PDF's file name and
    // as the id in the metadata.
    auto const id = folders[0].filename().string();
    EXPECT_EQ(id.size(), 36u);
    // Comparing the whole struct also proves that error and code stayed unset.
    EXPECT_EQ(result, (ManualImportResult { .ok = true, .mode = "openreview", .folder_path = folders[0].string(),
                          .pdf_path = (folders[0] / (id + ".pdf")).string(),
                          .metadata_path = (folders[0] / "metadata.yaml").string() }));

    auto const meta = records::parse_metadata_yaml(test::read_text(folders[0] / "metadata.yaml"));
    ASSERT_TRUE(meta.has_value()) << meta.error();
    EXPECT_EQ(meta->id, id);
    EXPECT_EQ(meta->openreview_id, "rJ4km2R5t7");
    EXPECT_EQ(meta->title, kOpenReviewImportTestTitle);
    EXPECT_EQ(meta->authors, (std::vector<std::string> { "Ada Lovelace", "Alan Turing" }));
    // The note was served with two leading spaces and one trailing space; the stored abstract is
    // trimmed.
    EXPECT_EQ(meta->abstract, "We learn sparse graphs.");
    EXPECT_EQ(meta->keywords, (std::vector<std::string> { "graphs", "sparsity" }));
    EXPECT_EQ(meta->venue, "ICLR 2024 poster");
    EXPECT_EQ(meta->venue_id, "ICLR.cc/2024/Conference");
    // Both ids come out of the note's BibTeX entry, and the DOI keeps its capital S.
    EXPECT_EQ(meta->arxiv_id, "2401.01234");
    EXPECT_EQ(meta->doi, "10.1000/Sparse.1");
    // The stored addresses name the public site even though the bytes came from the fake host, so
    // a local API address never ends up in a record.
    EXPECT_EQ(meta->url, "https://openreview.net/forum?id=rJ4km2R5t7");
    EXPECT_EQ(meta->pdf_url, "https://openreview.net/pdf?id=rJ4km2R5t7");
    // The served note carries no date, and none is made up.
    EXPECT_EQ(meta->published, std::nullopt);

    auto const attachments = records::read_attachments_file_blocking(folders[0]);
    // Two layers must both hold a value before items can be read: the outcome of the read and the
    // optional inside it.
    ASSERT_TRUE(attachments.has_value() && attachments->has_value());
    ASSERT_EQ((*attachments)->items.size(), 1u);
    auto const& pdf = (*attachments)->items[0];
    EXPECT_EQ(pdf.kind, records::AttachmentKind::Pdf);
    EXPECT_EQ(pdf.path, id + ".pdf");
    EXPECT_EQ(pdf.url, "https://openreview.net/pdf?id=rJ4km2R5t7");
    EXPECT_TRUE(pdf.is_main);
    EXPECT_EQ(pdf.mime_type, "application/pdf");

    auto const requests = v2.requests();
    // One request for the note and one for the PDF. Version 1 is not asked once version 2 has the
    // note.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/notes");
    EXPECT_EQ(requests[1].path, "/pdf");
    EXPECT_EQ(requests[1].query, "id=rJ4km2R5t7");
    EXPECT_TRUE(v1.requests().empty());
}

// The import and the pipeline's source stage pace against one limiter when
// they share the program's context: four requests pass at once between
// them, the fifth waits for the next permit.
TEST_F(OpenReviewImportTest, AnImportAndThePipelineShareOneLimiter)
{
    v2.serve("/notes", openreview_import_test_v2_note());
    v2.serve("/pdf", openreview_import_test_pdf(), "application/pdf");
    // The sleep callback records each delay but leaves the manual clock where it is, so no permit
    // can come back through elapsed time and the count below stays exact.
    std::vector<std::chrono::steady_clock::duration> waits;
    auto const clock = std::make_shared<rt::ManualClock>();
    auto const context = std::make_shared<openreview::OpenReviewContext>(urls,
        openreview::OpenReviewContextOptions { .clock = clock,
            .waiting = { .sleep = [&waits](std::chrono::milliseconds delay) { return waits.push_back(delay), true; }, .now = {} },
            .http = {} });
    ImportServices shared { .runtime = &runtime, .urls = &urls,
        .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };
    // The import and the files object must hold the same context pointer; with two contexts each
    // would have its own permits and the fifth request would not wait.
    shared.openreview = context;
    auto const files = make_openreview_api_files(context);

    // The import spends two permits, for the note and the PDF, and each note_attachments call
    // spends one: 2 + 1 + 1 = 4, all without a wait.
    ASSERT_TRUE(import_openreview(kOpenReviewImportTestId, universe.path(), shared).ok);
    ASSERT_TRUE(files->note_attachments(kOpenReviewImportTestId).has_value());
    ASSERT_TRUE(files->note_attachments(kOpenReviewImportTestId).has_value());
    EXPECT_TRUE(waits.empty());

    ASSERT_TRUE(files->note_attachments(kOpenReviewImportTestId).has_value());
    // The fifth request waits once, for 500 ms. The callback returns true, so the request is still
    // sent and the host has seen five.
    EXPECT_EQ(waits, (std::vector<std::chrono::steady_clock::duration> { std::chrono::milliseconds(500) }));
    EXPECT_EQ(v2.requests().size(), 5u);
}

TEST_F(OpenReviewImportTest, WithoutTheProgramsContextNothingIsSent)
{
    v2.serve("/notes", openreview_import_test_v2_note());
    // The openreview pointer is left empty here. Both entry points must report that as a failed
    // result rather than use the pointer.
    ImportServices const without { .runtime = &runtime, .urls = &urls,
        .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };

    auto const imported = import_openreview(kOpenReviewImportTestId, universe.path(), without);
    EXPECT_FALSE(imported.ok);
    EXPECT_EQ(imported.code, "network");
    EXPECT_TRUE(paper_folders().empty());
    // Made only after the check that the import left no folder, because paper_folders() would
    // count p1 as well.
    fs::create_directories(universe.path() / "p1");
    test::write_text(universe.path() / "p1" / "metadata.yaml", "title: Kept\n");
    auto const attached = attach_openreview_to_paper(
        { .root_path = universe.path().string(), .paper_id = "p1", .url_or_id = "https://openreview.net/forum?id=rJ4km2R5t7" },
        without);
    EXPECT_FALSE(attached.ok);
    EXPECT_EQ(attached.code, "network");
    EXPECT_EQ(test::read_text(universe.path() / "p1" / "metadata.yaml"), "title: Kept\n");
    EXPECT_TRUE(v2.requests().empty());
}

TEST_F(OpenReviewImportTest, ANoteOnlyVersionOneHasIsDownloadedFromVersionOne)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    // Version 1 notes hold the title as a bare string, where version 2 wraps it in an object with
    // a value key.
    v1.serve("/notes", R"({"notes":[{"id":"rJ4km2R5t7","content":{"title":"Learning Sparse Graphs Quickly"}}]})");
    v1.serve("/pdf", openreview_import_test_pdf(), "application/pdf");

    auto const result = run();

    ASSERT_TRUE(result.ok) << result.error.value_or("");
    // Version 2 is asked for the note alone. Having no route for it, it is not tried for the PDF,
    // which comes from the host that had the note.
    EXPECT_EQ(v2.requests().size(), 1u);
    ASSERT_EQ(v1.requests().size(), 2u);
    EXPECT_EQ(v1.requests()[1].path, "/pdf");
}

TEST_F(OpenReviewImportTest, PapersTheIndexHoldsAreRefused)
{
    // p1 matches by note id under an unrelated title. p2 has no note id and its title differs from
    // the served one in case and punctuation, so it can match only if titles are compared in a
    // normalised form.
    index(R"sql(INSERT INTO papers (id, folder_path, openreview_id, title) VALUES
        ('p1', '/u/p1', 'rJ4km2R5t7', 'Another Title Entirely'),
        ('p2', '/u/p2', NULL, 'Learning sparse graphs, quickly!');)sql");
    v2.serve("/notes", openreview_import_test_v2_note());

    auto const by_id = run();
    EXPECT_EQ(by_id, (ManualImportResult { .mode = "openreview", .folder_path = "/u/p1",
                         .error = "already imported: rJ4km2R5t7", .code = "already-imported" }));
    // The id is looked up in the index before anything is sent, so a known note costs no request.
    EXPECT_TRUE(v2.requests().empty());

    // The same paper under another note id: its title is already there.
    auto const by_title = run("Bx9km2R5t7");
    // The fake host serves the same note whatever id is asked for. The message quotes the note's
    // title, not the spelling held in the index.
    EXPECT_EQ(by_title, (ManualImportResult { .mode = "openreview", .folder_path = "/u/p2",
                            .error = "a paper with this title is already in the library: Learning Sparse Graphs Quickly",
                            .code = "duplicate-title" }));
    // The title is known only once the note has been fetched, hence one request; the refusal comes
    // before the PDF is asked for.
    EXPECT_EQ(v2.requests().size(), 1u);
    EXPECT_TRUE(paper_folders().empty());
}

TEST_F(OpenReviewImportTest, FailuresCarryTheirCodesAndLeaveNoFolder)
{
    struct Case {
        std::string_view name;
        std::string note;     // Served by version 2; empty: neither host has it.
        // Has no effect when note is empty, since no route is then registered and the host gives
        // its own answer.
        int note_status;
        std::string pdf;      // Empty: no route.
        std::string pdf_type;
        std::string_view error;
        std::string_view code;
        // Without an engine the structural check lets these bytes through, so the damaged PDF
        // would import and the expected error would never appear.
        bool needs_engine;
    };
    Case const cases[] = {
        { "nowhere", "", 404, "", "", "openreview id not found in v1 or v2: rJ4km2R5t7", "not-found", false },
        { "rate limited", "{}", 429, "", "", "OpenReview is limiting requests right now. Try again in a minute.",
            "rate-limited", false },
        { "note not JSON", "<html>", 200, "", "", "v2 json parse: expected value at line 1 column 1", "parse-error",
            false },
        { "no pdf", openreview_import_test_v2_note(), 200, "", "", "OpenReview answered HTTP 404", "not-found", false },
        { "sign-in page", openreview_import_test_v2_note(), 200, "<html>Sign in</html>", "text/html",
            "OpenReview sent text/html instead of a PDF for rJ4km2R5t7", "not-found", false },
        { "damaged pdf", openreview_import_test_v2_note(), 200, "%PDF-1.7\nthis is no PDF at all\n",
            "application/pdf",
            "downloaded PDF failed structural validation (pdfium could not parse) from "
            "https://openreview.net/pdf?id=rJ4km2R5t7",
            "not-found", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_engine && !test::pdf_engine_available())
            continue;
        // A new server for each case keeps an earlier case's routes from answering. The address
        // has to change before run(), which builds its context from urls. Version 1 stays without
        // routes throughout.
        quorval::testing::FakeHttpServer api;
        urls.set(net::Service::OpenReviewApi2, api.base_url());
        if (!c.note.empty())
            api.serve("/notes", c.note, "application/json", c.note_status);
        if (!c.pdf.empty())
            api.serve("/pdf", c.pdf, c.pdf_type);

        auto const result = run();

        // Whole-struct equality also requires that no folder, PDF or metadata path is reported.
        EXPECT_EQ(result, (ManualImportResult { .mode = "openreview", .error = std::string(c.error),
                              .code = std::string(c.code) }));
        EXPECT_TRUE(paper_folders().empty());
    }
}

TEST_F(OpenReviewImportTest, WithoutAPdfEngineTheCheckPasses)
{
    v2.serve("/notes", openreview_import_test_v2_note());
    // The same bytes that the damaged PDF case above expects to be refused when an engine is
    // present.
    v2.serve("/pdf", "%PDF-1.7\nthis is no PDF at all\n", "application/pdf");
    char const* engine = std::getenv("PDFIUM_DYNAMIC_LIB_PATH");
    // Copied into a string because setenv may invalidate the pointer getenv returned. The optional
    // keeps an unset variable apart from one set to an empty value.
    std::optional<std::string> const saved = engine ? std::optional<std::string>(engine) : std::nullopt;
    ::setenv("PDFIUM_DYNAMIC_LIB_PATH", (universe.path() / "no-such-libpdfium.so").c_str(), 1);
    pdf::forget_pdfium_failure_logged();

    auto const result = run();

    // Restored before any check, because a failing ASSERT returns from the test at once and would
    // leave the bad path in place for later tests in the process.
    if (saved)
        ::setenv("PDFIUM_DYNAMIC_LIB_PATH", saved->c_str(), 1);
    else
        ::unsetenv("PDFIUM_DYNAMIC_LIB_PATH");
    pdf::forget_pdfium_failure_logged();
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    ASSERT_TRUE(result.pdf_path.has_value());
    EXPECT_EQ(test::read_text(*result.pdf_path).substr(0, 5), "%PDF-");
}

TEST_F(OpenReviewImportTest, FolderAndMetadataFailuresGiveTheBareSystemText)
{
    v2.serve("/notes", openreview_import_test_v2_note());
    v2.serve("/pdf", openreview_import_test_pdf(), "application/pdf");

    // A parent that is a file: the folder cannot be made.
    auto const file = universe.path() / "plain-file";
    test::write_text(file, "x");
    auto const no_folder = import_openreview(kOpenReviewImportTestId, file, services());
    EXPECT_EQ(no_folder, (ManualImportResult { .mode = "openreview", .error = "Not a directory (os error 20)",
                             .code = "unknown" }));

    // A parent so deep that the folder fits the system's path limit but its
    // files do not: `metadata.yaml` cannot be written and the folder stays.
    auto deep = universe.path();
    // Linux allows 4095 bytes in a path, plus the terminator. From 4050, a slash and the
    // 36-character id give 4087, which fits; "/metadata.yaml" adds 14 and gives 4101, which does
    // not. Changing the length of the id or the file name means working this number out again.
    constexpr std::size_t kDeepLength = 4050;
    // Steps of at most 200 characters stay below the usual 255-byte limit on one name. The
    // separator is not counted in the subtraction, so the path ends at 4050 or 4051, and both
    // satisfy the sums above.
    while (deep.native().size() < kDeepLength)
        deep /= std::string(std::min<std::size_t>(200, kDeepLength - deep.native().size()), 'd');
    std::error_code made;
    fs::create_directories(deep, made);
    // The parent itself must exist, otherwise the import would fail for a different reason than
    // the one tested.
    ASSERT_FALSE(made) << made.message();
    auto const kept = import_openreview(kOpenReviewImportTestId, deep, services());
    EXPECT_FALSE(kept.ok);
    EXPECT_EQ(kept.code, "unknown");
    EXPECT_EQ(kept.error, "File name too long (os error 36)");
    // Unlike the failures that leave nothing behind, this one reports the folder it made, so the
    // caller can find it. The PDF and metadata paths stay unset.
    ASSERT_TRUE(kept.folder_path.has_value()) << json::encode(kept).dump();
    EXPECT_TRUE(fs::is_directory(*kept.folder_path));
    EXPECT_EQ(fs::path(*kept.folder_path).parent_path(), deep);
    EXPECT_EQ(kept.pdf_path, std::nullopt);
    EXPECT_EQ(kept.metadata_path, std::nullopt);
}

} // namespace
} // namespace quorval::openreview
