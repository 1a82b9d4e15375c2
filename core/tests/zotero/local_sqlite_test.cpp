/*
 * Builds small Zotero databases in temporary folders, reads them back through the library and
 * compares the result with exact expected values, error texts included. Most cases share one
 * fixture: SetUp creates an empty database with the real schema, the test adds rows through m_db,
 * and read() turns the folder into a ZoteroLibrary. Rows must be written before the read, since a
 * library is a snapshot that later writes do not change. The remaining cases set up their own
 * folder, to cover failures on opening, odd folder names and the lookup of the base attachment
 * path in the profiles.
 */
#include "zotero/local_sqlite.h"

#include "support/named_pipe.h"
#include "support/temp_folder.h"
#include "zotero/zotero_db_maker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace quorval::zotero;
using quorval::test::TempFolder;
using quorval::test::ZoteroDbAnnotation;
using quorval::test::ZoteroDbMaker;

namespace local_sqlite_test {

// May name a file that is absent: place_pdf is the only user and has a fallback for that.
fs::path const kPdfFixture = quorval::test::shared_fixture("fixtures/pdf/info-title_example.pdf");

/// A real PDF where the shared fixtures have one, else a few PDF bytes.
static void place_pdf(fs::path const& target)
{
    // Neither copy_file nor ofstream creates folders, so the parents have to be there first.
    fs::create_directories(target.parent_path());
    std::error_code error;
    // The overload with an error_code returns false when the fixture is absent, where the other
    // one would throw and end the test before the fallback is reached.
    if (fs::copy_file(kPdfFixture, target, fs::copy_options::overwrite_existing, error))
        return;
    std::ofstream(target, std::ios::binary) << "%PDF-1.4\n%%EOF\n";
}

// The pointer refers into library.items, so the library must outlive it and stay unmodified. A key
// that is absent gives nullptr, which callers check with ASSERT_NE before they use it.
static ZoteroItem const* find_item(ZoteroLibrary const& library, std::string_view key)
{
    for (auto const& item : library.items) {
        if (item.key == key)
            return &item;
    }
    return nullptr;
}

/// Points an item's field at a value row made by hand.
static std::string item_data_sql(std::int64_t item, std::int64_t field, std::int64_t value)
{
    // The three parts are integers, so they can be joined into the statement without quoting. OR
    // REPLACE lets a test point a field at another value without deleting the earlier row.
    return "INSERT OR REPLACE INTO itemData (itemID, fieldID, valueID) VALUES (" + std::to_string(item) + ", "
        + std::to_string(field) + ", " + std::to_string(value) + ")";
}

// Keeps order and duplicates, so comparing the result with a list checks the sequence of the
// annotations as well as their presence.
static std::vector<std::string> keys_of(std::vector<ZoteroAnnotation> const& annotations)
{
    std::vector<std::string> keys;
    for (auto const& annotation : annotations)
        keys.push_back(annotation.key);
    return keys;
}

/// A data folder with an empty real-schema database in it.
class ZoteroLocalSqlite : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_NEED_SHARED_FIXTURE(ZoteroDbMaker::schema_folder());
        // SQLite creates a missing database file but not the folder around it.
        fs::create_directories(m_data_dir);
        m_db.create(m_data_dir / "zotero.sqlite");
    }

    // Reads the data folder as it is now, so a test can change rows and call this again. A failed
    // read is recorded as a test failure and yields an empty library, which is why callers assert
    // the item count before they index. Tests that expect an error call read_zotero_sqlite
    // themselves.
    ZoteroLibrary read(std::optional<fs::path> const& base = std::nullopt)
    {
        auto library = read_zotero_sqlite(m_data_dir, base);
        if (!library.has_value()) {
            // The ASSERT macros return without a value and so cannot be used in a function that
            // returns a library.
            ADD_FAILURE() << library.error();
            return {};
        }
        return std::move(*library);
    }

    // The order of these members matters: m_data_dir is computed from m_temp, and m_db, declared
    // last, is destroyed before the folder that holds its file.
    TempFolder m_temp { "zotero-local" };
    fs::path m_data_dir = m_temp / "Zotero";
    ZoteroDbMaker m_db;
};

