/*
 * Runs the NeurIPS and PMLR importers against fake HTTP servers and checks both the returned
 * result and what ends up on disk. A test serves a landing page and usually a PDF, calls the
 * importer through the fixture, then reads back the metadata and the attachment record. The
 * fixture points the service addresses at its own servers, while the stored records are still
 * expected to name the public sites. One set of path builders feeds both the served routes and the
 * expected addresses, so a change there moves both sides together. Routes must be in place before
 * the import starts, because the importer fetches while it runs.
 */
#include "imports/proceedings_import.h"

#include "base/runtime.h"
#include "db/index_db.h"
#include "net/service_urls.h"
#include "records/attachments.h"
#include "records/metadata_yaml.h"
#include "support/fake_http_server.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "support/pdf_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::imports {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProceedingsTestHash = "0123456789abcdef0123456789abcdef";
// Must agree with the NeurIPS identifier below: a slash, then its "paper_files/paper", then its
// year "2023". Changing one without the other makes the importer ask for paths that no test
// serves.
constexpr std::string_view kProceedingsTestNeuripsDir = "/paper_files/paper/2023";

// Builds a real one-page document instead of a short stub, because an import rejects a PDF that
// does not open when the structural check runs.
std::string proceedings_test_pdf()
{
    test::PdfMaker pdf;
    pdf.add_page().text(72, 700, 14, "A proceedings paper");
    return pdf.bytes();
}

// Name and content go in unescaped, so callers must pass text without double quotes.
std::string proceedings_test_meta(std::string_view name, std::string_view content)
{
    return "<meta name=\"" + std::string(name) + "\" content=\"" + std::string(content) + "\">";
}

// What the parsed address of ".../file/<hash>-Paper-Conference.pdf" holds.
records::NeuripsIdentifier const kProceedingsTestNeurips { "proceedings.neurips.cc", "paper_files/paper", "2023",
    std::string(kProceedingsTestHash), "Conference" };
// The two parts yield both served paths: "/v202/smith23a.html" for the page and
// "/v202/smith23a/smith23a.pdf" for the file, where the second part appears twice.
records::PmlrIdentifier const kProceedingsTestPmlr { "v202", "smith23a" };

// Only the kind "Abstract" lives under "/hash/"; "Paper" and "Metadata" go under "/file/". For
// example, "Paper" with "pdf" gives "/paper_files/paper/2023/file/", the hash, then
// "-Paper-Conference.pdf".
std::string proceedings_test_neurips_file(std::string_view kind, std::string_view extension)
{
    return std::string(kProceedingsTestNeuripsDir) + (kind == "Abstract" ? "/hash/" : "/file/")
        + std::string(kProceedingsTestHash) + "-" + std::string(kind) + "-Conference." + std::string(extension);
}

// An abstract page as the NeurIPS site serves it, with or without its abstract and pages.
std::string proceedings_test_neurips_page(bool full)
{
    // The page names a single author while the metadata document names two, which lets a test tell
    // from the author list which source was used.
    std::string head = proceedings_test_meta("citation_title", "Scaling Sparse Things Further")
        + proceedings_test_meta("citation_author", "Doe, Jane") + proceedings_test_meta("citation_publication_date", "2023")
        + proceedings_test_meta("citation_pdf_url",
            "https://proceedings.neurips.cc/paper_files/paper/2023/file/" + std::string(kProceedingsTestHash)
                + "-Paper-Conference.pdf");
    std::string body = "<p class=\"paper-meta\"><a href=\"/paper/2023\">Advances in Neural Information Processing "
                       "Systems 36</a></p>";
    // Without this part the page has no abstract and no page numbers, so a record that holds them
    // must have taken them from the metadata document. With it, the first and last page become
    // "pp. 1-12".
    if (full) {
        head += proceedings_test_meta("citation_firstpage", "1") + proceedings_test_meta("citation_lastpage", "12");
        body += "<section class=\"paper-section\"><h2 class=\"section-label\">Abstract</h2><p>The page's own.</p></section>";
    }
    return "<!doctype html><html><head>" + head + "</head><body>" + body + "</body></html>";
}

// Each value tests one merge rule: the title must lose to the page's, the abstract must be
// trimmed, the authors must replace the page's list, and a first page without a last one must
// still give a reference.
constexpr std::string_view kProceedingsTestMetadataJson = R"({"title":"Ignored","abstract":"  From the file.  ",
    "authors":[{"given_name":"Jane","family_name":"Doe"},{"given_name":"Ravi","family_name":"Kumar"}],
    "page_first":"7"})";

