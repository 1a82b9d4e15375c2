/*
 * Places a Zotero item's attachments in a paper's folder and compares three views of the result:
 * the returned outcome, the files on disk and the attachments.json read back. The first fixture
 * works on local files, links and missing files and has no web access; the second downloads from a
 * loopback server and also checks what a refused or retried request leaves behind. The remaining
 * tests pick the page out of a snapshot archive and derive fulltext.txt from the listed main
 * document. Each fixture starts with fresh temporary folders, but state lasts within a test, so a
 * second run either clears the folder first or builds on what the first one left.
 */
#include "zotero/files.h"

#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "doctext/document_text.h"
#include "doctext/zip_archive.h"
#include "doctext/zip_maker.h"
#include "records/attachments.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "zotero/files_internal.h"
#include "zotero/web_send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {
// The table these tests' writers of paper folders meet in, as the program's
// writers meet in the services' one.
quorval::rt::KeyedLocks files_folder_locks;
} // namespace

namespace quorval::zotero {
namespace {

namespace fs = std::filesystem;
using records::Attachment;
using records::AttachmentKind;

// The leading %PDF- is what lets these bytes pass as a PDF in the tests below; nothing here needs
// a document that can really be parsed.
constexpr std::string_view kFilesTestPdfBytes = "%PDF-1.7\n% a tiny stand-in\n";

// The source decides where the bytes come from: a LocalFile is copied, a RemoteFile downloaded, a
// MissingFile only reported. The link mode defaults to an imported file, so just the tests about
// linked files and snapshots name one.
ZoteroAttachment files_test_attachment(std::string key, std::string filename, std::optional<std::string> content_type,
    ZoteroFileSource source, ZoteroLinkMode link_mode = ZoteroLinkMode::ImportedFile)
{
    ZoteroAttachment attachment;
    attachment.key = std::move(key);
    attachment.filename = std::move(filename);
    attachment.content_type = std::move(content_type);
    attachment.source = std::move(source);
    attachment.link_mode = link_mode;
    return attachment;
}

// A link carries its address in the source and has neither file name nor content type, so no file
// can come of it, only a list entry.
ZoteroAttachment files_test_link(std::string key, std::string url, std::optional<std::string> title = std::nullopt)
{
    ZoteroAttachment attachment;
    attachment.key = std::move(key);
    attachment.title = std::move(title);
    attachment.source = WebLink { std::move(url) };
    attachment.link_mode = ZoteroLinkMode::LinkedUrl;
    return attachment;
}

/// The folder's attachments.json as it was written.
std::vector<Attachment> files_test_written(fs::path const& folder)
{
    // Two layers can be empty, the read itself and the list inside it. Both come back as no items,
    // so a test has to check the size before it indexes into the result.
    auto read = records::read_attachments_file_blocking(folder);
    if (!read || !*read)
        return {};
    return std::move((*read)->items);
}

// Turns the list into strings that compare in one step, in list order: a file gives its path, a
// link gives its address behind "url:". The order matters because the tests expect the main entry
// in front.
std::vector<std::string> files_test_paths(std::vector<Attachment> const& items)
{
    std::vector<std::string> paths;
    for (auto const& item : items)
        paths.push_back(item.path.value_or("url:" + item.url.value_or("")));
    return paths;
}

// Used beside the check on items[0] to show that no second entry is marked main as well.
std::size_t files_test_main_count(std::vector<Attachment> const& items)
{
    return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [](auto const& i) { return i.is_main; }));
}

// Gives each test an empty paper folder P1 and, next to it, a storage folder that plays Zotero's
// part. A test fills the item's attachments, calls place() and then inspects the outcome and the
// folder.
class ZoteroPlacement : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(folder);
        fs::create_directories(storage);
    }

    /// A file in the stand-in for Zotero's storage, as a local source.
    LocalFile stored(std::string const& name, std::string_view content)
    {
        // The file is written outside the paper folder, so whatever turns up in P1 was put there
        // by the placement. The stored name may differ from the attachment's own file name, which
        // lets two attachments claim the same name.
        test::write_text(storage / name, content);
        return LocalFile { storage / name };
    }

    // The skip set holds attachment keys, not file names.
    ZoteroFilesOutcome place(NewFolder new_folder, std::set<std::string> const& skip = {})
    {
        // The empty optional stands where the web access goes, so this fixture can place local
        // sources but download nothing. "P1" is the paper id, and it names the main PDF: P1.pdf.
        return place_zotero_attachments(files_folder_locks, folder, "P1", std::nullopt, item, skip, new_folder);
    }

    // Has to stay ahead of folder and storage, which are built from it; members are initialised in
    // the order they are declared.
    test::TempFolder root { "zotero-files" };
    fs::path folder = root / "P1";
    fs::path storage = root / "storage";
    // Lives as long as the test, so a second place() sees the same attachments and url unless the
    // test replaces them.
    ZoteroItem item { .key = "ITEM1" };
};