TEST_F(ZoteroLocalSqlite, ReadsItemFieldsCreatorsAndTagsByType)
{
    // Supplies the number in the library name "users/4242" expected below.
    m_db.set_user_id(4242);
    auto const article = m_db.add_item("journalArticle", "JART2345",
        {
            { "title", "Deep Learning for Cats " },
            { "DOI", "10.1000/cats" },
            { "url", "https://example.org/cats" },
            { "abstractNote", "We study cats." },
            { "date", "2019-05-17 May 17, 2019" },
            { "publicationTitle", "Journal of Cats" },
            { "extra", "PMID: 1" },
            { "volume", "12" },
        });
    m_db.set_item_version(article, 17);
    m_db.add_creator(article, "author", "Ada", "Lovelace");
    // The last argument marks a name held in one field: "Team Cat" comes back as the creator's
    // whole name, and neither a first nor a last name is set.
    m_db.add_creator(article, "author", "", "Team Cat", 1);
    m_db.add_creator(article, "editor", std::nullopt, "Babbage");
    // No creator type has the id 999, so the reader falls back to "author". The empty last name is
    // kept as an empty string and not turned into a missing one.
    m_db.add_creator_with_type_id(article, 999, "Grace", "");
    m_db.add_tag(article, "machine learning");
    m_db.add_tag(article, " spaced ");
    m_db.exec("DROP TRIGGER fki_tags"); // Zotero refuses a blank tag; one that got in anyway is kept.
    m_db.add_tag(article, "");

    auto const paper = m_db.add_item("conferencePaper", "CONF2345",
        { { "title", "Fast Cats" }, { "proceedingsTitle", "Proc. of Cats" }, { "conferenceName", "CatConf 2020" },
            { "date", "2020-07-00 July 2020" } });
    // A version cannot be negative in the result: -3 is read as 0.
    m_db.set_item_version(paper, -3);
    m_db.add_item("book", "BOOK2345", { { "title", "The Cat Book" }, { "date", "2019-00-00 2019" } });
    m_db.add_item("preprint", "PREP2345",
        { { "title", "Cats on arXiv" }, { "url", "https://arxiv.org/abs/2101.00001v2" }, { "date", "2021-01-00" } });
    // An item type id without a matching type does not drop the item. It is read as "unknown", and
    // its fields are still filled in.
    m_db.add_item_with_type_id(999, "UNKN2345", { { "title", "Odd one" } });

    auto const library = read();
    // Fatal on purpose, because the next lines index into the items and would run past the end of
    // a shorter list.
    ASSERT_EQ(library.items.size(), 5u);
    EXPECT_EQ(library.items[0].key, "JART2345"); // The database's row order.

    auto const& a = library.items[0];
    EXPECT_EQ(a.library, "users/4242");
    EXPECT_EQ(a.item_type, "journalArticle");
    EXPECT_EQ(a.title, "Deep Learning for Cats "); // As stored: not trimmed.
    EXPECT_EQ(a.doi, "10.1000/cats");
    EXPECT_EQ(a.url, "https://example.org/cats");
    EXPECT_EQ(a.abstract_note, "We study cats.");
    // The stored value is a sortable date, a space and the text the user typed; only "May 17,
    // 2019" is left.
    EXPECT_EQ(a.date, "May 17, 2019");
    EXPECT_EQ(a.publication_title, "Journal of Cats");
    EXPECT_EQ(a.extra, "PMID: 1");
    EXPECT_EQ(a.conference_name, std::nullopt);
    EXPECT_EQ(a.version, 17u);
    EXPECT_FALSE(a.deleted);
    // The database reader leaves this pointer unset.
    EXPECT_EQ(a.data_json, nullptr);
    std::vector<ZoteroCreator> const creators {
        { "author", "Ada", "Lovelace", std::nullopt },
        { "author", std::nullopt, std::nullopt, "Team Cat" },
        { "editor", std::nullopt, "Babbage", std::nullopt },
        { "author", "Grace", "", std::nullopt }, // Unknown creator type id.
    };
    // Compares the whole list, so the creators must also come back in the order in which they were
    // added.
    EXPECT_EQ(a.creators, creators);
    EXPECT_EQ(a.tags, (std::vector<std::string> { "machine learning", " spaced ", "" }));

    auto const* conference = find_item(library, "CONF2345");
    ASSERT_NE(conference, nullptr);
    EXPECT_EQ(conference->item_type, "conferencePaper");
    EXPECT_EQ(conference->proceedings_title, "Proc. of Cats");
    // The proceedings title has a field of its own and is not copied into the publication title.
    EXPECT_EQ(conference->publication_title, std::nullopt);
    EXPECT_EQ(conference->conference_name, "CatConf 2020");
    EXPECT_EQ(conference->date, "July 2020");
    EXPECT_EQ(conference->version, 0u);

    auto const* book = find_item(library, "BOOK2345");
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(book->date, "2019");
    EXPECT_TRUE(book->creators.empty());

    auto const* preprint = find_item(library, "PREP2345");
    ASSERT_NE(preprint, nullptr);
    EXPECT_EQ(preprint->url, "https://arxiv.org/abs/2101.00001v2");
    // Stored as "2021-01-00" with no text behind it, so the sortable part is used and its zero day
    // is dropped.
    EXPECT_EQ(preprint->date, "2021-01");

    auto const* unknown = find_item(library, "UNKN2345");
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->item_type, "unknown");
    EXPECT_EQ(unknown->title, "Odd one");
}

// Covers the rule for dates: text behind a leading YYYY-MM-DD and a blank wins; without such text
// the sortable part is used, less a zero month or day; a value that does not start in that form is
// returned unchanged.
TEST_F(ZoteroLocalSqlite, NormalisesStoredDates)
{
    struct DateCase {
        std::string stored;
        std::string want;
    };
    // "2019-00-00 2019" gives its text "2019", while "2019-00-00 \t " has only blanks behind the
    // date and gives the year. "2019-5-17 x" lacks the two-digit month and stays whole. In
    // "2019-05-17x rest" no blank follows the date directly, so only the first ten characters are
    // taken. A year is never dropped: "0000-00-00" gives "0000".
    std::vector<DateCase> const cases {
        { "2019-05-17 May 17, 2019", "May 17, 2019" },
        { "2019-00-00 2019", "2019" },
        { "2019-05-00", "2019-05" },
        { "2019-05-17", "2019-05-17" },
        { "2019-00-00 \t ", "2019" },
        { "2019-05-00 ", "2019-05" },
        { "May 2019", "May 2019" },
        { "2019/05/17 extra text", "2019/05/17 extra text" },
        { "2019-5-17 x", "2019-5-17 x" },
        { "2019-05-17x rest", "2019-05-17" },
        { "0000-00-00", "0000" },
        { "2019", "2019" },
    };
    // All cases go into one database, and the i-th item is later matched to the i-th case. This
    // relies on items being returned in the order they were added.
    for (std::size_t i = 0; i < cases.size(); ++i)
        m_db.add_item("book", "DATE" + std::to_string(1000 + i), { { "date", cases[i].stored } });
    auto const library = read();
    ASSERT_EQ(library.items.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Names the stored date in the failure message, since the loop gives every case the same
        // source line.
        SCOPED_TRACE(cases[i].stored);
        EXPECT_EQ(library.items[i].date, cases[i].want);
    }
}