// A PMLR landing page with an absolute PDF link, as the site writes it.
std::string proceedings_test_pmlr_page()
{
    // The two author tags use different orders: "Smith, John" has to be turned round, "Ada Byron"
    // has to stay. The slashed date must come out with hyphens, and the info block supplies both
    // the venue, from its italic part, and the volume with its pages.
    return "<html><head>" + proceedings_test_meta("citation_title", "Deep Learning of Things")
        + proceedings_test_meta("citation_author", "Smith, John") + proceedings_test_meta("citation_author", "Ada Byron")
        + proceedings_test_meta("citation_publication_date", "2023/07/03")
        + proceedings_test_meta("citation_pdf_url", "https://proceedings.mlr.press/v202/smith23a/smith23a.pdf")
        + "</head><body><div id=\"abstract\"> We study things. </div>"
          "<div id=\"info\">Proceedings of the <i>40th International Conference on Machine Learning</i>,"
          " PMLR 202:1234-1245, 2023.</div></body></html>";
}

// GoogleTest builds a new fixture object for each test, so servers, request logs and the paper
// folder are not carried from one test to the next.
class ProceedingsImportTest : public ::testing::Test {
protected:
    // The members already exist when this body runs, so the servers can give their addresses here.
    // Both services are redirected, whichever one a test uses.
    ProceedingsImportTest()
    {
        urls.set(net::Service::Neurips, neurips.base_url());
        urls.set(net::Service::Pmlr, pmlr.base_url());
    }

    // The runtime and the addresses are borrowed from the fixture, so the returned value must not
    // outlive it. Each call creates a new set of folder locks, which means two imports in one test
    // share none.
    ImportServices services() { return { .runtime = &runtime, .urls = &urls,
        .paper_folder_locks = std::make_shared<rt::KeyedLocks>() }; }
    // Both helpers import into the same parent folder, so repeated calls show how an import
    // behaves when an earlier paper is already there.
    ManualImportResult run_neurips() { return import_neurips(kProceedingsTestNeurips, universe.path(), services()); }
    ManualImportResult run_pmlr() { return import_pmlr(kProceedingsTestPmlr, universe.path(), services()); }

    // Passing false for with_pdf leaves the PDF path without a route, and the fake server then
    // answers it with 404.
    void serve_neurips(bool full_page, bool with_pdf = true)
    {
        neurips.serve(proceedings_test_neurips_file("Abstract", "html"), proceedings_test_neurips_page(full_page),
            "text/html; charset=utf-8");
        if (with_pdf)
            neurips.serve(proceedings_test_neurips_file("Paper", "pdf"), proceedings_test_pdf(), "application/pdf");
    }

    void serve_pmlr()
    {
        pmlr.serve("/v202/smith23a.html", proceedings_test_pmlr_page(), "text/html");
        pmlr.serve("/v202/smith23a/smith23a.pdf", proceedings_test_pdf(), "application/pdf");
    }

    // Names that start with a dot are skipped, so hidden entries do not count as papers.
    // Everything else counts, plain files included, which is why the PDF failure test creates its
    // plain file only after its last use of this count.
    std::vector<fs::path> paper_folders() const
    {
        std::vector<fs::path> folders;
        for (auto const& entry : fs::directory_iterator(universe.path())) {
            if (!entry.path().filename().string().starts_with("."))
                folders.push_back(entry.path());
        }
        return folders;
    }

    // A record that does not parse fails the test here and yields an empty one, so the caller's
    // comparisons can go on without touching a missing value.
    records::PaperMetadata metadata_of(ManualImportResult const& result) const
    {
        auto meta = records::parse_metadata_yaml(test::read_text(result.metadata_path.value_or("")));
        EXPECT_TRUE(meta.has_value()) << meta.error();
        return meta.value_or(records::PaperMetadata {});
    }

    // Declared first and therefore destroyed last, after the servers and the folder.
    rt::Runtime runtime;
    net::ServiceUrls urls;
    quorval::testing::FakeHttpServer neurips;
    quorval::testing::FakeHttpServer pmlr;
    test::TempFolder universe;
};