// BAD is tried first and refused for its content, whatever its declared type says. The main role
// then passes to GOOD1, which is stored under the paper id, while GOOD2 keeps its own name as a
// further file.
TEST_F(ZoteroPlacement, ANewFolderGetsTheFirstGoodPdfUnderThePaperId)
{
    item.attachments = {
        files_test_attachment("BAD", "bad.pdf", "application/pdf", stored("bad.pdf", "<html>not a pdf</html>")),
        files_test_attachment("GOOD1", "good.pdf", "application/pdf", stored("good.pdf", kFilesTestPdfBytes)),
        files_test_attachment("GOOD2", "second.pdf", std::nullopt, stored("second.pdf", kFilesTestPdfBytes)),
    };
    // Index 2 is GOOD2. The title has to arrive in its list entry, while the untitled main PDF
    // gets none.
    item.attachments[2].title = "The second copy";
    log::ScopedCapture capture;
    auto const outcome = place(NewFolder::Yes);

    EXPECT_EQ(outcome.main_pdf, folder / "P1.pdf");
    EXPECT_EQ(outcome.main_pdf_key, "GOOD1");
    EXPECT_EQ(outcome.placed_keys, (std::vector<std::string> { "GOOD1", "GOOD2" }));
    EXPECT_EQ(outcome.failed, 1u);
    // Two PDFs were placed but one is counted: the main PDF is reported through main_pdf, and
    // files_copied covers just second.pdf.
    EXPECT_EQ(outcome.files_copied, 1u);
    EXPECT_TRUE(outcome.attachments_changed);
    EXPECT_EQ(test::read_text(folder / "P1.pdf"), kFilesTestPdfBytes);
    EXPECT_FALSE(fs::exists(folder / "bad.pdf"));
    auto const warnings = capture.sink().find("zotero: PDF not placed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("error"), "attachment BAD is not a PDF (missing %PDF- header)");
    EXPECT_EQ(*warnings[0].field("attachment"), "BAD");

    auto const items = files_test_written(folder);
    EXPECT_EQ(files_test_paths(items), (std::vector<std::string> { "P1.pdf", "second.pdf" }));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].is_main);
    EXPECT_EQ(items[0].mime_type, "application/pdf");
    EXPECT_EQ(items[0].title, std::nullopt);
    EXPECT_FALSE(items[1].is_main);
    // GOOD2 declared no content type, so its kind has to come from something else than that field.
    EXPECT_EQ(items[1].kind, AttachmentKind::Pdf);
    EXPECT_EQ(items[1].title, "The second copy");
}

// Any PDF in the folder holds the main place, whether it bears the paper id or another name with
// an upper-case extension. The item's own PDF is then not written at all.
TEST_F(ZoteroPlacement, AFolderThatHasAPdfKeepsIt)
{
    for (std::string const existing : { "P1.pdf", "Some Other.PDF" }) {
        SCOPED_TRACE(existing);
        // Both rounds share one fixture, so the folder is emptied; otherwise P1.pdf from the first
        // round would still be there in the second.
        fs::remove_all(folder);
        fs::create_directories(folder);
        test::write_text(folder / existing, "%PDF-old");
        item.attachments = {
            files_test_link("LINK", "https://example.org"),
            files_test_attachment("PDF", "paper.pdf", "application/pdf", stored("paper.pdf", kFilesTestPdfBytes)),
        };
        auto const outcome = place(NewFolder::No);
        // Nothing was written, so there is no main_pdf path. The key is still reported, and counts
        // as placed, because the folder's PDF stands for that attachment.
        EXPECT_EQ(outcome.main_pdf, std::nullopt);
        EXPECT_EQ(outcome.main_pdf_key, "PDF");
        // The PDF comes before the link although the item lists the link first: the main PDF is
        // settled before the other attachments.
        EXPECT_EQ(outcome.placed_keys, (std::vector<std::string> { "PDF", "LINK" }));
        EXPECT_EQ(outcome.files_copied, 0u);
        EXPECT_EQ(test::read_text(folder / existing), "%PDF-old");
        EXPECT_FALSE(fs::exists(folder / "paper.pdf"));
        // The synthesized list keeps the folder's PDF main; the link joins it.
        auto const items = files_test_written(folder);
        EXPECT_EQ(files_test_paths(items), (std::vector<std::string> { existing, "url:https://example.org" }));
        EXPECT_EQ(files_test_main_count(items), 1u);
        EXPECT_TRUE(items[0].is_main);
    }
}