// Follows child rows to their owner: annotations go to their attachment, attachments and notes to
// their item. Attachments that give no record are mixed in, to show what happens to them and to
// their annotations.
TEST_F(ZoteroLocalSqlite, HangsAttachmentsNotesAndAnnotationsOnTheirItems)
{
    auto const article = m_db.add_item("journalArticle", "JART2345", { { "title", "With files" } });
    // The blanks around the path and the title are trimmed, and a URL of blanks only counts as
    // missing. An item's own title, by contrast, is kept as stored.
    auto const pdf = m_db.add_attachment(article, "JPDF2345", quorval::test::kZoteroImportedFile, "application/pdf",
        " storage:paper.pdf ", { { "title", "  Full Text PDF  " }, { "url", "  " } });
    place_pdf(m_data_dir / "storage" / "JPDF2345" / "paper.pdf");
    m_db.add_annotation(pdf, "HIGH2345", { .type = 1, .text = "highlighted words", .comment = "why" });
    m_db.add_annotation(pdf, "NOTE2345", { .type = 2, .text = std::nullopt, .comment = "a sticky note", .color = std::nullopt, .page_label = std::nullopt });
    m_db.add_annotation(pdf, "INKK2345",
        { .type = 4, .position = R"({"pageIndex":1,"width":2,"paths":[[1,2,3,4]]})" });
    // Type 9 has no kind of its own, so the annotation is kept under the general kind Annotation.
    m_db.add_annotation(pdf, "ODDD2345", { .type = 9 });
    // External annotations are left out of the result, as is the trashed one on the next line; the
    // key list checked below holds neither.
    m_db.add_annotation(pdf, "EXTL2345", { .type = 1, .external = true });
    m_db.trash(m_db.add_annotation(pdf, "GONE2345", { .type = 1 }));

    auto const snapshot = m_db.add_attachment(article, "SNAP2345", quorval::test::kZoteroImportedUrl, "text/html",
        "storage:index.html", { { "url", " https://example.org/page " } });
    (void)snapshot;
    m_db.add_attachment(article, "LURL2345", quorval::test::kZoteroLinkedUrl, std::nullopt, std::nullopt,
        { { "url", "https://example.org/link" }, { "title", "Link" } });
    // A linked URL without a URL has nothing to point at and gives no attachment record.
    m_db.add_attachment(article, "NURL2345", quorval::test::kZoteroLinkedUrl, std::nullopt, std::nullopt);
    auto const embedded = m_db.add_attachment(article, "EMBD2345", quorval::test::kZoteroEmbeddedImage, "image/png",
        "storage:image.png");
    m_db.add_annotation(embedded, "ORPH2345", { .type = 3 });
    auto const no_mode = m_db.add_attachment(article, "NOMD2345", std::nullopt, "application/pdf", "storage:x.pdf");
    m_db.add_annotation(no_mode, "ORPH3456", { .type = 5 });
    // An imported file must have a path that starts with "storage:"; this bare name gives no
    // record. The linked file on the next line gives none either, because its path is blank.
    m_db.add_attachment(article, "NOPA2345", quorval::test::kZoteroImportedFile, "application/pdf", "paper.pdf");
    m_db.add_attachment(article, "EMPT2345", quorval::test::kZoteroLinkedFile, "application/pdf", "   ");

    m_db.add_note(article, "NOTA2345", "<p>First note</p>");
    // Notes that are blank or NULL are dropped. The test for blankness does not change what is
    // kept: the note " <p>Second</p> " below keeps its outer spaces.
    m_db.add_note(article, "NOTB2345", " \n\t ");
    m_db.add_note(article, "NOTC2345", std::nullopt);
    m_db.add_note(article, "NOTD2345", " <p>Second</p> ");
    // A note without a parent neither becomes an item nor joins another item's notes.
    m_db.add_note(std::nullopt, "NOTS2345", "<p>Standalone note</p>");

    // An attachment without a parent becomes an item of type "attachment", with its own key and
    // title, that holds itself as the single attachment.
    auto const standalone = m_db.add_attachment(std::nullopt, "SPDF2345", quorval::test::kZoteroImportedFile,
        "application/pdf", "storage:standalone.pdf", { { "title", "Loose PDF" } });
    m_db.add_annotation(standalone, "SANN2345", { .type = 6, .text = "typed text" });
    // A standalone attachment that gives no record is no item at all.
    m_db.add_attachment(std::nullopt, "SNON2345", quorval::test::kZoteroLinkedUrl, std::nullopt, std::nullopt);

    auto const library = read();
    // The article and the loose PDF. The standalone note and the standalone link without a URL add
    // nothing.
    ASSERT_EQ(library.items.size(), 2u);
    auto const& item = library.items[0];
    EXPECT_EQ(item.key, "JART2345");
    EXPECT_EQ(item.notes, (std::vector<std::string> { "<p>First note</p>", " <p>Second</p> " }));
    // Link mode 4 and a missing link mode give no record: their annotations go to the item.
    EXPECT_EQ(keys_of(item.annotations), (std::vector<std::string> { "ORPH2345", "ORPH3456" }));
    EXPECT_EQ(item.annotations[0].kind, ZoteroAnnotationKind::Image);
    EXPECT_EQ(item.annotations[1].kind, ZoteroAnnotationKind::Underline);

    // Eight attachments were added to the article; the PDF, the snapshot and the link with a URL
    // remain.
    ASSERT_EQ(item.attachments.size(), 3u);
    auto const& file = item.attachments[0];
    EXPECT_EQ(file.key, "JPDF2345");
    EXPECT_EQ(file.link_mode, ZoteroLinkMode::ImportedFile);
    EXPECT_EQ(file.content_type, "application/pdf");
    EXPECT_EQ(file.filename, "paper.pdf");
    EXPECT_EQ(file.title, "Full Text PDF");
    EXPECT_EQ(file.url, std::nullopt);
    EXPECT_EQ(file.source, ZoteroFileSource(LocalFile { m_data_dir / "storage" / "JPDF2345" / "paper.pdf" }));
    ASSERT_EQ(keys_of(file.annotations), (std::vector<std::string> { "HIGH2345", "NOTE2345", "INKK2345", "ODDD2345" }));
    // Only the type, text and comment were given when this row was added. The colour, page label,
    // position, sort index and date are the values ZoteroDbMaker fills in by default.
    ZoteroAnnotation const highlight {
        .key = "HIGH2345",
        .sort_index = "00000|000100|00200",
        .text = "highlighted words",
        .comment = "why",
        .color = "#ffd400",
        .page_label = "1",
        .position = R"({"pageIndex":0,"rects":[[100,200,300,220]]})",
        .date_added = "2024-03-01 10:00:00",
        .kind = ZoteroAnnotationKind::Highlight,
    };
    // Compares the complete annotation, so a change to a default in the maker shows up here too.
    EXPECT_EQ(file.annotations[0], highlight);
    EXPECT_EQ(file.annotations[1].kind, ZoteroAnnotationKind::Note);
    EXPECT_EQ(file.annotations[1].text, std::nullopt);
    EXPECT_EQ(file.annotations[1].color, std::nullopt);
    EXPECT_EQ(file.annotations[1].comment, "a sticky note");
    EXPECT_EQ(file.annotations[2].kind, ZoteroAnnotationKind::Ink);
    EXPECT_EQ(file.annotations[2].position, R"({"pageIndex":1,"width":2,"paths":[[1,2,3,4]]})");
    EXPECT_EQ(file.annotations[3].kind, ZoteroAnnotationKind::Annotation);

    auto const& web_snapshot = item.attachments[1];
    EXPECT_EQ(web_snapshot.link_mode, ZoteroLinkMode::ImportedUrl);
    EXPECT_EQ(web_snapshot.url, "https://example.org/page");
    EXPECT_EQ(web_snapshot.source, ZoteroFileSource(LocalFile { m_data_dir / "storage" / "SNAP2345" / "index.html" }));

    auto const& link = item.attachments[2];
    EXPECT_EQ(link.link_mode, ZoteroLinkMode::LinkedUrl);
    // A linked URL has no file: its source is a WebLink, taken from the url field and not from a
    // path.
    EXPECT_EQ(link.source, ZoteroFileSource(WebLink { "https://example.org/link" }));
    EXPECT_EQ(link.title, "Link");
    EXPECT_EQ(link.filename, std::nullopt);
    EXPECT_EQ(link.content_type, std::nullopt);

    auto const& loose = library.items[1];
    EXPECT_EQ(loose.key, "SPDF2345");
    EXPECT_EQ(loose.item_type, "attachment");
    EXPECT_EQ(loose.title, "Loose PDF");
    ASSERT_EQ(loose.attachments.size(), 1u);
    EXPECT_EQ(loose.attachments[0].key, "SPDF2345");
    // The storage file of an imported attachment is not looked for.
    EXPECT_EQ(loose.attachments[0].source,
        ZoteroFileSource(LocalFile { m_data_dir / "storage" / "SPDF2345" / "standalone.pdf" }));
    EXPECT_EQ(keys_of(loose.attachments[0].annotations), (std::vector<std::string> { "SANN2345" }));
    EXPECT_EQ(loose.attachments[0].annotations[0].kind, ZoteroAnnotationKind::Text);
}