// Every key of a success: the folder, its PDF and `metadata.yaml`, nothing else.
void proceedings_test_expect_stored(ManualImportResult const& result, std::string_view mode)
{
    // GoogleTest's fatal assertions need a function returning void, and they leave only this
    // helper: the calling test continues after a failure.
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    ASSERT_TRUE(result.folder_path.has_value());
    fs::path const folder(*result.folder_path);
    // The folder's name is the paper's id, and the PDF takes the same name plus ".pdf".
    auto const id = folder.filename().string();
    EXPECT_EQ(id.size(), 36u);
    // Comparing the whole struct also covers the fields not listed: a stray error or code on a
    // successful import would fail here.
    EXPECT_EQ(result, (ManualImportResult { .ok = true, .mode = std::string(mode), .folder_path = folder.string(),
                          .pdf_path = (folder / (id + ".pdf")).string(),
                          .metadata_path = (folder / "metadata.yaml").string() }));
    EXPECT_TRUE(fs::is_regular_file(folder / (id + ".pdf")));
    auto const attachments = records::read_attachments_file_blocking(folder);
    // The value is nested, since reading can fail and a successful read can still hold nothing.
    // Both layers are checked before the items are reached.
    ASSERT_TRUE(attachments.has_value() && attachments->has_value());
    ASSERT_EQ((*attachments)->items.size(), 1u);
    auto const& pdf = (*attachments)->items[0];
    EXPECT_EQ(pdf.kind, records::AttachmentKind::Pdf);
    // The attachment stores the bare file name, relative to the paper's folder, while the result
    // above holds the full path.
    EXPECT_EQ(pdf.path, id + ".pdf");
    EXPECT_TRUE(pdf.is_main);
    EXPECT_EQ(pdf.order, 0u);
    EXPECT_EQ(pdf.mime_type, "application/pdf");
}

TEST_F(ProceedingsImportTest, NeuripsMergesTheMetadataDocumentAndImportsTwice)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    // Serves the short page, so the abstract, the second author and the page number can only come
    // from the JSON document.
    serve_neurips(false);
    neurips.serve(proceedings_test_neurips_file("Metadata", "json"), std::string(kProceedingsTestMetadataJson));

    auto const first = run_neurips();

    proceedings_test_expect_stored(first, "neurips");
    auto const meta = metadata_of(first);
    EXPECT_EQ(meta.id, fs::path(*first.folder_path).filename().string());
    EXPECT_EQ(meta.title, "Scaling Sparse Things Further");
    // The document's list replaces the page's one. Joining the two would have listed Jane Doe
    // twice.
    EXPECT_EQ(meta.authors, (std::vector<std::string> { "Jane Doe", "Ravi Kumar" }));
    EXPECT_EQ(meta.abstract, "From the file.");
    // Only page_first is given, so the form is the single "p. 7" and not a range.
    EXPECT_EQ(meta.journal_ref, "p. 7");
    EXPECT_EQ(meta.published, "2023");
    EXPECT_EQ(meta.venue, "Advances in Neural Information Processing Systems 36");
    std::string const site = "https://proceedings.neurips.cc";
    // The pages were fetched from the fake server, yet the record and the attachment must hold the
    // public address.
    EXPECT_EQ(meta.url, site + proceedings_test_neurips_file("Abstract", "html"));
    EXPECT_EQ(meta.pdf_url, site + proceedings_test_neurips_file("Paper", "pdf"));
    EXPECT_EQ(meta.openreview_id, std::nullopt);
    EXPECT_EQ(records::read_attachments_file_blocking(*first.folder_path).value().value().items[0].url,
        site + proceedings_test_neurips_file("Paper", "pdf"));

    std::vector<std::string> paths;
    for (auto const& request : neurips.requests())
        paths.push_back(request.path);
    // The log is compared before the second import adds to it. The order is page, metadata
    // document, PDF, and the PDF request appears here although the page's link names the public
    // site, so the download goes through the configured service address too.
    EXPECT_EQ(paths, (std::vector<std::string> { proceedings_test_neurips_file("Abstract", "html"),
                         proceedings_test_neurips_file("Metadata", "json"), proceedings_test_neurips_file("Paper", "pdf") }));

    // No duplicate check: the same address makes a second paper.
    auto const second = run_neurips();
    proceedings_test_expect_stored(second, "neurips");
    EXPECT_NE(second.folder_path, first.folder_path);
    EXPECT_EQ(paper_folders().size(), 2u);
}

