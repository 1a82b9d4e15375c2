// Builds Zotero databases with the real schema for the tests and benchmarks
// of everything that reads zotero.sqlite. The schema comes from the shared
// fixtures (system.sql, userdata.sql and triggers.sql of a current Zotero,
// and schema.json, from which the item types, fields and creator types are
// filled in its order, ids counted from 1); find_schema_dir() says where
// they are, and a test passes schema_folder() to QV_NEED_SHARED_FIXTURE.
//
//     ZoteroDbMaker db;
//     db.create(data_dir / "zotero.sqlite");
//     auto const paper = db.add_item("journalArticle", "ABCD2345", { { "title", "A paper" } });
//     db.add_creator(paper, "author", "Ada", "Lovelace");
//     auto const pdf = db.add_attachment(paper, "PDFK2345", 0, "application/pdf", "storage:paper.pdf");
//     db.add_annotation(pdf, "ANNO2345", { .type = 1, .text = "highlighted" });
//
// Every row goes in with its own commit (no fsync), so a reader may open the
// file at any moment; begin() and commit() group a large fill. A failure
// throws std::runtime_error with SQLite's message, which GoogleTest reports
// as the test's failure.
#pragma once

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/shared_fixtures.h"

namespace quorval::test {

/// Zotero's link modes as stored in itemAttachments.linkMode.
enum ZoteroDbLinkMode : int {
    kZoteroImportedFile = 0,
    kZoteroImportedUrl = 1,
    kZoteroLinkedFile = 2,
    kZoteroLinkedUrl = 3,
    kZoteroEmbeddedImage = 4,
};

/// One itemAnnotations row. type: 1 highlight, 2 note, 3 image, 4 ink,
/// 5 underline, 6 text.
struct ZoteroDbAnnotation {
    int type = 1;
    std::optional<std::string> text;
    std::optional<std::string> comment;
    std::optional<std::string> color = "#ffd400";
    std::optional<std::string> page_label = "1";
    std::string sort_index = "00000|000100|00200";
    std::string position = R"({"pageIndex":0,"rects":[[100,200,300,220]]})";
    bool external = false;
    std::string date_added = "2024-03-01 10:00:00";
};

class ZoteroDbMaker {
public:
    using Fields = std::map<std::string, std::string>;

    ZoteroDbMaker() = default;
    ZoteroDbMaker(ZoteroDbMaker const&) = delete;
    ZoteroDbMaker& operator=(ZoteroDbMaker const&) = delete;
    ~ZoteroDbMaker() { close(); }

    /// Where the shared Zotero schema files belong, present or not (for
    /// QV_NEED_SHARED_FIXTURE).
    static std::filesystem::path schema_folder() { return shared_fixture("fixtures/zotero"); }

    /// The folder of the shared Zotero schema files, or nullopt when absent.
    static std::optional<std::filesystem::path> find_schema_dir()
    {
        auto const folder = schema_folder();
        std::error_code ignored;
        if (std::filesystem::exists(folder / "userdata.sql", ignored)
            && std::filesystem::exists(folder / "schema.json", ignored))
            return folder;
        return std::nullopt;
    }

    /// Makes a new database at `file` (its folder must exist) with the real
    /// schema, the type tables filled and the user library as libraryID 1.
    void create(std::filesystem::path const& file, std::optional<std::filesystem::path> schema_dir = std::nullopt)
    {
        if (!schema_dir)
            schema_dir = find_schema_dir();
        if (!schema_dir)
            throw std::runtime_error("the Zotero schema fixtures are absent");
        close();
        if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            fail("open " + file.string());
        exec("PRAGMA synchronous = OFF");
        for (char const* part : { "system.sql", "userdata.sql", "triggers.sql" })
            exec(read_text(*schema_dir / part));
        fill_types(nlohmann::json::parse(read_text(*schema_dir / "schema.json")));
        exec("INSERT INTO libraries (libraryID, type, editable, filesEditable) VALUES (1, 'user', 1, 1)");
    }

    /// Finalises the statements and closes the connection; create() may follow.
    void close()
    {
        for (auto& [sql, statement] : m_statements)
            sqlite3_finalize(statement);
        m_statements.clear();
        if (m_db)
            sqlite3_close_v2(m_db);
        m_db = nullptr;
    }

