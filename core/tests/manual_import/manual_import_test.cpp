// The manual import against loopback servers: the dispatcher's refusals and
// which importer each kind of input reaches, the DOI import (title template,
// authors, duplicate check without letter case) and the PDF import (stored
// compressed with its attachment record, its title from the PDF or the
// address, failed downloads that leave nothing behind, web pages handed on).
#include "manual_import/manual_import.h"

#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "fetch/arxiv_limiter.h"
#include "net/service_urls.h"
#include "records/identifiers.h"
#include "records/metadata_yaml.h"
#include "support/fake_http_server.h"
#include "support/index_fixture.h"
#include "support/image_pdf.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "support/pdf_engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorval::imports {
namespace {

namespace fs = std::filesystem;

// Error texts by which an importer says that it is not built. Tests that reach such an importer
// compare result.error with these and then skip the checks that only a working importer can meet,
// so the wording has to match exactly.
constexpr std::string_view kManualTestWebStub = "the web page import is not built yet";
constexpr std::string_view kManualTestArxivStub = "the arXiv import is not built yet";

// Without a title the PDF carries none of its own, which makes the import fall back to the
// address.
std::string manual_test_pdf(std::optional<std::string> title)
{
    test::PdfMaker pdf;
    pdf.add_page();
    pdf.info.title = std::move(title);
    return pdf.bytes();
}

// The entries of a folder, without the hidden ones (a universe's index lives in `.orvantis`).
std::set<std::string> manual_test_entries(fs::path const& folder)
{
    std::set<std::string> names;
    std::error_code error;
    // With an error_code the iterator of a folder that can't be opened is simply the end, so a
    // missing folder reads as no entries instead of throwing.
    for (auto const& entry : fs::directory_iterator(folder, error)) {
        if (!entry.path().filename().string().starts_with("."))
            names.insert(entry.path().filename().string());
    }
    return names;
}

// Runs imports into a temporary universe against a loopback server. Besides the result, tests look
// at the two traces an import can leave: the visible entries of m_universe and the requests the
// server saw.
class ManualImportTest : public ::testing::Test {
protected:
    ManualImportTest()
    {
        fs::create_directories(m_universe);
        // Goes through the services by number, so their values have to run from 0 without gaps.
        // With all of them on the loopback server, a request to a service shows up in its list.
        for (std::size_t i = 0; i < net::kServiceCount; ++i)
            m_urls.set(static_cast<net::Service>(i), m_server.base_url());
    }

    ImportServices services()
    {
        // Holds pointers to members of the fixture and must not outlive it. The limiter is shared
        // by all imports of a test, while the folder locks are new for each call, which is enough
        // because the imports here run one after another.
        return { .runtime = &m_runtime, .urls = &m_urls, .arxiv_limiter = m_arxiv_limiter,
            .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };
    }

    ManualImportResult run(std::string url_or_id, ManualImportArgs args = {})
    {
        args.url_or_id = std::move(url_or_id);
        // Filled in only when empty, so a test can aim the import at another folder.
        if (args.parent_dir.empty())
            args.parent_dir = m_universe.string();
        return manual_import_run(args, services());
    }

    // The one paper folder the import made, checked against the result.
    fs::path paper_folder(ManualImportResult const& result) const
    {
        // Expects exactly one visible folder, so it has to be called before a second import in the
        // same test; tests that import twice go by folder_path instead.
        auto const entries = manual_test_entries(m_universe);
        EXPECT_EQ(entries.size(), 1u);
        // EXPECT goes on after a failure, so an empty set must be left here before begin() is
        // dereferenced.
        if (entries.empty())
            return {};
        auto const folder = m_universe / *entries.begin();
        EXPECT_EQ(result.folder_path, folder.string());
        EXPECT_EQ(result.metadata_path, (folder / "metadata.yaml").string());
        EXPECT_TRUE(records::paper_id_is_folder_name(folder.filename().string()));
        return folder;
    }

    records::PaperMetadata metadata_of(fs::path const& folder) const
    {
        auto parsed = records::parse_metadata_yaml(test::read_text(folder / "metadata.yaml"));
        EXPECT_TRUE(parsed.has_value()) << parsed.error();
        // After a parse failure the test is already marked as failed, and empty metadata lets its
        // other checks still run.
        return parsed.value_or(records::PaperMetadata {});
    }