// Each name meets a different obstacle. MAIN yields to the P1.pdf already there. The two
// report.pdf attachments find that name taken and become "report (1).pdf" and "report (2).pdf".
// NOTES and META get the "(Zotero)" suffix instead of a number; META gets it although the folder
// holds no metadata.yaml yet, and it also loses its "sub/" part.
TEST_F(ZoteroPlacement, NamesNeverOverwriteWhatIsThere)
{
    test::write_text(folder / "P1.pdf", "%PDF-main");
    test::write_text(folder / "report.pdf", "%PDF-someone else's");
    test::write_text(folder / "notes.md", "# my notes\n");
    item.attachments = {
        files_test_attachment("MAIN", "main.pdf", "application/pdf", stored("main.pdf", kFilesTestPdfBytes)),
        files_test_attachment("REPORT", "report.pdf", "application/pdf", stored("report.pdf", kFilesTestPdfBytes)),
        files_test_attachment("REPORT2", "report.pdf", "application/pdf", stored("report2.pdf", "%PDF-2")),
        files_test_attachment("NOTES", "notes.md", "text/markdown", stored("notes.md", "zotero notes")),
        files_test_attachment("META", "sub/metadata.yaml", std::nullopt, stored("metadata.yaml", "zotero: yes")),
    };
    auto const outcome = place(NewFolder::No);
    EXPECT_EQ(outcome.placed_keys, (std::vector<std::string> { "MAIN", "REPORT", "REPORT2", "NOTES", "META" }));
    // Five keys are placed but four files copied, since MAIN was answered by the existing P1.pdf.
    EXPECT_EQ(outcome.files_copied, 4u);
    EXPECT_EQ(test::read_text(folder / "P1.pdf"), "%PDF-main");
    EXPECT_EQ(test::read_text(folder / "report.pdf"), "%PDF-someone else's");
    EXPECT_EQ(test::read_text(folder / "report (1).pdf"), kFilesTestPdfBytes);
    EXPECT_EQ(test::read_text(folder / "report (2).pdf"), "%PDF-2");
    EXPECT_EQ(test::read_text(folder / "notes.md"), "# my notes\n");
    EXPECT_EQ(test::read_text(folder / "notes (Zotero).md"), "zotero notes");
    EXPECT_EQ(test::read_text(folder / "metadata (Zotero).yaml"), "zotero: yes");
    EXPECT_FALSE(fs::exists(folder / "main.pdf"));
    // The earlier report.pdf and notes.md stay out of the list. Of the files that were there
    // before, only the main PDF gets an entry.
    EXPECT_EQ(files_test_paths(files_test_written(folder)), (std::vector<std::string> { "P1.pdf", "report (1).pdf",
                                                            "report (2).pdf", "notes (Zotero).md",
                                                            "metadata (Zotero).yaml" }));
}

// The test for "already here" is a listed name, compared without regard to letter case, plus an
// equal size. The bytes are not compared: "c,d\n" and the listed "a,b\n" are both 4 bytes long, so
// SAME counts as present, while "a,b,c\n" with 6 bytes is copied.
TEST_F(ZoteroPlacement, AFileAlreadyListedWithTheSameSizeIsNotCopiedAgain)
{
    item.attachments = {
        files_test_attachment("MAIN", "main.pdf", "application/pdf", stored("main.pdf", kFilesTestPdfBytes)),
        files_test_attachment("DATA", "Data.csv", "text/csv", stored("Data.csv", "a,b\n")),
    };
    // The count is 1 for Data.csv alone, as the main PDF is not part of it. The test stops here on
    // failure, because the second run needs Data.csv both on disk and in the list.
    ASSERT_EQ(place(NewFolder::Yes).files_copied, 1u);

    // Another item's file of the same name in another letter case: the same
    // size counts as the same file, another size does not.
    item.attachments = {
        files_test_attachment("SAME", "data.CSV", "text/csv", stored("same.csv", "c,d\n")),
        files_test_attachment("BIGGER", "data.csv", "text/csv", stored("bigger.csv", "a,b,c\n")),
    };
    auto const outcome = place(NewFolder::No);
    // SAME is reported as placed without a copy: its key is settled by the file that matched it.
    EXPECT_EQ(outcome.placed_keys, (std::vector<std::string> { "SAME", "BIGGER" }));
    EXPECT_EQ(outcome.files_copied, 1u);
    // Letter case tells names apart on this file system, so the name is free.
    EXPECT_EQ(test::read_text(folder / "data.csv"), "a,b,c\n");
    EXPECT_EQ(test::read_text(folder / "Data.csv"), "a,b\n");
    EXPECT_EQ(files_test_paths(files_test_written(folder)), (std::vector<std::string> { "P1.pdf", "Data.csv", "data.csv" }));
}