    sqlite3* handle() const { return m_db; }
    static constexpr std::int64_t user_library() { return 1; }

    void exec(std::string const& sql)
    {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error("zotero db maker: " + text + " in: " + sql.substr(0, 200));
        }
    }
    void begin() { exec("BEGIN"); }
    void commit() { exec("COMMIT"); }

    std::int64_t item_type_id(std::string_view name) const { return lookup(m_item_types, name, "item type"); }
    std::int64_t field_id(std::string_view name) const { return lookup(m_fields, name, "field"); }
    std::int64_t creator_type_id(std::string_view name) const { return lookup(m_creator_types, name, "creator type"); }

    /// The account's user id as Zotero stores it in settings (an integer).
    void set_user_id(std::int64_t user_id)
    {
        run("INSERT OR REPLACE INTO settings (setting, key, value) VALUES ('account', 'userID', ?)", user_id);
    }

    /// A group library; returns its libraryID.
    std::int64_t add_group(std::int64_t group_id, std::string_view name)
    {
        run("INSERT INTO libraries (type, editable, filesEditable) VALUES ('group', 1, 1)");
        std::int64_t const library = sqlite3_last_insert_rowid(m_db);
        run("INSERT INTO groups (groupID, libraryID, name, description, version) VALUES (?, ?, ?, '', 0)", group_id,
            library, std::string(name));
        return library;
    }

    /// A top-level item with its field values; returns its itemID.
    std::int64_t add_item(std::string_view type, std::string_view key, Fields const& fields = {},
        std::int64_t library = user_library())
    {
        return add_item_with_type_id(item_type_id(type), key, fields, library);
    }

    /// The same with a raw itemTypeID (one the type table may not know).
    std::int64_t add_item_with_type_id(std::int64_t type_id, std::string_view key, Fields const& fields = {},
        std::int64_t library = user_library())
    {
        run("INSERT INTO items (itemTypeID, libraryID, key, version, dateAdded) VALUES (?, ?, ?, 1, "
            "'2024-01-01 00:00:00')",
            type_id, library, std::string(key));
        std::int64_t const item = sqlite3_last_insert_rowid(m_db);
        for (auto const& [name, value] : fields)
            set_field(item, name, value);
        return item;
    }

    void set_field(std::int64_t item, std::string_view name, std::string const& value)
    {
        run("INSERT OR IGNORE INTO itemDataValues (value) VALUES (?)", value);
        run("INSERT OR REPLACE INTO itemData (itemID, fieldID, valueID) "
            "SELECT ?, ?, valueID FROM itemDataValues WHERE value = ?",
            item, field_id(name), value);
    }

    void set_item_version(std::int64_t item, std::int64_t version)
    {
        run("UPDATE items SET version = ? WHERE itemID = ?", version, item);
    }

    /// The next creator of `item`; field_mode 1 is a single-field name kept in `last`.
    void add_creator(std::int64_t item, std::string_view creator_type, std::optional<std::string> first,
        std::optional<std::string> last, int field_mode = 0)
    {
        add_creator_with_type_id(item, creator_type_id(creator_type), std::move(first), std::move(last), field_mode);
    }

    void add_creator_with_type_id(std::int64_t item, std::int64_t creator_type_id, std::optional<std::string> first,
        std::optional<std::string> last, int field_mode = 0)
    {
        run("INSERT OR IGNORE INTO creators (firstName, lastName, fieldMode) VALUES (?, ?, ?)", first, last,
            field_mode);
        run("INSERT INTO itemCreators (itemID, creatorID, creatorTypeID, orderIndex) "
            "SELECT ?, creatorID, ?, (SELECT COUNT(*) FROM itemCreators WHERE itemID = ?) FROM creators "
            "WHERE firstName IS ? AND lastName IS ? AND fieldMode IS ?",
            item, creator_type_id, item, first, last, field_mode);
    }

    void add_tag(std::int64_t item, std::string const& name, int type = 0)
    {
        run("INSERT OR IGNORE INTO tags (name) VALUES (?)", name);
        run("INSERT INTO itemTags (itemID, tagID, type) SELECT ?, tagID, ? FROM tags WHERE name = ?", item, type, name);
    }