    rt::Runtime m_runtime;
    net::ServiceUrls m_urls;
    std::shared_ptr<fetch::ArxivRateLimiter> m_arxiv_limiter = std::make_shared<fetch::ArxivRateLimiter>();
    quorval::testing::FakeHttpServer m_server;
    test::TempFolder m_root { "quorval-manual-import" };
    // Built from m_root and therefore declared after it.
    fs::path m_universe = m_root / "universe";
};

TEST_F(ManualImportTest, RefusesEmptyAndUnrecognisedInputWithoutAFolder)
{
    struct RefusedCase {
        std::string input;
        std::string error;
    };
    // Blanks alone count as empty input. A paper's title is not searched for: it gets the same
    // refusal as an address with another scheme.
    RefusedCase const cases[] = {
        { "", "empty input" },
        { " \t\n ", "empty input" },
        { "Attention is all you need", "input is not an arXiv id, DOI, or http(s) URL" },
        { "ftp://example.org/paper.pdf", "input is not an arXiv id, DOI, or http(s) URL" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto const result = run(c.input);
        EXPECT_EQ(result, import_failure(c.error, "parse-error"));
    }
    EXPECT_TRUE(manual_test_entries(m_universe).empty());
    // No request at all: the input is judged by its text before a service is asked.
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(ManualImportTest, EachKindReachesItsImporter)
{
    // Papers already in the index: an arXiv import that checks the index
    // first stops there, without asking the (rate-limited) arXiv service.
    db::test::run_universe_sql(m_universe,
        "INSERT INTO papers (id, folder_path, arxiv_id) VALUES ('p1', '/lib/p1', '2301.01234'),"
        " ('p2', '/lib/p2', '5678.12345');");
    std::string const neurips = "https://proceedings.neurips.cc/paper_files/paper/2023/hash/"
                                "0123456789abcdef0123456789abcdef-Abstract-Conference.html";
    struct DispatchCase {
        std::string input;
        std::string mode;
        std::string arxiv_folder; // For arXiv inputs: the paper the id names.
    };
    // The first three rows are one paper: surrounding blanks, the version, the .pdf ending and the
    // 10.48550/arXiv. prefix all have to fall away to leave 2301.01234, the id of p1.
    DispatchCase const cases[] = {
        { "  2301.01234v2 ", "arxiv", "/lib/p1" },
        { "https://arxiv.org/pdf/2301.01234v1.pdf", "arxiv", "/lib/p1" },
        { "10.48550/arXiv.2301.01234", "arxiv", "/lib/p1" },
        // A DOI whose suffix looks like a new-style arXiv id is taken for one.
        { "10.1234/5678.12345", "arxiv", "/lib/p2" },
        { "https://openreview.net/pdf?id=AbCdEf12345", "openreview", "" },
        { "https://openreview.net/forum?id=AbCdEf12345", "openreview", "" },
        { neurips, "neurips", "" },
        { "https://proceedings.mlr.press/v202/smith23a.html", "pmlr", "" },
        { "pmlr-v139-radford21a", "pmlr", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto const result = run(c.input);
        // Nothing is served for the OpenReview, NeurIPS and PMLR inputs, so only the mode is
        // checked for them; it has to name the importer even when the import itself fails.
        EXPECT_EQ(result.mode, c.mode);
        EXPECT_EQ(result.snapshot_status, std::nullopt);
        EXPECT_EQ(result.snapshot_detail, std::nullopt);
        if (!c.arxiv_folder.empty() && result.error != kManualTestArxivStub) {
            // The folder of the index row proves how the id was read: 10.1234/5678.12345 ends at
            // /lib/p2 only if 5678.12345 was taken out of it.
            EXPECT_EQ(result.code, "already-imported") << result.error.value_or("");
            EXPECT_EQ(result.folder_path, c.arxiv_folder);
        }
    }
}

TEST_F(ManualImportTest, AnyOtherAddressIsAWebPage)
{
    // The path has no .pdf ending and the host is the loopback server, so none of the more
    // specific importers claims the address.
    m_server.serve("/blog/post", "<html><head><title>A Post</title></head><body>Hi</body></html>",
        "text/html; charset=utf-8");
    auto const result = run(m_server.url("/blog/post"));
    // The web importer's result as it stands.
    if (result.error != kManualTestWebStub) {
        // Either mode will do, since the question here is only which importer was reached.
        EXPECT_TRUE(result.mode == "web" || result.mode == "web-pdf") << result.error.value_or("");
    }
}

TEST_F(ManualImportTest, ADoiBecomesAFolderWithTheGivenFieldsAndNoRequest)
{
    ManualImportArgs args;
    // Trimming has to come before the check for repeats: the first name equals the third only once
    // its blanks are gone. Two names are left, in the order in which they first appear.
    args.authors = { "  Zuz Rorirori ", "", "Zuz Rorirori", "Alan Turing" };
    args.abstract = "  An abstract.  ";
    // A title of blanks counts as none given, so the template with the DOI in it is used.
    args.title = "   ";
    auto const result = run("doi: 10.1000/182", args);
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(result.mode, "doi");
    EXPECT_EQ(result.pdf_path, std::nullopt);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.code, std::nullopt);
    auto const folder = paper_folder(result);
    // There is no PDF to list, so no attachments.json is written either.
    EXPECT_EQ(manual_test_entries(folder), (std::set<std::string> { "metadata.yaml" }));
    auto const metadata = metadata_of(folder);
    EXPECT_EQ(metadata.id, folder.filename().string());
    EXPECT_EQ(metadata.title, "Untitled (doi:10.1000/182)");
    EXPECT_EQ(metadata.authors, (std::vector<std::string> { "Zuz Rorirori", "Alan Turing" }));
    EXPECT_EQ(metadata.abstract, "An abstract.");
    EXPECT_EQ(metadata.doi, "10.1000/182");
    // Put together from the DOI and not looked up, which fits the empty request list below.
    EXPECT_EQ(metadata.url, "https://doi.org/10.1000/182");
    EXPECT_EQ(metadata.pdf_url, std::nullopt);
    EXPECT_TRUE(m_server.requests().empty());

    args.title = "  Given Title ";
    // Calls the importer itself, without the dispatcher. The capital letters of the DOI must be
    // stored as given, since case is ignored only when looking for duplicates.
    auto const titled = import_doi("10.1000/XYZ", ManualImportArgs { .parent_dir = m_universe.string(),
                                                      .title = args.title }, services());
    ASSERT_TRUE(titled.ok) << titled.error.value_or("");
    auto const titled_metadata = metadata_of(fs::path(*titled.folder_path));
    EXPECT_EQ(titled_metadata.title, "Given Title");
    EXPECT_TRUE(titled_metadata.authors.empty());
    EXPECT_EQ(titled_metadata.abstract, std::nullopt);
    EXPECT_EQ(titled_metadata.doi, "10.1000/XYZ");
}

TEST_F(ManualImportTest, ADoiInTheIndexIsAlreadyImportedWhateverItsCase)
{
    db::test::run_universe_sql(m_universe,
        "INSERT INTO papers (id, folder_path, doi) VALUES ('old', '/lib/old', '10.1000/ABC.Def');");
    auto const result = run("https://doi.org/10.1000/abc.def");
    // The index has ABC.Def and the input abc.def. The message quotes the DOI as it was entered,
    // while the folder is the one from the index.
    ManualImportResult want = import_failure("already imported: doi:10.1000/abc.def", "already-imported");
    want.mode = "doi";
    want.folder_path = "/lib/old";
    EXPECT_EQ(result, want);
    // The duplicate is found before a paper folder is made. The index's own folder is hidden and
    // doesn't count here.
    EXPECT_TRUE(manual_test_entries(m_universe).empty());
}

TEST_F(ManualImportTest, AFolderThatCannotBeMadeEndsTheImport)
{
    // A file where the parent folder should be: no user may create in it, root included.
    auto const blocked = m_root / "not-a-folder";
    test::write_text(blocked, "x");
    // A good PDF is served, so that the folder is the only thing that can fail for the second
    // input as well.
    m_server.serve("/paper.pdf", manual_test_pdf(std::nullopt), "application/pdf");
    for (auto const& input : { std::string("10.1000/182"), m_server.url("/paper.pdf") }) {
        SCOPED_TRACE(input);
        auto const result = run(input, ManualImportArgs { .parent_dir = (blocked / "sub").string() });
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.code, "unknown");
        // Neither a mode nor a folder is reported, so the caller gets no path to something that
        // was not made.
        EXPECT_EQ(result.mode, std::nullopt);
        EXPECT_EQ(result.folder_path, std::nullopt);
        EXPECT_TRUE(result.error.value_or("").starts_with("create folder: ")) << result.error.value_or("");
        // Longer than the bare prefix: a reason has to follow it, but its wording is left open.
        EXPECT_GT(result.error.value_or("").size(), std::string_view("create folder: ").size());
    }
    EXPECT_EQ(test::read_text(blocked), "x");
}

TEST_F(ManualImportTest, APdfIsStoredWithItsRecordAndTheAddressTitle)
{
    m_server.serve("/papers/deep_learning-survey.v2.pdf", manual_test_pdf(std::nullopt), "application/pdf");
    auto const address = m_server.url("/papers/deep_learning-survey.v2.pdf?download=1");
    ManualImportArgs args;
    // Equal once trimmed, so a single author is left.
    args.authors = { " Ada ", "Ada" };
    auto const result = run(address, args);
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(result.mode, "pdf");
    auto const folder = paper_folder(result);
    auto const id = folder.filename().string();
    EXPECT_EQ(result.pdf_path, (folder / (id + ".pdf")).string());
    // Comparing the whole set also shows that the download leaves no extra visible file behind.
    EXPECT_EQ(manual_test_entries(folder), (std::set<std::string> { "metadata.yaml", id + ".pdf", "attachments.json" }));
    EXPECT_TRUE(test::read_text(folder / (id + ".pdf")).starts_with("%PDF-"));

    auto const metadata = metadata_of(folder);
    EXPECT_EQ(metadata.id, id);
    // Only the final .pdf is dropped; the underscore and the hyphen become blanks, and the full
    // stop before v2 stays. The query has no part in the title.
    EXPECT_EQ(metadata.title, "deep learning survey.v2");
    EXPECT_EQ(metadata.authors, (std::vector<std::string> { "Ada" }));
    // Kept with its query, because this is the address the PDF was fetched from.
    EXPECT_EQ(metadata.url, address);
    EXPECT_EQ(metadata.pdf_url, address);
    EXPECT_EQ(metadata.doi, std::nullopt);

    auto const attachments = Json::parse(test::read_text(folder / "attachments.json"));
    ASSERT_EQ(attachments["items"].size(), 1u);
    auto const& item = attachments["items"][0];
    EXPECT_EQ(item["kind"], "pdf");
    // The bare file name, relative to the paper folder, unlike the full path in result.pdf_path.
    EXPECT_EQ(item["path"], id + ".pdf");
    EXPECT_EQ(item["url"], address);
    EXPECT_EQ(item["isMain"], true);
    EXPECT_EQ(item["order"], 0);
    EXPECT_EQ(item["mimeType"], "application/pdf");

    auto const requests = m_server.requests();
    // A single request: the PDF is fetched once, and no service is asked about it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "download=1");
}

TEST_F(ManualImportTest, APdfTitleComesFromThePdfUnlessTheUserGaveOne)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    m_server.serve("/x/paper.pdf", manual_test_pdf("Sparse Transformers for Long Sequences"), "application/pdf");
    // The address alone would give the title "paper", so this shows that the PDF's own title goes
    // before it. A title from the user goes before both.
    auto const from_pdf = run(m_server.url("/x/paper.pdf"));
    ASSERT_TRUE(from_pdf.ok) << from_pdf.error.value_or("");
    EXPECT_EQ(metadata_of(*from_pdf.folder_path).title, "Sparse Transformers for Long Sequences");

    // The same address is imported a second time and has to succeed, so there are now two folders
    // and each result is read through its own folder_path.
    auto const given = run(m_server.url("/x/paper.pdf"), ManualImportArgs { .title = " Mine " });
    ASSERT_TRUE(given.ok) << given.error.value_or("");
    EXPECT_EQ(metadata_of(*given.folder_path).title, "Mine");
}

TEST_F(ManualImportTest, ADownloadedPdfIsStoredCompressed)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    // A PDF with an image in it gives the compression something to shrink; a blank page might come
    // out no smaller.
    auto const served = test::gradient_image_pdf();
    m_server.serve("/big.pdf", served, "application/pdf");
    auto const result = run(m_server.url("/big.pdf"), ManualImportArgs { .title = "Big" });
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    auto const stored = test::read_text(*result.pdf_path);
    EXPECT_TRUE(stored.starts_with("%PDF-"));
    // Only smaller is asked for, since the exact size depends on the PDF engine.
    EXPECT_LT(stored.size(), served.size());
}

