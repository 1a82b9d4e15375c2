// The Zotero commands through quorval-cli, as the settings page drives them:
// the library import from a real-schema zotero.sqlite in the test home and
// from a loopback Zotero Web API named by QUORVAL_SERVICE_URLS, the busy
// guard and cancellation of a run, the connection checks, the default data
// folder and the two commands on the sync state file. Both sources hold the
// same library, so one set of checks judges what either import leaves on disk.
#include "tests/support/cli_session.h"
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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// import_args puts this number into the "__CHANNEL__:7" marker and the tests read progress back
// with take_channel under the same number, so both ends have to use the constant.
constexpr int kZoteroCliChannel = 7;
// Compared whole with both the summary and the task error of a refused run, so a change of wording
// in the command has to be made here too.
constexpr char const* kZoteroCliBusyText = "A Zotero sync is running for this universe; try again when it finishes.";

// The PDF Zotero holds for a paper: one US Letter page (612 x 792 points),
// with a line of text unless `blank`.
std::string zotero_cli_pdf(bool blank)
{
    quorval::test::PdfMaker pdf;
    auto& page = pdf.add_page();
    // The blank page offers no text a title could be taken from. It also makes the two PDFs differ
    // in their bytes, so a comparison of contents shows if one was stored in place of the other.
    if (!blank)
        page.text(72, 700, 12, "Attention is all the engine needs.");
    return pdf.bytes();
}