    /// A collection, under `parent` when given; returns its collectionID.
    std::int64_t add_collection(std::string_view key, std::string_view name,
        std::optional<std::int64_t> parent = std::nullopt, std::int64_t library = user_library())
    {
        run("INSERT INTO collections (collectionName, parentCollectionID, libraryID, key) VALUES (?, ?, ?, ?)",
            std::string(name), parent, library, std::string(key));
        return sqlite3_last_insert_rowid(m_db);
    }

    void add_to_collection(std::int64_t collection, std::int64_t item)
    {
        run("INSERT INTO collectionItems (collectionID, itemID, orderIndex) VALUES (?, ?, "
            "(SELECT COUNT(*) FROM collectionItems WHERE collectionID = ?))",
            collection, item, collection);
    }

    /// An attachment item, the child of `parent` or standalone, with its
    /// itemAttachments row. `path` as Zotero stores it: "storage:x.pdf",
    /// "attachments:a/b.pdf" or an absolute path. Returns its itemID.
    std::int64_t add_attachment(std::optional<std::int64_t> parent, std::string_view key, std::optional<int> link_mode,
        std::optional<std::string> content_type, std::optional<std::string> path, Fields const& fields = {},
        std::int64_t library = user_library())
    {
        if (parent)
            library = library_of(*parent);
        std::int64_t const item = add_item("attachment", key, fields, library);
        run("INSERT INTO itemAttachments (itemID, parentItemID, linkMode, contentType, path) VALUES (?, ?, ?, ?, ?)",
            item, parent, link_mode, content_type, path);
        return item;
    }

    /// A note item with its HTML, the child of `parent` or standalone.
    std::int64_t add_note(std::optional<std::int64_t> parent, std::string_view key, std::optional<std::string> html)
    {
        std::int64_t const item = add_item("note", key, {}, parent ? library_of(*parent) : user_library());
        run("INSERT INTO itemNotes (itemID, parentItemID, note, title) VALUES (?, ?, ?, '')", item, parent, html);
        return item;
    }

    /// An annotation item on the attachment `attachment`.
    std::int64_t add_annotation(std::int64_t attachment, std::string_view key, ZoteroDbAnnotation const& row)
    {
        run("INSERT INTO items (itemTypeID, libraryID, key, version, dateAdded) VALUES (?, ?, ?, 1, ?)",
            item_type_id("annotation"), library_of(attachment), std::string(key), row.date_added);
        std::int64_t const item = sqlite3_last_insert_rowid(m_db);
        run("INSERT INTO itemAnnotations (itemID, parentItemID, type, text, comment, color, pageLabel, sortIndex, "
            "position, isExternal) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            item, attachment, row.type, row.text, row.comment, row.color, row.page_label, row.sort_index, row.position,
            row.external ? 1 : 0);
        return item;
    }

    /// Moves an item to Zotero's trash.
    void trash(std::int64_t item) { run("INSERT INTO deletedItems (itemID) VALUES (?)", item); }

private:
    [[noreturn]] void fail(std::string const& what) const
    {
        throw std::runtime_error("zotero db maker: " + what + ": " + (m_db ? sqlite3_errmsg(m_db) : "no connection"));
    }