// Trash is marked on single rows, while the reader must also leave out everything below a trashed
// row. Both levels are covered: a trashed item with children, and a trashed attachment and note
// under an item that stays.
TEST_F(ZoteroLocalSqlite, LeavesTrashedItemsAndTheirChildrenOut)
{
    auto const kept = m_db.add_item("journalArticle", "KEEP2345", { { "title", "Kept" } });
    auto const gone = m_db.add_item("journalArticle", "GONE2345", { { "title", "Trashed" } });
    auto const gone_pdf
        = m_db.add_attachment(gone, "GPDF2345", quorval::test::kZoteroImportedFile, "application/pdf", "storage:g.pdf");
    m_db.add_annotation(gone_pdf, "GANN2345", {});
    m_db.add_note(gone, "GNOT2345", "<p>gone</p>");
    auto const trashed_pdf
        = m_db.add_attachment(kept, "TPDF2345", quorval::test::kZoteroImportedFile, "application/pdf", "storage:t.pdf");
    m_db.add_annotation(trashed_pdf, "TANN2345", {});
    auto const trashed_note = m_db.add_note(kept, "TNOT2345", "<p>trashed note</p>");
    auto const collection = m_db.add_collection("COLL2345", "Reading");
    // Both items are members, but the collection may list only the one that is not in the trash.
    m_db.add_to_collection(collection, kept);
    m_db.add_to_collection(collection, gone);
    m_db.trash(gone);
    m_db.trash(trashed_pdf);
    m_db.trash(trashed_note);

    auto const library = read();
    ASSERT_EQ(library.items.size(), 1u);
    EXPECT_EQ(library.items[0].key, "KEEP2345");
    EXPECT_TRUE(library.items[0].attachments.empty());
    EXPECT_TRUE(library.items[0].annotations.empty()); // The trashed attachment's annotations are not kept.
    EXPECT_TRUE(library.items[0].notes.empty());
    ASSERT_EQ(library.collections.size(), 1u);
    EXPECT_EQ(library.collections[0].items, (std::vector<std::string> { "KEEP2345" }));

    // The count takes every row that is not itself in the trash: the
    // trashed item's attachment, annotation and note, and the annotation of
    // the trashed attachment.
    auto const counts = count_zotero_sqlite_items(m_data_dir);
    ASSERT_TRUE(counts.has_value()) << counts.error();
    // Eight rows were added and three were trashed, which leaves five with the kept article. Of
    // the three attachments only the PDF of the trashed article and that of the kept one have to
    // be told apart: the latter is in the trash itself, so the count is 1.
    EXPECT_EQ(*counts, (ZoteroItemCounts { .items = 5, .attachments = 1 }));
}