bool is_uuid_v4(std::string const& text)
{
    // The length is settled first because the reads of positions 14 and 19 at the end rely on it.
    // Upper-case hex digits are refused below, so an id written in capitals does not pass.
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
    // Position 14 holds the version digit and position 19 the variant, whose two top bits are 10,
    // which leaves 8, 9, a or b. In xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx these are the 4 and the
    // 8.
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// What the universe holds outside .orvantis, by path, with each file's bytes.
std::map<std::string, std::string> zotero_cli_tree(fs::path const& universe)
{
    auto tree = quorval::test::read_tree(universe);
    // The trailing slash limits the filter to what lies inside that folder. Without it the index
    // and the sync state, which a run may touch even when it imports nothing, would enter the
    // before and after comparison.
    std::erase_if(tree, [](auto const& entry) { return entry.first.starts_with(".orvantis/"); });
    return tree;
}

// Each test gets a fresh temp home with a Zotero profile, a web fake and two PDFs. A test fills
// one or both libraries, starts a CliSession with environment(), opens a universe and then
// imports. The fixture itself starts no session, because the libraries and the universe often have
// to be arranged first.
class ZoteroCliTest : public ::testing::Test {
protected:
    // The members have been initialised by the time this body runs, so the paths and the fake are
    // ready. The data folder is named in the prefs but not created: the test of the default folder
    // asserts that it is absent, and make_local_library creates it when a test needs it.
    ZoteroCliTest()
    {
        fs::create_directories(universe);
        // Zotero's profile in the test home: its prefs name the data folder
        // and the base folder that "attachments:" paths hang from.
        auto const profile = home_dir / ".zotero" / "zotero" / "abcd.default";
        quorval::test::write_text(home_dir / ".zotero" / "zotero" / "profiles.ini",
            "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\nPath=abcd.default\nDefault=1\n");
        // The base folder named here is what "attachments:sub/extra.txt" resolves against. A web
        // import passes no data folder and the fake holds no bytes for the linked file, so these
        // prefs are the way by which that import reaches extra.txt.
        quorval::test::write_text(profile / "prefs.js",
            "user_pref(\"extensions.zotero.dataDir\", \"" + data_dir.string() + "\");\n"
                + "user_pref(\"extensions.zotero.baseAttachmentPath\", \"" + library_dir.string() + "\");\n");
        quorval::test::write_text(library_dir / "sub" / "extra.txt", kExtraText);
    }

    std::string environment() const
    {
        // The value is written as shell-style assignments. Single quotes go around the JSON so
        // that its double quotes survive, and the address is read from the running fake, so the
        // string is built when a session starts and not kept as a constant.
        return "QUORVAL_IMPORT_SERVER_PORT=0 QUORVAL_SERVICE_URLS='"
            + ZoteroCliJson { { "zotero", web.base_url() } }.dump() + "'";
    }

    // The helper returns void because ASSERT_TRUE needs that. A failed assertion leaves this
    // function and is recorded, but does not by itself end the calling test.
    static void open_universe(CliSession& cli, fs::path const& root)
    {
        auto const opened = cli.request("universe_lock_acquire", { { "rootPath", root.string() }, { "force", true } });
        ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    }

    ZoteroCliJson import_args(std::string const& source, fs::path const& root, std::string const& data,
        std::string const& api_key = "") const
    {
        // A local run carries no user id, and its key is whatever was passed, by default empty.
        // Another source gets the fake's user id, and an empty key is replaced by the fake's own.
        // So "web" with "" is let in, "web" with "not-the-key" is sent as it stands, and "Web" is
        // treated like a web source here.
        return { { "channel", "__CHANNEL__:" + std::to_string(kZoteroCliChannel) },
            { "args",
                { { "rootPath", root.string() }, { "source", source }, { "userId", source == "local" ? "" : web.user_id() },
                    { "apiKey", api_key.empty() && source != "local" ? web.api_key() : api_key }, { "dataDir", data } } } };
    }

    // The summary of one zotero_import; null when the command itself failed.
    ZoteroCliJson import(CliSession& cli, std::string const& source, fs::path const& root, std::string const& data = "",
        std::string const& api_key = "") const
    {
        auto const answer = cli.request("zotero_import", import_args(source, root, data, api_key));
        // Two levels are both called "ok". The outer one says that the command answered, the inner
        // one, inside the summary, says how the run went. A refused or failed run therefore passes
        // this check, and the caller looks at the inner flag.
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        // The check above does not stop the test, so null is handed back for the caller to assert
        // on with is_object(). Indexing a summary that never came would only blur the first
        // failure.
        return answer.contains("ok") ? answer["ok"] : ZoteroCliJson(nullptr);
    }

    // The last task:update of every import.zotero task announced so far, in the order the tasks started.
    static std::vector<ZoteroCliJson> import_tasks(CliSession& cli)
    {
        std::vector<ZoteroCliJson> tasks;
        // The events are taken out of the session, so a second call reports the tasks announced
        // since the first one. Tests with several runs rely on this when they expect exactly one
        // task per run.
        for (auto& update : cli.take_events("task:update")) {
            if (update["kind"] != "import.zotero")
                continue;
            // A task sends several updates under one id. The first fixes its place in the list and
            // later ones overwrite it there, so a task that started first stays first even if it
            // ends last. Updates A running, B error, A done give A done, B error.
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
        fs::create_directories(folder);
        ZoteroDbMaker db;
        db.create(folder / "zotero.sqlite");
        // The number comes back in the link file as the library "users/475425". The web fake's
        // user id has to agree with it, since one expected text serves both sources.
        db.set_user_id(475425);
        auto const reading = db.add_collection("COLLA234", "Reading");
        auto const sub = db.add_collection("COLLB234", "Sub", reading);
        // The DOI is written in mixed case, while the duplicate below has it in lower case. The
        // import has to fold the case to match the two, and the stored metadata shows the folded
        // form, 10.1000/abc.123.
        auto const article = db.add_item("journalArticle", "ARTICLE2",
            { { "title", "Attention Is Enough" }, { "abstractNote", "We study attention." }, { "date", "2021-05-17" },
                { "publicationTitle", "Journal of Tests" }, { "DOI", "10.1000/ABC.123" },
                { "url", "https://example.org/article" } });
        db.add_creator(article, "author", "Ada", "Lovelace");
        // An editor is no author: metadata.yaml is expected to list Ada Lovelace alone.
        db.add_creator(article, "editor", "Bob", "Editor");
        db.add_tag(article, "ml");
        db.add_tag(article, "Attention");
        db.add_to_collection(reading, article);
        auto const pdf = db.add_attachment(article, "PDFATT22", quorval::test::kZoteroImportedFile, "application/pdf",
            "storage:paper.pdf", { { "title", "Full Text PDF" } });
        // A "storage:" path names a file in a folder called after the attachment's own key, so the
        // bytes must lie under storage/PDFATT22 and not under the key of the article.
        quorval::test::write_text(folder / "storage" / "PDFATT22" / "paper.pdf", article_pdf);
        // The text has outer spaces and the colour has capitals and a trailing space on purpose of
        // the check: the stored highlight must read "highlighted words" and "#ffd400".
        db.add_annotation(pdf, "HIGHLIT2",
            ZoteroDbAnnotation { .type = 1, .text = "  highlighted words ", .comment = std::nullopt, .color = "#FFD400 ",
                .page_label = "1", .sort_index = "00000|000100|00200", .position = kHighlightPosition });
        // An image annotation has no quoted text to turn into a highlight. It is expected as a
        // line in notes.md and is counted under annotationsNoted, while the highlight counts under
        // annotationsImported.
        db.add_annotation(pdf, "IMAGEAN2",
            ZoteroDbAnnotation { .type = 3, .text = std::nullopt, .comment = "A figure", .color = "#ffd400",
                .page_label = "1", .sort_index = "00000|000200|00100" });
        db.add_attachment(article, "LINKFIL2", quorval::test::kZoteroLinkedFile, "text/plain", "attachments:sub/extra.txt",
            { { "title", "Extra notes" } });
        db.add_attachment(article, "LINKURL2", quorval::test::kZoteroLinkedUrl, std::nullopt, std::nullopt,
            { { "title", "Project page" }, { "url", "https://example.org/project" } });
        // No file is ever written under this name, so each full run counts one missing linked
        // file. The key still has to appear among the link's attachments, though not among its
        // files.
        db.add_attachment(article, "MISSING2", quorval::test::kZoteroLinkedFile, "text/plain",
            "attachments:sub/missing.txt");
        db.add_note(article, "NOTE2222", "<p>First note</p>");
        // With no parent the PDF counts as an item of its own, so it gets a paper folder and a
        // place in a collection just as the article does.
        auto const standalone = db.add_attachment(std::nullopt, "STANDAL2", quorval::test::kZoteroImportedFile,
            "application/pdf", "storage:my_great-paper.pdf", { { "title", "My_Great-Paper" } });
        quorval::test::write_text(folder / "storage" / "STANDAL2" / "my_great-paper.pdf", standalone_pdf);
        db.add_to_collection(sub, standalone);
        // The duplicate is not imported as a paper. It is counted as skipped, and its one tag
        // moves to the article, which is why "dup" stands between "Attention" and "ml" in
        // tags.yaml.
        auto const duplicate = db.add_item("journalArticle", "DUPLIC22",
            { { "title", "Attention is enough (preprint)" }, { "DOI", "10.1000/abc.123" } });
        db.add_tag(duplicate, "dup");
        // This item fails only if the index already gives its DOI to a paper, so
        // index_a_gone_paper must have run for the universe before the import.
        auto const gone = db.add_item("journalArticle", "GONEITE2", { { "title", "Lost paper" }, { "DOI", "10.1000/gone" } });
        db.add_to_collection(reading, gone);
        // The trashed book must not be counted. The web library has no such item, and the same
        // total of 4 is expected of both sources.
        db.trash(db.add_item("book", "TRASHED2", { { "title", "In the bin" } }));
    }

    // The keys, titles, tags and links must stay in step with make_local_library, because one
    // expected summary and one set of file contents judge both. A change to one library without
    // the other breaks the test for just one source.
    void put_web_library()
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
        // The date added reaches the disk as milliseconds since 1970: 2024-03-01T10:00:00Z is
        // 1709287200 seconds, stored as createdAt 1709287200000. The local database has to yield
        // the same moment for its highlight.
        web.put_item("HIGHLIT2",
            { { "itemType", "annotation" }, { "parentItem", "PDFATT22" }, { "annotationType", "highlight" },
                { "annotationText", "  highlighted words " }, { "annotationColor", "#FFD400 " },
                { "annotationPageLabel", "1" }, { "annotationSortIndex", "00000|000100|00200" },
                { "annotationPosition", kHighlightPosition }, { "dateAdded", "2024-03-01T10:00:00Z" } });
        // This annotation has a position while its local counterpart is given none. Both must end
        // as the same line in notes.md, so the position must not change the outcome.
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
        // No title is set here or in the local database, and the file is absent from the base
        // folder, so the entry tests a linked file that can only be counted.
        web.put_item("MISSING2",
            { { "itemType", "attachment" }, { "parentItem", "ARTICLE2" }, { "linkMode", "linked_file" },
                { "contentType", "text/plain" }, { "path", "attachments:sub/missing.txt" } });
        web.put_item("NOTE2222", { { "itemType", "note" }, { "parentItem", "ARTICLE2" }, { "note", "<p>First note</p>" } });
        web.put_item("STANDAL2",
            { { "itemType", "attachment" }, { "linkMode", "imported_file" }, { "title", "My_Great-Paper" },
                { "contentType", "application/pdf" }, { "filename", "my_great-paper.pdf" },
                { "collections", Json::array({ "COLLB234" }) } });
        // The bytes are registered apart from the item that describes them. The import fetches
        // them by a request of its own, whose target ends in "/file"; the repeat run and the
        // cancelled run are both judged by such targets.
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
        // The row goes straight into the index database, with no paper folder made for it. The DOI
        // equals that of GONEITE2, so the import finds an existing paper, looks for its folder and
        // reports the item as a failure instead of importing it afresh.
        auto index = quorval::db::open_index_db(root);
        ASSERT_TRUE(index.has_value()) << index.error().text();
        auto const folder = (root / "gone-paper").string();
        auto done = (*index)->call([folder](quorval::db::Connection& c) {
            return c.exec("INSERT INTO papers (id, folder_path, doi, title) VALUES ('gone-paper', '" + folder
                + "', '10.1000/gone', 'Lost paper');");
        });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    static constexpr char const* kExtraText = "Notes kept beside the paper.\n";
    // A PDF rectangle is left, bottom, right, top, measured from the bottom left corner. On a 612
    // x 792 page, left is 100 / 612 = 16.34 %, width 200 / 612 = 32.68 %, top (792 - 720) / 792 =
    // 9.09 % and height 20 / 792 = 2.53 %. These are the figures expected in annotations.json.
    static constexpr char const* kHighlightPosition = R"({"pageIndex":0,"rects":[[100,700,300,720]]})";

    // Members are initialised in the order of declaration, and the paths below are derived from
    // this one, so it has to stay first. For the same reason it is destroyed last, after the fake
    // and the paths.
    quorval::test::TempHome home;
    fs::path const universe = home.root() / "Universe";
    fs::path const home_dir = home.root() / "home";
    fs::path const data_dir = home_dir / "Zotero";
    fs::path const library_dir = home_dir / "Library";
    std::string const article_pdf = zotero_cli_pdf(false);
    std::string const standalone_pdf = zotero_cli_pdf(true);
    FakeZoteroWeb web;
};

ZoteroCliJson zotero_cli_progress(std::uint64_t batch, std::string const& phase, std::uint64_t completed,
    std::uint64_t total, std::optional<std::string> title = std::nullopt)
{
    // An absent title is sent as an explicit null, not left out. The comparison is of whole
    // objects, so a message without the currentTitle key would not match.
    return { { "batchId", batch }, { "phase", phase }, { "completed", completed }, { "total", total },
        { "currentTitle", title ? ZoteroCliJson(*title) : ZoteroCliJson(nullptr) } };
}

// The summary of a run over the library above, with the counts that vary
// between the first run and a repeat given.
struct ZoteroCliCounts {
    // The tests fill these with designated initialisers, which must follow the order of
    // declaration; moving a field means changing those lists too. The counts that do not vary are
    // written into zotero_cli_summary itself.
    std::uint64_t imported, skipped_existing, pdfs, files, links, standalone, notes, annotations_imported;
};

ZoteroCliJson zotero_cli_summary(std::uint64_t batch, ZoteroCliCounts const& c, std::string const& article_id,
    std::string const& standalone_id)
{
    // The 4 items are the article, the stand-alone PDF, the duplicate and the lost paper;
    // attachments, notes and annotations are not counted. Imported, skipped and failed must add up
    // to that total: 2 + 1 + 1 on the first run and 0 + 3 + 1 on the repeat. The lost paper also
    // sits in "Reading", yet has no id in that list because it has no paper. The ids are listed on
    // a repeat as well.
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

std::vector<ZoteroCliJson> zotero_cli_full_run_progress(std::uint64_t batch)
{
    // Each item is announced with the number finished before it, so the first says 0 of 4 and the
    // last 3 of 4, and a message without a title closes the phase. Collections also open with an
    // untitled message. "done" repeats the item total, not the number imported, so the sequence is
    // the same for a repeat that imports nothing.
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
    std::map<std::string, std::string> papers;
    for (auto const& entry : fs::directory_iterator(universe)) {
        auto const name = entry.path().filename().string();
        if (name == ".orvantis" || !entry.is_directory())
            continue;
        // Parsing is told not to throw. A missing or damaged link then gives a value that is no
        // object, which is reported with the folder's name while the remaining folders are still
        // read.
        auto const link = ZoteroCliJson::parse(quorval::test::read_text(entry.path() / "zotero.json"), nullptr, false);
        EXPECT_TRUE(link.is_object()) << name << " has no readable zotero.json";
        if (link.is_object())
            papers[link.value("key", "")] = name;
    }
    return papers;
}

std::set<std::string> zotero_cli_file_names(fs::path const& folder)
{
    // A directory iterator gives its entries in no fixed order, so the names go into a set. Only
    // this level is listed; a file in a subfolder would appear through the name of that subfolder.
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

struct ZoteroCliSource {
    char const* name;
    char const* task_label;
};

TEST_F(ZoteroCliTest, ImportMakesPaperFoldersFromEitherSourceAndARepeatChangesNothing)
{
    QV_NEED_SHARED_FIXTURE(ZoteroDbMaker::schema_folder());
    ZoteroCliSource const sources[] = {
        { "local", "Importing Zotero library (local)" },
        { "web", "Importing Zotero library (web API)" },
    };
    // Both libraries are filled once, before the loop, and both sources read the same content.
    // Each universe starts with nothing but the index row, so a paper made by the first source
    // cannot be found as existing by the second.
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
        ASSERT_TRUE(first.is_object());

        // Two new papers, each in a folder named by a fresh version-4 UUID.
        auto const papers = zotero_cli_papers_by_key(root);
        // Four items leave two folders: the duplicate joins the article and the lost paper fails.
        // The test stops here on another count, since the lookups that follow need both keys.
        ASSERT_EQ(papers.size(), 2u) << first.dump();
        ASSERT_TRUE(papers.contains("ARTICLE2") && papers.contains("STANDAL2")) << first.dump();
        auto const& article_id = papers.at("ARTICLE2");
        auto const& standalone_id = papers.at("STANDAL2");
        EXPECT_TRUE(is_uuid_v4(article_id)) << article_id;
        EXPECT_TRUE(is_uuid_v4(standalone_id)) << standalone_id;
        EXPECT_NE(article_id, standalone_id);

        // The batch number and the two paper ids are chosen by the run, so they are read back
        // first and put into the expected values. The rest can then be compared as a whole.
        std::uint64_t const batch = first["batchId"];
        EXPECT_GT(batch, 0u);
        EXPECT_EQ(first,
            zotero_cli_summary(batch,
                { .imported = 2, .skipped_existing = 1, .pdfs = 2, .files = 1, .links = 1, .standalone = 1, .notes = 1,
                    .annotations_imported = 1 },
                article_id, standalone_id));
        EXPECT_EQ(cli.take_channel(kZoteroCliChannel), zotero_cli_full_run_progress(batch));
        auto tasks = import_tasks(cli);
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0]["label"], source.task_label);
        EXPECT_EQ(tasks[0]["status"], "done") << tasks[0].dump();
        EXPECT_EQ(tasks[0]["rootPath"], root.string());
        EXPECT_EQ(tasks[0]["meta"], (ZoteroCliJson { { "source", source.name } }));

        // The article: its PDF under the paper's own name, the linked file
        // under its name, and the sidecars.
        auto const article = root / article_id;
        // The full listing also shows what must not be there: no file for the linked URL, none for
        // the missing linked file, and nothing left over from the download.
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
        // The order matters, as the entries are checked by index: the main PDF, the linked file,
        // then the URL. The missing linked file has no entry, which is why there are 3 and not 4.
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
        // The two lists differ by one key. "files" holds the attachments that came in, including
        // the URL, while "attachments" also holds MISSING2, which was seen but could not be
        // copied.
        EXPECT_EQ(link["files"], (ZoteroCliJson { "PDFATT22", "LINKFIL2", "LINKURL2" }));
        EXPECT_EQ(link["attachments"], (ZoteroCliJson { "PDFATT22", "LINKFIL2", "LINKURL2", "MISSING2" }));
        EXPECT_EQ(link["deletedRemote"], false);
        EXPECT_EQ(link["baseRemote"]["title"], "Attention Is Enough");
        EXPECT_EQ(link["baseLocal"]["doi"], "10.1000/abc.123");
        // The time of the import cannot be foreseen, so it is only required to be present. The
        // repeat run later proves that it is not renewed, because the bytes of zotero.json must
        // stay equal.
        EXPECT_FALSE(link["syncedAt"].get<std::string>().empty());
        // Only some of the fields are checked by name. The count makes the test fail as well when
        // a field is added to or dropped from the link record.
        EXPECT_EQ(link.size(), 14u) << link.dump();

        // The stand-alone PDF: its Zotero title only repeats the file name,
        // and the page has no title, so the file name is made readable.
        auto const standalone = root / standalone_id;
        // Compared with the article there is no tags.yaml and no notes.md: an item with no tags
        // and no notes must not leave empty sidecars behind.
        EXPECT_EQ(zotero_cli_file_names(standalone),
            (std::set<std::string> { standalone_id + ".pdf", "attachments.json", "metadata.yaml", "zotero.json" }));
        EXPECT_EQ(quorval::test::read_text(standalone / (standalone_id + ".pdf")), standalone_pdf);
        EXPECT_EQ(quorval::test::read_text(standalone / "metadata.yaml"),
            "schema_version: \"1\"\nid: \"" + standalone_id + "\"\ntitle: \"my great paper\"\n");

        // Run again: every item is found by its link or its duplicate, and no
        // byte of the universe changes.
        auto const before = zotero_cli_tree(root);
        // The record of requests is emptied so that the search for downloads further down sees the
        // second run alone; the first web run did fetch both PDFs.
        web.clear_requests();
        auto const second = import(cli, source.name, root, data);
        ASSERT_TRUE(second.is_object());
        std::uint64_t const second_batch = second["batchId"];
        EXPECT_GT(second_batch, batch);
        EXPECT_EQ(second,
            zotero_cli_summary(second_batch,
                { .imported = 0, .skipped_existing = 3, .pdfs = 0, .files = 0, .links = 0, .standalone = 0, .notes = 0,
                    .annotations_imported = 0 },
                article_id, standalone_id));
        // The repeat walks through the same phases and titles as the first run. Skipped items
        // still count as completed, so a progress bar fed by these messages reaches its end.
        EXPECT_EQ(cli.take_channel(kZoteroCliChannel), zotero_cli_full_run_progress(second_batch));
        EXPECT_EQ(zotero_cli_tree(root), before);
        for (auto const& target : web.targets())
            EXPECT_FALSE(target.ends_with("/file")) << "a repeat downloaded " << target;
    }
}

// A row of a hostile database: where its linked file or storage name points,
// and whether the import may copy that file into the paper folder.
struct ZoteroCliFileRow {
    char const* key;
    int link_mode;
    std::string path;
    char const* copied_as; // Null: refused, counted as a missing file.
};

// The paths are laid out first, then a database row points at each, and one import judges them
// together. The result is checked from two sides: the counts and the file list say what was taken,
// and a search through the stored bytes says that nothing else came in under another name.
TEST_F(ZoteroCliTest, TheLocalImportCopiesOnlyFilesInsideTheirOwnFolders)
{
    QV_NEED_SHARED_FIXTURE(ZoteroDbMaker::schema_folder());
    using quorval::test::kZoteroImportedFile;
    using quorval::test::kZoteroLinkedFile;
    // Both files carry the marker "SECRET-" in their text, which the last loop searches for.
    // Neither lies under the base attachment folder or the storage folder.
    auto const ssh_key = home_dir / ".ssh" / "id_rsa";
    auto const outside = home_dir / "Outside" / "outside.txt";
    quorval::test::write_text(ssh_key, "SECRET-SSH-KEY\n");
    quorval::test::write_text(outside, "SECRET-OUTSIDE\n");
    // The name of this link lies inside the base folder but what it opens does not, so looking at
    // the path as text would accept it. The links in the storage folder below pose the same case
    // for stored files.
    fs::create_symlink(outside, library_dir / "sub" / "leads-out.txt");
    fs::create_symlink("/proc/self/environ", library_dir / "sub" / "environ.txt");
    // A second name inside the base folder for the key itself.
    fs::create_hard_link(ssh_key, library_dir / "sub" / "key.txt");
    quorval::test::write_text(data_dir / "storage" / "KEPTSTO2" / "kept.txt", "Kept from storage.\n");
    fs::create_directories(data_dir / "storage" / "LINKSTO2");
    fs::create_symlink(ssh_key, data_dir / "storage" / "LINKSTO2" / "key.txt");
    // Here the folder named by the attachment key is itself the link, while outside.txt in it is
    // an ordinary file. Checking just the last part of the path would miss this.
    fs::create_directory_symlink(outside.parent_path(), data_dir / "storage" / "DIRLINK2");
    fs::create_directories(data_dir / "storage" / "PROCSTO2");
    fs::create_symlink("/proc/self/environ", data_dir / "storage" / "PROCSTO2" / "environ.txt");

    // Two of the 13 rows may be copied and 11 are refused. HARDKEY2 stands apart: a hard link has
    // no target to resolve, so its path really is inside the base folder. ABSSTOR2 relies on path
    // joining, where an absolute right-hand side replaces the left one, so a plain join with the
    // storage folder would give the key file itself.
    std::vector<ZoteroCliFileRow> const rows = {
        { "LINKFIL2", kZoteroLinkedFile, "attachments:sub/extra.txt", "extra.txt" },
        { "KEPTSTO2", kZoteroImportedFile, "storage:kept.txt", "kept.txt" },
        { "SSHKEY22", kZoteroLinkedFile, ssh_key.string(), nullptr },
        { "PROCENV2", kZoteroLinkedFile, "/proc/self/environ", nullptr },
        { "OUTSIDE2", kZoteroLinkedFile, outside.string(), nullptr },
        { "LEADOUT2", kZoteroLinkedFile, "attachments:sub/leads-out.txt", nullptr },
        { "ENVIRON2", kZoteroLinkedFile, "attachments:sub/environ.txt", nullptr },
        { "HARDKEY2", kZoteroLinkedFile, "attachments:sub/key.txt", nullptr },
        { "UPSTORE2", kZoteroImportedFile, "storage:../../Outside/outside.txt", nullptr },
        { "ABSSTOR2", kZoteroImportedFile, "storage:" + ssh_key.string(), nullptr },
        { "LINKSTO2", kZoteroImportedFile, "storage:key.txt", nullptr },
        { "PROCSTO2", kZoteroImportedFile, "storage:environ.txt", nullptr },
        { "DIRLINK2", kZoteroImportedFile, "storage:outside.txt", nullptr },
    };
    ZoteroDbMaker db;
    db.create(data_dir / "zotero.sqlite");
    auto const article = db.add_item("journalArticle", "HOSTILE2", { { "title", "Hostile rows" } });
    // The attachments are added in the order of the rows, and the expected "files" list is built
    // in that order too. It is a JSON array, so the order is part of the comparison.
    for (auto const& row : rows)
        db.add_attachment(article, row.key, row.link_mode, "text/plain", row.path);

    CliSession cli(environment());
    open_universe(cli, universe);
    auto const summary = import(cli, "local", universe, data_dir.string());
    ASSERT_TRUE(summary.is_object());
    auto const papers = zotero_cli_papers_by_key(universe);
    ASSERT_TRUE(papers.contains("HOSTILE2")) << summary.dump();

    // A text file copied in becomes the paper's document, whose text is extracted.
    std::set<std::string> want { "attachments.json", "fulltext.txt", "metadata.yaml", "zotero.json" };
    ZoteroCliJson want_files = ZoteroCliJson::array();
    std::uint64_t refused = 0;
    for (auto const& row : rows) {
        // The same null that marks a refused row in the table decides here which expectation it
        // feeds: a name and a key for a copied file, or one more in the count of missing files.
        if (row.copied_as) {
            want.insert(row.copied_as);
            want_files.push_back(row.key);
        } else {
            ++refused;
        }
    }
    EXPECT_EQ(zotero_cli_file_names(universe / papers.at("HOSTILE2")), want);
    // With 13 rows and 11 refusals this expects 2 files.
    EXPECT_EQ(summary["filesImported"], rows.size() - refused) << summary.dump();
    EXPECT_EQ(summary["linkedFilesMissing"], refused) << summary.dump();
    // A refusal is reported like a linked file that is not there, and not as a failed attachment,
    // so the three counts together account for each row once.
    EXPECT_EQ(summary["attachmentsFailed"], 0) << summary.dump();
    auto const link = ZoteroCliJson::parse(quorval::test::read_text(universe / papers.at("HOSTILE2") / "zotero.json"));
    EXPECT_EQ(link["files"], want_files);
    // The file list alone would not notice foreign content stored under an expected name. Each
    // file outside .orvantis is therefore searched for the marker, and for "HOME=", which would
    // show that a process environment had been read through /proc.
    for (auto const& [path, bytes] : zotero_cli_tree(universe)) {
        SCOPED_TRACE(path);
        EXPECT_EQ(bytes.find("SECRET-"), std::string::npos);
        EXPECT_EQ(bytes.find("HOME="), std::string::npos);
    }
}


struct ZoteroCliEarlyEnd {
    char const* name;
    char const* source;
    // Used by the local rows; the web row and the unknown source leave it empty, as the settings
    // page sends no data folder for the web.
    std::string data_dir;
    std::string api_key;     // Empty: the fake's own key.
    std::string error;       // Empty: the run goes through.
    char const* task_label;
};

// A run that ends early still answers with a full summary, so a page can read the same keys in
// each case. The rows share one session, which lets the test check that batch numbers keep rising
// across runs that failed.
TEST_F(ZoteroCliTest, AnEmptyLibraryAndEveryEarlyEndReportInTheSummary)
{
    QV_NEED_SHARED_FIXTURE(ZoteroDbMaker::schema_folder());
    auto const empty = home.root() / "EmptyZotero";
    fs::create_directories(empty);
    // The maker is a temporary and is gone at the end of this statement. What stays is a database
    // with Zotero's schema and no items.
    ZoteroDbMaker().create(empty / "zotero.sqlite");
    auto const absent = home.root() / "NoZotero";
    ZoteroCliEarlyEnd const rows[] = {
        { "empty library", "local", empty.string(), "", "", "Importing Zotero library (local)" },
        // The source is compared exactly: "Web" is no source, and its task is labelled as a local one.
        { "unknown source", "Web", "", "", "unknown source 'Web'", "Importing Zotero library (local)" },
        { "no data folder", "local", absent.string(), "",
            "Local Zotero SQLite: data dir does not exist: " + absent.string(), "Importing Zotero library (local)" },
        { "refused key", "web", "", "not-the-key", "Zotero Web API: GET /items/top failed: HTTP 403",
            "Importing Zotero library (web API)" },
    };

    CliSession cli(environment());
    open_universe(cli, universe);
    std::uint64_t last_batch = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const summary = import(cli, row.source, universe, row.data_dir, row.api_key);
        ASSERT_TRUE(summary.is_object());
        std::uint64_t const batch = summary["batchId"];
        // last_batch starts at 0, so the first row also proves that a batch number is above zero.
        // Failed runs draw a number as well, and the next row must still get a higher one.
        EXPECT_GT(batch, last_batch) << "every run draws a batch number of its own";
        last_batch = batch;
        // Builds the whole summary with zeros and empty arrays. Only the flag and the error vary,
        // so a count left out of an early answer, or one that is not zero, shows up as a
        // difference.
        auto const zero = [&](bool ok, ZoteroCliJson error) {
            ZoteroCliJson out = { { "ok", ok }, { "error", std::move(error) }, { "batchId", batch } };
            for (char const* count : { "totalItems", "imported", "skippedExisting", "failed", "pdfsDownloaded",
                     "filesImported", "linksImported", "standaloneImported", "linkedFilesMissing", "snapshotsSkipped",
                     "attachmentsFailed", "notesWritten", "annotationsImported", "annotationsNoted",
                     "collectionsImported" })
                out[count] = 0;
            out["collections"] = ZoteroCliJson::array();
            out["failures"] = ZoteroCliJson::array();
            return out;
        };
        // The messages and tasks are taken before the next row runs. Left in the session they
        // would be counted with that row, and the check for a single task would fail.
        auto const progress = cli.take_channel(kZoteroCliChannel);
        auto tasks = import_tasks(cli);
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0]["label"], row.task_label);
        if (row.error.empty()) {
            EXPECT_EQ(summary, zero(true, nullptr));
            // With nothing to import the phases still run. Items gives its closing message alone,
            // as there is no title to announce, while collections gives its opening and its
            // closing message, which are equal here because both say 0 of 0.
            EXPECT_EQ(progress,
                (std::vector<ZoteroCliJson> { zotero_cli_progress(batch, "fetch", 0, 0),
                    zotero_cli_progress(batch, "items", 0, 0), zotero_cli_progress(batch, "collections", 0, 0),
                    zotero_cli_progress(batch, "collections", 0, 0), zotero_cli_progress(batch, "done", 0, 0) }));
            EXPECT_EQ(tasks[0]["status"], "done") << tasks[0].dump();
        } else {
            EXPECT_EQ(summary, zero(false, row.error));
            // A run that fails while reading the library has sent the fetch message and nothing
            // after it. No "done" follows, so the end is learned from the summary or from the
            // task.
            EXPECT_EQ(progress, (std::vector<ZoteroCliJson> { zotero_cli_progress(batch, "fetch", 0, 0) }));
            EXPECT_EQ(tasks[0]["status"], "error") << tasks[0].dump();
            EXPECT_EQ(tasks[0]["error"], row.error);
        }
    }
    // None of the four rows may leave a paper folder or a stray file. The helper leaves .orvantis
    // out, since opening the universe and running tasks may write there.
    EXPECT_TRUE(zotero_cli_tree(universe).empty());

    // The arguments in their array form.
    auto const positional = cli.request("zotero_import",
        { { "channel", "__CHANNEL__:" + std::to_string(kZoteroCliChannel) },
            { "args", { universe.string(), "local", "", "", empty.string() } } });
    // The array gives the root path, source, user id, key and data folder in that order; the two
    // empty strings stand in the places a local import does not use.
    ASSERT_TRUE(positional.contains("ok")) << positional.dump();
    EXPECT_EQ(positional["ok"]["ok"], true) << positional.dump();
    EXPECT_EQ(import_tasks(cli).size(), 1u);
    // Arguments that cannot be read fail the command itself, before any task or guard.
    auto const unreadable = cli.request("zotero_import",
        { { "channel", "__CHANNEL__:" + std::to_string(kZoteroCliChannel) },
            { "args", { { "rootPath", universe.string() } } } });
    // Here the outer answer holds "error" instead of "ok", unlike the rows above, where the
    // command succeeded and the failure was told in its summary.
    ASSERT_TRUE(unreadable.contains("error")) << unreadable.dump();
    // The object has a root path but no source, and the message has to name the field that could
    // not be read.
    EXPECT_NE(unreadable["error"].get<std::string>().find("source"), std::string::npos) << unreadable.dump();
    EXPECT_TRUE(import_tasks(cli).empty());
}