TEST_F(ManualImportTest, FailedDownloadsLeaveNothingBehind)
{
    m_server.serve("/server-error.pdf", "oops", "text/plain", 500);
    struct DownloadCase {
        std::string url;
        std::string error;
        std::string code;
    };
    // A 404 has a code of its own, while a 500 counts as a network failure. Both messages quote
    // the requested address in full, so the query of the second is part of the expected text.
    DownloadCase const cases[] = {
        { m_server.url("/missing.pdf"), "PDF download failed with HTTP 404 for " + m_server.url("/missing.pdf"),
            "not-found" },
        { m_server.url("/server-error.pdf?sig=1"),
            "PDF download failed with HTTP 500 for " + m_server.url("/server-error.pdf?sig=1"), "network" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(run(c.url), import_failure(c.error, c.code));
    }
    // A caller may take any visible folder for a paper, so a failed download must not leave an
    // empty one.
    EXPECT_TRUE(manual_test_entries(m_universe).empty());
}

TEST_F(ManualImportTest, ARequestWithoutAnAnswerIsANetworkFailure)
{
    std::string url;
    {
        // Lives only for this block: it hands out an address on a real port and is gone at the
        // closing brace, so the import finds nobody there.
        quorval::testing::FakeHttpServer gone;
        url = gone.url("/paper.pdf");
    }
    auto const result = run(url);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, "network");
    EXPECT_EQ(result.mode, std::nullopt);
    // The reason is not fixed to a wording, only required to be there.
    EXPECT_FALSE(result.error.value_or("").empty());
    EXPECT_TRUE(manual_test_entries(m_universe).empty());
}