    static std::string read_text(std::filesystem::path const& file)
    {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            throw std::runtime_error("zotero db maker: cannot read " + file.string());
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::int64_t lookup(std::unordered_map<std::string, std::int64_t> const& table, std::string_view name,
        std::string_view what)
    {
        auto const it = table.find(std::string(name));
        if (it == table.end())
            throw std::runtime_error("zotero db maker: no " + std::string(what) + " " + std::string(name));
        return it->second;
    }

    std::int64_t library_of(std::int64_t item)
    {
        sqlite3_stmt* statement = prepared("SELECT libraryID FROM items WHERE itemID = ?");
        bind_all(statement, item);
        if (sqlite3_step(statement) != SQLITE_ROW)
            fail("no item " + std::to_string(item));
        std::int64_t const library = sqlite3_column_int64(statement, 0);
        sqlite3_reset(statement);
        return library;
    }

    void fill_types(nlohmann::json const& schema)
    {
        auto field = [&](std::string const& name) {
            auto [it, added] = m_fields.emplace(name, static_cast<std::int64_t>(m_fields.size() + 1));
            if (added)
                run("INSERT INTO fields (fieldID, fieldName, fieldFormatID) VALUES (?, ?, NULL)", it->second, name);
            return it->second;
        };
        auto creator_type = [&](std::string const& name) {
            auto [it, added] = m_creator_types.emplace(name, static_cast<std::int64_t>(m_creator_types.size() + 1));
            if (added)
                run("INSERT INTO creatorTypes (creatorTypeID, creatorType) VALUES (?, ?)", it->second, name);
            return it->second;
        };
        begin();
        std::int64_t type_id = 0;
        for (auto const& type : schema.at("itemTypes")) {
            std::string const name = type.at("itemType").get<std::string>();
            m_item_types[name] = ++type_id;
            run("INSERT INTO itemTypes (itemTypeID, typeName, templateItemTypeID, display) VALUES (?, ?, NULL, 1)",
                type_id, name);
            std::int64_t order = 0;
            for (auto const& entry : type.at("fields")) {
                std::int64_t const id = field(entry.at("field").get<std::string>());
                run("INSERT INTO itemTypeFields (itemTypeID, fieldID, hide, orderIndex) VALUES (?, ?, NULL, ?)",
                    type_id, id, order++);
                if (entry.contains("baseField"))
                    run("INSERT INTO baseFieldMappings (itemTypeID, baseFieldID, fieldID) VALUES (?, ?, ?)", type_id,
                        field(entry.at("baseField").get<std::string>()), id);
            }
            for (auto const& entry : type.at("creatorTypes")) {
                std::int64_t const id = creator_type(entry.at("creatorType").get<std::string>());
                run("INSERT INTO itemTypeCreatorTypes (itemTypeID, creatorTypeID, primaryField) VALUES (?, ?, ?)",
                    type_id, id, entry.value("primary", false) ? 1 : 0);
            }
        }
        exec("INSERT INTO itemTypesCombined SELECT itemTypeID, typeName, display, 0 FROM itemTypes");
        exec("INSERT INTO fieldsCombined SELECT fieldID, fieldName, NULL, fieldFormatID, 0 FROM fields");
        exec("INSERT INTO itemTypeFieldsCombined SELECT itemTypeID, fieldID, hide, orderIndex FROM itemTypeFields");
        exec("INSERT INTO baseFieldMappingsCombined SELECT itemTypeID, baseFieldID, fieldID FROM baseFieldMappings");
        commit();
    }

    sqlite3_stmt* prepared(std::string const& sql)
    {
        auto& statement = m_statements[sql];
        if (!statement && sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            fail("prepare " + sql);
        return statement;
    }

    void bind_one(sqlite3_stmt* statement, int index, std::int64_t value) { sqlite3_bind_int64(statement, index, value); }
    void bind_one(sqlite3_stmt* statement, int index, int value) { sqlite3_bind_int64(statement, index, value); }
    void bind_one(sqlite3_stmt* statement, int index, std::string const& value)
    {
        sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    template <class T>
    void bind_one(sqlite3_stmt* statement, int index, std::optional<T> const& value)
    {
        if (value)
            bind_one(statement, index, *value);
        else
            sqlite3_bind_null(statement, index);
    }
    template <class... Values>
    void bind_all([[maybe_unused]] sqlite3_stmt* statement, Values const&... values)
    {
        int index = 0;
        (bind_one(statement, ++index, values), ...);
    }

    template <class... Values>
    void run(std::string const& sql, Values const&... values)
    {
        sqlite3_stmt* statement = prepared(sql);
        bind_all(statement, values...);
        int const rc = sqlite3_step(statement);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (rc != SQLITE_DONE)
            fail(sql);
    }

    sqlite3* m_db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> m_statements;
    std::unordered_map<std::string, std::int64_t> m_item_types;
    std::unordered_map<std::string, std::int64_t> m_fields;
    std::unordered_map<std::string, std::int64_t> m_creator_types;
};

} // namespace quorval::test