// One run is stopped inside the web fake, which gives the test a fixed moment at which the
// universe is certainly busy. Other commands are then tried against the same and another universe,
// and after the release the first run must still end well.
TEST_F(ZoteroCliTest, ARunHoldsItsUniverseBusyUntilItEnds)
{
    QV_NEED_SHARED_FIXTURE(ZoteroDbMaker::schema_folder());
    auto const empty = home.root() / "EmptyZotero";
    fs::create_directories(empty);
    ZoteroDbMaker().create(empty / "zotero.sqlite");
    auto const other = home.root() / "Other";
    fs::create_directories(other);
    // The first run waits in the middle of reading the library.
    web.hold(web.user_path("/items/top"));

    CliSession cli(environment());
    open_universe(cli, universe);
    open_universe(cli, other);
    // send returns without the answer, unlike request, so the same session can issue further
    // commands while this import is under way. The answer is collected later through the value
    // kept here.
    auto const running = cli.send("zotero_import", import_args("web", universe, ""));
    // This wait is needed before the second import. Without it that import could reach the guard
    // first, and the wrong run would be refused.
    ASSERT_TRUE(web.wait_held(web.user_path("/items/top"))) << "the first import never asked for the library";

    // The refusal comes as a normal answer whose summary has ok false, so import() does not report
    // a failed command. The data folder given is a valid one, which leaves the guard as the reason
    // for the refusal.
    auto const refused = import(cli, "local", universe, empty.string());
    ASSERT_TRUE(refused.is_object());
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], kZoteroCliBusyText);
    EXPECT_EQ(refused["totalItems"], 0);
    // Another universe is not held up.
    auto const elsewhere = import(cli, "local", other, empty.string());
    EXPECT_EQ(elsewhere["ok"], true) << elsewhere.dump();
    // Neither the status nor the checks take the guard.
    auto const status = cli.request("zotero_sync_status", { { "args", { { "rootPath", universe.string() } } } });
    EXPECT_TRUE(status.contains("ok")) << status.dump();
    auto const counted = cli.request("zotero_test_local", { { "args", { { "dataDir", empty.string() } } } });
    EXPECT_EQ(counted["ok"]["ok"], true) << counted.dump();

    // The release must come before the answer is awaited. The import is waiting for this very
    // reply, so in the other order the test would wait for a run that cannot go on.
    web.release(web.user_path("/items/top"));
    auto const first = cli.answer(running);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(first["ok"]["ok"], true) << first.dump();
    EXPECT_EQ(first["ok"]["error"], nullptr);
    // Once the run has ended its universe is free again.
    auto const after = import(cli, "local", universe, empty.string());
    EXPECT_EQ(after["ok"], true) << after.dump();

    auto const tasks = import_tasks(cli);
    // The four are the held run, the refused one, the one in the other universe and the one after
    // the release. The list follows the order of their start, so the held run comes first although
    // two others ended before it.
    ASSERT_EQ(tasks.size(), 4u);
    // The refused run still shows a task, which failed with the refusal.
    std::vector<std::string> statuses;
    for (auto const& task : tasks)
        statuses.push_back(task["status"]);
    EXPECT_EQ(statuses, (std::vector<std::string> { "done", "error", "done", "done" }));
    EXPECT_EQ(tasks[1]["error"], kZoteroCliBusyText);
    EXPECT_EQ(tasks[1]["rootPath"], universe.string());
    // The refused run sent no progress: every message belongs to one of the runs that went through.
    std::set<std::uint64_t> batches;
    for (auto const& message : cli.take_channel(kZoteroCliChannel))
        batches.insert(message["batchId"].get<std::uint64_t>());
    // A refused run still draws a batch number, which its summary carries. It must not show up in
    // the channel, so the four runs leave 3 numbers there.
    EXPECT_FALSE(batches.contains(refused["batchId"].get<std::uint64_t>()));
    EXPECT_EQ(batches.size(), 3u);
}