// One item mixes the cases that end without a copied file, each with its own counter: a linked
// file that is gone, a repeated link, a snapshot beside a real document, and a key the caller
// asked to skip.
TEST_F(ZoteroPlacement, LinksMissingFilesAndSnapshots)
{
    item.attachments = {
        files_test_attachment("MISSING", "gone.pdf", "application/pdf", MissingFile { "attachments:gone.pdf" },
            ZoteroLinkMode::LinkedFile),
        files_test_link("LINK1", "https://example.org/a", "  Landing page "),
        files_test_link("LINK2", "https://example.org/a"),
        files_test_attachment("SNAP", "page.html", "text/html", stored("page.html", "<html>snap</html>"),
            ZoteroLinkMode::ImportedUrl),
        files_test_attachment("DOC", "paper.docx", std::nullopt, stored("paper.docx", "PK not really")),
        files_test_attachment("SKIPPED", "skipped.txt", std::nullopt, stored("skipped.txt", "x")),
    };
    log::ScopedCapture capture;
    auto const outcome = place(NewFolder::Yes, { "SKIPPED" });
    // LINK2 repeats LINK1's address and SNAP is passed over, yet both keys count as placed.
    // MISSING and SKIPPED do not appear.
    EXPECT_EQ(outcome.placed_keys, (std::vector<std::string> { "LINK1", "LINK2", "SNAP", "DOC" }));
    EXPECT_EQ(outcome.linked_missing, 1u);
    // Two link attachments share one address, so one entry is added.
    EXPECT_EQ(outcome.links_added, 1u);
    EXPECT_EQ(outcome.snapshots_skipped, 1u);
    EXPECT_EQ(outcome.files_copied, 1u);
    // A linked file that cannot be found has its own counter and log message and is not a failure.
    EXPECT_EQ(outcome.failed, 0u);
    auto const missing = capture.sink().find("zotero: linked file not found");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(*missing[0].field("path"), "attachments:gone.pdf");
    EXPECT_FALSE(fs::exists(folder / "page.html"));
    EXPECT_FALSE(fs::exists(folder / "skipped.txt"));

    // The document outranks the link: it becomes main and moves to the front.
    auto const items = files_test_written(folder);
    EXPECT_EQ(files_test_paths(items), (std::vector<std::string> { "paper.docx", "url:https://example.org/a" }));
    EXPECT_TRUE(items[0].is_main);
    // The title arrives without the blanks around it, and the second link, which has none, does
    // not wipe it out.
    EXPECT_EQ(items[1].title, "Landing page");
    EXPECT_EQ(files_test_main_count(items), 1u);

    // Without any document, the snapshot is the paper's file.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Index 3 is SNAP. The braces copy the element before the assignment replaces the vector, so
    // reading from the list being overwritten works.
    item.attachments = { item.attachments[3] };
    auto const alone = place(NewFolder::Yes);
    // With no other document in the item, the same snapshot is copied instead of counted as
    // skipped.
    EXPECT_EQ(alone.snapshots_skipped, 0u);
    EXPECT_EQ(test::read_text(folder / "page.html"), "<html>snap</html>");
}

