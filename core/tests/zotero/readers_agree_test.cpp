// The two readers of a Zotero library, the desktop database and the Web API,
// must hand the import and the sync the same model for the same library:
// a paper imported from one source and later synced from the other has to
// look unchanged. Each test builds one library twice, as a real-schema
// zotero.sqlite and as the loopback Web API's records, reads both, sets
// aside what only one source can say (each such difference checked first and
// explained where it is set aside), and then compares the rest field by field.
#include "zotero/annotations.h"
#include "zotero/connection_checks.h"
#include "zotero/library_import.h"
#include "zotero/local_sqlite.h"
#include "zotero/web.h"

#include "support/temp_folder.h"
#include "support/text_files.h"
#include "zotero/fake_zotero_web.h"
#include "zotero/zotero_db_maker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace quorval;
using namespace quorval::zotero;
using quorval::test::ZoteroDbAnnotation;
using quorval::test::ZoteroDbMaker;
using quorval::testing::FakeZoteroWeb;
using quorval::testing::RecordingZoteroWeb;

// Readable failure messages for the model's records.
namespace quorval::zotero {

static void PrintTo(RemoteFile const&, std::ostream* out)
{
    *out << "RemoteFile";
}
static void PrintTo(WebLink const& link, std::ostream* out)
{
    *out << "WebLink(" << link.url << ")";
}
static void PrintTo(MissingFile const& file, std::ostream* out)
{
    *out << "MissingFile(" << file.stored_path << ")";
}
static void PrintTo(LocalFile const& file, std::ostream* out)
{
    *out << "LocalFile(" << file.path.string() << ")";
}
static void PrintTo(ZoteroCreator const& creator, std::ostream* out)
{
    *out << "{" << creator.creator_type << " first=" << ::testing::PrintToString(creator.first_name)
         << " last=" << ::testing::PrintToString(creator.last_name) << " name=" << ::testing::PrintToString(creator.name)
         << "}";
}
[[maybe_unused]] static void PrintTo(ZoteroAnnotation const& annotation, std::ostream* out)
{
    *out << "{" << annotation.key << " " << zotero_annotation_kind_name(annotation.kind) << "}";
}
static void PrintTo(ZoteroCollection const& collection, std::ostream* out)
{
    *out << "{" << collection.key << " " << collection.name << " parent=" << ::testing::PrintToString(collection.parent_key)
         << " items=" << ::testing::PrintToString(collection.items) << "}";
}

} // namespace quorval::zotero

namespace {

using Json = FakeZoteroWeb::Json;
using Fields = ZoteroDbMaker::Fields;

/// One attachment as both sources hold it.
struct TwinAttachment {
    std::optional<std::string> parent; // The parent item's key; none for a standalone one.
    std::string key;
    int link_mode = quorval::test::kZoteroImportedFile;
    std::optional<std::string> content_type;
    /// Imported files: "storage:<name>" in the database, "filename" on the Web API.
    std::optional<std::string> file_name;
    /// Linked files: the stored path, the same text on both sides.
    std::optional<std::string> path;
    Fields fields; // "title", "url"
};

/// Zotero's names of the stored annotation types, as the Web API sends them.
std::string_view twin_annotation_type_name(int type)
{
    switch (type) {
    case 1:
        return "highlight";
    case 2:
        return "note";
    case 3:
        return "image";
    case 4:
        return "ink";
    case 5:
        return "underline";
    case 6:
        return "text";
    default:
        return "shape"; // A kind neither reader knows.
    }
}

std::string_view twin_link_mode_name(int link_mode)
{
    switch (link_mode) {
    case quorval::test::kZoteroImportedFile:
        return "imported_file";
    case quorval::test::kZoteroImportedUrl:
        return "imported_url";
    case quorval::test::kZoteroLinkedFile:
        return "linked_file";
    case quorval::test::kZoteroLinkedUrl:
        return "linked_url";
    default:
        return "embedded_image";
    }
}

/// Writes one library into a database and into the fake Web API at once.
/// Web records are stored by publish(), in the order they were made, and
/// the database's item versions are then set to the versions the Web API
/// gave them.
class TwinLibrary {
public:
    TwinLibrary(ZoteroDbMaker& db, FakeZoteroWeb& web) : m_db(db), m_web(web) { }

    void item(std::string const& type, std::string const& key, Fields const& fields = {})
    {
        add(key, m_db.add_item(type, key, fields), type, fields);
    }

    /// An item whose type id the database's type table does not hold.
    void item_with_unknown_type(std::string const& web_type, std::string const& key, Fields const& fields = {})
    {
        add(key, m_db.add_item_with_type_id(999, key, fields), web_type, fields);
    }

    /// The database keeps a date as "YYYY-MM-DD <what the user typed>"; the
    /// Web API sends what the user typed.
    void date(std::string const& key, std::string const& stored, std::string const& sent)
    {
        m_db.set_field(m_local_ids.at(key), "date", stored);
        data(key)["date"] = sent;
    }

    void creator(std::string const& key, std::string const& type, std::optional<std::string> first,
        std::optional<std::string> last)
    {
        m_db.add_creator(m_local_ids.at(key), type, first, last);
        web_creator(key, type, std::move(first), std::move(last));
    }