TEST_F(ZoteroLocalSqlite, NamesLibrariesFromTheAccountAndTheGroups)
{
    auto const group = m_db.add_group(777, "Cat Lab");
    m_db.add_item("book", "USER2345");
    m_db.add_item("book", "GRUP2345", {}, group);
    // Library id 9 is written by hand, so that the next item can be placed in a library that is
    // neither the user's nor a group's.
    m_db.exec("INSERT INTO libraries (libraryID, type, editable, filesEditable) VALUES (9, 'feed', 0, 0)");
    m_db.add_item("webpage", "FEED2345", {}, 9);
    {
        SCOPED_TRACE("no user id");
        auto const library = read();
        ASSERT_EQ(library.items.size(), 3u);
        EXPECT_EQ(library.items[0].library, "local");
        EXPECT_EQ(library.items[1].library, "groups/777");
        EXPECT_EQ(library.items[2].library, "local"); // A feed has no name.
    }
    struct UserIdCase {
        std::string value; // An SQL literal.
        std::string want;
    };
    // Integers and text are accepted as a user id, with text taken as stored: ' 42 ' keeps its
    // spaces. Blank text, NULL, a real number and a blob give no id, and the name falls back to
    // "local".
    std::vector<UserIdCase> const cases {
        { "12345", "users/12345" },
        { "-7", "users/-7" },
        { "'98765'", "users/98765" },
        { "' 42 '", "users/ 42 " },
        { "'  '", "local" },
        { "NULL", "local" },
        { "1.5", "local" },
        { "x'3132'", "local" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        // The value goes in as a bare SQL literal, so each case controls the storage type as well
        // as the content. OR REPLACE overwrites the id left by the case before.
        m_db.exec("INSERT OR REPLACE INTO settings (setting, key, value) VALUES ('account', 'userID', " + c.value + ")");
        auto const library = read();
        ASSERT_EQ(library.items.size(), 3u);
        EXPECT_EQ(library.items[0].library, c.want);
        // The group's name comes from its own id and must not change with the account.
        EXPECT_EQ(library.items[1].library, "groups/777");
    }
}

// Checks membership from both sides, since a collection lists its items and an item lists its
// collections, and checks that parents are given by key and not by row id.
TEST_F(ZoteroLocalSqlite, ReadsNestedCollectionsWithTheirLiveMembers)
{
    auto const first = m_db.add_item("book", "BOOK2345");
    auto const second = m_db.add_item("journalArticle", "JART2345");
    auto const top = m_db.add_collection("TOPC2345", "Top");
    auto const middle = m_db.add_collection("MIDC2345", "Middle", top);
    auto const leaf = m_db.add_collection("LEAF2345", "Leaf", middle);
    // A parent that is not among the rows gives no parent key.
    m_db.add_collection("ORPC2345", "Orphan", 999);
    m_db.add_to_collection(top, first);
    m_db.add_to_collection(leaf, first);
    m_db.add_to_collection(leaf, second);

    auto const library = read();
    ASSERT_EQ(library.collections.size(), 4u);
    EXPECT_EQ(library.collections[0],
        (ZoteroCollection { .key = "TOPC2345", .name = "Top", .items = { "BOOK2345" }, .parent_key = std::nullopt }));
    // Members are not passed up the tree: "Middle" is empty although "Leaf" below it holds two
    // items.
    EXPECT_EQ(library.collections[1],
        (ZoteroCollection { .key = "MIDC2345", .name = "Middle", .items = {}, .parent_key = "TOPC2345" }));
    EXPECT_EQ(library.collections[2],
        (ZoteroCollection {
            .key = "LEAF2345", .name = "Leaf", .items = { "BOOK2345", "JART2345" }, .parent_key = "MIDC2345" }));
    EXPECT_EQ(library.collections[3].parent_key, std::nullopt);
    auto const* book = find_item(library, "BOOK2345");
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(book->collections, (std::vector<std::string> { "TOPC2345", "LEAF2345" }));
}

// A linked file becomes a LocalFile only if its "attachments:" path leads to an existing file
// under the base folder. In the other cases here the result is a MissingFile that carries the
// stored path.
TEST_F(ZoteroLocalSqlite, ResolvesLinkedFilesAgainstTheBaseAttachmentPath)
{
    fs::path const base = m_temp / "Library";
    place_pdf(base / "Papers" / "2020" / "x.pdf");
    place_pdf(m_temp / "elsewhere" / "abs.pdf");
    // The pipe and the folder both exist under a PDF name, so checking for mere existence would
    // not be enough to reject them.
    quorval::test::make_named_pipe(m_temp / "pipe.pdf");
    fs::create_directories(m_temp / "folder.pdf");

    auto const item = m_db.add_item("journalArticle", "JART2345");
    auto link = [&](std::string key, std::string path) {
        m_db.add_attachment(item, key, quorval::test::kZoteroLinkedFile, "application/pdf", path);
    };
    link("RELA2345", "attachments:Papers/2020/x.pdf");
    // Outer blanks are trimmed, the backslash counts as a separator, and "." and empty parts are
    // dropped: Papers, ".", 2020, "", x.pdf becomes Papers/2020/x.pdf.
    link("RELB2345", " attachments:Papers\\./2020//x.pdf ");
    // Resolved, this would name the existing file, but a ".." part alone is enough to reject the
    // path.
    link("DOTS2345", "attachments:Papers/../Papers/2020/x.pdf");
    link("ABSO2345", (m_temp / "elsewhere" / "abs.pdf").string());
    link("GONE2345", (m_temp / "missing.pdf").string());
    link("PIPE2345", (m_temp / "pipe.pdf").string());
    link("FOLD2345", (m_temp / "folder.pdf").string());
    // The file exists under the base folder, yet without the "attachments:" prefix a relative path
    // is not resolved against it.
    link("RELP2345", "Papers/2020/x.pdf");

    auto source_of = [](ZoteroLibrary const& library, std::string_view key) -> ZoteroFileSource {
        for (auto const& attachment : library.items.at(0).attachments) {
            if (attachment.key == key)
                return attachment.source;
        }
        // Records the failure and returns a placeholder source, so that the remaining expectations
        // still run.
        ADD_FAILURE() << "no attachment " << key;
        return RemoteFile {};
    };

    std::optional<ZoteroLibrary> with_base;
    // Opening a pipe for reading waits until something writes to it, so a reader that opened the
    // linked path would hang. The time limit turns that into a test failure.
    quorval::test::finishes_within(std::chrono::seconds(10), m_temp / "pipe.pdf", [&] { with_base = read(base); });
    ASSERT_TRUE(with_base.has_value());
    ASSERT_EQ(with_base->items.at(0).attachments.size(), 8u);
    EXPECT_EQ(source_of(*with_base, "RELA2345"), ZoteroFileSource(LocalFile { base / "Papers" / "2020" / "x.pdf" }));
    EXPECT_EQ(source_of(*with_base, "RELB2345"), ZoteroFileSource(LocalFile { base / "Papers" / "2020" / "x.pdf" }));
    EXPECT_EQ(source_of(*with_base, "DOTS2345"),
        ZoteroFileSource(MissingFile { "attachments:Papers/../Papers/2020/x.pdf" }));
    // An absolute path outside the base folder is no file the user linked.
    EXPECT_EQ(source_of(*with_base, "ABSO2345"),
        ZoteroFileSource(MissingFile { (m_temp / "elsewhere" / "abs.pdf").string() }));
    EXPECT_EQ(source_of(*with_base, "GONE2345"), ZoteroFileSource(MissingFile { (m_temp / "missing.pdf").string() }));
    EXPECT_EQ(source_of(*with_base, "PIPE2345"), ZoteroFileSource(MissingFile { (m_temp / "pipe.pdf").string() }));
    EXPECT_EQ(source_of(*with_base, "FOLD2345"), ZoteroFileSource(MissingFile { (m_temp / "folder.pdf").string() }));
    EXPECT_EQ(source_of(*with_base, "RELP2345"), ZoteroFileSource(MissingFile { "Papers/2020/x.pdf" }));
    EXPECT_EQ(with_base->items[0].attachments[0].filename, "x.pdf");
    EXPECT_EQ(with_base->items[0].attachments[0].link_mode, ZoteroLinkMode::LinkedFile);

    // Without a base folder the relative path cannot be resolved, but the file name is still taken
    // from its last part.
    auto const without_base = read();
    EXPECT_EQ(source_of(without_base, "RELA2345"), ZoteroFileSource(MissingFile { "attachments:Papers/2020/x.pdf" }));
    EXPECT_EQ(without_base.items.at(0).attachments[0].filename, "x.pdf");
    EXPECT_EQ(source_of(without_base, "ABSO2345"),
        ZoteroFileSource(MissingFile { (m_temp / "elsewhere" / "abs.pdf").string() }));
}

// Row ids are 64-bit and signed, so they cannot serve as positions in an array. Cut to 32 bits,
// 5000000000 would become 705032704, and the children would lose their parent.
TEST_F(ZoteroLocalSqlite, ReadsItemsWhoseIdsAreFarApart)
{
    auto const book = std::to_string(m_db.item_type_id("book"));
    m_db.exec("INSERT INTO items (itemID, itemTypeID, libraryID, key) VALUES (5000000000, " + book + ", 1, 'FARR2345')");
    m_db.exec("INSERT INTO items (itemID, itemTypeID, libraryID, key) VALUES (-5, " + book + ", 1, 'NEGA2345')");
    m_db.set_field(5000000000, "title", "Far");
    m_db.set_field(-5, "title", "Negative");
    m_db.add_attachment(5000000000, "FPDF2345", quorval::test::kZoteroImportedFile, "application/pdf", "storage:f.pdf");
    m_db.add_note(-5, "NNOT2345", "<p>negative</p>");
    auto const library = read();
    ASSERT_EQ(library.items.size(), 2u);
    // Looked up by key, because the negative id may well come back ahead of the item that was
    // inserted first.
    auto const* far = find_item(library, "FARR2345");
    auto const* negative = find_item(library, "NEGA2345");
    ASSERT_NE(far, nullptr);
    ASSERT_NE(negative, nullptr);
    EXPECT_EQ(far->title, "Far");
    ASSERT_EQ(far->attachments.size(), 1u);
    EXPECT_EQ(far->attachments[0].key, "FPDF2345");
    EXPECT_EQ(negative->title, "Negative");
    EXPECT_EQ(negative->notes, (std::vector<std::string> { "<p>negative</p>" }));
}

// The attachment key and the stored name both become parts of a path under the storage folder. A
// value that would lead elsewhere, or an empty name, gives a MissingFile with the stored text, and
// the attachment stays in the list.
TEST_F(ZoteroLocalSqlite, KeepsStoredFileNamesInsideTheirStorageFolder)
{
    auto const item = m_db.add_item("journalArticle", "JART2345");
    m_db.add_attachment(item, "UPPP2345", quorval::test::kZoteroImportedFile, "application/pdf",
        "storage:../../../etc/passwd");
    // Here the file name is plain and the key is what climbs out, since the key names the folder
    // below "storage".
    m_db.add_attachment(item, "../../x", quorval::test::kZoteroImportedFile, "application/pdf", "storage:a.pdf");
    m_db.add_attachment(item, "EMPT2345", quorval::test::kZoteroImportedFile, "application/pdf", "storage:");
    auto const library = read();
    ASSERT_EQ(library.items.size(), 1u);
    auto const& attachments = library.items[0].attachments;
    ASSERT_EQ(attachments.size(), 3u);
    EXPECT_EQ(attachments[0].source, ZoteroFileSource(MissingFile { "storage:../../../etc/passwd" }));
    // A rejected path gives no file name either, not even its last part.
    EXPECT_EQ(attachments[0].filename, std::nullopt);
    EXPECT_EQ(attachments[1].source, ZoteroFileSource(MissingFile { "storage:a.pdf" }));
    EXPECT_EQ(attachments[2].source, ZoteroFileSource(MissingFile { "storage:" }));
}

TEST_F(ZoteroLocalSqlite, ReadsAStrayNumberAsTextAndFailsOnOtherWrongKinds)
{
    auto const item = m_db.add_item("book", "BOOK2345", { { "title", "Numbers" } });
    // Written without quotes, so SQLite stores an integer and a real number instead of text.
    m_db.exec("INSERT INTO itemDataValues (valueID, value) VALUES (9001, 2021), (9002, 12.5)");
    m_db.exec(item_data_sql(item, m_db.field_id("date"), 9001));
    m_db.exec(item_data_sql(item, m_db.field_id("extra"), 9002));
    {
        auto const library = read();
        ASSERT_EQ(library.items.size(), 1u);
        EXPECT_EQ(library.items[0].date, "2021");
        EXPECT_EQ(library.items[0].extra, "12.5");
    }
    // NULL cannot be read as text. It fails the whole read, with an error that names the column,
    // instead of leaving out this one field.
    m_db.exec("INSERT INTO itemDataValues (valueID, value) VALUES (9003, NULL)");
    m_db.exec(item_data_sql(item, m_db.field_id("volume"), 9003));
    auto const failed = read_zotero_sqlite(m_data_dir, std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "column 2 (value) holds NULL where text is required");
}

TEST_F(ZoteroLocalSqlite, ReplacesTextThatIsNotUtf8)
{
    auto const item = m_db.add_item("book", "BOOK2345");
    // The bytes are "Cat", 0xFF and "s". 0xFF cannot occur in UTF-8, and the cast stores it as
    // text without checking.
    m_db.exec("INSERT INTO itemDataValues (valueID, value) VALUES (9001, CAST(x'436174ff73' AS TEXT))");
    m_db.exec(item_data_sql(item, m_db.field_id("title"), 9001));
    auto const library = read();
    ASSERT_EQ(library.items.size(), 1u);
    // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and the letters around it are kept.
    // The escape ends before the "s" because that is not a hex digit.
    EXPECT_EQ(library.items[0].title, "Cat\xEF\xBF\xBDs");
}

TEST_F(ZoteroLocalSqlite, FailsWholeOnAMissingTableWhileTheCountStillWorks)
{
    m_db.add_item("book", "BOOK2345");
    m_db.exec("DROP TABLE itemAnnotations");
    // One missing table fails the read as a whole; no partial library is returned, although the
    // book itself could be read.
    auto const library = read_zotero_sqlite(m_data_dir, std::nullopt);
    ASSERT_FALSE(library.has_value());
    EXPECT_EQ(library.error(), "no such table: itemAnnotations");
    // Counting does not use the annotation table, so it still succeeds on this database.
    auto const counts = count_zotero_sqlite_items(m_data_dir);
    ASSERT_TRUE(counts.has_value()) << counts.error();
    EXPECT_EQ(counts->items, 1u);

    m_db.exec("DROP TABLE itemAttachments");
    // Items are counted first and attachments second, and the message starts with the step that
    // failed.
    auto const broken = count_zotero_sqlite_items(m_data_dir);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "count attachments: no such table: itemAttachments");
    m_db.exec("DROP TABLE deletedItems");
    // Both tables are gone by now, and the error names the first step because the second is not
    // reached.
    EXPECT_EQ(count_zotero_sqlite_items(m_data_dir).error(), "count items: no such table: deletedItems");
}

