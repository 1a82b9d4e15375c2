// The Zotero commands through quorval-cli, as the settings page drives them:
// the library import from a real-schema zotero.sqlite in the test home and
// from a loopback Zotero Web API named by QUORVAL_SERVICE_URLS, the busy
// guard and cancellation of a run, the connection checks, the default data
// folder and the two commands on the sync state file. Both sources hold the
// same library, so one set of checks judges what either import leaves on disk.
#include "tests/cli_session.h"
#include "db/index_db.h"
#include "db/sqlite.h"
#include "support/pdf_maker.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "zotero/fake_zotero_web.h"
#include "zotero/zotero_db_maker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ZoteroCliJson = nlohmann::json;
using quorval::test::CliSession;
using quorval::test::ZoteroDbMaker;
using quorval::testing::FakeZoteroWeb;

// import_args sends this number inside the channel argument and the test reads progress back with
// take_channel under the same number, so both ends must keep using this one constant.
constexpr int kZoteroCliChannel = 7;
constexpr char const* kZoteroCliBusyText = "A Zotero sync is running for this universe; try again when it finishes.";

// The PDF Zotero holds for a paper: one US Letter page (612 x 792 points),
// with a line of text unless `blank`.
std::string zotero_cli_pdf(bool blank)
{
    quorval::test::PdfMaker pdf;
    auto& page = pdf.add_page();
    // A blank paper still gets its page, so the file stays a one-page PDF. It only lacks text a
    // title could be drawn from, which the stand-alone paper's title check relies on.
    if (!blank)
        page.text(72, 700, 12, "Attention is all the engine needs.");
    return pdf.bytes();
}