    /// A creator kept in one field (fieldMode 1, the name in lastName).
    void single_field_creator(std::string const& key, std::string const& type, std::string const& name)
    {
        m_db.add_creator(m_local_ids.at(key), type, "", name, 1);
        data(key)["creators"].push_back({ { "creatorType", type }, { "name", name } });
    }

    /// A creator whose type id the database's creatorTypes does not hold;
    /// the local reader calls such a creator an author.
    void creator_of_unknown_type(std::string const& key, std::string const& first, std::string const& last)
    {
        m_db.add_creator_with_type_id(m_local_ids.at(key), 999, first, last);
        web_creator(key, "author", first, last);
    }

    void tag(std::string const& key, std::string const& name, int type = 0)
    {
        m_db.add_tag(m_local_ids.at(key), name, type);
        Json tag = { { "tag", name } };
        if (type != 0)
            tag["type"] = type;
        data(key)["tags"].push_back(std::move(tag));
    }

    void collection(std::string const& key, std::string const& name, std::optional<std::string> parent = std::nullopt)
    {
        m_collection_ids[key] = m_db.add_collection(key, name,
            parent ? std::optional(m_collection_ids.at(*parent)) : std::nullopt);
        m_collections.push_back({ key, name, std::move(parent) });
    }

    void file_in(std::string const& collection, std::string const& key)
    {
        m_db.add_to_collection(m_collection_ids.at(collection), m_local_ids.at(key));
        data(key)["collections"].push_back(collection);
    }

    void attachment(TwinAttachment const& a)
    {
        std::optional<std::string> stored_path = a.path;
        if (a.file_name)
            stored_path = "storage:" + *a.file_name;
        auto const id = m_db.add_attachment(a.parent ? std::optional(m_local_ids.at(*a.parent)) : std::nullopt, a.key,
            a.link_mode, a.content_type, stored_path, a.fields);
        Json record = Json::object();
        record["itemType"] = "attachment";
        if (a.parent)
            record["parentItem"] = *a.parent;
        record["linkMode"] = twin_link_mode_name(a.link_mode);
        for (auto const& [name, value] : a.fields)
            record[name] = value;
        if (a.content_type)
            record["contentType"] = *a.content_type;
        if (a.file_name)
            record["filename"] = *a.file_name;
        if (a.path)
            record["path"] = *a.path;
        add_record(a.key, id, std::move(record));
    }

    void note(std::optional<std::string> const& parent, std::string const& key, std::string const& html)
    {
        auto const id = m_db.add_note(parent ? std::optional(m_local_ids.at(*parent)) : std::nullopt, key, html);
        Json record = { { "itemType", "note" } };
        if (parent)
            record["parentItem"] = *parent;
        record["note"] = html;
        add_record(key, id, std::move(record));
    }

    void annotation(std::string const& attachment, std::string const& key, ZoteroDbAnnotation const& row)
    {
        auto const id = m_db.add_annotation(m_local_ids.at(attachment), key, row);
        // Annotations read from the PDF file itself stay on this machine:
        // Zotero never uploads them.
        if (row.external) {
            ++m_local_only_items;
            return;
        }
        Json record = { { "itemType", "annotation" }, { "parentItem", attachment },
            { "annotationType", twin_annotation_type_name(row.type) } };
        auto const put = [&](char const* name, std::optional<std::string> const& value) {
            if (value)
                record[name] = *value;
        };
        put("annotationText", row.text);
        put("annotationComment", row.comment);
        put("annotationColor", row.color);
        put("annotationPageLabel", row.page_label);
        record["annotationSortIndex"] = row.sort_index;
        record["annotationPosition"] = row.position;
        // The database keeps "YYYY-MM-DD HH:MM:SS" in UTC, the Web API sends ISO 8601.
        auto sent = row.date_added;
        sent[10] = 'T';
        record["dateAdded"] = sent + "Z";
        add_record(key, id, std::move(record));
    }

    /// An item of the database alone (a group's, or one in the trash).
    void count_local_only_item() { ++m_local_only_items; }
    std::uint64_t local_only_items() const { return m_local_only_items; }
    std::int64_t local_id(std::string const& key) const { return m_local_ids.at(key); }

    void publish()
    {
        for (auto const& c : m_collections)
            m_web.put_collection(c.key, c.name, c.parent);
        for (auto const& [key, record] : m_records) {
            auto const stored = m_web.put_item(key, record);
            m_db.set_item_version(m_local_ids.at(key), stored.at("version").get<std::int64_t>());
        }
    }

private:
    struct Collection {
        std::string key;
        std::string name;
        std::optional<std::string> parent;
    };

    void add(std::string const& key, std::int64_t id, std::string const& web_type, Fields const& fields)
    {
        Json record = Json::object();
        record["itemType"] = web_type;
        for (auto const& [name, value] : fields)
            record[name] = value;
        record["creators"] = Json::array();
        record["tags"] = Json::array();
        record["collections"] = Json::array();
        record["relations"] = Json::object();
        add_record(key, id, std::move(record));
    }

    void add_record(std::string const& key, std::int64_t id, Json record)
    {
        m_local_ids[key] = id;
        m_record_index[key] = m_records.size();
        m_records.emplace_back(key, std::move(record));
    }