// Zotero may be running and writing during a read. An exclusive lock normally keeps other
// connections out, but the database is opened with immutable=1, which makes SQLite skip locking.
TEST_F(ZoteroLocalSqlite, ReadsWhileAnotherConnectionHoldsAWriteLock)
{
    m_db.add_item("book", "BOOK2345", { { "title", "Locked" } });
    for (std::string const begin : { "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE" }) {
        SCOPED_TRACE(begin);
        m_db.exec(begin);
        // Leaves an uncommitted change in the transaction, so the lock is held by a real write.
        m_db.exec("UPDATE items SET version = 5");
        auto const library = read_zotero_sqlite(m_data_dir, std::nullopt);
        auto const counts = count_zotero_sqlite_items(m_data_dir);
        // Ends the transaction before the assertions: a failing ASSERT leaves the test at once,
        // and the next round could not begin a transaction inside an open one.
        m_db.exec("ROLLBACK");
        ASSERT_TRUE(library.has_value()) << library.error();
        ASSERT_EQ(library->items.size(), 1u);
        EXPECT_EQ(library->items[0].title, "Locked");
        ASSERT_TRUE(counts.has_value()) << counts.error();
        EXPECT_EQ(counts->items, 1u);
    }
}

TEST_F(ZoteroLocalSqlite, CountsLiveItemsOfEveryTypeAndLiveAttachments)
{
    auto const article = m_db.add_item("journalArticle", "JART2345");
    auto const pdf = m_db.add_attachment(article, "JPDF2345", 0, "application/pdf", "storage:a.pdf");
    m_db.add_annotation(pdf, "ANNO2345", {});
    m_db.add_note(article, "NOTE2345", "<p>x</p>");
    m_db.add_attachment(std::nullopt, "SPDF2345", 0, "application/pdf", "storage:b.pdf");
    m_db.trash(m_db.add_attachment(article, "TPDF2345", 0, "application/pdf", "storage:c.pdf"));
    auto const counts = count_zotero_sqlite_items(m_data_dir);
    ASSERT_TRUE(counts.has_value()) << counts.error();
    // The article, two live attachments, the annotation and the note make 5; the trashed
    // attachment is in neither number.
    EXPECT_EQ(*counts, (ZoteroItemCounts { .items = 5, .attachments = 2 }));
}