TEST_F(ProceedingsImportTest, NeuripsWithoutAUsableMetadataDocumentKeepsThePagesRecord)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    struct Case {
        std::string_view name;
        std::optional<std::string> document; // Nothing: 404.
    };
    // One case has no route for the document, the other serves JSON that breaks off after the
    // first key. Neither may fail the import.
    Case const cases[] = { { "404", std::nullopt }, { "not JSON", "{\"title\": " } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // This server ends with the iteration, so the address has to be set again in each one
        // before the import runs.
        quorval::testing::FakeHttpServer site;
        urls.set(net::Service::Neurips, site.base_url());
        site.serve(proceedings_test_neurips_file("Abstract", "html"), proceedings_test_neurips_page(true), "text/html");
        site.serve(proceedings_test_neurips_file("Paper", "pdf"), proceedings_test_pdf(), "application/pdf");
        if (c.document)
            site.serve(proceedings_test_neurips_file("Metadata", "json"), *c.document);

        auto const result = run_neurips();

        proceedings_test_expect_stored(result, "neurips");
        auto const meta = metadata_of(result);
        // The single author, the abstract and the range all come from the full page, which shows
        // that nothing of the broken document was merged.
        EXPECT_EQ(meta.authors, (std::vector<std::string> { "Jane Doe" }));
        EXPECT_EQ(meta.abstract, "The page's own.");
        EXPECT_EQ(meta.journal_ref, "pp. 1-12");
    }
}

// Shows that the title check depends on the index: the first import succeeds, the test then adds a
// row for it, and only after that is the second import refused.
TEST_F(ProceedingsImportTest, PmlrImportsOnceAndThenFindsTheTitle)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    serve_pmlr();

    auto const first = run_pmlr();

    proceedings_test_expect_stored(first, "pmlr");
    auto const meta = metadata_of(first);
    EXPECT_EQ(meta.title, "Deep Learning of Things");
    EXPECT_EQ(meta.authors, (std::vector<std::string> { "John Smith", "Ada Byron" }));
    EXPECT_EQ(meta.abstract, "We study things.");
    EXPECT_EQ(meta.published, "2023-07-03");
    EXPECT_EQ(meta.venue, "40th International Conference on Machine Learning");
    EXPECT_EQ(meta.journal_ref, "PMLR 202:1234-1245");
    EXPECT_EQ(meta.url, "https://proceedings.mlr.press/v202/smith23a.html");
    EXPECT_EQ(meta.pdf_url, "https://proceedings.mlr.press/v202/smith23a/smith23a.pdf");

    // Once the first is indexed the same paper is refused by its title.
    auto db = db::open_index_db(universe.path());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    auto const folder = *first.folder_path;
    // The row's title differs from the page's in one capital ("learning" against "Learning"), so
    // the match must ignore case. Its id "p1" is not the folder's id, which leaves the title as
    // the link between the two.
    ASSERT_TRUE((*db)->call([&](db::Connection& c) {
        return c.exec("INSERT INTO papers (id, folder_path, title) VALUES ('p1', '" + folder
            + "', 'Deep learning of things');");
    }).has_value());

    auto const second = run_pmlr();

    // Unlike the other failures tested here, this one carries a folder: that of the paper already
    // stored. The message quotes the title as the page writes it, not as the index holds it.
    EXPECT_EQ(second, (ManualImportResult { .mode = "pmlr", .folder_path = folder,
                          .error = "a paper with this title is already in the library: Deep Learning of Things",
                          .code = "duplicate-title" }));
    EXPECT_EQ(paper_folders().size(), 1u);
}