    Json& data(std::string const& key) { return m_records.at(m_record_index.at(key)).second; }

    void web_creator(std::string const& key, std::string const& type, std::optional<std::string> first,
        std::optional<std::string> last)
    {
        Json creator = { { "creatorType", type } };
        if (first)
            creator["firstName"] = *first;
        if (last)
            creator["lastName"] = *last;
        data(key)["creators"].push_back(std::move(creator));
    }

    ZoteroDbMaker& m_db;
    FakeZoteroWeb& m_web;
    std::vector<std::pair<std::string, Json>> m_records;
    std::map<std::string, std::size_t> m_record_index;
    std::map<std::string, std::int64_t> m_local_ids;
    std::map<std::string, std::int64_t> m_collection_ids;
    std::vector<Collection> m_collections;
    std::uint64_t m_local_only_items = 0;
};

ZoteroItem* agree_item(ZoteroLibrary& library, std::string_view key)
{
    for (auto& item : library.items) {
        if (item.key == key)
            return &item;
    }
    return nullptr;
}

ZoteroAttachment* agree_attachment(ZoteroLibrary& library, std::string_view item_key, std::string_view key)
{
    auto* item = agree_item(library, item_key);
    if (!item)
        return nullptr;
    for (auto& attachment : item->attachments) {
        if (attachment.key == key)
            return &attachment;
    }
    return nullptr;
}

template <class T>
std::vector<std::string> agree_keys(std::vector<T> const& records)
{
    std::vector<std::string> keys;
    for (auto const& record : records)
        keys.push_back(record.key);
    return keys;
}

void expect_same_annotations(std::vector<ZoteroAnnotation> const& local, std::vector<ZoteroAnnotation> const& web)
{
    ASSERT_EQ(agree_keys(local), agree_keys(web));
    for (std::size_t i = 0; i < local.size(); ++i) {
        auto const& l = local[i];
        auto const& w = web[i];
        SCOPED_TRACE("annotation " + l.key);
        EXPECT_EQ(l.kind, w.kind) << zotero_annotation_kind_name(l.kind) << " / " << zotero_annotation_kind_name(w.kind);
        EXPECT_EQ(l.sort_index, w.sort_index);
        EXPECT_EQ(l.text, w.text);
        EXPECT_EQ(l.comment, w.comment);
        EXPECT_EQ(l.color, w.color);
        EXPECT_EQ(l.page_label, w.page_label);
        EXPECT_EQ(l.position, w.position);
        EXPECT_EQ(l.date_added, w.date_added);
    }
}

void expect_same_attachments(std::vector<ZoteroAttachment> const& local, std::vector<ZoteroAttachment> const& web)
{
    ASSERT_EQ(agree_keys(local), agree_keys(web));
    for (std::size_t i = 0; i < local.size(); ++i) {
        auto const& l = local[i];
        auto const& w = web[i];
        SCOPED_TRACE("attachment " + l.key);
        EXPECT_EQ(l.link_mode, w.link_mode);
        EXPECT_EQ(l.source, w.source);
        EXPECT_EQ(l.content_type, w.content_type);
        EXPECT_EQ(l.filename, w.filename);
        EXPECT_EQ(l.title, w.title);
        EXPECT_EQ(l.url, w.url);
        expect_same_annotations(l.annotations, w.annotations);
    }
}

/// Field by field, so that a failure names the item and the field; then
/// the whole model, so that a field added later cannot slip past.
void expect_same_library(ZoteroLibrary const& local, ZoteroLibrary const& web)
{
    ASSERT_EQ(agree_keys(local.items), agree_keys(web.items));
    for (std::size_t i = 0; i < local.items.size(); ++i) {
        auto const& l = local.items[i];
        auto const& w = web.items[i];
        SCOPED_TRACE("item " + l.key);
        EXPECT_EQ(l.library, w.library);
        EXPECT_EQ(l.item_type, w.item_type);
        EXPECT_EQ(l.creators, w.creators);
        EXPECT_EQ(l.tags, w.tags);
        EXPECT_EQ(l.collections, w.collections);
        EXPECT_EQ(l.notes, w.notes);
        EXPECT_EQ(l.title, w.title);
        EXPECT_EQ(l.doi, w.doi);
        EXPECT_EQ(l.url, w.url);
        EXPECT_EQ(l.abstract_note, w.abstract_note);
        EXPECT_EQ(l.date, w.date);
        EXPECT_EQ(l.publication_title, w.publication_title);
        EXPECT_EQ(l.conference_name, w.conference_name);
        EXPECT_EQ(l.proceedings_title, w.proceedings_title);
        EXPECT_EQ(l.extra, w.extra);
        EXPECT_EQ(l.version, w.version);
        EXPECT_EQ(l.deleted, w.deleted);
        EXPECT_EQ(l.data_json == nullptr, w.data_json == nullptr);
        expect_same_attachments(l.attachments, w.attachments);
        SCOPED_TRACE("the item's own annotations");
        expect_same_annotations(l.annotations, w.annotations);
    }
    EXPECT_EQ(local.collections, web.collections);
    EXPECT_TRUE(local == web);
}

/// Every annotation of the library, in order, with where it hangs.
std::vector<std::pair<std::string, ZoteroAnnotation*>> agree_annotations(ZoteroLibrary& library)
{
    std::vector<std::pair<std::string, ZoteroAnnotation*>> out;
    for (auto& item : library.items) {
        for (auto& attachment : item.attachments) {
            for (auto& annotation : attachment.annotations)
                out.emplace_back(item.key + "/" + attachment.key, &annotation);
        }
        for (auto& annotation : item.annotations)
            out.emplace_back(item.key, &annotation);
    }
    return out;
}

struct DateCase {
    char const* key;
    char const* stored; // As the database keeps it.
    char const* sent;   // As the Web API sends it.
};
// The database's date is "YYYY-MM-DD" (00 for an unknown part) and what the
// user typed; the Web API sends what the user typed. Both readers give the
// typed text.
constexpr DateCase kDateCases[] = {
    { "DATEDAY2", "2019-05-17 May 17, 2019", "May 17, 2019" },
    { "DATEYEA2", "2019-00-00 2019", "2019" },
    { "DATEMON2", "2020-07-00 July 2020", "July 2020" },
    { "DATENUM2", "2019-05-00 2019-05", "2019-05" },
    { "DATEISO2", "2021-03-04 2021-03-04", "2021-03-04" },
    { "DATEODD2", "0000-00-00 Spring term", "Spring term" },
    { "DATERAW2", "2019/05/17 extra text", "2019/05/17 extra text" },
};

class ZoteroReadersAgree : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_NEED_SHARED_FIXTURE(ZoteroDbMaker::schema_folder());
        fs::create_directories(m_data_dir);
        m_db.create(m_data_dir / "zotero.sqlite");
        m_db.set_user_id(std::stoll(m_fake.user_id()));
        build();
        m_twin.publish();
    }

    /// HOME with a Zotero profile that uses the data folder and keeps
    /// linked files under `m_base`.
    EnvLookup home_with_profile()
    {
        auto const profiles = m_home / ".zotero" / "zotero";
        test::write_text(profiles / "profiles.ini",
            "[Profile0]\nName=default\nIsRelative=1\nPath=Profiles/abcd.default\nDefault=1\n");
        test::write_text(profiles / "Profiles" / "abcd.default" / "prefs.js",
            "user_pref(\"extensions.zotero.dataDir\", \"" + m_data_dir.string() + "\");\n"
                + "user_pref(\"extensions.zotero.baseAttachmentPath\", \"" + m_base.string() + "\");\n");
        return fixed_environment({ { "HOME", m_home.string() } });
    }

    /// HOME without any Zotero profile: no base attachment folder is known.
    EnvLookup home_without_profile() { return fixed_environment({ { "HOME", m_home.string() } }); }

    std::pair<ZoteroLibrary, ZoteroLibrary> read_both(EnvLookup const& env)
    {
        auto local = read_zotero_local_library(m_data_dir, env);
        RecordingZoteroWeb context(m_fake);
        auto web = fetch_zotero_web_library(context.web, m_fake.user_id(), m_fake.api_key(),
            zotero_web_linked_file_resolver(env));
        if (!local)
            ADD_FAILURE() << "local: " << local.error();
        if (!web)
            ADD_FAILURE() << "web: " << web.error();
        return { local ? std::move(*local) : ZoteroLibrary {}, web ? std::move(*web) : ZoteroLibrary {} };
    }

    void build()
    {
        auto& t = m_twin;
        t.collection("COLLA234", "Reading");
        t.collection("COLLB234", "Deep", "COLLA234");
        t.collection("COLLC234", "Books");

        t.item("journalArticle", "ARTICLE2",
            { { "title", " Attention Is All You Need " }, { "DOI", "10.1000/att" }, { "url", "https://example.org/att" },
                { "abstractNote", "We propose." }, { "publicationTitle", "Journal of Cats" }, { "extra", "PMID: 1" },
                { "volume", "12" } });
        t.date("ARTICLE2", "2017-06-12 June 12, 2017", "June 12, 2017");
        t.creator("ARTICLE2", "author", "Ada", "Lovelace");
        t.single_field_creator("ARTICLE2", "author", "The Cat Consortium");
        t.creator("ARTICLE2", "editor", "", "Babbage");
        t.creator("ARTICLE2", "author", std::nullopt, "Hopper");
        t.creator_of_unknown_type("ARTICLE2", "Grace", "Murray");
        t.tag("ARTICLE2", "transformers");
        t.tag("ARTICLE2", " spaced ");
        t.tag("ARTICLE2", "auto", 1);
        t.file_in("COLLA234", "ARTICLE2");
        t.file_in("COLLB234", "ARTICLE2");

        t.attachment({ .parent = "ARTICLE2", .key = "PDFATT22", .link_mode = quorval::test::kZoteroImportedFile,
            .content_type = "application/pdf", .file_name = "Vaswani - 2017.pdf", .path = std::nullopt,
            .fields = { { "title", " Full Text PDF " }, { "url", "https://example.org/att.pdf" } } });
        t.annotation("PDFATT22", "ANNHIGH2", { .type = 1, .text = "attention", .comment = "key idea" });
        t.annotation("PDFATT22", "ANNNOTE2",
            { .type = 2, .text = std::nullopt, .comment = "a sticky note", .color = std::nullopt,
                .page_label = "iv", .sort_index = "00003|000010|00020", .date_added = "2024-03-02 11:30:05" });
        t.annotation("PDFATT22", "ANNIMAG2", { .type = 3, .text = std::nullopt, .comment = std::nullopt });
        t.annotation("PDFATT22", "ANNINK22", { .type = 4, .page_label = std::nullopt });
        t.annotation("PDFATT22", "ANNUNDE2", { .type = 5, .text = "under", .color = "#2ea8e5" });
        t.annotation("PDFATT22", "ANNTEXT2", { .type = 6, .comment = "typed on the page" });
        t.annotation("PDFATT22", "ANNODDK2", { .type = 7, .text = "of a later kind" });
        t.annotation("PDFATT22", "ANNEXTE2", { .type = 1, .text = "read from the file", .external = true });

        t.attachment({ .parent = "ARTICLE2", .key = "SNAPSHO2", .link_mode = quorval::test::kZoteroImportedUrl,
            .content_type = "text/html", .file_name = "snapshot.html", .path = std::nullopt,
            .fields = { { "title", "Snapshot" }, { "url", "https://example.org/att" } } });
        t.attachment({ .parent = "ARTICLE2", .key = "LINKURL2", .link_mode = quorval::test::kZoteroLinkedUrl,
            .content_type = std::nullopt, .file_name = std::nullopt, .path = std::nullopt,
            .fields = { { "title", "Publisher page" }, { "url", " https://example.org/landing " } } });
        t.attachment({ .parent = "ARTICLE2", .key = "NOURL222", .link_mode = quorval::test::kZoteroLinkedUrl,
            .content_type = std::nullopt, .file_name = std::nullopt, .path = std::nullopt, .fields = {} });
        // Link mode 4, an image embedded in a note, gives no attachment: the
        // annotations made on it hang from the item.
        t.attachment({ .parent = "ARTICLE2", .key = "EMBEDIM2", .link_mode = quorval::test::kZoteroEmbeddedImage,
            .content_type = "image/png", .file_name = std::nullopt, .path = std::nullopt, .fields = {} });
        t.annotation("EMBEDIM2", "ANNORPH2", { .type = 1, .text = "on an image" });
        t.note("ARTICLE2", "NOTEKEY2", " <p>Read again</p> ");
        t.note("ARTICLE2", "NOTEBLN2", " \n ");
        t.note("ARTICLE2", "NOTESEC2", "<p>Second</p>");

        // Linked files, each resolved as far as the base attachment folder allows.
        t.item("book", "LINKBOOK", { { "title", "Linked" } });
        t.file_in("COLLC234", "LINKBOOK");
        auto const linked = [&](char const* key, std::string const& path) {
            t.attachment({ .parent = "LINKBOOK", .key = key, .link_mode = quorval::test::kZoteroLinkedFile,
                .content_type = "application/pdf", .file_name = std::nullopt, .path = path, .fields = {} });
        };
        test::write_text(m_base / "Papers" / "x.pdf", "%PDF-1.4");
        test::write_text(m_base / "Papers" / "y.pdf", "%PDF-1.4");
        test::write_text(m_base / "Papers" / "a\\b.pdf", "%PDF-1.4");
        test::write_text(m_home / "Elsewhere" / "e.pdf", "%PDF-1.4");
        linked("RELATIV2", "attachments:Papers/x.pdf");
        linked("BACKSLA2", " attachments:Papers\\y.pdf ");
        linked("RELGONE2", "attachments:Papers/gone.pdf");
        linked("ABSINSI2", (m_base / "Papers" / "a\\b.pdf").string());
        linked("ABSOUTS2", (m_home / "Elsewhere" / "e.pdf").string());
        linked("ABSGONE2", (m_home / "Elsewhere" / "gone.pdf").string());
        linked("BLANKPA2", "  ");
        t.annotation("RELATIV2", "ANNLINK2", { .type = 1, .text = "on a linked file" });

        t.item("conferencePaper", "CONFPAP2",
            { { "title", "Fast Cats" }, { "proceedingsTitle", "Proc. of Cats" }, { "conferenceName", "CatConf 2020" } });
        t.date("CONFPAP2", "2020-07-00 July 2020", "July 2020");
        t.single_field_creator("CONFPAP2", "contributor", "CatConf Committee");
        t.file_in("COLLA234", "CONFPAP2");

        for (auto const& c : kDateCases) {
            t.item("report", c.key, { { "title", std::string("Dated ") + c.key } });
            t.date(c.key, c.stored, c.sent);
        }
        t.item("report", "NODATE22");

        // A type id the database's type table does not name.
        t.item_with_unknown_type("dataset", "ODDTYPE2", { { "title", "Of no known type" } });

        // Standalone attachments: a stored PDF with its annotation, a linked
        // URL, and one of link mode 4, which gives no item at all.
        t.attachment({ .parent = std::nullopt, .key = "STANDAL2", .link_mode = quorval::test::kZoteroImportedFile,
            .content_type = "application/pdf", .file_name = "loose.pdf", .path = std::nullopt,
            .fields = { { "title", "loose.pdf" } } });
        t.annotation("STANDAL2", "ANNSTAN2", { .type = 5, .text = "loose" });
        t.file_in("COLLB234", "STANDAL2");
        t.attachment({ .parent = std::nullopt, .key = "STANDURL", .link_mode = quorval::test::kZoteroLinkedUrl,
            .content_type = std::nullopt, .file_name = std::nullopt, .path = std::nullopt,
            .fields = { { "title", "A page" }, { "url", "https://example.org/page" } } });
        t.attachment({ .parent = std::nullopt, .key = "STANDEMB", .link_mode = quorval::test::kZoteroEmbeddedImage,
            .content_type = "image/png", .file_name = std::nullopt, .path = std::nullopt, .fields = {} });
        t.note(std::nullopt, "TOPNOTE2", "<p>standalone note</p>");

        // In the database alone: an item in Zotero's trash, which the Web
        // API's lists of items leave out as the local reader does, and a
        // group library, which the Web API reader never reads.
        auto const trashed = m_db.add_item("journalArticle", "TRASHED2", { { "title", "Thrown away" } });
        m_db.trash(trashed);
        auto const group = m_db.add_group(5150, "Lab");
        auto const group_item = m_db.add_item("journalArticle", "GROUPIT2", { { "title", "Shared" } }, group);
        m_db.add_collection("GROUPCO2", "Lab reading", std::nullopt, group);
        t.count_local_only_item();
        m_db.add_attachment(group_item, "GROUPPD2", quorval::test::kZoteroImportedFile, "application/pdf",
            "storage:shared.pdf");
        t.count_local_only_item();
    }

    /// Checks and sets aside what the two sources cannot say alike, on both
    /// libraries, whatever the base attachment folder.
    void set_aside_differences(ZoteroLibrary& local, ZoteroLibrary& web)
    {
        // The Web API reader reads the user library only; group libraries
        // come from the database alone, and so do their collections.
        ASSERT_NE(agree_item(local, "GROUPIT2"), nullptr);
        EXPECT_EQ(agree_item(local, "GROUPIT2")->library, "groups/5150");
        std::erase_if(local.items, [](ZoteroItem const& item) { return item.library.starts_with("groups/"); });
        std::erase_if(local.collections, [](ZoteroCollection const& c) { return c.key == "GROUPCO2"; });

        // The Web API sends the data object as it came; the database has none.
        for (auto& item : web.items) {
            EXPECT_NE(item.data_json, nullptr) << item.key;
            item.data_json.reset();
        }
        for (auto const& item : local.items)
            EXPECT_EQ(item.data_json, nullptr) << item.key;

        // An item type id that the database cannot name is "unknown" there;
        // the Web API always names the type.
        auto* odd_local = agree_item(local, "ODDTYPE2");
        auto* odd_web = agree_item(web, "ODDTYPE2");
        ASSERT_TRUE(odd_local && odd_web);
        EXPECT_EQ(odd_local->item_type, "unknown");
        EXPECT_EQ(odd_web->item_type, "dataset");
        odd_web->item_type = odd_local->item_type;

        // A stored file: the database names its copy in the storage folder,
        // the Web API only says that its file endpoint has it.
        for (auto [item, key, name] : { std::tuple { "ARTICLE2", "PDFATT22", "Vaswani - 2017.pdf" },
                 std::tuple { "ARTICLE2", "SNAPSHO2", "snapshot.html" }, std::tuple { "STANDAL2", "STANDAL2", "loose.pdf" } }) {
            SCOPED_TRACE(key);
            auto* l = agree_attachment(local, item, key);
            auto* w = agree_attachment(web, item, key);
            ASSERT_TRUE(l && w);
            EXPECT_EQ(l->source, ZoteroFileSource(LocalFile { m_data_dir / "storage" / key / name }));
            EXPECT_EQ(w->source, ZoteroFileSource(RemoteFile {}));
            l->source = w->source;
        }

        // An annotation's date: the database's SQL form in UTC against the
        // Web API's ISO 8601; both name the same instant.
        auto const local_annotations = agree_annotations(local);
        auto const web_annotations = agree_annotations(web);
        ASSERT_EQ(local_annotations.size(), web_annotations.size());
        for (std::size_t i = 0; i < local_annotations.size(); ++i) {
            auto& [where, l] = local_annotations[i];
            auto& [web_where, w] = web_annotations[i];
            SCOPED_TRACE(where + " " + l->key);
            ASSERT_EQ(where, web_where);
            ASSERT_TRUE(l->date_added && w->date_added);
            auto const never = std::chrono::system_clock::time_point {};
            EXPECT_NE(annotation_created_at_ms(l->date_added, never), 0);
            EXPECT_EQ(annotation_created_at_ms(l->date_added, never), annotation_created_at_ms(w->date_added, never));
            EXPECT_EQ(l->date_added->find('T'), std::string::npos);
            w->date_added = l->date_added;
        }
    }

    static ZoteroFileSource source_of(ZoteroLibrary& library, char const* key)
    {
        auto* attachment = agree_attachment(library, "LINKBOOK", key);
        return attachment ? attachment->source : ZoteroFileSource(WebLink { "absent" });
    }

    test::TempFolder m_temp { "zotero-agree" };
    // The web side resolves linked files to their real paths: the folders
    // are named by theirs too, so both readers name a file alike.
    fs::path m_home = fs::canonical(m_temp.path());
    fs::path m_data_dir = m_home / "Zotero";
    fs::path m_base = m_home / "Linked Files";
    ZoteroDbMaker m_db;
    FakeZoteroWeb m_fake;
    TwinLibrary m_twin { m_db, m_fake };
};