// Accepts only the 36-character lower-case form: hyphens at 8, 13, 18 and 23, hex digits
// elsewhere. Upper-case hex is refused, so a change in how folder names are spelled would fail the
// test too.
bool is_uuid_v4(std::string const& text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Index 14 opens the third group and holds the version digit; index 19 opens the fourth and
    // holds the variant, whose top two bits are 10, hence 8, 9, a or b. The length check above
    // keeps both indexes in range.
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// What the universe holds outside .orvantis, by path, with each file's bytes.
std::map<std::string, std::string> zotero_cli_tree(fs::path const& universe)
{
    auto tree = quorval::test::read_tree(universe);
    // The prefix is matched against paths relative to the universe. Its trailing slash limits the
    // removal to what lies inside that folder, so a sibling whose name merely starts the same way
    // stays in the comparison.
    std::erase_if(tree, [](auto const& entry) { return entry.first.starts_with(".orvantis/"); });
    return tree;
}

// Fixture that gives a test its own temporary home, a fake web service and the bytes of two PDFs.
// The constructor lays out the Zotero profile, make_local_library and put_web_library fill the two
// sources, and open_universe followed by import drives a session. The two library builders must be
// changed together, because the test holds both sources to the same expected values.
class ZoteroCliTest : public ::testing::Test {
protected:
    // The default initialisers of the members declared below run before this body, so the paths
    // used here are already set.
    ZoteroCliTest()
    {
        fs::create_directories(universe);
        // Zotero's profile in the test home: its prefs name the data folder
        // and the base folder that "attachments:" paths hang from.
        auto const profile = home_dir / ".zotero" / "zotero" / "abcd.default";
        // The profile is found in two steps: IsRelative=1 makes Path relative to the folder of
        // this ini file, so the value must equal the last part of the profile path above.
        quorval::test::write_text(home_dir / ".zotero" / "zotero" / "profiles.ini",
            "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\nPath=abcd.default\nDefault=1\n");
        // With this base folder, the stored path "attachments:sub/extra.txt" means sub/extra.txt
        // under library_dir. The web run needs the setting as well, since its items carry the same
        // prefixed path and the test passes that run no data folder.
        quorval::test::write_text(profile / "prefs.js",
            "user_pref(\"extensions.zotero.dataDir\", \"" + data_dir.string() + "\");\n"
                + "user_pref(\"extensions.zotero.baseAttachmentPath\", \"" + library_dir.string() + "\");\n");
        // Only extra.txt is written. The library also links sub/missing.txt, which must stay
        // absent for the linkedFilesMissing count of 1 to hold.
        quorval::test::write_text(library_dir / "sub" / "extra.txt", kExtraText);
    }

    std::string environment() const
    {
        // The JSON contains double quotes and braces, so it is wrapped in single quotes to survive
        // as one value in the environment assignment.
        return "QUORVAL_IMPORT_SERVER_PORT=0 QUORVAL_SERVICE_URLS='"
            + ZoteroCliJson { { "zotero", web.base_url() } }.dump() + "'";
    }

    // A failed ASSERT here returns from this helper only. The failure is recorded, but the calling
    // test goes on to its next statement.
    static void open_universe(CliSession& cli, fs::path const& root)
    {
        auto const opened = cli.request("universe_lock_acquire", { { "rootPath", root.string() }, { "force", true } });
        ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    }

    // Builds the request in the shape the command takes, with the channel beside args and the
    // settings within it. An explicit api_key wins for either source; an empty one becomes the
    // fake service's key for "web" and stays empty for "local". So ("web", "") sends the valid key
    // and ("web", "bad") sends "bad", but an empty key cannot be sent for "web" through this
    // helper.
    ZoteroCliJson import_args(std::string const& source, fs::path const& root, std::string const& data,
        std::string const& api_key = "") const
    {
        return { { "channel", "__CHANNEL__:" + std::to_string(kZoteroCliChannel) },
            { "args",
                { { "rootPath", root.string() }, { "source", source }, { "userId", source == "local" ? "" : web.user_id() },
                    { "apiKey", api_key.empty() && source != "local" ? web.api_key() : api_key }, { "dataDir", data } } } };
    }

    // The summary of one zotero_import; null when the command itself failed.
    ZoteroCliJson import(CliSession& cli, std::string const& source, fs::path const& root, std::string const& data = "",
        std::string const& api_key = "") const
    {
        // Two fields named "ok" are in play: the one tested here belongs to the command's
        // envelope, while the summary inside it has its own. A failed command is recorded with
        // EXPECT, since ASSERT cannot be used in a function that returns a value, and callers test
        // for an object before reading fields.
        auto const answer = cli.request("zotero_import", import_args(source, root, data, api_key));
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        return answer.contains("ok") ? answer["ok"] : ZoteroCliJson(nullptr);
    }

    // The last task:update of every import.zotero task announced so far, in the order the tasks started.
    static std::vector<ZoteroCliJson> import_tasks(CliSession& cli)
    {
        std::vector<ZoteroCliJson> tasks;
        for (auto& update : cli.take_events("task:update")) {
            if (update["kind"] != "import.zotero")
                continue;
            // Updates are folded by task id: the first one fixes the task's place and later ones
            // overwrite it there. The sequence A running, B running, A done yields A done, B
            // running. The ids are compared before the update is moved from.
            auto same = std::find_if(tasks.begin(), tasks.end(), [&](ZoteroCliJson const& t) { return t["id"] == update["id"]; });
            if (same == tasks.end())
                tasks.push_back(std::move(update));
            else
                *same = std::move(update);
        }
        return tasks;
    }

    // The library both sources serve: an article with a stored PDF (a highlight
    // and an image annotation on it), a linked file under the base attachment
    // folder, a linked URL, a linked file that is not there and a note; a
    // stand-alone PDF; a second record of the article (same DOI); an item
    // whose DOI the index gives to a paper whose folder is gone; two
    // collections. The local database also has an item in the trash.
    void make_local_library(fs::path const& folder) const
    {
        using quorval::test::ZoteroDbAnnotation;
        // The database maker needs the Zotero schema fixtures, so a caller has to check
        // find_schema_dir first. Top-level items are created in the order the expected progress
        // names them: article, stand-alone PDF, duplicate, lost paper.
        fs::create_directories(folder);
        ZoteroDbMaker db;
        db.create(folder / "zotero.sqlite");
        // The paper's link file is expected to say users/475425 for both sources, so this id has
        // to agree with the one the fake web service reports.
        db.set_user_id(475425);
        auto const reading = db.add_collection("COLLA234", "Reading");
        auto const sub = db.add_collection("COLLB234", "Sub", reading);
        // The DOI is in upper case here and in lower case on the duplicate below. The test expects
        // the lower-case form in metadata.yaml and a match between the two records, so the
        // spelling difference is part of the case.
        auto const article = db.add_item("journalArticle", "ARTICLE2",
            { { "title", "Attention Is Enough" }, { "abstractNote", "We study attention." }, { "date", "2021-05-17" },
                { "publicationTitle", "Journal of Tests" }, { "DOI", "10.1000/ABC.123" },
                { "url", "https://example.org/article" } });
        db.add_creator(article, "author", "Ada", "Lovelace");
        // An editor is added to show that the role matters: the expected authors list holds Ada
        // Lovelace alone.
        db.add_creator(article, "editor", "Bob", "Editor");
        db.add_tag(article, "ml");
        db.add_tag(article, "Attention");
        db.add_to_collection(reading, article);
        // A "storage:" path is relative to a folder named by the attachment's key, so the file
        // written next must go to storage/PDFATT22 or the import would not find it.
        auto const pdf = db.add_attachment(article, "PDFATT22", quorval::test::kZoteroImportedFile, "application/pdf",
            "storage:paper.pdf", { { "title", "Full Text PDF" } });
        quorval::test::write_text(folder / "storage" / "PDFATT22" / "paper.pdf", article_pdf);
        // The spaces around the text and the capitals and trailing space in the colour are
        // deliberate. The expected highlight has "highlighted words" and "#ffd400", so the import
        // has to trim and lower-case them.
        db.add_annotation(pdf, "HIGHLIT2",
            ZoteroDbAnnotation { .type = 1, .text = "  highlighted words ", .comment = std::nullopt, .color = "#FFD400 ",
                .page_label = "1", .sort_index = "00000|000100|00200", .position = kHighlightPosition });
        // An image annotation has no quoted text to place as a highlight. It is expected as a line
        // in notes.md and in the annotationsNoted count, not in annotations.json.
        db.add_annotation(pdf, "IMAGEAN2",
            ZoteroDbAnnotation { .type = 3, .text = std::nullopt, .comment = "A figure", .color = "#ffd400",
                .page_label = "1", .sort_index = "00000|000200|00100" });
        db.add_attachment(article, "LINKFIL2", quorval::test::kZoteroLinkedFile, "text/plain", "attachments:sub/extra.txt",
            { { "title", "Extra notes" } });
        db.add_attachment(article, "LINKURL2", quorval::test::kZoteroLinkedUrl, std::nullopt, std::nullopt,
            { { "title", "Project page" }, { "url", "https://example.org/project" } });
        // This key must appear in the link file's attachments list but not in its files list, and
        // it gets no entry in attachments.json.
        db.add_attachment(article, "MISSING2", quorval::test::kZoteroLinkedFile, "text/plain",
            "attachments:sub/missing.txt");
        db.add_note(article, "NOTE2222", "<p>First note</p>");
        // No parent makes this attachment a top-level item, which is why it counts among the four
        // items and becomes a paper itself.
        auto const standalone = db.add_attachment(std::nullopt, "STANDAL2", quorval::test::kZoteroImportedFile,
            "application/pdf", "storage:my_great-paper.pdf", { { "title", "My_Great-Paper" } });
        quorval::test::write_text(folder / "storage" / "STANDAL2" / "my_great-paper.pdf", standalone_pdf);
        db.add_to_collection(sub, standalone);
        auto const duplicate = db.add_item("journalArticle", "DUPLIC22",
            { { "title", "Attention is enough (preprint)" }, { "DOI", "10.1000/abc.123" } });
        db.add_tag(duplicate, "dup");
        // The lost paper belongs to "Reading", yet that collection is expected to list only the
        // article, which shows that a failed item contributes no paper id.
        auto const gone = db.add_item("journalArticle", "GONEITE2", { { "title", "Lost paper" }, { "DOI", "10.1000/gone" } });
        db.add_to_collection(reading, gone);
        // Were a trashed item imported, totalItems would be 5 and not 4.
        db.trash(db.add_item("book", "TRASHED2", { { "title", "In the bin" } }));
    }

    // Mirrors make_local_library item by item with the same keys. Here children point to their
    // parent through parentItem and items name their collections by key, where the database maker
    // works with the handles it returned.
    void put_web_library() const
    {
        using Json = FakeZoteroWeb::Json;
        web.put_collection("COLLA234", "Reading");
        web.put_collection("COLLB234", "Sub", "COLLA234");
        web.put_item("ARTICLE2",
            { { "itemType", "journalArticle" }, { "title", "Attention Is Enough" },
                { "creators",
                    Json::array({ { { "creatorType", "author" }, { "firstName", "Ada" }, { "lastName", "Lovelace" } },
                        { { "creatorType", "editor" }, { "firstName", "Bob" }, { "lastName", "Editor" } } }) },
                { "abstractNote", "We study attention." }, { "date", "2021-05-17" },
                { "publicationTitle", "Journal of Tests" }, { "DOI", "10.1000/ABC.123" },
                { "url", "https://example.org/article" },
                { "tags", Json::array({ { { "tag", "ml" } }, { { "tag", "Attention" } } }) },
                { "collections", Json::array({ "COLLA234" }) }, { "relations", Json::object() } });
        web.put_item("PDFATT22",
            { { "itemType", "attachment" }, { "parentItem", "ARTICLE2" }, { "linkMode", "imported_file" },
                { "title", "Full Text PDF" }, { "contentType", "application/pdf" }, { "filename", "paper.pdf" } });
        web.put_file("PDFATT22", article_pdf);
        // dateAdded becomes the highlight's createdAt: 2024-03-01 10:00 UTC is 1709287200 seconds
        // after the epoch, so 1709287200000 in milliseconds. The local builder passes no date but
        // meets the same check, so the database maker's default has to denote the same instant.
        web.put_item("HIGHLIT2",
            { { "itemType", "annotation" }, { "parentItem", "PDFATT22" }, { "annotationType", "highlight" },
                { "annotationText", "  highlighted words " }, { "annotationColor", "#FFD400 " },
                { "annotationPageLabel", "1" }, { "annotationSortIndex", "00000|000100|00200" },
                { "annotationPosition", kHighlightPosition }, { "dateAdded", "2024-03-01T10:00:00Z" } });
        web.put_item("IMAGEAN2",
            { { "itemType", "annotation" }, { "parentItem", "PDFATT22" }, { "annotationType", "image" },
                { "annotationComment", "A figure" }, { "annotationColor", "#ffd400" }, { "annotationPageLabel", "1" },
                { "annotationSortIndex", "00000|000200|00100" },
                { "annotationPosition", R"({"pageIndex":0,"rects":[[100,200,300,220]]})" },
                { "dateAdded", "2024-03-01T10:00:00Z" } });
        web.put_item("LINKFIL2",
            { { "itemType", "attachment" }, { "parentItem", "ARTICLE2" }, { "linkMode", "linked_file" },
                { "title", "Extra notes" }, { "contentType", "text/plain" }, { "path", "attachments:sub/extra.txt" } });
        web.put_item("LINKURL2",
            { { "itemType", "attachment" }, { "parentItem", "ARTICLE2" }, { "linkMode", "linked_url" },
                { "title", "Project page" }, { "url", "https://example.org/project" } });
        web.put_item("MISSING2",
            { { "itemType", "attachment" }, { "parentItem", "ARTICLE2" }, { "linkMode", "linked_file" },
                { "contentType", "text/plain" }, { "path", "attachments:sub/missing.txt" } });
        web.put_item("NOTE2222", { { "itemType", "note" }, { "parentItem", "ARTICLE2" }, { "note", "<p>First note</p>" } });
        web.put_item("STANDAL2",
            { { "itemType", "attachment" }, { "linkMode", "imported_file" }, { "title", "My_Great-Paper" },
                { "contentType", "application/pdf" }, { "filename", "my_great-paper.pdf" },
                { "collections", Json::array({ "COLLB234" }) } });
        web.put_file("STANDAL2", standalone_pdf);
        web.put_item("DUPLIC22",
            { { "itemType", "journalArticle" }, { "title", "Attention is enough (preprint)" }, { "DOI", "10.1000/abc.123" },
                { "tags", Json::array({ { { "tag", "dup" } } }) } });
        web.put_item("GONEITE2",
            { { "itemType", "journalArticle" }, { "title", "Lost paper" }, { "DOI", "10.1000/gone" },
                { "collections", Json::array({ "COLLA234" }) } });
    }

    // The library index names a paper for DOI 10.1000/gone whose folder is not there.
    static void index_a_gone_paper(fs::path const& root)
    {
        // Called before the CLI session is started; the index handle is local and is released when
        // this function returns, ahead of the session's own use of the universe.
        auto index = quorval::db::open_index_db(root);
        ASSERT_TRUE(index.has_value()) << index.error().text();
        // The folder is only named, not created. That gap makes the import match the DOI to a
        // paper it cannot write to, and so report the item as failed.
        auto const folder = (root / "gone-paper").string();
        auto done = (*index)->call([folder](quorval::db::Connection& c) {
            return c.exec("INSERT INTO papers (id, folder_path, doi, title) VALUES ('gone-paper', '" + folder
                + "', '10.1000/gone', 'Lost paper');");
        });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    static constexpr char const* kExtraText = "Notes kept beside the paper.\n";
    // The rectangle is left, bottom, right, top in points, with the origin at the bottom left of
    // the page.
    static constexpr char const* kHighlightPosition = R"({"pageIndex":0,"rects":[[100,700,300,720]]})";

    // Must stay the first member: members are initialised in declaration order, and the paths
    // below are built from it. It is also destroyed last, after the web service.
    quorval::test::TempHome home;
    fs::path const universe = home.root() / "Universe";
    fs::path const home_dir = home.root() / "home";
    fs::path const data_dir = home_dir / "Zotero";
    fs::path const library_dir = home_dir / "Library";
    std::string const article_pdf = zotero_cli_pdf(false);
    std::string const standalone_pdf = zotero_cli_pdf(true);
    // Mutable so that the const helpers, such as put_web_library, can still fill the service.
    mutable FakeZoteroWeb web;
};

// A step without a title carries currentTitle as an explicit null, not as an absent key; the two
// would compare as different JSON.
ZoteroCliJson zotero_cli_progress(std::uint64_t batch, std::string const& phase, std::uint64_t completed,
    std::uint64_t total, std::optional<std::string> title = std::nullopt)
{
    return { { "batchId", batch }, { "phase", phase }, { "completed", completed }, { "total", total },
        { "currentTitle", title ? ZoteroCliJson(*title) : ZoteroCliJson(nullptr) } };
}

// The summary of a run over the library above, with the counts that vary
// between the first run and a repeat given.
struct ZoteroCliCounts {
    // The test fills these with designated initialisers, which must follow the declaration order.
    // imported counts the stand-alone paper too, so the first run has imported 2 with standalone
    // 1.
    std::uint64_t imported, skipped_existing, pdfs, files, links, standalone, notes, annotations_imported;
};

// Fields written as literals are the same on a first run and a repeat: the lost paper fails again,
// the linked file is still absent, and the image annotation still counts as noted. Imported,
// skipped and failed add up to totalItems: 2 + 1 + 1 on the first run, 0 + 3 + 1 on the repeat.
ZoteroCliJson zotero_cli_summary(std::uint64_t batch, ZoteroCliCounts const& c, std::string const& article_id,
    std::string const& standalone_id)
{
    return { { "ok", true }, { "error", nullptr }, { "batchId", batch }, { "totalItems", 4 }, { "imported", c.imported },
        { "skippedExisting", c.skipped_existing }, { "failed", 1 }, { "pdfsDownloaded", c.pdfs },
        { "filesImported", c.files }, { "linksImported", c.links }, { "standaloneImported", c.standalone },
        { "linkedFilesMissing", 1 }, { "snapshotsSkipped", 0 }, { "attachmentsFailed", 0 },
        { "notesWritten", c.notes }, { "annotationsImported", c.annotations_imported }, { "annotationsNoted", 1 },
        { "collectionsImported", 2 },
        { "collections",
            { { { "key", "COLLA234" }, { "parentKey", nullptr }, { "title", "Reading" }, { "paperIds", { article_id } } },
                { { "key", "COLLB234" }, { "parentKey", "COLLA234" }, { "title", "Sub" },
                    { "paperIds", { standalone_id } } } } },
        { "failures",
            { { { "key", "GONEITE2" }, { "title", "Lost paper" },
                { "reason", "existing paper 'gone-paper' folder missing on disk" } } } } };
}

// In the items and collections phases, completed counts what was finished before the titled entry,
// so the first item shows 0 of 4 and an untitled 4 of 4 closes the phase. The failed item advances
// the count like the others. Collections also open with an untitled 0 of 2. The list is compared
// whole, so an extra, dropped or reordered message fails the test.
std::vector<ZoteroCliJson> zotero_cli_full_run_progress(std::uint64_t batch)
{
    return { zotero_cli_progress(batch, "fetch", 0, 0), zotero_cli_progress(batch, "items", 0, 4, "Attention Is Enough"),
        zotero_cli_progress(batch, "items", 1, 4, "My_Great-Paper"),
        zotero_cli_progress(batch, "items", 2, 4, "Attention is enough (preprint)"),
        zotero_cli_progress(batch, "items", 3, 4, "Lost paper"), zotero_cli_progress(batch, "items", 4, 4),
        zotero_cli_progress(batch, "collections", 0, 2), zotero_cli_progress(batch, "collections", 0, 2, "Reading"),
        zotero_cli_progress(batch, "collections", 1, 2, "Sub"), zotero_cli_progress(batch, "collections", 2, 2),
        zotero_cli_progress(batch, "done", 4, 4) };
}

// The paper folders of the universe by the Zotero item key their link names.
std::map<std::string, std::string> zotero_cli_papers_by_key(fs::path const& universe)
{
    // Two folders linked to the same key would collapse into one entry here, and the caller's size
    // check would not notice the extra folder.
    std::map<std::string, std::string> papers;
    for (auto const& entry : fs::directory_iterator(universe)) {
        auto const name = entry.path().filename().string();
        if (name == ".orvantis" || !entry.is_directory())
            continue;
        // The last argument turns parse exceptions off: malformed text gives a discarded value,
        // which is not an object, so the folder is reported by name and the scan continues.
        auto const link = ZoteroCliJson::parse(quorval::test::read_text(entry.path() / "zotero.json"), nullptr, false);
        EXPECT_TRUE(link.is_object()) << name << " has no readable zotero.json";
        if (link.is_object())
            papers[link.value("key", "")] = name;
    }
    return papers;
}

// Lists direct entries only. Callers compare the whole set, so a leftover temporary file fails as
// surely as an absent sidecar.
std::set<std::string> zotero_cli_file_names(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// name is passed as the command's source argument and is expected back in the task's meta;
// task_label is the text the task must show for that source.
struct ZoteroCliSource {
    char const* name;
    char const* task_label;
};

TEST_F(ZoteroCliTest, ImportMakesPaperFoldersFromEitherSourceAndARepeatChangesNothing)
{
    // The skip returns from the whole test, web pass included, and has to come before
    // make_local_library, which depends on the fixtures.
    if (!ZoteroDbMaker::find_schema_dir())
        GTEST_SKIP() << "the Zotero schema fixtures are absent";
    ZoteroCliSource const sources[] = {
        { "local", "Importing Zotero library (local)" },
        { "web", "Importing Zotero library (web API)" },
    };
    make_local_library(data_dir);
    put_web_library();

    for (auto const& source : sources) {
        SCOPED_TRACE(source.name);
        // A universe of its own for each source.
        auto const root = home.root() / (std::string("Universe-") + source.name);
        fs::create_directories(root);
        index_a_gone_paper(root);
        web.clear_requests();

        CliSession cli(environment());
        open_universe(cli, root);
        // The settings page sends the data folder only for the local source.
        auto const data = std::string(source.name) == "local" ? data_dir.string() : std::string();
        auto const first = import(cli, source.name, root, data);
        // Stops here on a failed command, since a null summary has no fields for the checks below
        // to read.
        ASSERT_TRUE(first.is_object());

        // Two new papers, each in a folder named by a fresh version-4 UUID.
        auto const papers = zotero_cli_papers_by_key(root);
        ASSERT_EQ(papers.size(), 2u) << first.dump();
        // Fatal because the at() calls that follow throw on an absent key.
        ASSERT_TRUE(papers.contains("ARTICLE2") && papers.contains("STANDAL2")) << first.dump();
        auto const& article_id = papers.at("ARTICLE2");
        auto const& standalone_id = papers.at("STANDAL2");
        EXPECT_TRUE(is_uuid_v4(article_id)) << article_id;
        EXPECT_TRUE(is_uuid_v4(standalone_id)) << standalone_id;
        EXPECT_NE(article_id, standalone_id);

        // The run picks its own batch id, so the expected summary and progress are built from the
        // value it returned.
        std::uint64_t const batch = first["batchId"];
        EXPECT_GT(batch, 0u);
        // Of the four items, ARTICLE2 and STANDAL2 are imported, DUPLIC22 is skipped as existing
        // and GONEITE2 fails. The one file is extra.txt, the one link is the project page, and the
        // one imported annotation is the highlight.
        EXPECT_EQ(first,
            zotero_cli_summary(batch,
                { .imported = 2, .skipped_existing = 1, .pdfs = 2, .files = 1, .links = 1, .standalone = 1, .notes = 1,
                    .annotations_imported = 1 },
                article_id, standalone_id));
        // Reading the channel here also takes the first run's messages off it; the check after the
        // repeat expects that run's messages alone.
        EXPECT_EQ(cli.take_channel(kZoteroCliChannel), zotero_cli_full_run_progress(batch));
        auto tasks = import_tasks(cli);
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0]["label"], source.task_label);
        EXPECT_EQ(tasks[0]["status"], "done") << tasks[0].dump();
        EXPECT_EQ(tasks[0]["rootPath"], root.string());
        // The extra parentheses are needed because the preprocessor would split the macro
        // arguments at the comma inside the braces.
        EXPECT_EQ(tasks[0]["meta"], (ZoteroCliJson { { "source", source.name } }));

        // The article: its PDF under the paper's own name, the linked file
        // under its name, and the sidecars.
        auto const article = root / article_id;
        EXPECT_EQ(zotero_cli_file_names(article),
            (std::set<std::string> { article_id + ".pdf", "annotations.json", "attachments.json", "extra.txt",
                "metadata.yaml", "notes.md", "tags.yaml", "zotero.json" }));
        EXPECT_EQ(quorval::test::read_text(article / (article_id + ".pdf")), article_pdf);
        EXPECT_EQ(quorval::test::read_text(article / "extra.txt"), kExtraText);
        EXPECT_EQ(quorval::test::read_text(article / "metadata.yaml"),
            "schema_version: \"1\"\ndoi: \"10.1000/abc.123\"\nid: \"" + article_id
                + "\"\ntitle: \"Attention Is Enough\"\nauthors:\n  - \"Ada Lovelace\"\nabstract: \"We study attention.\"\n"
                + "published: \"2021-05-17\"\nvenue: \"Journal of Tests\"\nurl: \"https://example.org/article\"\n");
        // The duplicate's tag is merged into the paper it matched.
        EXPECT_EQ(quorval::test::read_text(article / "tags.yaml"), "tags:\n  - \"Attention\"\n  - \"dup\"\n  - \"ml\"\n");
        // The note's HTML paragraph is reduced to plain text, and notes and annotations each sit
        // between their own start and end markers.
        EXPECT_EQ(quorval::test::read_text(article / "notes.md"),
            "<!-- zotero-notes:start -->\n\n## Zotero notes\n\nFirst note\n\n<!-- zotero-notes:end -->\n\n"
            "<!-- zotero-annotations:start -->\n\n## Zotero annotations\n\n**Image (p. 1):** A figure\n\n"
            "<!-- zotero-annotations:end -->");
        // [100, 700, 300, 720] on a 612 x 792 page, in percent from the top left.
        EXPECT_EQ(quorval::test::read_text(article / "annotations.json"),
            "{\n  \"freeText\": [],\n  \"highlights\": [\n    {\n      \"areas\": [\n        {\n"
            "          \"height\": 2.525252525252525,\n          \"left\": 16.33986928104575,\n"
            "          \"pageIndex\": 0,\n          \"top\": 9.090909090909092,\n"
            "          \"width\": 32.6797385620915\n        }\n      ],\n      \"color\": \"#ffd400\",\n"
            "      \"createdAt\": 1709287200000,\n      \"id\": \"zotero-HIGHLIT2\",\n"
            "      \"quote\": \"highlighted words\"\n    }\n  ]\n}");
        auto const attachments = ZoteroCliJson::parse(quorval::test::read_text(article / "attachments.json"));
        ASSERT_EQ(attachments["items"].size(), 3u) << attachments.dump();
        auto const& main = attachments["items"][0];
        EXPECT_EQ(main["path"], article_id + ".pdf");
        EXPECT_EQ(main["kind"], "pdf");
        EXPECT_EQ(main["isMain"], true);
        EXPECT_EQ(attachments["items"][1]["path"], "extra.txt");
        EXPECT_EQ(attachments["items"][1]["title"], "Extra notes");
        EXPECT_EQ(attachments["items"][1]["isMain"], false);
        EXPECT_EQ(attachments["items"][2]["url"], "https://example.org/project");
        EXPECT_EQ(attachments["items"][2]["title"], "Project page");
        EXPECT_EQ(attachments["items"][2]["kind"], "web_url");
        auto const link = ZoteroCliJson::parse(quorval::test::read_text(article / "zotero.json"));
        EXPECT_EQ(link["schema"], 1);
        EXPECT_EQ(link["library"], "users/475425");
        // files holds the attachments that gave the paper something, while attachments also holds
        // the linked file that was not found.
        EXPECT_EQ(link["files"], (ZoteroCliJson { "PDFATT22", "LINKFIL2", "LINKURL2" }));
        EXPECT_EQ(link["attachments"], (ZoteroCliJson { "PDFATT22", "LINKFIL2", "LINKURL2", "MISSING2" }));
        EXPECT_EQ(link["deletedRemote"], false);
        EXPECT_EQ(link["baseRemote"]["title"], "Attention Is Enough");
        // The local base has the DOI in its lower-case form, as metadata.yaml does, not as Zotero
        // spells it.
        EXPECT_EQ(link["baseLocal"]["doi"], "10.1000/abc.123");
        // The time differs from run to run, so only its presence is checked.
        EXPECT_FALSE(link["syncedAt"].get<std::string>().empty());
        // Pins the number of fields, so one added to or dropped from the link file shows up even
        // though not all are checked by name.
        EXPECT_EQ(link.size(), 14u) << link.dump();

        // The stand-alone PDF: its Zotero title only repeats the file name,
        // and the page has no title, so the file name is made readable.
        auto const standalone = root / standalone_id;
        // This paper has no notes, tags or annotations, and the sidecars for them are expected to
        // be absent, not empty.
        EXPECT_EQ(zotero_cli_file_names(standalone),
            (std::set<std::string> { standalone_id + ".pdf", "attachments.json", "metadata.yaml", "zotero.json" }));
        EXPECT_EQ(quorval::test::read_text(standalone / (standalone_id + ".pdf")), standalone_pdf);
        EXPECT_EQ(quorval::test::read_text(standalone / "metadata.yaml"),
            "schema_version: \"1\"\nid: \"" + standalone_id + "\"\ntitle: \"my great paper\"\n");

        // Run again: every item is found by its link or its duplicate, and no
        // byte of the universe changes.
        auto const before = zotero_cli_tree(root);
        // Drops the first run's requests, whose PDF downloads would otherwise trip the check at
        // the end.
        web.clear_requests();
        auto const second = import(cli, source.name, root, data);
        ASSERT_TRUE(second.is_object());
        std::uint64_t const second_batch = second["batchId"];
        EXPECT_GT(second_batch, batch);
        // The two papers and the duplicate make up the 3 skipped. The counts of written things
        // fall to 0, including notes, because the existing paper is left as it is.
        EXPECT_EQ(second,
            zotero_cli_summary(second_batch,
                { .imported = 0, .skipped_existing = 3, .pdfs = 0, .files = 0, .links = 0, .standalone = 0, .notes = 0,
                    .annotations_imported = 0 },
                article_id, standalone_id));
        EXPECT_EQ(cli.take_channel(kZoteroCliChannel), zotero_cli_full_run_progress(second_batch));
        EXPECT_EQ(zotero_cli_tree(root), before);
        // In the Web API, a request for an attachment's content ends in "/file". Item listings are
        // still allowed on a repeat; fetching the bytes again is not.
        for (auto const& target : web.targets())
            EXPECT_FALSE(target.ends_with("/file")) << "a repeat downloaded " << target;
    }
}

} // namespace