TEST(ZoteroLocalSqliteOpen, NamesAMissingFolderOrDatabase)
{
    TempFolder temp { "zotero-open" };
    auto const missing = read_zotero_sqlite(temp / "nowhere", std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "data dir does not exist: " + (temp / "nowhere").string());
    // An empty path is reported as a missing folder too, with nothing after the colon.
    EXPECT_EQ(read_zotero_sqlite("", std::nullopt).error(), "data dir does not exist: ");

    // The folder exists now and the database does not, which gives a different message with the
    // full path of the expected file.
    auto const empty = read_zotero_sqlite(temp.path(), std::nullopt);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "zotero.sqlite not found at " + (temp / "zotero.sqlite").string());
    EXPECT_EQ(count_zotero_sqlite_items(temp.path()).error(),
        "zotero.sqlite not found at " + (temp / "zotero.sqlite").string());

    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the read. The error expected below is SQLite's own text for a file without a valid header.
    std::ofstream(temp / "zotero.sqlite") << "this is not a database";
    auto const garbage = read_zotero_sqlite(temp.path(), std::nullopt);
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error(), "file is not a database");
}

TEST(ZoteroLocalSqliteOpen, RefusesANamedPipeInsteadOfWaitingOnIt)
{
    TempFolder temp { "zotero-pipe" };
    quorval::test::make_named_pipe(temp / "zotero.sqlite");
    // A plain open of the pipe would wait for a writer that never comes. The reader has to look at
    // the kind of file first, and the time limit catches one that does not.
    quorval::test::finishes_within(std::chrono::seconds(10), temp / "zotero.sqlite", [&] {
        auto const library = read_zotero_sqlite(temp.path(), std::nullopt);
        ASSERT_FALSE(library.has_value());
        EXPECT_EQ(library.error(), "open zotero.sqlite: " + (temp / "zotero.sqlite").string() + " is not a regular file");
    });
}