TEST_F(ZoteroReadersAgree, OnTheSameLibraryWithABaseAttachmentFolder)
{
    auto [local, web] = read_both(home_with_profile());
    set_aside_differences(local, web);

    // What both give, checked once here so that the comparison below cannot
    // pass on two readers that are wrong alike.
    EXPECT_EQ(source_of(local, "RELATIV2"), ZoteroFileSource(LocalFile { m_base / "Papers" / "x.pdf" }));
    EXPECT_EQ(source_of(local, "BACKSLA2"), ZoteroFileSource(LocalFile { m_base / "Papers" / "y.pdf" }));
    EXPECT_EQ(source_of(local, "RELGONE2"), ZoteroFileSource(MissingFile { "attachments:Papers/gone.pdf" }));
    EXPECT_EQ(source_of(local, "ABSINSI2"), ZoteroFileSource(LocalFile { m_base / "Papers" / "a\\b.pdf" }));
    // Both readers take a linked file only inside the base attachment folder.
    EXPECT_EQ(source_of(local, "ABSOUTS2"), ZoteroFileSource(MissingFile { (m_home / "Elsewhere" / "e.pdf").string() }));
    auto const& linked = agree_item(web, "LINKBOOK")->attachments;
    EXPECT_EQ(agree_keys(linked),
        (std::vector<std::string> { "RELATIV2", "BACKSLA2", "RELGONE2", "ABSINSI2", "ABSOUTS2", "ABSGONE2" }));
    // On this system a backslash is part of a file name, not a separator.
    EXPECT_EQ(agree_attachment(web, "LINKBOOK", "ABSINSI2")->filename, "a\\b.pdf");
    EXPECT_EQ(agree_attachment(web, "LINKBOOK", "BACKSLA2")->filename, "y.pdf");
    EXPECT_EQ(agree_keys(agree_attachment(web, "LINKBOOK", "RELATIV2")->annotations),
        std::vector<std::string> { "ANNLINK2" });

    expect_same_library(local, web);
}