// The import is stopped during the first item's PDF download and cancelled there. The test then
// separates what belongs to that item, which is carried through to a paper folder, from what is
// passed over. Only the web source is used, so no Zotero database is made.
TEST_F(ZoteroCliTest, CancellingStopsBetweenItemsAndStillClosesTheRun)
{
    put_web_library();
    auto const held = web.user_path("/items/PDFATT22/file");
    web.hold(held);

    CliSession cli(environment());
    open_universe(cli, universe);
    index_a_gone_paper(universe);
    auto const running = cli.send("zotero_import", import_args("web", universe, ""));
    // The first item is under way: its PDF is being downloaded.
    ASSERT_TRUE(web.wait_held(held)) << "the import never asked for the first item's PDF";
    // The task id is not part of the import's answer, which has not come yet anyway, so it is
    // taken from the first update that announces the import.
    auto const task = cli.wait_for_event("task:update", [](ZoteroCliJson const& p) { return p["kind"] == "import.zotero"; });
    ASSERT_TRUE(task.is_object()) << "no task:update for the import";
    auto const cancelled = cli.request("task_cancel", { { "id", task["id"] } });
    EXPECT_TRUE(cancelled.contains("ok")) << cancelled.dump();

    // The cancel ends the download under way, which the server still holds:
    // the run answers without waiting for it.
    auto const answer = cli.answer(running);
    // The release comes after the answer on purpose of the proof: the run has ended while the
    // server still held the reply. Released earlier, the download could have finished normally and
    // the cancel would not have been tested.
    web.release(held);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    auto const& summary = answer["ok"];
    // The item under way is finished, its cut-off PDF counted as a failed
    // attachment; the rest and the collections are skipped.
    auto const papers = zotero_cli_papers_by_key(universe);
    ASSERT_EQ(papers.size(), 1u) << summary.dump();
    ASSERT_TRUE(papers.contains("ARTICLE2"));
    std::uint64_t const batch = summary["batchId"];
    // A cancelled run is no error: ok is true and only the task says "cancelled". Of the article's
    // attachments one file and one link are in, one is missing and the PDF failed. With no PDF in
    // the folder neither annotation becomes a highlight, so 0 are imported and 2 noted, against 1
    // and 1 in a full run. The lost paper is not reached, so failed is 0.
    EXPECT_EQ(summary,
        (ZoteroCliJson { { "ok", true }, { "error", nullptr }, { "batchId", batch }, { "totalItems", 4 },
            { "imported", 1 }, { "skippedExisting", 0 }, { "failed", 0 }, { "pdfsDownloaded", 0 },
            { "filesImported", 1 }, { "linksImported", 1 }, { "standaloneImported", 0 }, { "linkedFilesMissing", 1 },
            { "snapshotsSkipped", 0 }, { "attachmentsFailed", 1 }, { "notesWritten", 1 },
            { "annotationsImported", 0 }, { "annotationsNoted", 2 }, { "collectionsImported", 0 },
            { "collections", ZoteroCliJson::array() }, { "failures", ZoteroCliJson::array() } }));
    // The part of the PDF that may have arrived must not be left under the paper's file name,
    // where it would pass for the document.
    EXPECT_FALSE(fs::exists(universe / papers.at("ARTICLE2") / (papers.at("ARTICLE2") + ".pdf")));
    // After the cancel the counter jumps from 0 to 4 of 4, and for collections from 0 to 2 of 2,
    // without further titles. The phases are closed as in a full run, so a listener sees "done"
    // here too.
    EXPECT_EQ(cli.take_channel(kZoteroCliChannel),
        (std::vector<ZoteroCliJson> { zotero_cli_progress(batch, "fetch", 0, 0),
            zotero_cli_progress(batch, "items", 0, 4, "Attention Is Enough"), zotero_cli_progress(batch, "items", 4, 4),
            zotero_cli_progress(batch, "collections", 0, 2), zotero_cli_progress(batch, "collections", 2, 2),
            zotero_cli_progress(batch, "done", 4, 4) }));
    auto const tasks = import_tasks(cli);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["status"], "cancelled") << tasks[0].dump();
    // STANDAL2 is the next item in the library and has a PDF. A request for its file would show
    // that the run went on after the cancel.
    for (auto const& target : web.targets())
        EXPECT_EQ(target.find("STANDAL2/file"), std::string::npos) << "the run went on to the next item";
}