// With no PDF, rank by kind decides: the Word document beats the image, the text and the EPUB,
// although two of them come earlier in the item. Between the two Word files the earlier one wins.
// The others keep their relative order behind it.
TEST_F(ZoteroPlacement, TheBestKindOfPlacedFileBecomesMain)
{
    item.attachments = {
        files_test_attachment("IMG1", "figure.png", std::nullopt, stored("figure.png", "png")),
        files_test_attachment("TXT", "readme.txt", std::nullopt, stored("readme.txt", "text")),
        files_test_attachment("DOCX", "paper.docx", std::nullopt, stored("paper.docx", "docx")),
        files_test_attachment("EPUB", "book.epub", std::nullopt, stored("book.epub", "epub")),
        files_test_attachment("DOCX2", "later.docx", std::nullopt, stored("later.docx", "docx")),
    };
    auto const outcome = place(NewFolder::Yes);
    // All five count here, unlike in a run with a PDF, where the main file is left out of the
    // number.
    EXPECT_EQ(outcome.files_copied, 5u);
    auto const items = files_test_written(folder);
    EXPECT_EQ(files_test_paths(items),
        (std::vector<std::string> { "paper.docx", "figure.png", "readme.txt", "book.epub", "later.docx" }));
    EXPECT_TRUE(items[0].is_main);
    EXPECT_EQ(files_test_main_count(items), 1u);
    // The order values have to be numbered afresh after the main entry moves to the front, so they
    // match the positions 0 to 4.
    for (std::uint32_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(items[i].order, i);
}

// Three rounds for items without files. When the item's url equals one of its links, that link
// becomes main; when it matches none, the url is added in front of them; with no attachments,
// nothing is written.
TEST_F(ZoteroPlacement, AnItemOfLinksFallsBackToItsOwnUrl)
{
    // The blanks must be trimmed before comparing, or the url would not match link B and would
    // join the list as a third entry.
    item.url = "  https://example.org/b  ";
    item.attachments = { files_test_link("A", "https://example.org/a"), files_test_link("B", "https://example.org/b") };
    place(NewFolder::Yes);
    auto items = files_test_written(folder);
    EXPECT_EQ(files_test_paths(items), (std::vector<std::string> { "url:https://example.org/b", "url:https://example.org/a" }));
    EXPECT_TRUE(items[0].is_main);
    EXPECT_EQ(files_test_main_count(items), 1u);

    fs::remove_all(folder);
    fs::create_directories(folder);
    item.url = "https://example.org/item";
    auto const outcome = place(NewFolder::Yes);
    // The list gets three entries but the counter says two: it covers the link attachments A and
    // B, not the item's own url.
    EXPECT_EQ(outcome.links_added, 2u);
    items = files_test_written(folder);
    EXPECT_EQ(files_test_paths(items), (std::vector<std::string> { "url:https://example.org/item",
                                      "url:https://example.org/a", "url:https://example.org/b" }));
    EXPECT_TRUE(items[0].is_main);
    EXPECT_EQ(files_test_main_count(items), 1u);

    fs::remove_all(folder);
    fs::create_directories(folder);
    // The item still has its url, which shows that the fallback alone does not bring a list into
    // being.
    item.attachments.clear();
    auto const empty = place(NewFolder::Yes);
    EXPECT_FALSE(empty.attachments_changed);
    EXPECT_FALSE(fs::exists(folder / "attachments.json"));
}

// Copying happens before the list is written, so a failed write leaves data.csv in the folder
// without an entry. DATA and LINK are then held back from the placed keys, since nothing records
// them. MAIN stays among them because the folder's own PDF already answered for it.
TEST_F(ZoteroPlacement, AFailedListWriteKeepsTheFilesButReportsNoneOfThemPlaced)
{
    test::write_text(folder / "P1.pdf", "%PDF-main");
    // A directory in the place of the list file makes the write fail without any need for file
    // permissions.
    fs::create_directory(folder / "attachments.json");
    item.attachments = {
        files_test_attachment("MAIN", "main.pdf", "application/pdf", stored("main.pdf", kFilesTestPdfBytes)),
        files_test_attachment("DATA", "data.csv", std::nullopt, stored("data.csv", "1,2\n")),
        files_test_link("LINK", "https://example.org/a"),
    };
    log::ScopedCapture capture;
    auto const outcome = place(NewFolder::No);
    // True although nothing reached the disk: the flag tells that the list had something new to
    // store.
    EXPECT_TRUE(outcome.attachments_changed);
    EXPECT_EQ(outcome.placed_keys, (std::vector<std::string> { "MAIN" }));
    EXPECT_EQ(outcome.files_copied, 1u);
    EXPECT_EQ(test::read_text(folder / "data.csv"), "1,2\n");
    auto const warnings = capture.sink().find("zotero: failed to write attachments.json");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("item"), "ITEM1");
}