TEST_F(ZoteroReadersAgree, OnTheSameLibraryWithoutABaseAttachmentFolder)
{
    auto [local, web] = read_both(home_without_profile());
    set_aside_differences(local, web);

    // Without a base folder no linked file resolves, not even by an absolute path.
    EXPECT_EQ(source_of(local, "RELATIV2"), ZoteroFileSource(MissingFile { "attachments:Papers/x.pdf" }));
    EXPECT_EQ(source_of(local, "ABSINSI2"),
        ZoteroFileSource(MissingFile { (m_base / "Papers" / "a\\b.pdf").string() }));
    EXPECT_EQ(source_of(web, "BACKSLA2"), ZoteroFileSource(MissingFile { "attachments:Papers\\y.pdf" }));
    EXPECT_EQ(agree_attachment(web, "LINKBOOK", "RELATIV2")->filename, "x.pdf");

    expect_same_library(local, web);
}

TEST_F(ZoteroReadersAgree, OnTheModelOfEachRule)
{
    // The comparison passes on two readers that share a mistake; these are
    // the values the model must hold, read from one side once both agree.
    auto [local, web] = read_both(home_with_profile());
    set_aside_differences(local, web);
    ASSERT_TRUE(local == web);

    std::vector<std::string> top;
    for (auto const& item : web.items)
        top.push_back(item.key);
    std::vector<std::string> want_top { "ARTICLE2", "LINKBOOK", "CONFPAP2" };
    for (auto const& c : kDateCases)
        want_top.push_back(c.key);
    for (auto const* key : { "NODATE22", "ODDTYPE2", "STANDAL2", "STANDURL" })
        want_top.push_back(key);
    EXPECT_EQ(top, want_top);

    for (auto const& c : kDateCases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(agree_item(web, c.key)->date, c.sent);
    }
    EXPECT_EQ(agree_item(web, "NODATE22")->date, std::nullopt);

    auto const& article = *agree_item(web, "ARTICLE2");
    EXPECT_EQ(article.library, "users/" + m_fake.user_id());
    EXPECT_EQ(article.title, " Attention Is All You Need ");
    EXPECT_EQ(article.creators,
        (std::vector<ZoteroCreator> { { "author", "Ada", "Lovelace", std::nullopt },
            { "author", std::nullopt, std::nullopt, "The Cat Consortium" }, { "editor", "", "Babbage", std::nullopt },
            { "author", std::nullopt, "Hopper", std::nullopt }, { "author", "Grace", "Murray", std::nullopt } }));
    EXPECT_EQ(agree_item(web, "CONFPAP2")->creators,
        (std::vector<ZoteroCreator> { { "contributor", std::nullopt, std::nullopt, "CatConf Committee" } }));
    EXPECT_EQ(article.tags, (std::vector<std::string> { "transformers", " spaced ", "auto" }));
    EXPECT_EQ(article.collections, (std::vector<std::string> { "COLLA234", "COLLB234" }));
    EXPECT_EQ(article.notes, (std::vector<std::string> { " <p>Read again</p> ", "<p>Second</p>" }));
    EXPECT_EQ(agree_keys(article.attachments), (std::vector<std::string> { "PDFATT22", "SNAPSHO2", "LINKURL2" }));
    EXPECT_EQ(agree_keys(article.annotations), std::vector<std::string> { "ANNORPH2" });
    EXPECT_EQ(agree_item(web, "ARTICLE2")->version, m_fake.item_data("ARTICLE2").at("version").get<std::uint64_t>());

    auto const& pdf = *agree_attachment(web, "ARTICLE2", "PDFATT22");
    EXPECT_EQ(pdf.title, "Full Text PDF");
    EXPECT_EQ(pdf.filename, "Vaswani - 2017.pdf");
    EXPECT_EQ(pdf.content_type, "application/pdf");
    EXPECT_EQ(agree_keys(pdf.annotations),
        (std::vector<std::string> { "ANNHIGH2", "ANNNOTE2", "ANNIMAG2", "ANNINK22", "ANNUNDE2", "ANNTEXT2", "ANNODDK2" }));
    std::vector<ZoteroAnnotationKind> kinds;
    for (auto const& annotation : pdf.annotations)
        kinds.push_back(annotation.kind);
    EXPECT_EQ(kinds,
        (std::vector<ZoteroAnnotationKind> { ZoteroAnnotationKind::Highlight, ZoteroAnnotationKind::Note,
            ZoteroAnnotationKind::Image, ZoteroAnnotationKind::Ink, ZoteroAnnotationKind::Underline,
            ZoteroAnnotationKind::Text, ZoteroAnnotationKind::Annotation }));
    auto const& sticky = pdf.annotations[1];
    EXPECT_EQ(sticky.text, std::nullopt);
    EXPECT_EQ(sticky.color, std::nullopt);
    EXPECT_EQ(sticky.page_label, "iv");
    EXPECT_EQ(sticky.sort_index, "00003|000010|00020");
    EXPECT_EQ(agree_attachment(web, "ARTICLE2", "LINKURL2")->source,
        ZoteroFileSource(WebLink { "https://example.org/landing" }));

    auto const& standalone = *agree_item(web, "STANDAL2");
    EXPECT_EQ(standalone.item_type, "attachment");
    ASSERT_EQ(agree_keys(standalone.attachments), std::vector<std::string> { "STANDAL2" });
    EXPECT_EQ(agree_keys(standalone.attachments[0].annotations), std::vector<std::string> { "ANNSTAN2" });
    EXPECT_EQ(standalone.collections, std::vector<std::string> { "COLLB234" });
    EXPECT_EQ(agree_item(web, "STANDURL")->attachments.at(0).source, ZoteroFileSource(WebLink { "https://example.org/page" }));

    EXPECT_EQ(web.collections,
        (std::vector<ZoteroCollection> { { "COLLA234", "Reading", { "ARTICLE2", "CONFPAP2" }, std::nullopt },
            { "COLLB234", "Deep", { "ARTICLE2", "STANDAL2" }, "COLLA234" },
            { "COLLC234", "Books", { "LINKBOOK" }, std::nullopt } }));
}