TEST_F(ManualImportTest, AnHtmlAnswerIsHandedToTheWebImport)
{
    // Two ways for a .pdf address to turn out as a page: the header says so, or the header claims
    // a PDF but the body starts with an HTML doctype. The second is found only by looking at the
    // bytes.
    m_server.serve("/page.pdf", "<html><head><title>Landing</title></head></html>", "text/html; charset=utf-8");
    m_server.serve("/lying.pdf", "<!DOCTYPE html><html><body>not a pdf</body></html>", "application/pdf");
    for (auto const& path : { "/page.pdf", "/lying.pdf" }) {
        SCOPED_TRACE(path);
        // Has to exist before the import runs in order to catch its records. A new one for each
        // path keeps the first path's records from satisfying the check for the second.
        log::ScopedCapture capture;
        auto const result = run(m_server.url(path) + "?token=secret");
        EXPECT_NE(result.mode, "pdf");
        if (result.error != kManualTestWebStub) {
            EXPECT_TRUE(result.mode == "web" || result.mode == "web-pdf") << result.error.value_or("");
        }
        // The hand-over is logged without the query.
        bool logged = false;
        for (auto const& record : capture.sink().records()) {
            if (record.target != "orvantis_core::fetch::manual")
                continue;
            for (auto const& field : record.fields)
                EXPECT_EQ(field.value.find("secret"), std::string::npos) << record.message;
            // Stays true once a match was found, as later records of the same target may say
            // something else.
            logged = logged || record.message.starts_with("import_pdf:");
        }
        EXPECT_TRUE(logged);
    }
}

} // namespace
} // namespace quorval::imports