// A loopback stand-in for the Web API's file endpoint.
class ZoteroDownload : public ::testing::Test {
protected:
    // The cap can be lowered so that a test can go past the limit with a small body.
    ZoteroFileAccess access(std::uint64_t cap = kZoteroMaxDownloadBytes)
    {
        // Holds a pointer to the fixture's web member, so the access must not outlive the test.
        // "42" is the user id that serve() puts into its paths.
        return ZoteroFileAccess { &web, "42", "secret-key", cap };
    }

    // Registers the answer under the same path the download builds from user id and attachment
    // key; a key that was never served gets a 404.
    void serve(std::string key, std::string body, int status = 200, std::string type = "application/octet-stream")
    {
        server.serve("/users/42/items/" + key + "/file", std::move(body), std::move(type), status);
    }

    testing::FakeHttpServer server;
    // Declared after server, whose address it needs. The sleep returns true at once, so retries go
    // on without real waiting.
    ZoteroWeb web { .http = net::HttpClient {}, .base_url = server.base_url(),
        .waiting = { .sleep = [](std::chrono::milliseconds) { return true; }, .now = {} }, .cancel = std::nullopt };
    test::TempFolder folder { "zotero-download" };
};

TEST_F(ZoteroDownload, FetchesTheFileEndpointWithTheKey)
{
    serve("ABCD1234", std::string(kFilesTestPdfBytes));
    // RemoteFile carries no data of its own; the attachment's key is what selects the file on the
    // server.
    auto const attachment = files_test_attachment("ABCD1234", "paper.pdf", "application/pdf", RemoteFile {});
    auto const placed = place_zotero_attachment_file(attachment, folder / "P1.pdf", access(), RequirePdf::Yes);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_TRUE(*placed);
    EXPECT_EQ(test::read_text(folder / "P1.pdf"), kFilesTestPdfBytes);
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/users/42/items/ABCD1234/file");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-key");
    EXPECT_EQ(requests[0].header("Zotero-API-Version"), "3");
    // The exact listing shows that the download leaves no temporary file next to the finished PDF.
    EXPECT_EQ(test::entry_names(folder.path()), (std::vector<std::string> { "P1.pdf" }));
}

// The body of the 503 must not reach the target, neither alone nor in front of the PDF that the
// second request brings.
TEST_F(ZoteroDownload, ARetriedRequestKeepsOnlyTheFinalAnswer)
{
    // Atomic because the server may run the handler on another thread than the one that reads the
    // count.
    std::atomic<int> calls = 0;
    server.route("GET", "/users/42/items/BUSY/file", [&calls](httplib::Request const&, httplib::Response& response) {
        if (++calls == 1) {
            response.status = 503;
            response.set_content("busy, try again", "text/plain");
            return;
        }
        response.set_content(std::string(kFilesTestPdfBytes), "application/pdf");
    });
    auto const attachment = files_test_attachment("BUSY", "paper.pdf", "application/pdf", RemoteFile {});
    // value_or(false) folds an error and a false result into one failed assertion.
    ASSERT_TRUE(place_zotero_attachment_file(attachment, folder / "P1.pdf", access(), RequirePdf::Yes).value_or(false));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(test::read_text(folder / "P1.pdf"), kFilesTestPdfBytes);
}