TEST_F(ZoteroReadersAgree, ADatabaseThatNeverKnewTheAccountNamesItsLibraryLocal)
{
    // A Zotero that was never signed in keeps no user id; only the Web API
    // knows whose library it is.
    m_db.exec("DELETE FROM settings WHERE setting = 'account'");
    auto [local, web] = read_both(home_with_profile());
    set_aside_differences(local, web);
    for (auto& item : local.items) {
        EXPECT_EQ(item.library, "local") << item.key;
        item.library = "users/" + m_fake.user_id();
    }
    expect_same_library(local, web);
}

TEST_F(ZoteroReadersAgree, CountTheSameItemsAndAttachments)
{
    // The connection checks count every item (notes, attachments and
    // annotations too, never the trash): the database's count exceeds the
    // Web API's by the items only it holds, the group's and the annotation
    // read from the PDF file.
    auto const local = count_zotero_sqlite_items(m_data_dir);
    ASSERT_TRUE(local.has_value()) << local.error();
    RecordingZoteroWeb context(m_fake);
    auto const web = zotero_test_web(context.web, m_fake.user_id(), m_fake.api_key());
    ASSERT_TRUE(web.ok) << web.error.value_or("");
    ASSERT_TRUE(web.item_count.has_value());
    EXPECT_EQ(local->items, *web.item_count + m_twin.local_only_items());

    auto const attachments = zotero_web_send(context.web, "GET",
        zotero_user_url(context.web, m_fake.user_id(), "/items?itemType=attachment&format=json&limit=1"),
        m_fake.api_key());
    ASSERT_TRUE(attachments.has_value()) << attachments.error();
    auto const web_attachments = zotero_total_results(*attachments);
    ASSERT_TRUE(web_attachments.has_value());
    EXPECT_EQ(local->attachments, *web_attachments + 1); // The group's PDF.
}

} // namespace