TEST_F(ProceedingsImportTest, LandingPageFailuresNameTheSiteAndLeaveNothing)
{
    // Error messages must name the public address, although the failing request went to a fake
    // server.
    std::string const neurips_page = "https://proceedings.neurips.cc" + proceedings_test_neurips_file("Abstract", "html");
    std::string const pmlr_page = "https://proceedings.mlr.press/v202/smith23a.html";
    struct Case {
        bool is_pmlr;
        int status;
        std::string body;
        // Compared as a whole, so a folder or PDF path left in a failed result would also be
        // caught.
        ManualImportResult want;
    };
    // For both sites a 404 maps to "not-found", other HTTP failures such as 503 or 500 map to
    // "network", and a page that arrives without a title tag maps to "parse-error".
    Case const cases[] = {
        { false, 404, "gone", { .mode = "neurips", .error = "NeurIPS page not found: " + neurips_page, .code = "not-found" } },
        { false, 503, "busy",
            { .mode = "neurips", .error = "NeurIPS page returned HTTP 503 for " + neurips_page, .code = "network" } },
        { false, 200, "<html><p>no title</p></html>",
            { .mode = "neurips", .error = "NeurIPS landing page had no citation_title meta tag (" + neurips_page + ")",
                .code = "parse-error" } },
        { true, 404, "gone", { .mode = "pmlr", .error = "PMLR page not found: " + pmlr_page, .code = "not-found" } },
        { true, 500, "oops", { .mode = "pmlr", .error = "PMLR page returned HTTP 500 for " + pmlr_page, .code = "network" } },
        { true, 200, "<html></html>",
            { .mode = "pmlr", .error = "PMLR landing page had no citation_title meta tag (" + pmlr_page + ")",
                .code = "parse-error" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(*c.want.error);
        quorval::testing::FakeHttpServer site;
        urls.set(c.is_pmlr ? net::Service::Pmlr : net::Service::Neurips, site.base_url());
        site.serve(c.is_pmlr ? "/v202/smith23a.html" : proceedings_test_neurips_file("Abstract", "html"), c.body,
            "text/html", c.status);

        EXPECT_EQ(c.is_pmlr ? run_pmlr() : run_neurips(), c.want);
        // Exactly one request means that a failing page is not retried, not even after a 503, and
        // that neither the metadata document nor the PDF is asked for.
        EXPECT_EQ(site.requests().size(), 1u);
        EXPECT_TRUE(paper_folders().empty());
    }

    // The address is copied out of a server that is destroyed at the end of the inner block, so
    // the import gets an address whose server has ended.
    std::string gone;
    {
        quorval::testing::FakeHttpServer closed;
        gone = closed.base_url();
    }
    urls.set(net::Service::Pmlr, gone);
    // The error text is not compared here, only the code and the mode.
    auto const unreachable = run_pmlr();
    EXPECT_FALSE(unreachable.ok);
    EXPECT_EQ(unreachable.mode, "pmlr");
    EXPECT_EQ(unreachable.code, "network");
    EXPECT_EQ(unreachable.folder_path, std::nullopt);
}

TEST_F(ProceedingsImportTest, PdfFailuresRemoveTheNewFolder)
{
    std::string const pdf_url = "https://proceedings.neurips.cc" + proceedings_test_neurips_file("Paper", "pdf");
    // The landing page is complete and only the PDF is missing, so the import gets past the page
    // before it fails.
    serve_neurips(true, false);

    auto const missing = run_neurips();
    // The message holds two addresses: the one actually requested, on the fake server, and in
    // brackets the public one.
    EXPECT_EQ(missing, (ManualImportResult { .mode = "neurips",
                           .error = "HTTP 404 from " + neurips.url(proceedings_test_neurips_file("Paper", "pdf"))
                               + " (url=" + pdf_url + ")",
                           .code = "not-found" }));
    EXPECT_TRUE(paper_folders().empty());

    // Only this part needs the engine, so the checks before and after it still run without one.
    if (test::pdf_engine_available()) {
        // The body starts like a PDF but has nothing behind its header, so it is the structural
        // check that must turn it down.
        neurips.serve(proceedings_test_neurips_file("Paper", "pdf"), "%PDF-1.7\nnothing that opens\n", "application/pdf");
        auto const rejected = run_neurips();
        EXPECT_FALSE(rejected.ok);
        // A download that arrives but does not open gets the same code as a failed request, so
        // only the message tells them apart.
        EXPECT_EQ(rejected.code, "network");
        EXPECT_EQ(rejected.folder_path, std::nullopt);
        EXPECT_NE(rejected.error.value_or("").find("failed structural validation"), std::string::npos)
            << rejected.error.value_or("");
        EXPECT_TRUE(paper_folders().empty());
    }

    // A parent that is a file: nothing can be made in it.
    auto const file = universe.path() / "plain-file";
    test::write_text(file, "x");
    // Page and PDF are served whole again, which leaves the parent path as the only cause of
    // failure.
    serve_neurips(true);
    auto const no_folder = import_neurips(kProceedingsTestNeurips, file, services());
    // The prefix names the step that failed, and the rest is the system's text for error 20, which
    // Linux gives when a path component is not a folder.
    EXPECT_EQ(no_folder, (ManualImportResult { .mode = "neurips", .error = "create folder: Not a directory (os error 20)",
                             .code = "unknown" }));
}

} // namespace
} // namespace quorval::imports