TEST_F(ZoteroDownload, RefusesWhatIsNotTheFile)
{
    // A status of 200 is not enough: this body is a sign-in page where a PDF is required, so its
    // content has to be checked.
    serve("HTML", "<html>sign in</html>", 200, "text/html");
    // 2048 bytes against a cap of 1024.
    serve("BIG", std::string(2048, 'x'));
    // Without a length announced, the cap stops the body as it streams in.
    server.route("GET", "/users/42/items/STREAM/file", [](httplib::Request const&, httplib::Response& response) {
        response.set_chunked_content_provider("application/pdf", [](std::size_t, httplib::DataSink& sink) {
            // Each piece is 605 bytes, so the first fits under the cap of 1024 and the second
            // brings the total to 1210. The body starts with %PDF-, so the size is what gets it
            // refused.
            std::string const piece = "%PDF-" + std::string(600, 'x');
            sink.write(piece.data(), piece.size());
            sink.write(piece.data(), piece.size());
            sink.done();
            return true;
        });
    });
    // No route is set for GONE. The full address is kept because the expected message repeats it.
    auto const url = server.url("/users/42/items/GONE/file");
    struct Case {
        std::string key;
        // Optional so that the table can cover both a missing access and one whose web pointer is
        // null; both end in the same message.
        std::optional<ZoteroFileAccess> access;
        std::string error;
    };
    Case const cases[] = {
        { "HTML", access(), "attachment HTML: response is not a PDF" },
        { "GONE", access(), "attachment GONE: HTTP 404 from " + url },
        { "BIG", access(1024), "attachment BIG: file is larger than 1024 bytes" },
        { "STREAM", access(1024), "attachment STREAM: file is larger than 1024 bytes" },
        { "ANY", std::nullopt, "web attachment requires Web API credentials" },
        { "ANY", ZoteroFileAccess { nullptr, "42", "key" }, "web attachment requires Web API credentials" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        auto const attachment = files_test_attachment(c.key, "paper.pdf", "application/pdf", RemoteFile {});
        auto const placed = place_zotero_attachment_file(attachment, folder / "P1.pdf", c.access, RequirePdf::Yes);
        ASSERT_FALSE(placed.has_value());
        EXPECT_EQ(placed.error(), c.error);
        // Nothing is left behind, not even the temporary file.
        EXPECT_TRUE(test::entry_names(folder.path()).empty());
    }
}

// A snapshot can arrive as an archive, from which a single page is written under the target name;
// images and other pages are dropped.
TEST_F(ZoteroDownload, TakesThePageOutOfAZippedSnapshot)
{
    // other.htm comes first, yet Snapshot.html wins by its name although it lies in a subfolder.
    serve("SNAP", test::make_zip({ { .name = "images/logo.png", .content = "png" },
                      { .name = "other.htm", .content = "<html>other</html>" },
                      { .name = "site/Snapshot.html", .content = "<html>the page</html>" } }));
    // No entry bears the wanted name, so the first page is taken. Its extension is recognised in
    // upper case too.
    serve("LOOSE", test::make_zip({ { .name = "logo.png", .content = "png" },
                       { .name = "Index.HTM", .content = "<html>index</html>" } }));
    serve("EMPTY", test::make_zip({ { .name = "logo.png", .content = "png" } }));
    auto const snapshot = [](std::string key) {
        return files_test_attachment(std::move(key), "Snapshot.html", "text/html", RemoteFile {}, ZoteroLinkMode::ImportedUrl);
    };
    ASSERT_TRUE(place_zotero_attachment_file(snapshot("SNAP"), folder / "Snapshot.html", access(), RequirePdf::No)
                    .value_or(false));
    EXPECT_EQ(test::read_text(folder / "Snapshot.html"), "<html>the page</html>");
    ASSERT_TRUE(place_zotero_attachment_file(snapshot("LOOSE"), folder / "Snapshot (1).html", access(), RequirePdf::No)
                    .value_or(false));
    EXPECT_EQ(test::read_text(folder / "Snapshot (1).html"), "<html>index</html>");
    // An archive without any page is an error, and the listing below shows that no Empty.html is
    // created for it.
    auto const empty = place_zotero_attachment_file(snapshot("EMPTY"), folder / "Empty.html", access(), RequirePdf::No);
    EXPECT_EQ(empty.error(), "attachment EMPTY: no page in snapshot");
    EXPECT_EQ(test::entry_names(folder.path()), (std::vector<std::string> { "Snapshot (1).html", "Snapshot.html" }));
}

// Runs the whole placement with web access. LOST is never served, so it fails alone with a 404
// while the other two are placed. NOTE's body is no PDF, which is no obstacle for a text file.
TEST_F(ZoteroDownload, PlacementDownloadsRemoteFiles)
{
    serve("PDF1", std::string(kFilesTestPdfBytes));
    serve("NOTE", "not a pdf");
    ZoteroItem item { .key = "ITEM" };
    item.attachments = { files_test_attachment("PDF1", "paper.pdf", "application/pdf", RemoteFile {}),
        files_test_attachment("NOTE", "notes.txt", "text/plain", RemoteFile {}),
        files_test_attachment("LOST", "lost.png", "image/png", RemoteFile {}) };
    // The paper folder is made beforehand, as in the other fixture.
    fs::create_directory(folder / "P9");
    log::ScopedCapture capture;
    auto const outcome = place_zotero_attachments(files_folder_locks, folder / "P9", "P9", access(), item, {}, NewFolder::Yes);
    EXPECT_EQ(outcome.main_pdf_key, "PDF1");
    EXPECT_EQ(outcome.placed_keys, (std::vector<std::string> { "PDF1", "NOTE" }));
    EXPECT_EQ(outcome.failed, 1u);
    EXPECT_EQ(test::read_text(folder / "P9" / "notes.txt"), "not a pdf");
    EXPECT_EQ(test::entry_names(folder / "P9"), (std::vector<std::string> { "P9.pdf", "attachments.json", "notes.txt" }));
    // A failed further file is logged under another message than a failed PDF.
    EXPECT_EQ(capture.sink().find("zotero: attachment not copied").size(), 1u);
}

// The last part of the entry's path is compared with the target name, and letter case counts:
// "Page.html" finds deep/Page.html, while "page.html" finds no match and falls back to the first
// page, a.html.
TEST(ZoteroSnapshotPage, PrefersTheEntryOfTheTargetName)
{
    auto archive = doctext::ZipArchive::from_bytes(test::make_zip(
        { { .name = "a.html", .content = "first" }, { .name = "deep/Page.html", .content = "named" } }));
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(zotero_snapshot_page(*archive, "Page.html"), "named");
    EXPECT_EQ(zotero_snapshot_page(*archive, "page.html"), "first");
}

class ZoteroFulltext : public ::testing::Test {
protected:
    // Replaces the whole list with one entry, so a test can switch the paper's document between
    // calls. The file itself need not exist yet.
    void list(std::string path, AttachmentKind kind)
    {
        auto entry = records::new_local_file_attachment(folder / path, folder.path(), kind);
        // A failed assertion here leaves just this helper, not the test that called it.
        ASSERT_TRUE(records::write_attachments_file_blocking(files_folder_locks, folder.path(), { entry }).has_value());
    }

    test::TempFolder folder { "zotero-fulltext" };
    fs::path fulltext = folder / "fulltext.txt";
};

// The expected text comes from the same extractor, so this checks that the text is stored
// unchanged, not how well it is extracted.
TEST_F(ZoteroFulltext, WritesTheTextOfAMainDocument)
{
    fs::path const docx = test::shared_fixture("fixtures/office/docx_blk-paras-and-tables.docx");
    QV_NEED_SHARED_FIXTURE(docx);
    fs::copy_file(docx, folder / "paper.docx");
    list("paper.docx", AttachmentKind::Docx);
    write_zotero_fulltext(folder.path());
    auto const want = doctext::extract_document_text(docx);
    ASSERT_TRUE(want.has_value()) << want.error();
    // Without this check, an empty extraction could make the comparison below pass without proving
    // anything.
    ASSERT_FALSE(want->empty());
    EXPECT_EQ(test::read_text(fulltext), *want);

    // An existing fulltext.txt is never replaced.
    test::write_text(fulltext, "mine");
    write_zotero_fulltext(folder.path());
    EXPECT_EQ(test::read_text(fulltext), "mine");
}

// The order matters: an existing fulltext.txt is kept, so the three cases that must write nothing
// come first and share the folder. The Markdown case at the end shows that the same folder does
// accept a text once there is one.
TEST_F(ZoteroFulltext, LeavesPdfsBlankTextsAndMissingFilesAlone)
{
    test::write_text(folder / "paper.pdf", "%PDF-");
    list("paper.pdf", AttachmentKind::Pdf);
    write_zotero_fulltext(folder.path());
    EXPECT_FALSE(fs::exists(fulltext));

    // Whitespace alone counts as no text, so not even an empty file is made.
    test::write_text(folder / "blank.txt", " \n\t\n");
    list("blank.txt", AttachmentKind::Text);
    write_zotero_fulltext(folder.path());
    EXPECT_FALSE(fs::exists(fulltext));

    // Listed but never written to disk; the call has to cope with that and create nothing.
    list("gone.md", AttachmentKind::Markdown);
    write_zotero_fulltext(folder.path());
    EXPECT_FALSE(fs::exists(fulltext));

    test::write_text(folder / "notes.md", "  # Title\n");
    list("notes.md", AttachmentKind::Markdown);
    write_zotero_fulltext(folder.path());
    // The leading blanks survive: blankness is tested, but the text is not trimmed.
    EXPECT_EQ(test::read_text(fulltext), "  # Title\n");
}

} // namespace
} // namespace quorval::zotero