struct ZoteroCliWebCheck {
    char const* name;
    // Run against the fake just before the check to arrange its replies. An empty function leaves
    // the fake as it is, which the loop tests for before calling.
    std::function<void(FakeZoteroWeb&)> script;
    std::string user_id;
    std::string api_key;
    ZoteroCliJson want;
    // The number of requests the fake must have seen, retries included. It is 0 where the
    // arguments are refused before anything is sent.
    std::size_t requests;
};

TEST_F(ZoteroCliTest, TheWebCheckRetriesAsToldAndReportsTheAnswerItKept)
{
    web.put_item("BOOKAAA2", { { "itemType", "book" } });
    web.put_item("BOOKBBB2", { { "itemType", "book" } });
    // Both the scripted replies and the expected target of each request are built on this path, so
    // they cannot drift apart.
    auto const items = web.user_path("/items");
    auto const failure = [](std::string const& error) {
        // attachmentCount is null even in a successful web check, and both counts are null after a
        // failure. The keys are present all the same.
        return ZoteroCliJson { { "ok", false }, { "error", error }, { "itemCount", nullptr }, { "attachmentCount", nullptr } };
    };
    auto const counted = [](std::uint64_t count) {
        return ZoteroCliJson { { "ok", true }, { "error", nullptr }, { "itemCount", count }, { "attachmentCount", nullptr } };
    };
    std::string const user = web.user_id();
    std::string const key = web.api_key();
    // The number of requests tells retrying from not retrying: a 500 followed by the library's
    // answer makes 2, four 429 replies make 4, and a 501 makes 1. A user id of one space and a key
    // of one tab count as empty, so blanks have to be trimmed before the test for emptiness.
    ZoteroCliWebCheck const rows[] = {
        { "answered", {}, user, key, counted(2), 1 },
        { "no Total-Results", [](FakeZoteroWeb& fake) { fake.omit_total_results(); }, user, key, counted(0), 1 },
        { "a 500, then the answer",
            [&](FakeZoteroWeb& fake) { fake.script(items, FakeZoteroWeb::Reply::status_only(500, { { "Retry-After", "0" } })); },
            user, key, counted(2), 2 },
        // Three retries, then the fourth 429 is kept without a further wait
        // (a fifth request would get the library's answer).
        { "429 four times",
            [&](FakeZoteroWeb& fake) {
                fake.script(items, FakeZoteroWeb::Reply::status_only(429, { { "Retry-After", "0" } }), 4);
            },
            user, key, failure("HTTP 429: Zotero is limiting requests. Try again in a few minutes."), 4 },
        { "501 is not retried",
            [&](FakeZoteroWeb& fake) { fake.script(items, FakeZoteroWeb::Reply::status_only(501)); }, user, key,
            failure("HTTP 501: Zotero's server had a problem. Try again later."), 1 },
        { "refused key", {}, user, "not-the-key",
            failure("HTTP 403: the API key is invalid or lacks access to this library. Check the key under Settings → Zotero."),
            1 },
        { "blank user id", {}, " ", key, failure("user id is empty"), 0 },
        { "blank key", {}, user, "\t", failure("API key is empty"), 0 },
    };

    CliSession cli(environment());
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The second row turns the header off, and the setting would last into the rows after it.
        // The list of requests is emptied for the same reason, since the count is compared per
        // row.
        web.omit_total_results(false);
        web.clear_requests();
        if (row.script)
            row.script(web);
        // The limit of 4 s is aimed at the row with three retries: at 2 s each they would take 6
        // s, while waits of 0 s stay well below it.
        auto const started = std::chrono::steady_clock::now();
        auto const answer
            = cli.request("zotero_test_web", { { "args", { { "userId", row.user_id }, { "apiKey", row.api_key } } } });
        // Retry-After 0 is waited as 0 s, not as the 2 s of an answer that names no wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_EQ(answer["ok"], row.want);
        auto const requests = web.requests();
        EXPECT_EQ(requests.size(), row.requests);
        for (auto const& request : requests) {
            // The check asks for a single item, though the library holds two books and a count of
            // 2 is expected. The count is therefore read from the Total-Results header and not
            // from the length of the list. Retries must repeat the same target and headers.
            EXPECT_EQ(request.target, items + "?format=json&limit=1&start=0");
            EXPECT_EQ(request.header("Zotero-API-Version"), "3");
            EXPECT_EQ(request.header("Authorization"), "Bearer " + row.api_key);
        }
    }
}

