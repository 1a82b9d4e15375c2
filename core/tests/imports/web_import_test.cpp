/*
 * Tests web import at two levels: printing a page to PDF through an external browser, and storing
 * a page as a paper with either that PDF or only its link. Scripts from the test data folder stand
 * in for the browser and are handed over through the find_browser option, each acting out one
 * behaviour such as writing nothing or hanging. Some leave notes beside the PDF, which the tests
 * read back to see how they were called. Temporary files go to a folder of their own, so anything
 * left behind shows up as an entry there. One test runs a real Chromium if it is installed.
 */
#include "imports/web_import.h"

#include "base/log_output.h"
#include "base/runtime.h"
#include "fetch/web_snapshot.h"
#include "pdf/text.h"
#include "records/attachments.h"
#include "records/metadata_yaml.h"
#include "support/fake_http_server.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "support/pdf_engine.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorval::imports {
namespace {

namespace fs = std::filesystem;

// Only builds the path; whether the script exists is not checked here.
fs::path web_import_test_script(std::string_view name)
{
    return fs::path(QV_TESTDATA_DIR) / "websnap" / name;
}

// A folder that cannot be opened gives an empty set instead of an exception, the same answer as an
// empty folder.
std::set<std::string> web_import_test_entries(fs::path const& folder)
{
    std::set<std::string> names;
    std::error_code ignored;
    for (auto const& entry : fs::directory_iterator(folder, ignored))
        names.insert(entry.path().filename().string());
    return names;
}

// A missing file gives no lines, so callers check the size before they index into the result.
std::vector<std::string> web_import_test_lines(fs::path const& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Whether the process is gone (or only a zombie no one reaps, as under a
// container's first process). A killed process takes a moment to end, so
// this waits a little for it.
bool web_import_test_process_ended(pid_t pid)
{
    // Uses the steady clock, so a change of system time cannot stretch or cut the wait of five
    // seconds.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // Linux drops this file once the process has been reaped, so failing to read a line counts
        // as ended.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text))
            return true;
        // The state letter follows the command name, which stands in brackets and may itself
        // contain brackets or spaces, hence the search from the end. In "4711 (sleep) Z 1" the
        // last bracket is at index 11 and the state at 13.
        auto const close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class WebSnapshotTest : public ::testing::Test {
protected:
    // An empty browser makes the search find none. The lambda holds its own copy of the path, so
    // the options stay valid after the argument is gone.
    fetch::WebSnapshotOptions with_browser(std::optional<fs::path> browser,
        std::chrono::milliseconds limit = fetch::kWebSnapshotTimeLimit) const
    {
        fetch::WebSnapshotOptions options;
        options.find_browser = [browser] { return browser; };
        options.time_limit = limit;
        options.temp_folder = m_temp.path();
        return options;
    }

    // The browser's profile goes to the first folder and the output to the second. Keeping them
    // apart lets a test demand that the first is empty while the PDF still exists.
    test::TempFolder m_temp { "quorval-websnap-tmp" };
    test::TempFolder m_out { "quorval-websnap-out" };
    // Built from m_out, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    fs::path m_pdf = m_out / "page.pdf";
};

TEST_F(WebSnapshotTest, RunsTheBrowserWithThePrintSwitchesAndRemovesItsProfile)
{
    // Capturing has to start before the render, or the records checked at the end would be missed.
    log::ScopedCapture capture;
    // The query carries a marker word that the browser must receive and the log must not show.
    std::string const url = "http://127.0.0.1:9/paper?token=secret";
    auto const outcome
        = fetch::web_snapshot_render(url, m_pdf, with_browser(web_import_test_script("records-arguments")));
    EXPECT_EQ(outcome, (fetch::SnapshotOutcome { fetch::SnapshotKind::Captured, {} }));
    EXPECT_TRUE(fs::is_regular_file(m_pdf));

    // The script writes the arguments it got, one per line, to a file named after the PDF.
    auto const arguments = web_import_test_lines(m_out / "page.pdf.args");
    // Ten fixed switches, the profile, the footer switch, the output path and the address make 14,
    // and the direct indexing below relies on them. Running as root adds one more.
    ASSERT_GE(arguments.size(), 14u);
    std::vector<std::string> const fixed { "--headless=new", "--disable-gpu", "--no-first-run",
        "--no-default-browser-check", "--disable-extensions", "--disable-background-networking", "--disable-sync",
        "--hide-scrollbars", "--run-all-compositor-stages-before-draw", "--virtual-time-budget=12000" };
    EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 10), fixed);
    // The profile folder's name ends in 36 characters that the test cannot know, so only the part
    // before them and the total length are compared.
    std::string const profile_switch = "--user-data-dir=" + (m_temp / "ov-websnap-").string();
    ASSERT_TRUE(arguments[10].starts_with(profile_switch)) << arguments[10];
    EXPECT_EQ(arguments[10].size(), profile_switch.size() + 36);
    EXPECT_EQ(arguments[11], "--no-pdf-header-footer");
    EXPECT_EQ(arguments[12], "--print-to-pdf=" + m_pdf.string());
    // The sandbox is switched off only where it cannot start.
    std::vector<std::string> tail { url };
    // Put in front of the address, which has to remain the last argument.
    if (::geteuid() == 0)
        tail.insert(tail.begin(), "--no-sandbox");
    EXPECT_EQ(std::vector<std::string>(arguments.begin() + 13, arguments.end()), tail);
    // The warning must appear exactly once as root and not at all otherwise.
    EXPECT_EQ(capture.sink().find("web snapshot (chrome): running as root, so the browser runs without its sandbox")
                  .size(),
        ::geteuid() == 0 ? 1u : 0u);

    // The stand-in made its profile as a browser does; it is gone again.
    EXPECT_TRUE(web_import_test_entries(m_temp.path()).empty());

    auto const rendering = capture.sink().find("web snapshot (chrome): rendering page to PDF",
        "orvantis_core::fetch::web_snapshot::chrome");
    ASSERT_EQ(rendering.size(), 1u);
    // The query is cut from the logged address, while the browser was given the whole of it.
    EXPECT_EQ(*rendering[0].field("url"), "http://127.0.0.1:9/paper");
    // Goes through the field values of all captured records, not only the one checked above.
    for (auto const& record : capture.sink().records())
        for (auto const& field : record.fields)
            EXPECT_EQ(field.value.find("secret"), std::string::npos) << record.message;
}

TEST_F(WebSnapshotTest, RejectsEveryOutputThatIsNotAUsablePdf)
{
    struct Case {
        char const* browser;
        char const* detail;
        // Set only for the broken PDF, whose fault shows up only when the engine tries to open it.
        bool needs_engine = false;
    };
    // The outputs come step by step closer to a usable PDF: no file, an empty one, one of another
    // format, and one that is a PDF only on the surface. Each step has its own message.
    Case const cases[] = {
        { "writes-nothing", "renderer produced no output file" },
        { "writes-empty", "renderer produced an empty PDF" },
        { "writes-html", "rendered output is not a valid PDF" },
        { "writes-broken-pdf", "rendered PDF failed structural validation", true },
        // A file that exists but cannot be run.
        { "snapshot.pdf", "failed to launch browser: Permission denied (os error 13)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.browser);
        if (c.needs_engine && !test::pdf_engine_available())
            continue;
        log::ScopedCapture capture;
        auto const outcome = fetch::web_snapshot_render("https://example.org/page", m_pdf,
            with_browser(web_import_test_script(c.browser)));
        EXPECT_EQ(outcome, (fetch::SnapshotOutcome { fetch::SnapshotKind::Failed, c.detail }));
        // Rejected output must be deleted, so that a file at this path can be taken as a good one.
        // The next case writes to the same path and needs it free.
        EXPECT_FALSE(fs::exists(m_pdf));
        EXPECT_TRUE(web_import_test_entries(m_temp.path()).empty());
        auto const warned
            = capture.sink().find("web snapshot (chrome): failed; orchestrator will try next backend or fall back");
        // The log carries the same reason as the outcome, and exactly once per failed render.
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(*warned[0].field("reason"), c.detail);
    }
}

TEST_F(WebSnapshotTest, EndsABrowserThatHangsAndKeepsAGoodPdfItLeft)
{
    auto const started = std::chrono::steady_clock::now();
    // The script writes a good PDF and then does not exit. Reaching the limit of two seconds ends
    // the browser, but the file it left is still examined and accepted.
    auto const outcome = fetch::web_snapshot_render("https://example.org/page", m_pdf,
        with_browser(web_import_test_script("writes-pdf-then-hangs"), std::chrono::seconds(2)));
    // The bound is far above the limit, so a slow machine passes, while waiting for the script to
    // finish by itself would not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(outcome, (fetch::SnapshotOutcome { fetch::SnapshotKind::Captured, {} }));
    EXPECT_TRUE(fs::is_regular_file(m_pdf));
    // The browser's own child went with it.
    auto const helper = web_import_test_lines(m_out / "page.pdf.helper");
    ASSERT_EQ(helper.size(), 1u);
    EXPECT_TRUE(web_import_test_process_ended(static_cast<pid_t>(std::stol(helper[0]))));

    // Uses a different output name, because the first render left its PDF in place. Here nothing
    // was written before the limit, so the outcome is a failure whose text states the limit: one
    // second gives "after 1s".
    auto const hung = fetch::web_snapshot_render("https://example.org/other", m_out / "other.pdf",
        with_browser(web_import_test_script("hangs"), std::chrono::seconds(1)));
    EXPECT_EQ(hung, (fetch::SnapshotOutcome { fetch::SnapshotKind::Failed, "rendering timed out after 1s" }));
    EXPECT_TRUE(web_import_test_entries(m_temp.path()).empty());
}

TEST_F(WebSnapshotTest, NeitherRunsNorWritesWithoutABrowserOrForAnAddressThatIsNotHttp)
{
    // A missing browser has a kind of its own, apart from Failed, and carries no detail.
    EXPECT_EQ(fetch::web_snapshot_render("https://example.org/page", m_pdf, with_browser(std::nullopt)),
        (fetch::SnapshotOutcome { fetch::SnapshotKind::NoEngine, {} }));
    // An address the browser would take for a switch, or a local file.
    for (std::string_view url : { "--remote-debugging-port=9222", "file:///etc/passwd" }) {
        // This script would leave its list of arguments beside the PDF if it were started, so the
        // empty output folder checked below shows that it did not run.
        auto const outcome
            = fetch::web_snapshot_render(url, m_pdf, with_browser(web_import_test_script("records-arguments")));
        EXPECT_EQ(outcome.kind, fetch::SnapshotKind::Failed);
    }
    EXPECT_TRUE(web_import_test_entries(m_out.path()).empty());
    EXPECT_TRUE(web_import_test_entries(m_temp.path()).empty());
}

TEST_F(WebSnapshotTest, RealChromiumPrintsALoopbackPage)
{
    fs::path const chromium = "/usr/bin/chromium";
    if (!fs::is_regular_file(chromium))
        GTEST_SKIP() << "chromium is not installed: run scripts/install-deps";
    // Reading the printed text back needs the engine.
    QV_SKIP_WITHOUT_PDF_ENGINE();
    quorval::testing::FakeHttpServer site;
    site.serve("/essay", "<html><head><title>Loopback essay</title></head><body><h1>Printed by Chromium</h1>"
                         "<p>Headless snapshots of loopback pages.</p></body></html>",
        "text/html; charset=utf-8");

    auto const outcome = fetch::web_snapshot_render(site.url("/essay"), m_pdf, with_browser(chromium));
    ASSERT_EQ(outcome, (fetch::SnapshotOutcome { fetch::SnapshotKind::Captured, {} })) << outcome.detail;
    auto const text = pdf::pdf_extract_text_pages(m_pdf.string());
    ASSERT_TRUE(text.has_value()) << text.error();
    // Finding the heading in the extracted text shows that the page itself was printed; a blank
    // sheet or an error page would also count as captured.
    EXPECT_NE(text->find("Printed by Chromium"), std::string::npos) << *text;
    EXPECT_TRUE(web_import_test_entries(m_temp.path()).empty());
}

// The papers go into a subfolder of the temporary root, which leaves room beside it for files that
// must not be counted as papers.
class WebImportTest : public ::testing::Test {
protected:
    // The member initialiser only forms the path, so the folder itself has to be made here.
    WebImportTest() { fs::create_directories(m_universe); }

    // Takes the arguments by value and overwrites the address and the parent folder. Whatever a
    // caller sets in those two fields is lost, so a test that needs another parent must call
    // import_web directly.
    ManualImportResult run(std::string const& url, ManualImportArgs args,
        std::optional<fs::path> browser = std::nullopt)
    {
        args.url_or_id = url;
        args.parent_dir = m_universe.string();
        fetch::WebSnapshotOptions options;
        options.find_browser = [browser] { return browser; };
        options.temp_folder = m_temp.path();
        // No service addresses are passed, as a web import works from the page's own address.
        return import_web(url, args, import_http_client(), ImportServices { .runtime = &m_runtime, .urls = nullptr,
            .paper_folder_locks = std::make_shared<rt::KeyedLocks>() }, options);
    }

    // The one paper folder, checked against the result and its record.
    fs::path paper_folder(ManualImportResult const& result) const
    {
        // Expects exactly one folder, so a test that imports in a loop must delete each paper
        // before the next round.
        auto const entries = web_import_test_entries(m_universe);
        EXPECT_EQ(entries.size(), 1u);
        // Returns an empty path after the failed expectation, because an empty set has no first
        // entry to read.
        if (entries.empty())
            return {};
        auto const folder = m_universe / *entries.begin();
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.folder_path, folder.string());
        EXPECT_EQ(result.metadata_path, (folder / "metadata.yaml").string());
        EXPECT_EQ(result.error, std::nullopt);
        EXPECT_EQ(result.code, std::nullopt);
        return folder;
    }

    records::PaperMetadata metadata(fs::path const& folder) const
    {
        auto record = records::parse_metadata_yaml(test::read_text(folder / "metadata.yaml"));
        EXPECT_TRUE(record.has_value());
        return record.value_or(records::PaperMetadata {});
    }

    std::vector<records::Attachment> attachments(fs::path const& folder) const
    {
        auto const file = records::read_attachments_file_blocking(folder);
        EXPECT_TRUE(file.has_value() && file->has_value());
        // The expectation above does not stop the function, so this return keeps a missing record
        // from being read. The caller then sees no items.
        if (!file.has_value() || !file->has_value())
            return {};
        return (*file)->items;
    }

    rt::Runtime m_runtime;
    test::TempFolder m_root { "quorval-web-import" };
    test::TempFolder m_temp { "quorval-web-import-tmp" };
    // Depends on m_root and so has to follow it.
    fs::path m_universe = m_root / "universe";
    quorval::testing::FakeHttpServer m_site;
};

TEST_F(WebImportTest, TakesTheTitleFromTheUserThenThePageThenTheAddress)
{
    // The body is 3 MiB (3 shifted left by 20 bits, or 3,145,728 characters), with the title at
    // the very start: a large page must not cost the paper its title.
    std::string const big_page = "<html><head><title>A Long &amp; Winding Page</title></head><body>"
        + std::string(3u << 20, 'x') + "</body></html>";
    m_site.serve("/page", "<html><head><title> Attention &amp; Memory </title></head></html>", "text/html");
    m_site.serve("/big-page", big_page, "text/html; charset=utf-8");
    // Served as a PDF, so the title inside must be ignored and the name taken from the address:
    // "typed.pdf" becomes "typed".
    m_site.serve("/typed.pdf", "<title>Not read</title>", "application/pdf");
    // A reply with an empty content type is still searched for a title.
    m_site.serve("/untyped", "<title>Untyped title</title>", "");
    m_site.serve("/gone-page", "<title>Gone</title>", "text/html", 404);
    struct Case {
        std::string path;
        std::optional<std::string> user_title;
        std::string title;
    };
    // Hand-typed titles are trimmed, including the wide space U+3000, and one that is blank after
    // trimming counts as not given. For the 404 page the title in the body is ignored, and
    // "gone-page" from the address becomes "gone page".
    Case const cases[] = {
        { "/page", "  Typed by hand \u3000", "Typed by hand" },
        { "/page", std::nullopt, "Attention & Memory" },
        { "/big-page", std::nullopt, "A Long & Winding Page" },
        { "/typed.pdf", std::nullopt, "typed" },
        { "/untyped", "  ", "Untyped title" },
        { "/gone-page", std::nullopt, "gone page" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        ManualImportArgs args;
        args.title = c.user_title;
        // The server's log grows over all cases, so only the difference belongs to this one.
        auto const before = m_site.requests().size();
        auto const result = run(m_site.url(c.path), args);
        auto const folder = paper_folder(result);
        EXPECT_EQ(metadata(folder).title, c.title);
        // A title the user gave means no request at all.
        EXPECT_EQ(m_site.requests().size() - before, c.title == "Typed by hand" ? 0u : 1u);
        // The next case expects to find a single folder again.
        fs::remove_all(folder);
    }
}

TEST_F(WebImportTest, StoresThePageAsAWebLinkWithTheCleanedRecord)
{
    m_site.serve("/article", "<title>Article</title>", "text/html");
    ManualImportArgs args;
    // Names are trimmed first, then empty and repeated ones are dropped. Four entries become two,
    // in the order in which they first appear.
    args.authors = { " Ada Lovelace ", "", "Alan Turing", "Ada Lovelace" };
    args.abstract = "  About machines.  ";
    // The query must survive into both the record and the attachment.
    auto const url = m_site.url("/article") + "?ref=feed";
    auto const result = run(url, args);

    auto const folder = paper_folder(result);
    EXPECT_EQ(result.mode, "web");
    EXPECT_EQ(result.pdf_path, std::nullopt);
    // No snapshot was asked for, so its status stays empty, which differs from one that was tried
    // and failed.
    EXPECT_EQ(result.snapshot_status, std::nullopt);
    EXPECT_EQ(result.snapshot_detail, std::nullopt);
    EXPECT_EQ(web_import_test_entries(folder), (std::set<std::string> { "attachments.json", "metadata.yaml" }));

    auto const record = metadata(folder);
    auto const id = folder.filename().string();
    EXPECT_TRUE(records::paper_id_is_folder_name(id));
    EXPECT_EQ(record.id, id);
    EXPECT_EQ(record.title, "Article");
    EXPECT_EQ(record.authors, (std::vector<std::string> { "Ada Lovelace", "Alan Turing" }));
    EXPECT_EQ(record.abstract, "About machines.");
    EXPECT_EQ(record.url, url);
    EXPECT_EQ(record.pdf_url, std::nullopt);
    EXPECT_EQ(record.doi, std::nullopt);

    auto const items = attachments(folder);
    ASSERT_EQ(items.size(), 1u);
    // A link has an address but neither a file nor a type, and it is still the paper's main
    // attachment.
    EXPECT_EQ(items[0].kind, records::AttachmentKind::WebUrl);
    EXPECT_EQ(items[0].url, url);
    EXPECT_EQ(items[0].path, std::nullopt);
    EXPECT_EQ(items[0].mime_type, std::nullopt);
    EXPECT_TRUE(items[0].is_main);
    EXPECT_EQ(items[0].order, 0u);
    // Both bounds hold for a Unix time in seconds. The same moment in milliseconds would be above
    // 1,600,000,000,000 and break the upper one.
    EXPECT_GT(items[0].added_at, 1'600'000'000);
    EXPECT_LT(items[0].added_at, 100'000'000'000);
}

TEST_F(WebImportTest, KeepsACapturedSnapshotAsThePapersPdf)
{
    ManualImportArgs args;
    // With a title given the page is not requested, so nothing has to be served at "/snap".
    args.title = "Snapshot";
    args.snapshot_pdf = true;
    auto const url = m_site.url("/snap");
    auto const result = run(url, args, web_import_test_script("writes-pdf"));

    auto const folder = paper_folder(result);
    auto const id = folder.filename().string();
    // The mode tells a paper that has its snapshot from one stored as a link, which is "web".
    EXPECT_EQ(result.mode, "web-pdf");
    EXPECT_EQ(result.pdf_path, (folder / (id + ".pdf")).string());
    EXPECT_EQ(result.snapshot_status, "captured");
    EXPECT_EQ(result.snapshot_detail, std::nullopt);
    EXPECT_EQ(web_import_test_entries(folder),
        (std::set<std::string> { "attachments.json", "metadata.yaml", id + ".pdf" }));
    EXPECT_EQ(metadata(folder).url, url);
    auto const items = attachments(folder);
    // The PDF takes the link's place instead of joining it, and keeps the page's address as its
    // source.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, records::AttachmentKind::Pdf);
    EXPECT_EQ(items[0].path, id + ".pdf");
    EXPECT_EQ(items[0].url, url);
    EXPECT_EQ(items[0].mime_type, "application/pdf");
    EXPECT_TRUE(items[0].is_main);
    EXPECT_TRUE(web_import_test_entries(m_temp.path()).empty());
}

// A failed snapshot does not fail the import: paper_folder still demands a successful result
// without error or code, and the cause is found only in the snapshot fields.
TEST_F(WebImportTest, ImportsTheLinkWhenNoSnapshotCanBeMade)
{
    struct Case {
        std::optional<fs::path> browser;
        std::string status;
        std::string detail;
    };
    // The two statuses separate a system without a browser from a browser whose output was
    // rejected. In the second case the detail is the renderer's own message.
    Case const cases[] = {
        { std::nullopt, "no-engine",
            "no PDF rendering engine is available on this system \u2014 install Chrome, Edge, Chromium, or Brave to "
            "enable web\u2192PDF snapshots" },
        { web_import_test_script("writes-html"), "render", "rendered output is not a valid PDF" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        ManualImportArgs args;
        args.title = "Link only";
        args.snapshot_pdf = true;
        auto const result = run(m_site.url("/snap"), args, c.browser);
        auto const folder = paper_folder(result);
        EXPECT_EQ(result.mode, "web");
        EXPECT_EQ(result.pdf_path, std::nullopt);
        EXPECT_EQ(result.snapshot_status, c.status);
        EXPECT_EQ(result.snapshot_detail, c.detail);
        EXPECT_EQ(web_import_test_entries(folder), (std::set<std::string> { "attachments.json", "metadata.yaml" }));
        auto const items = attachments(folder);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].kind, records::AttachmentKind::WebUrl);
        EXPECT_TRUE(web_import_test_entries(m_temp.path()).empty());
        fs::remove_all(folder);
    }
}

TEST_F(WebImportTest, FailsWithoutLeavingAFolderWhenTheRecordCannotBeWritten)
{
    ManualImportArgs args;
    args.title = "Blocked";
    // The parent is a file: no folder can be made under it.
    test::write_text(m_root / "not-a-folder", "x");
    args.parent_dir = (m_root / "not-a-folder").string();
    // Called directly because run would put the usual parent folder back. No snapshot is requested
    // yet, so no browser options are needed.
    auto const refused
        = import_web(m_site.url("/a"), args, import_http_client(), ImportServices { .runtime = &m_runtime, .urls = nullptr, .paper_folder_locks = std::make_shared<rt::KeyedLocks>() });
    EXPECT_FALSE(refused.ok);
    ASSERT_TRUE(refused.error.has_value());
    // Only the start is compared, which leaves out the system's error number.
    EXPECT_TRUE(refused.error->starts_with("create folder: Not a directory")) << *refused.error;
    EXPECT_EQ(refused.code, "unknown");
    EXPECT_EQ(refused.mode, std::nullopt);
    EXPECT_EQ(refused.folder_path, std::nullopt);

    // The stand-in browser takes the record's name with a folder.
    args.snapshot_pdf = true;
    // The parent set above no longer matters, since run replaces it with the real folder. This
    // import therefore gets as far as the snapshot and fails later, when metadata.yaml is written,
    // because a folder already has that name.
    auto const failed = run(m_site.url("/b"), args, web_import_test_script("blocks-metadata"));
    // The actual message is put into the expected value, so this line checks all the other fields;
    // the message has its own check below.
    EXPECT_EQ(failed, import_failure(failed.error.value_or(""), "unknown"));
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_TRUE(failed.error->starts_with("write metadata.yaml: ")) << *failed.error;
    // The new paper folder must be gone together with what the browser script put into it.
    EXPECT_TRUE(web_import_test_entries(m_universe).empty());
}

} // namespace
} // namespace quorval::imports