TEST(ZoteroLocalSqliteOpen, OpensDataFoldersWhoseNamesHoldUriCharacters)
{
    QV_NEED_SHARED_FIXTURE(ZoteroDbMaker::schema_folder());
    TempFolder temp { "zotero-uri" };
    // In a URI "?" starts the parameters, "#" starts a fragment and "%" starts an escape.
    // Unescaped, "what?mode=rw" would cut the path short and pass its own open mode, and "%3F x"
    // would be decoded to "? x".
    for (std::string const name : { "50%", "a#b", "what?mode=rw", "%3F x", "a?b#c%d" }) {
        SCOPED_TRACE(name);
        fs::path const data_dir = temp / name;
        fs::create_directories(data_dir);
        ZoteroDbMaker db;
        db.create(data_dir / "zotero.sqlite");
        db.add_item("book", "BOOK2345", { { "title", name } });
        // Closed before the read, so that the check of the folder's contents below sees only what
        // the finished database leaves there.
        db.close();
        auto const library = read_zotero_sqlite(data_dir, std::nullopt);
        ASSERT_TRUE(library.has_value()) << library.error();
        ASSERT_EQ(library->items.size(), 1u);
        EXPECT_EQ(library->items[0].title, name);
        // Nothing was created beside the database: it was opened as named.
        EXPECT_EQ(std::distance(fs::directory_iterator(data_dir), fs::directory_iterator()), 1);
    }
    // One folder for each of the five names; a path cut off at a special character could have left
    // an extra entry here.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 5);
    // "%" becomes %25, "#" becomes %23 and "?" becomes %3F, while slashes stay. A "%" in the name
    // must be escaped without touching the escapes added for the others, or %23 would turn into
    // %2523.
    EXPECT_EQ(zotero_sqlite_uri("/z/50%/a#b?c/zotero.sqlite"),
        "file:/z/50%25/a%23b%3Fc/zotero.sqlite?mode=ro&immutable=1");
    // After "file:" two leading slashes would make "z" a host name, so they are reduced to one.
    EXPECT_EQ(zotero_sqlite_uri("//z/zotero.sqlite"), "file:/z/zotero.sqlite?mode=ro&immutable=1");
}

TEST(ZoteroLocalLibrary, TakesTheBasePathOfTheProfileThatUsesTheDataFolder)
{
    QV_NEED_SHARED_FIXTURE(ZoteroDbMaker::schema_folder());
    TempFolder home { "zotero-home" };
    fs::path const data_dir = home / "Zotero";
    fs::path const other_base = home / "Other";
    fs::path const base = home / "Linked Files";
    // The same relative file exists under both base folders, so choosing the wrong profile shows
    // up as a different path and not merely as a missing file.
    place_pdf(base / "Papers" / "x.pdf");
    place_pdf(other_base / "Papers" / "x.pdf");

    fs::path const profiles = home / ".zotero" / "zotero";
    fs::create_directories(profiles / "Profiles" / "abcd.default");
    fs::create_directories(profiles / "Profiles" / "efgh.work");
    // The first profile is marked as the default but names no data folder. The second is the one
    // that must be chosen, because its preferences name the folder being read.
    std::ofstream(profiles / "profiles.ini") << "[General]\nStartWithLastProfile=1\n\n"
                                                "[Profile0]\nName=default\nIsRelative=1\nPath=Profiles/abcd.default\nDefault=1\n\n"
                                                "[Profile1]\nName=work\nIsRelative=1\nPath=Profiles/efgh.work\n";
    std::ofstream(profiles / "Profiles" / "abcd.default" / "prefs.js")
        << "user_pref(\"extensions.zotero.baseAttachmentPath\", \"" << other_base.string() << "\");\n";
    // The data folder is written with a trailing slash and the lines end in CRLF; neither may stop
    // it from matching data_dir.
    std::ofstream(profiles / "Profiles" / "efgh.work" / "prefs.js")
        << "// Mozilla User Preferences\r\n"
        << "user_pref(\"extensions.zotero.dataDir\", \"" << data_dir.string() << "/\");\r\n"
        << "user_pref(\"extensions.zotero.baseAttachmentPath\", \"" << base.string() << "\");\r\n";

    fs::create_directories(data_dir);
    ZoteroDbMaker db;
    db.create(data_dir / "zotero.sqlite");
    auto const item = db.add_item("journalArticle", "JART2345");
    db.add_attachment(item, "RELA2345", quorval::test::kZoteroLinkedFile, "application/pdf",
        "attachments:Papers/x.pdf");

    // The environment is passed in, so the profile lookup uses the temporary home and not that of
    // the user running the test.
    auto const library
        = read_zotero_local_library(data_dir, quorval::fixed_environment({ { "HOME", home.path().string() } }));
    ASSERT_TRUE(library.has_value()) << library.error();
    ASSERT_EQ(library->items.size(), 1u);
    ASSERT_EQ(library->items[0].attachments.size(), 1u);
    EXPECT_EQ(library->items[0].attachments[0].source, ZoteroFileSource(LocalFile { base / "Papers" / "x.pdf" }));

    // Without HOME no profile is found. The read still succeeds, and only the linked file is left
    // unresolved.
    auto const homeless = read_zotero_local_library(data_dir, quorval::fixed_environment({}));
    ASSERT_TRUE(homeless.has_value()) << homeless.error();
    EXPECT_EQ(homeless->items[0].attachments[0].source, ZoteroFileSource(MissingFile { "attachments:Papers/x.pdf" }));
}

} // namespace local_sqlite_test