TEST_F(ZoteroCliTest, TheLocalCheckCountsLiveItemsOrSaysWhyNot)
{
    QV_NEED_SHARED_FIXTURE(ZoteroDbMaker::schema_folder());
    auto const filled = home.root() / "Filled";
    fs::create_directories(filled);
    {
        // The block ends the maker's life before the CLI opens the file. The folder is listed at
        // the end of the test and must then hold the database alone.
        ZoteroDbMaker db;
        db.create(filled / "zotero.sqlite");
        auto const article = db.add_item("journalArticle", "ARTICLE2", { { "title", "Kept" } });
        auto const pdf = db.add_attachment(article, "PDFATT22", quorval::test::kZoteroImportedFile, "application/pdf",
            "storage:paper.pdf");
        db.add_annotation(pdf, "HIGHLIT2", { .text = "words" });
        db.add_note(article, "NOTE2222", "<p>note</p>");
        // One trashed item is a regular one and the other a stand-alone attachment, so the trash
        // has to be left out of both counts, itemCount and attachmentCount.
        db.trash(db.add_item("book", "TRASHED2"));
        db.trash(db.add_attachment(std::nullopt, "TRASHPDF", quorval::test::kZoteroImportedFile, "application/pdf",
            "storage:gone.pdf"));
    }
    auto const without = home.root() / "NoDatabase";
    fs::create_directories(without);
    auto const garbage = home.root() / "Garbage";
    // The file exists and is long enough to hold a database header, but is none. SQLite reads the
    // header at the first use and not on opening, so the message begins with the step that counts
    // the items.
    quorval::test::write_text(garbage / "zotero.sqlite", std::string(4096, 'x'));
    auto const absent = home.root() / "Absent";
    auto const failure = [](std::string const& error) {
        return ZoteroCliJson { { "ok", false }, { "error", error }, { "itemCount", nullptr }, { "attachmentCount", nullptr } };
    };
    struct Row {
        fs::path folder;
        ZoteroCliJson want;
    };
    // The three failures stand for three stages: the folder is absent, the folder is there without
    // a database, and the file is there but cannot be read. Each has a text of its own, so a page
    // can say which it was.
    Row const rows[] = {
        // The article, its attachment, note and annotation; not the two items in the trash.
        { filled, { { "ok", true }, { "error", nullptr }, { "itemCount", 4 }, { "attachmentCount", 1 } } },
        { without, failure("zotero.sqlite not found at " + (without / "zotero.sqlite").string()) },
        { absent, failure("data dir does not exist: " + absent.string()) },
        { garbage, failure("count items: file is not a database") },
    };

    CliSession cli(environment());
    for (auto const& row : rows) {
        SCOPED_TRACE(row.folder.string());
        auto const answer = cli.request("zotero_test_local", { { "args", { { "dataDir", row.folder.string() } } } });
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_EQ(answer["ok"], row.want);
    }
    // Read-only and immutable: the database is left as it was, without a journal beside it.
    EXPECT_EQ(zotero_cli_file_names(filled), (std::set<std::string> { "zotero.sqlite" }));
}

TEST_F(ZoteroCliTest, TheDefaultDataFolderIsZoteroInTheHomeFolder)
{
    // Whatever the profile's prefs.js names, and whether or not the folder is there.
    quorval::test::write_text(home_dir / ".zotero" / "zotero" / "abcd.default" / "prefs.js",
        "user_pref(\"extensions.zotero.dataDir\", \"/elsewhere/Zotero\");\n");
    // Guards the premise of the test: nothing before this line may create the folder, or the
    // answer could come from finding it on disk.
    ASSERT_FALSE(fs::exists(data_dir));
    CliSession cli(environment());
    auto const answer = cli.request("zotero_default_data_dir", nullptr);
    // The prefs written above name /elsewhere/Zotero, so this answer shows that the command forms
    // the path from the home folder.
    EXPECT_EQ(answer["ok"], data_dir.string()) << answer.dump();
}

// The first half asks for the status of a folder that has no sync state and checks that asking
// leaves no trace. The second half stores a folder map, stores the same map again and then
// replaces it, looking at the state file after the first two.
TEST_F(ZoteroCliTest, TheSyncStatusWritesNothingAndAnEqualFolderMapIsNotStored)
{
    // A folder that is no open universe: no .orvantis, one linked paper.
    auto const plain = home.root() / "Plain";
    quorval::test::write_text(plain / "linked" / "metadata.yaml", "title: \"Linked\"\n");
    quorval::test::write_text(plain / "linked" / "zotero.json", R"({"schema": 1, "library": "users/1", "key": "ARTICLE2"})");
    // This link is readable but has no metadata.yaml beside it, and the one in "damaged" lacks its
    // closing brace. Neither counts, which leaves 1 linked paper of the three folders.
    quorval::test::write_text(plain / "no-metadata" / "zotero.json", R"({"key": "BOOKAAA2"})");
    quorval::test::write_text(plain / "damaged" / "metadata.yaml", "title: \"Damaged\"\n");
    quorval::test::write_text(plain / "damaged" / "zotero.json", R"({"key": "BOOKBBB2")");
    // Taken after the last setup file and before the session starts, so a difference later on can
    // only come from the commands.
    auto const plain_before = quorval::test::read_tree(plain);

    CliSession cli(environment());
    auto const status = cli.request("zotero_sync_status", { { "args", { { "rootPath", plain.string() } } } });
    // Without a state file each field has its default: empty strings, version 0, no error and an
    // empty map. The link in the paper names the library "users/1", yet library stays empty, so it
    // is not filled in from the papers.
    EXPECT_EQ(status["ok"],
        (ZoteroCliJson { { "library", "" }, { "source", "" }, { "libraryVersion", 0 }, { "lastSync", "" },
            { "lastError", nullptr }, { "linkedPapers", 1 }, { "collectionFolders", ZoteroCliJson::object() } }))
        << status.dump();
    EXPECT_FALSE(fs::exists(plain / ".orvantis"));
    EXPECT_EQ(quorval::test::read_tree(plain), plain_before);

    open_universe(cli, universe);
    auto const file = universe / ".orvantis" / "zotero-sync.json";
    ZoteroCliJson const folders = { { "COLLB234", "Zotero/Reading/Sub" }, { "COLLA234", "Zotero/Reading" } };
    auto const stored = cli.request("zotero_sync_set_collection_folders",
        { { "args", { { "rootPath", universe.string() }, { "folders", folders } } } });
    ASSERT_TRUE(stored.contains("ok")) << stored.dump();
    // The command has nothing to report, so success is an outer "ok" that holds null. That is why
    // the presence of the key is asserted separately on the line before.
    EXPECT_EQ(stored["ok"], nullptr);
    // Pretty-printed with the record's keys in their order (what else the file
    // keeps comes after them) and the map sorted.
    auto const text = quorval::test::read_text(file);
    EXPECT_TRUE(text.starts_with("{\n  \"source\": \"\",\n  \"library\": \"\",\n  \"libraryVersion\": 0,\n"
                                 "  \"lastSync\": \"\",\n  \"lastError\": null,\n  \"collections\": [],\n"
                                 "  \"collectionFolders\": {\n    \"COLLA234\": \"Zotero/Reading\",\n"
                                 "    \"COLLB234\": \"Zotero/Reading/Sub\"\n  },\n  \"known\": {}"))
        << text;
    EXPECT_TRUE(text.ends_with("\n}")) << text;
    // The word struct is required here, because the function stat hides the type of the same name.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    // The same map again: the file is not written (a write renames a new file into place).
    auto const again = cli.request("zotero_sync_set_collection_folders",
        { { "args", { { "rootPath", universe.string() }, { "folders", folders } } } });
    EXPECT_EQ(again["ok"], nullptr) << again.dump();
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // The inode is the strongest of the three signs: a new file renamed into place has another one
    // even if both writes fell within the clock's resolution.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    auto const shown = cli.request("zotero_sync_status", { { "args", { { "rootPath", universe.string() } } } });
    EXPECT_EQ(shown["ok"]["collectionFolders"], folders) << shown.dump();
    // A map is replaced whole.
    auto const replaced = cli.request("zotero_sync_set_collection_folders",
        { { "args", { { "rootPath", universe.string() }, { "folders", { { "COLLC234", "Zotero/Other" } } } } } });
    EXPECT_EQ(replaced["ok"], nullptr) << replaced.dump();
    auto const now = cli.request("zotero_sync_status", { { "args", { { "rootPath", universe.string() } } } });
    // The new map has one entry, and the two stored before must be gone. Were the maps merged,
    // three keys would come back.
    EXPECT_EQ(now["ok"]["collectionFolders"], (ZoteroCliJson { { "COLLC234", "Zotero/Other" } })) << now.dump();
}

} // namespace
