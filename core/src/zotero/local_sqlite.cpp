/*
 * Reads a Zotero data folder's zotero.sqlite into a ZoteroLibrary, or only counts its items and
 * attachments. The public functions open the database through a read-only URI, then LibraryRead
 * runs one SQL statement after another over that single connection. Rows are joined in memory:
 * each live item has a position, and the statements add fields, creators, tags, notes and
 * attachments to the ItemParts at that position until they are moved into the finished items. The
 * statements depend on each other's results, so their order in run() is part of the design. A
 * column of the wrong kind ends the read with a message, except in the lookups that only name
 * libraries.
 */
#include "zotero/local_sqlite.h"

#include "base/utf8.h"
#include "db/sqlite.h"
#include "zotero/profiles.h"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorval::zotero {

namespace zotero_local_sqlite {

// The item fields the model carries. Values of other fields are checked for
// their kind but not kept: a library holds some twenty values per item and
// the model needs at most nine of them.
enum FieldSlot : int {
    kTitle,
    kDoi,
    kUrl,
    kAbstract,
    kDate,
    kPublicationTitle,
    kConferenceName,
    kProceedingsTitle,
    kExtra,
    kSlotCount,
    // Negative, so it can never equal a real slot; read_field_values tests for it before it uses
    // the slot as an array index.
    kUnusedField = -1,
};
// Listed in the order of FieldSlot: read_field_names turns the position of a match into the slot
// number, so a new field needs its name and its enumerator at the same place in both lists.
constexpr std::array<std::string_view, kSlotCount> kSlotNames {
    "title", "DOI", "url", "abstractNote", "date", "publicationTitle", "conferenceName", "proceedingsTitle", "extra",
};

using FieldValues = std::array<std::optional<std::string>, kSlotCount>;

// One prepared statement and the typed access to its current row. The object owns the statement,
// hence no copies: two owners would finalize it twice. The text accessors return their own
// strings, because SQLite's column memory lasts only until the next step or the finalize.
class Query {
public:
    Query() = default;
    Query(Query const&) = delete;
    Query& operator=(Query const&) = delete;
    // Finalizing a null statement does nothing, so a Query that was never prepared, or whose
    // prepare failed, is destroyed without a special case.
    ~Query() { sqlite3_finalize(m_statement); }

    // Call it once per object: m_statement is simply overwritten, and the destructor finalizes
    // only the last one. The length goes along with the SQL, so the view need not end in a zero
    // byte.
    [[nodiscard]] Result<void> prepare(sqlite3* db, std::string_view sql)
    {
        // Kept so that step() can fetch the connection's error text later.
        m_db = db;
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_statement, nullptr) != SQLITE_OK)
            return std::unexpected(std::string(sqlite3_errmsg(db)));
        return {};
    }
    /// True for a row, false at the end.
    [[nodiscard]] Result<bool> step()
    {
        // SQLite answers a step with a row, the end, or an error; whatever is neither of the first
        // two becomes the connection's message, copied at once because a later call on the
        // connection may replace it.
        int const rc = sqlite3_step(m_statement);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        return std::unexpected(std::string(sqlite3_errmsg(m_db)));
    }

    // Ask for the type before text_unchecked reads the column: once SQLite has converted a value,
    // the type it reports for that column is undefined.
    int type(int column) const { return sqlite3_column_type(m_statement, column); }

    // Checks the stored kind first, because SQLite would otherwise convert without complaint: the
    // text "abc" would come back as the integer 0.
    [[nodiscard]] Result<std::int64_t> integer(int column) const
    {
        if (type(column) != SQLITE_INTEGER)
            return std::unexpected(mismatch(column, "an integer"));
        return sqlite3_column_int64(m_statement, column);
    }
    // NULL is an ordinary answer here, while a real or a text still fails; callers can so tell an
    // absent value from a damaged one.
    [[nodiscard]] Result<std::optional<std::int64_t>> optional_integer(int column) const
    {
        int const kind = type(column);
        if (kind == SQLITE_NULL)
            return std::optional<std::int64_t>();
        if (kind != SQLITE_INTEGER)
            return std::unexpected(mismatch(column, "an integer or NULL"));
        return std::optional<std::int64_t>(sqlite3_column_int64(m_statement, column));
    }
    [[nodiscard]] Result<std::string> text(int column) const
    {
        if (type(column) != SQLITE_TEXT)
            return std::unexpected(mismatch(column, "text"));
        return text_unchecked(column);
    }
    [[nodiscard]] Result<std::optional<std::string>> optional_text(int column) const
    {
        int const kind = type(column);
        if (kind == SQLITE_NULL)
            return std::optional<std::string>();
        if (kind != SQLITE_TEXT)
            return std::unexpected(mismatch(column, "text or NULL"));
        return std::optional<std::string>(text_unchecked(column));
    }
    /// The value as SQLite writes it as text (an integer or real in decimal).
    /// A text that is not UTF-8 has each bad part replaced by U+FFFD: the
    /// model's texts are written into JSON sidecars later.
    std::string text_unchecked(int column) const
    {
        // The order of these two calls matters: sqlite3_column_text does any conversion to UTF-8,
        // and sqlite3_column_bytes then gives the length of that result. NULL yields a null
        // pointer and length 0, which becomes an empty string.
        auto const* bytes = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, column));
        std::string_view const view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
        if (is_valid_text(view))
            return std::string(view);
        return utf8_lossy(view);
    }
    /// UTF-8 validity with a quick pass over the ASCII start: nearly every
    /// text of a library is ASCII, and a full check per byte would cost more
    /// than the copy.
    static bool is_valid_text(std::string_view text)
    {
        std::size_t i = 0;
        // Looks at eight bytes at a time; the mask picks the top bit of each, which is set only
        // outside ASCII. memcpy is used because the text need not be aligned for a 64-bit read.
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            if (word & 0x8080808080808080ULL)
                break;
        }
        // Finds the exact stop within the last word. With 20 bytes and the first non-ASCII byte at
        // 10, the word loop ends at i = 8, this one moves to 10, and the full check starts there.
        // That start is a character boundary, as each ASCII byte is a whole character.
        while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
            ++i;
        return i == text.size() || is_valid_utf8(text.substr(i));
    }
    // Builds the text of a kind error, for instance "column 2 (value) holds a blob where text is
    // required" for a column named value. It must run while the row is still current, since it
    // reads the column's type again.
    [[nodiscard]] std::string mismatch(int column, std::string_view wanted) const
    {
        char const* name = sqlite3_column_name(m_statement, column);
        std::string_view held = "NULL";
        switch (type(column)) {
        case SQLITE_INTEGER:
            held = "an integer";
            break;
        case SQLITE_FLOAT:
            held = "a real";
            break;
        case SQLITE_TEXT:
            held = "text";
            break;
        case SQLITE_BLOB:
            held = "a blob";
            break;
        default:
            break;
        }
        return fmt::format("column {} ({}) holds {} where {} is required", column, name ? name : "?", held, wanted);
    }

private:
    // Borrowed: the connection must outlive the query, and nothing here closes it.
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statement = nullptr;
};

/// Runs `sql` once and hands each row to `row`; the first failure ends it.
template <class F>
[[nodiscard]] Result<void> for_each_row(sqlite3* db, std::string_view sql, F&& row)
{
    // Local to the call, so the statement is finalized on each way out, a failing row included.
    // The callback gets the query itself and reads the columns of the current row; it must not
    // step it.
    Query query;
    QV_TRY(query.prepare(db, sql));
    while (QV_TRY(query.step()))
        QV_TRY(row(query));
    return {};
}

/// The same for the statements that may not fail a read: a row that does
/// not read is passed over, a statement that fails stops with what it had.
template <class F>
void for_each_row_leniently(sqlite3* db, std::string_view sql, F&& row)
{
    // A statement that cannot be prepared, say because its table is absent, gives no rows and no
    // error. What the callback did before it failed on a row stays done.
    Query query;
    if (!query.prepare(db, sql).has_value())
        return;
    for (;;) {
        auto const more = query.step();
        if (!more.has_value() || !*more)
            return;
        (void)row(query);
    }
}

static std::string_view trim(std::string_view text)
{
    return trim_unicode_white_space(text);
}

// Gives the value without its outer white space, or nothing when that leaves it empty: " a "
// becomes "a", while "   " is treated like a missing value.
static std::optional<std::string> trimmed_non_blank(std::optional<std::string> const& value)
{
    if (!value)
        return std::nullopt;
    auto const trimmed = trim(*value);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

static bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

/// Zotero stores dates as "YYYY-MM-DD original text", with 00 for a part
/// it does not know: the text the user gave wins, else the known parts.
static std::string normalize_zotero_date(std::string value)
{
    // Too short to hold the ten-character date part, so the value is kept as it is, as with "June
    // 2017".
    if (value.size() < 10)
        return value;
    // All ten characters must fit the pattern of digits with dashes at 4 and 7; one mismatch means
    // free text, which is returned unchanged.
    for (std::size_t i = 0; i < 10; ++i) {
        bool const fits = (i == 4 || i == 7) ? value[i] == '-' : is_ascii_digit(value[i]);
        if (!fits)
            return value;
    }
    // With "2017-06-00 June 2017" the text after the space is returned, "June 2017". If only white
    // space follows, the date part below is used instead.
    if (value.size() > 10 && value[10] == ' ') {
        auto const rest = trim(std::string_view(value).substr(11));
        if (!rest.empty())
            return std::string(rest);
    }
    // Unknown parts are cut from the end: "2017-06-00" gives "2017-06" and "2017-00-00" gives
    // "2017". Anything after the tenth character that is not set off by a space is dropped too.
    std::string_view head = std::string_view(value).substr(0, 10);
    while (head.ends_with("-00"))
        head.remove_suffix(3);
    return std::string(head);
}

// Turns the type number of an annotation row into the model's kind. A number outside 1 to 6 gets
// the general kind, so an unfamiliar annotation is still carried and does not fail the read.
static ZoteroAnnotationKind annotation_kind(std::int64_t type)
{
    switch (type) {
    case 1:
        return ZoteroAnnotationKind::Highlight;
    case 2:
        return ZoteroAnnotationKind::Note;
    case 3:
        return ZoteroAnnotationKind::Image;
    case 4:
        return ZoteroAnnotationKind::Ink;
    case 5:
        return ZoteroAnnotationKind::Underline;
    case 6:
        return ZoteroAnnotationKind::Text;
    default:
        return ZoteroAnnotationKind::Annotation;
    }
}

/// Whether `name` can be joined onto a folder as one entry of it: a key or
/// a file name from the database must not climb out of the storage folder.
static bool is_single_segment(std::string_view name)
{
    // The zero byte is refused as well because a system call ends a path there: the name checked
    // and the file opened would differ.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

/// Zotero's integer ids mapped to positions. Ids are row ids, nearly dense
/// from 1: a plain vector answers where they are, a hash table where a
/// database holds a few far-flung ids.
class IdIndex {
public:
    // Position i of `ids` becomes the answer for ids[i], so callers must keep their own data in
    // the same order. An earlier index is discarded, and the list must have fewer entries than
    // kNone, since positions are kept in 32 bits.
    void build(std::vector<std::int64_t> const& ids)
    {
        std::int64_t largest = -1;
        bool dense = true;
        for (auto const id : ids) {
            // A negative id cannot index a vector, so one of them sends the whole list to the hash
            // table.
            if (id < 0)
                dense = false;
            largest = std::max(largest, id);
        }
        m_dense.clear();
        m_sparse.clear();
        // Bounds the memory spent on gaps. Three ids with a largest of 1000 stay under 4 * 3 +
        // 1024 = 1036 and get a vector of 1001 entries; a largest of 5000 goes to the hash table.
        // An empty list has largest -1 and so a vector of size 0.
        if (dense && largest < 4 * static_cast<std::int64_t>(ids.size()) + 1024) {
            m_dense.assign(static_cast<std::size_t>(largest + 1), kNone);
            for (std::size_t i = 0; i < ids.size(); ++i)
                m_dense[static_cast<std::size_t>(ids[i])] = static_cast<std::uint32_t>(i);
            m_use_dense = true;
        } else {
            m_sparse.reserve(ids.size());
            for (std::size_t i = 0; i < ids.size(); ++i)
                m_sparse.insert_or_assign(ids[i], static_cast<std::uint32_t>(i));
            m_use_dense = false;
        }
    }
    /// The position of `id` (the last one for an id given twice), or nothing.
    std::optional<std::size_t> find(std::int64_t id) const
    {
        if (m_use_dense) {
            // The range is checked before the entry is read, so an id that was never built in,
            // negative or beyond the vector, is simply not found.
            if (id < 0 || id >= static_cast<std::int64_t>(m_dense.size()) || m_dense[static_cast<std::size_t>(id)] == kNone)
                return std::nullopt;
            return m_dense[static_cast<std::size_t>(id)];
        }
        auto const it = m_sparse.find(id);
        if (it == m_sparse.end())
            return std::nullopt;
        return it->second;
    }

private:
    // Marks a gap in m_dense; it is therefore not usable as a position.
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    bool m_use_dense = true;
    std::vector<std::uint32_t> m_dense;
    std::unordered_map<std::int64_t, std::uint32_t> m_sparse;
};

// One row of items that is not listed in deletedItems. Its place in m_items is what m_item_index
// returns.
struct LiveItem {
    std::int64_t id = 0;
    std::string key;
    std::int64_t type_id = 0;
    std::int64_t library_id = 0;
    std::optional<std::int64_t> version;
};

/// What one read gathers for one live item, filled statement by statement.
struct ItemParts {
    // Indexed by FieldSlot; an empty optional means the item had no row for that field.
    FieldValues fields;
    std::vector<ZoteroCreator> creators;
    std::vector<std::string> tags;
    std::vector<ZoteroAttachment> child_attachments;
    // Set only on an attachment row without a parent; the item then stands for itself in the
    // result.
    std::optional<ZoteroAttachment> standalone_attachment;
    // Annotations whose attachment is live but gave no record; they are kept on the parent item.
    std::vector<ZoteroAnnotation> orphan_annotations;
    std::vector<std::string> notes;
    std::vector<std::string> collections;
};

// The state of one read. It keeps references to the base path and the environment lookup and a
// borrowed connection, so all three must outlive it. Use it for one run() only: assembling the
// items moves the gathered data out of the members.
class LibraryRead {
public:
    LibraryRead(sqlite3* db, std::filesystem::path storage, std::optional<std::filesystem::path> const& base,
        EnvLookup const& env)
        : m_db(db)
        , m_storage(std::move(storage))
        , m_base(base)
        , m_env(env)
    {
    }

    // Field names come before the values that need their slots, and live items before whatever
    // calls parts_of. Field values precede attachments, whose title and URL they supply.
    // Annotations precede attachments, which collect them. Moving a step ahead of its source would
    // not fail but would silently lose data.
    [[nodiscard]] Result<ZoteroLibrary> run()
    {
        QV_TRY(read_field_names());
        QV_TRY(read_item_types());
        QV_TRY(read_live_items());
        QV_TRY(read_field_values());
        QV_TRY(read_creators());
        QV_TRY(read_tags());
        QV_TRY(read_annotations());
        QV_TRY(read_attachments());
        QV_TRY(read_notes());
        QV_TRY(read_item_collections());
        // Returns no error: without names the items fall back to "local". It has to come before
        // assemble_items, which looks the names up.
        read_library_names();
        ZoteroLibrary library;
        library.items = assemble_items();
        // May follow the assembly although that empties the item lists, because the collections
        // are read from the database alone.
        library.collections = QV_TRY(read_collections());
        return library;
    }

private:
    // Where to put data for an item, or null when the id is not a live item; callers then skip the
    // row. The pointer goes into m_parts, which keeps its size after read_live_items.
    ItemParts* parts_of(std::int64_t item_id)
    {
        auto const index = m_item_index.find(item_id);
        return index ? &m_parts[*index] : nullptr;
    }

    Result<void> read_field_names()
    {
        std::vector<std::int64_t> ids;
        QV_TRY(for_each_row(m_db, "SELECT fieldID, fieldName FROM fields", [&](Query& q) -> Result<void> {
            auto const id = QV_TRY(q.integer(0));
            auto const name = QV_TRY(q.text(1));
            // A field the model does not carry still gets an entry, marked unused.
            int slot = kUnusedField;
            for (int i = 0; i < kSlotCount; ++i) {
                if (kSlotNames[static_cast<std::size_t>(i)] == name)
                    slot = i;
            }
            // Both lists grow together, so that the position the index returns for a field id is
            // also its place in m_field_slots.
            ids.push_back(id);
            m_field_slots.push_back(slot);
            return {};
        }));
        m_field_index.build(ids);
        return {};
    }

    Result<void> read_item_types()
    {
        return for_each_row(m_db, "SELECT itemTypeID, typeName FROM itemTypes", [&](Query& q) -> Result<void> {
            auto const id = QV_TRY(q.integer(0));
            m_type_names[id] = QV_TRY(q.text(1));
            return {};
        });
    }

    // Fixes the set of items for the rest of the read. Rows that other tables hold for a deleted
    // item are later dropped because its id is missing from the index built here.
    Result<void> read_live_items()
    {
        QV_TRY(for_each_row(m_db,
            "SELECT itemID, key, itemTypeID, libraryID, version FROM items "
            "WHERE itemID NOT IN (SELECT itemID FROM deletedItems)",
            [&](Query& q) -> Result<void> {
                LiveItem item;
                item.id = QV_TRY(q.integer(0));
                item.key = QV_TRY(q.text(1));
                item.type_id = QV_TRY(q.integer(2));
                item.library_id = QV_TRY(q.integer(3));
                item.version = QV_TRY(q.optional_integer(4));
                m_items.push_back(std::move(item));
                return {};
            }));
        // The ids are collected in the order of m_items and m_parts gets the same length, so one
        // position serves for both vectors.
        std::vector<std::int64_t> ids;
        ids.reserve(m_items.size());
        for (auto const& item : m_items)
            ids.push_back(item.id);
        m_item_index.build(ids);
        m_parts.resize(m_items.size());
        return {};
    }

    Result<void> read_field_values()
    {
        return for_each_row(m_db,
            "SELECT id.itemID, id.fieldID, idv.value FROM itemData id "
            "JOIN itemDataValues idv ON id.valueID = idv.valueID",
            [&](Query& q) -> Result<void> {
                auto const item_id = QV_TRY(q.integer(0));
                auto const field_id = QV_TRY(q.integer(1));
                // Zotero keeps numbers as text, but a stray integer or real
                // must not cost the whole library: it reads as its decimal text.
                int const kind = q.type(2);
                // This test stands before the field and the item are looked up, so a blob or NULL
                // ends the read even when the value belongs to a deleted item or an unused field.
                if (kind != SQLITE_TEXT && kind != SQLITE_INTEGER && kind != SQLITE_FLOAT)
                    return std::unexpected(q.mismatch(2, "text"));
                auto const position = m_field_index.find(field_id);
                if (!position)
                    return {};
                int const slot = m_field_slots[*position];
                if (slot == kUnusedField)
                    return {};
                auto* parts = parts_of(item_id);
                if (!parts)
                    return {};
                std::string value = q.text_unchecked(2);
                // Dates are cleaned here, once, so what reaches the model has neither the "-00"
                // parts nor the doubled text.
                if (slot == kDate)
                    value = normalize_zotero_date(std::move(value));
                // If an item has two rows for one field, the row read last stays.
                parts->fields[static_cast<std::size_t>(slot)] = std::move(value);
                return {};
            });
    }

    Result<void> read_creators()
    {
        // Loaded first so that each creator row can be given its type name from memory.
        std::unordered_map<std::int64_t, std::string> creator_types;
        QV_TRY(for_each_row(m_db, "SELECT creatorTypeID, creatorType FROM creatorTypes", [&](Query& q) -> Result<void> {
            auto const id = QV_TRY(q.integer(0));
            creator_types[id] = QV_TRY(q.text(1));
            return {};
        }));
        // The order by orderIndex is what keeps authors in their sequence: the callback only
        // appends.
        return for_each_row(m_db,
            "SELECT ic.itemID, ic.creatorTypeID, c.firstName, c.lastName, c.fieldMode FROM itemCreators ic "
            "JOIN creators c ON ic.creatorID = c.creatorID ORDER BY ic.itemID, ic.orderIndex",
            [&](Query& q) -> Result<void> {
                auto const item_id = QV_TRY(q.integer(0));
                auto const type_id = QV_TRY(q.integer(1));
                auto first = QV_TRY(q.optional_text(2));
                auto last = QV_TRY(q.optional_text(3));
                auto const field_mode = QV_TRY(q.optional_integer(4));
                auto* parts = parts_of(item_id);
                if (!parts)
                    return {};
                ZoteroCreator creator;
                auto const type = creator_types.find(type_id);
                // A type id without a row in creatorTypes is taken as an author, so the person is
                // kept.
                creator.creator_type = type == creator_types.end() ? "author" : type->second;
                // Mode 1 is a name in one piece, held in lastName; firstName is then ignored. NULL
                // compares unequal to 1 and so takes the two-part form.
                if (field_mode == 1) {
                    creator.name = std::move(last);
                } else {
                    creator.first_name = std::move(first);
                    creator.last_name = std::move(last);
                }
                parts->creators.push_back(std::move(creator));
                return {};
            });
    }

    // The name is read before the item is looked up, so a tag that is not text fails the read
    // whoever holds it. The statement asks for no order, so none may be assumed for an item's
    // tags.
    Result<void> read_tags()
    {
        return for_each_row(m_db, "SELECT it.itemID, t.name FROM itemTags it JOIN tags t ON it.tagID = t.tagID",
            [&](Query& q) -> Result<void> {
                auto const item_id = QV_TRY(q.integer(0));
                auto name = QV_TRY(q.text(1));
                if (auto* parts = parts_of(item_id))
                    parts->tags.push_back(std::move(name));
                return {};
            });
    }

    // Collects annotations under the item id of their attachment, as that attachment's record does
    // not exist yet; read_attachments takes them from there. Text, comment, colour, page label and
    // date may be NULL, but a NULL sort index or position ends the read.
    Result<void> read_annotations()
    {
        return for_each_row(m_db,
            "SELECT ia.parentItemID, i.key, ia.type, ia.text, ia.comment, ia.color, ia.pageLabel, ia.sortIndex, "
            "ia.position, i.dateAdded FROM itemAnnotations ia JOIN items i ON i.itemID = ia.itemID "
            "WHERE ia.isExternal = 0 AND ia.itemID NOT IN (SELECT itemID FROM deletedItems)",
            [&](Query& q) -> Result<void> {
                auto const parent = QV_TRY(q.integer(0));
                ZoteroAnnotation annotation;
                annotation.key = QV_TRY(q.text(1));
                annotation.kind = annotation_kind(QV_TRY(q.integer(2)));
                annotation.text = QV_TRY(q.optional_text(3));
                annotation.comment = QV_TRY(q.optional_text(4));
                annotation.color = QV_TRY(q.optional_text(5));
                annotation.page_label = QV_TRY(q.optional_text(6));
                annotation.sort_index = QV_TRY(q.text(7));
                annotation.position = QV_TRY(q.text(8));
                annotation.date_added = QV_TRY(q.optional_text(9));
                m_annotations_by_attachment[parent].push_back(std::move(annotation));
                return {};
            });
    }

    /// The storage copy `name` of the attachment `key`. One that is not there
    /// is left for the copy to report; one that leads out of its folder (the
    /// folder itself a link included) or to a file the guard refuses counts
    /// as missing.
    ZoteroFileSource stored_file_source(std::string const& key, std::string_view name, std::string_view stored) const
    {
        // Both segments must have passed is_single_segment, since they are joined onto the storage
        // folder as they are.
        auto const folder = m_storage / key;
        auto const file = folder / name;
        // symlink_status looks at the entry itself, so a link with a missing target is not "not
        // found" here and goes through the checks below.
        std::error_code error;
        if (std::filesystem::symlink_status(file, error).type() == std::filesystem::file_type::not_found)
            return LocalFile { file };
        // Resolving the storage path first allows the storage folder itself to be reached through
        // a link. The attachment's folder must then resolve to exactly that path plus the key,
        // which fails if it is a link to another place. The error is tested again after the second
        // call because a failed canonical returns an empty path.
        auto const real_storage = std::filesystem::canonical(m_storage, error);
        bool const own_folder = !error && std::filesystem::canonical(folder, error) == real_storage / key && !error;
        if (auto const real = own_folder ? confined_regular_file(file, folder, m_env) : std::nullopt)
            return LocalFile { *real };
        return MissingFile { std::string(stored) };
    }

    /// The record one attachment row gives, or nothing.
    std::optional<ZoteroAttachment> attachment_record(std::int64_t item_id, std::optional<std::string> const& content_type,
        std::optional<std::string> const& path, std::optional<std::int64_t> link_mode)
    {
        // An attachment that is not a live item has no key to build on and gives no record.
        auto const index = m_item_index.find(item_id);
        if (!index)
            return std::nullopt;
        auto const& key = m_items[*index].key;
        auto const& fields = m_parts[*index].fields;

        ZoteroAttachment record;
        record.key = key;
        // The trimmed text serves only for the test; the content type is kept as stored.
        if (content_type && !trim(*content_type).empty())
            record.content_type = content_type;
        record.title = trimmed_non_blank(fields[kTitle]);
        record.url = trimmed_non_blank(fields[kUrl]);
        std::string_view const stored = path ? trim(*path) : std::string_view();

        // Modes 0 and 1 are copies in Zotero's storage, told apart only by link_mode in the
        // record. "storage:paper.pdf" under key K gives the name "paper.pdf" and the file
        // K/paper.pdf in the storage folder. A path without the prefix, NULL included, gives no
        // record.
        if (link_mode == 0 || link_mode == 1) {
            constexpr std::string_view kStorage = "storage:";
            if (!stored.starts_with(kStorage))
                return std::nullopt;
            auto const name = stored.substr(kStorage.size());
            record.link_mode = link_mode == 0 ? ZoteroLinkMode::ImportedFile : ZoteroLinkMode::ImportedUrl;
            // The prefix alone leaves an empty name, which is no segment: the attachment is then
            // recorded as missing and has no filename.
            if (is_single_segment(key) && is_single_segment(name)) {
                record.source = stored_file_source(key, name, stored);
                record.filename = std::string(name);
            } else {
                // A name with a separator in it (or a key that is one) would
                // lead outside this attachment's storage folder.
                record.source = MissingFile { std::string(stored) };
            }
            return record;
        }
        if (link_mode == 2) {
            if (stored.empty())
                return std::nullopt;
            record.link_mode = ZoteroLinkMode::LinkedFile;
            // The row may name any file of this machine; only the base
            // folder holds files the user linked on purpose.
            auto const resolved = resolve_attachment_path(stored, m_base);
            // Without a base folder a linked file is recorded as missing, with its stored path
            // kept for the report. The filename is set either way.
            auto const real = resolved && m_base ? confined_regular_file(*resolved, *m_base, m_env) : std::nullopt;
            if (real)
                record.source = LocalFile { *real };
            else
                record.source = MissingFile { std::string(stored) };
            record.filename = attachment_path_file_name(stored);
            return record;
        }
        // A web link has no path; its address is the attachment's own url field, and a blank one
        // gives no record.
        if (link_mode == 3) {
            if (!record.url)
                return std::nullopt;
            record.link_mode = ZoteroLinkMode::LinkedUrl;
            record.source = WebLink { *record.url };
            return record;
        }
        // A NULL link mode, or a number other than 0 to 3, is no attachment the model can hold.
        return std::nullopt;
    }

    // Gives each live attachment its annotations and files it under its parent, or under its own
    // entry when it has none. The order of rows does not matter, since each parent already has its
    // place in m_parts.
    Result<void> read_attachments()
    {
        QV_TRY(for_each_row(m_db,
            "SELECT ia.itemID, ia.parentItemID, ia.contentType, ia.path, ia.linkMode FROM itemAttachments ia "
            "WHERE ia.itemID NOT IN (SELECT itemID FROM deletedItems)",
            [&](Query& q) -> Result<void> {
                auto const item_id = QV_TRY(q.integer(0));
                auto const parent_id = QV_TRY(q.optional_integer(1));
                auto const content_type = QV_TRY(q.optional_text(2));
                auto const path = QV_TRY(q.optional_text(3));
                auto const link_mode = QV_TRY(q.optional_integer(4));

                std::vector<ZoteroAnnotation> annotations;
                // Taken out before the record is made, because they are needed whether or not
                // there is one.
                if (auto taken = m_annotations_by_attachment.find(item_id); taken != m_annotations_by_attachment.end()) {
                    annotations = std::move(taken->second);
                    m_annotations_by_attachment.erase(taken);
                }
                auto record = attachment_record(item_id, content_type, path, link_mode);
                if (record) {
                    record->annotations = std::move(annotations);
                    // A child whose parent is not live is dropped together with its annotations.
                    if (parent_id) {
                        if (auto* parent = parts_of(*parent_id))
                            parent->child_attachments.push_back(std::move(*record));
                    } else if (auto* own = parts_of(item_id)) {
                        own->standalone_attachment = std::move(*record);
                    }
                } else if (parent_id) {
                    // No record, but a live parent: the annotations move up to it, so what the
                    // reader marked is not lost with the file. Without a parent there is nowhere
                    // to put them and they go.
                    if (auto* parent = parts_of(*parent_id)) {
                        for (auto& annotation : annotations)
                            parent->orphan_annotations.push_back(std::move(annotation));
                    }
                }
                return {};
            }));
        // Annotations whose attachment has no live row are not kept.
        m_annotations_by_attachment.clear();
        return {};
    }

    // Reads child notes only; a note without a parent is excluded by the statement. White space
    // alone counts as no note, but a note that is kept is stored untrimmed.
    Result<void> read_notes()
    {
        return for_each_row(m_db,
            "SELECT itemID, parentItemID, note FROM itemNotes "
            "WHERE parentItemID IS NOT NULL AND itemID NOT IN (SELECT itemID FROM deletedItems)",
            [&](Query& q) -> Result<void> {
                (void)QV_TRY(q.integer(0));
                auto const parent_id = QV_TRY(q.integer(1));
                auto note = QV_TRY(q.optional_text(2));
                if (!note || trim(*note).empty())
                    return {};
                if (auto* parent = parts_of(parent_id))
                    parent->notes.push_back(std::move(*note));
                return {};
            });
    }

    // Stores collection keys on each item; read_collections later gathers the opposite direction,
    // item keys on each collection, with its own statement.
    Result<void> read_item_collections()
    {
        return for_each_row(m_db,
            "SELECT ci.itemID, c.key FROM collectionItems ci JOIN collections c ON ci.collectionID = c.collectionID",
            [&](Query& q) -> Result<void> {
                auto const item_id = QV_TRY(q.integer(0));
                auto key = QV_TRY(q.text(1));
                if (auto* parts = parts_of(item_id))
                    parts->collections.push_back(std::move(key));
                return {};
            });
    }

    // Maps library ids to names such as "users/12345" or "groups/678". The user library is "local"
    // when no account id can be read. Failures here only leave a library without a name.
    void read_library_names()
    {
        std::optional<std::string> user_id;
        {
            // The inner scope finalizes this statement before the next ones run. A failed prepare
            // or step, or no row, leaves user_id empty.
            Query q;
            if (q.prepare(m_db, "SELECT value FROM settings WHERE setting = 'account' AND key = 'userID'").has_value()) {
                auto const row = q.step();
                if (row.has_value() && *row) {
                    // A real, a blob or NULL is no user id.
                    if (q.type(0) == SQLITE_INTEGER || q.type(0) == SQLITE_TEXT)
                        user_id = q.text_unchecked(0);
                    if (user_id && trim(*user_id).empty())
                        user_id.reset();
                }
            }
        }
        for_each_row_leniently(m_db, "SELECT libraryID, type FROM libraries", [&](Query& q) -> Result<void> {
            auto const id = QV_TRY(q.integer(0));
            auto const type = q.text(1);
            if (!type.has_value())
                return std::unexpected(type.error());
            // Libraries of other types get no name from this statement; groups are named by the
            // next one.
            if (*type == "user")
                m_library_names[id] = user_id ? "users/" + *user_id : std::string("local");
            return {};
        });
        for_each_row_leniently(m_db, "SELECT libraryID, groupID FROM groups", [&](Query& q) -> Result<void> {
            auto const id = QV_TRY(q.integer(0));
            auto const group_id = QV_TRY(q.integer(1));
            m_library_names[id] = "groups/" + std::to_string(group_id);
            return {};
        });
    }

    // Moves the gathered data into the final items, in the order the live rows were read. m_items
    // and m_parts are spent afterwards.
    std::vector<ZoteroItem> assemble_items()
    {
        std::vector<ZoteroItem> items;
        items.reserve(m_items.size());
        for (std::size_t i = 0; i < m_items.size(); ++i) {
            auto& live = m_items[i];
            auto& parts = m_parts[i];
            auto const type = m_type_names.find(live.type_id);
            // An item whose type id is not in itemTypes is kept, under the type "unknown".
            std::string type_name = type == m_type_names.end() ? std::string("unknown") : type->second;
            // These rows are no items of their own in the result: their content was already
            // attached to a parent.
            if (type_name == "note" || type_name == "annotation")
                continue;
            ZoteroItem item;
            if (type_name == "attachment") {
                // Empty for an attachment with a parent, which already sits in that parent's list,
                // and for one that gave no record. Either way the row must not appear as a
                // separate item.
                if (!parts.standalone_attachment)
                    continue;
                item.attachments.push_back(std::move(*parts.standalone_attachment));
            } else {
                item.attachments = std::move(parts.child_attachments);
            }
            item.key = std::move(live.key);
            auto const library = m_library_names.find(live.library_id);
            // The same fallback covers a library id that read_library_names did not meet or could
            // not read.
            item.library = library == m_library_names.end() ? std::string("local") : library->second;
            item.item_type = std::move(type_name);
            item.creators = std::move(parts.creators);
            item.tags = std::move(parts.tags);
            item.collections = std::move(parts.collections);
            item.notes = std::move(parts.notes);
            item.annotations = std::move(parts.orphan_annotations);
            auto& fields = parts.fields;
            item.title = std::move(fields[kTitle]);
            item.doi = std::move(fields[kDoi]);
            item.url = std::move(fields[kUrl]);
            item.abstract_note = std::move(fields[kAbstract]);
            item.date = std::move(fields[kDate]);
            item.publication_title = std::move(fields[kPublicationTitle]);
            item.conference_name = std::move(fields[kConferenceName]);
            item.proceedings_title = std::move(fields[kProceedingsTitle]);
            item.extra = std::move(fields[kExtra]);
            // NULL, zero and negative versions all become 0; casting a negative number directly
            // would give a huge unsigned version.
            item.version = live.version && *live.version > 0 ? static_cast<std::uint64_t>(*live.version) : 0;
            items.push_back(std::move(item));
        }
        return items;
    }

    // Builds the collections in three steps: the rows, then the parent keys, then the member
    // items. Parents need a pass of their own because a child's row may come before its parent's.
    Result<std::vector<ZoteroCollection>> read_collections()
    {
        std::vector<ZoteroCollection> collections;
        std::vector<std::optional<std::int64_t>> parent_ids;
        std::unordered_map<std::int64_t, std::size_t> index;
        QV_TRY(for_each_row(m_db, "SELECT collectionID, key, collectionName, parentCollectionID FROM collections",
            [&](Query& q) -> Result<void> {
                auto const id = QV_TRY(q.integer(0));
                ZoteroCollection collection;
                collection.key = QV_TRY(q.text(1));
                collection.name = QV_TRY(q.text(2));
                parent_ids.push_back(QV_TRY(q.optional_integer(3)));
                // Taken before the push, so it is the position the collection is about to get;
                // parent_ids gains its entry in the same callback and stays parallel.
                index[id] = collections.size();
                collections.push_back(std::move(collection));
                return {};
            }));
        for (std::size_t i = 0; i < collections.size(); ++i) {
            if (!parent_ids[i])
                continue;
            // A parent id that matches no collection leaves parent_key unset, and the collection
            // appears at the top level.
            if (auto const parent = index.find(*parent_ids[i]); parent != index.end())
                collections[i].parent_key = collections[parent->second].key;
        }
        // Lists the keys of all live members, whatever their type, so a collection can name an
        // item that assemble_items left out, such as a note without a parent.
        QV_TRY(for_each_row(m_db,
            "SELECT ci.collectionID, i.key FROM collectionItems ci JOIN items i ON ci.itemID = i.itemID "
            "WHERE i.itemID NOT IN (SELECT itemID FROM deletedItems)",
            [&](Query& q) -> Result<void> {
                auto const id = QV_TRY(q.integer(0));
                auto key = QV_TRY(q.text(1));
                if (auto const it = index.find(id); it != index.end())
                    collections[it->second].items.push_back(std::move(key));
                return {};
            }));
        return collections;
    }

    sqlite3* m_db;
    std::filesystem::path m_storage;
    std::optional<std::filesystem::path> const& m_base;
    EnvLookup const& m_env;

    IdIndex m_field_index;
    std::vector<int> m_field_slots; // By the position m_field_index gives.
    std::unordered_map<std::int64_t, std::string> m_type_names;
    std::vector<LiveItem> m_items;
    std::vector<ItemParts> m_parts; // By the index of the item in m_items.
    IdIndex m_item_index; // Positions in m_items.
    // Keyed by the attachment's item id; filled by read_annotations and emptied by
    // read_attachments.
    std::unordered_map<std::int64_t, std::vector<ZoteroAnnotation>> m_annotations_by_attachment;
    std::unordered_map<std::int64_t, std::string> m_library_names;
};

// Tests folder and file before SQLite sees them, so that each case gets its own message. The
// status calls follow links, so a linked folder or database is accepted.
static Result<db::Connection> open_zotero_database(std::filesystem::path const& data_dir)
{
    std::string const given = data_dir.string();
    std::error_code error;
    auto const folder = std::filesystem::status(data_dir, error);
    // An empty path or one with a zero byte is reported as a folder that does not exist.
    if (given.empty() || given.find('\0') != std::string::npos || error || !std::filesystem::exists(folder))
        return std::unexpected("data dir does not exist: " + given);
    auto const database = data_dir / "zotero.sqlite";
    auto const file = std::filesystem::status(database, error);
    if (error || !std::filesystem::exists(file))
        return std::unexpected("zotero.sqlite not found at " + database.string());
    // SQLite's own open of a named pipe would wait for a writer for ever.
    if (!std::filesystem::is_regular_file(file))
        return std::unexpected("open zotero.sqlite: " + database.string() + " is not a regular file");

    auto opened = db::Connection::open_read_only_uri(zotero_sqlite_uri(database));
    if (!opened.has_value())
        return std::unexpected("open zotero.sqlite: " + opened.error().message);
    // The connection is moved into a new Result, because the one from the database layer carries a
    // different error type.
    return std::move(*opened);
}

static Result<std::uint64_t> count_rows(sqlite3* db, std::string_view sql, std::string_view context)
{
    Query query;
    // The lambda brings three kinds of failure, in the SQL, in the step and in the value's kind,
    // to one place where the context is put in front: "count items: no such table: items".
    auto counted = [&]() -> Result<std::int64_t> {
        QV_TRY(query.prepare(db, sql));
        if (!QV_TRY(query.step()))
            return std::unexpected(std::string("no row"));
        return query.integer(0);
    }();
    if (!counted.has_value())
        return std::unexpected(std::string(context) + ": " + counted.error());
    // Keeps a negative value from turning into a huge unsigned count.
    return static_cast<std::uint64_t>(*counted < 0 ? 0 : *counted);
}

} // namespace zotero_local_sqlite

// Writes the path as an SQLite URI. "/data/50% a?b" becomes "file:/data/50%25 a%3Fb" followed by
// the two options.
std::string zotero_sqlite_uri(std::filesystem::path const& database)
{
    std::error_code error;
    auto absolute = std::filesystem::absolute(database, error);
    // If the absolute path cannot be formed, the path is used as given.
    std::string path = error ? database.string() : absolute.string();
    // "file://x" would name a host; on Linux "//x" is the folder "/x".
    while (path.starts_with("//"))
        path.erase(0, 1);
    std::string uri = "file:";
    // The options take 20 characters and an escape adds two, so 24 spare ones cover two escapes;
    // beyond that the string just grows.
    uri.reserve(uri.size() + path.size() + 24);
    // One pass over the original characters, so the percent sign of an escape just written is not
    // escaped again. Left as they are, "?" would start the options, "#" would end the path, and
    // "%" could be decoded as an escape.
    for (char const c : path) {
        switch (c) {
        case '%':
            uri += "%25";
            break;
        case '?':
            uri += "%3F";
            break;
        case '#':
            uri += "%23";
            break;
        default:
            uri.push_back(c);
            break;
        }
    }
    // mode=ro forbids writes. immutable=1 makes SQLite take no locks and consult no journal or
    // write-ahead log, so a lock held by a running Zotero does not stop the read.
    uri += "?mode=ro&immutable=1";
    return uri;
}

Result<ZoteroLibrary> read_zotero_sqlite(std::filesystem::path const& data_dir,
    std::optional<std::filesystem::path> const& base_attachment_path, EnvLookup const& env)
{
    // Declared before the LibraryRead that borrows its handle, and so destroyed after it.
    auto connection = QV_TRY(zotero_local_sqlite::open_zotero_database(data_dir));
    zotero_local_sqlite::LibraryRead read(connection.handle(), data_dir / "storage", base_attachment_path, env);
    return read.run();
}

Result<ZoteroLibrary> read_zotero_sqlite(std::filesystem::path const& data_dir,
    std::optional<std::filesystem::path> const& base_attachment_path)
{
    return read_zotero_sqlite(data_dir, base_attachment_path, process_environment());
}

Result<ZoteroLibrary> read_zotero_local_library(std::filesystem::path const& data_dir, EnvLookup const& env)
{
    // Stays empty without a profile folder; linked files are then reported as missing, while
    // stored copies are read as usual.
    std::optional<std::filesystem::path> base;
    if (auto const profile_dir = zotero_profile_dir(env))
        base = find_zotero_base_attachment_path(*profile_dir, data_dir);
    return read_zotero_sqlite(data_dir, base, env);
}

Result<ZoteroLibrary> read_zotero_local_library(std::filesystem::path const& data_dir)
{
    return read_zotero_local_library(data_dir, process_environment());
}

// Counts rows without building a library. Notes, annotations and child attachments count as items
// here, so the number can exceed the length of the item list that read_zotero_sqlite returns.
Result<ZoteroItemCounts> count_zotero_sqlite_items(std::filesystem::path const& data_dir)
{
    auto connection = QV_TRY(zotero_local_sqlite::open_zotero_database(data_dir));
    ZoteroItemCounts counts;
    counts.items = QV_TRY(zotero_local_sqlite::count_rows(connection.handle(),
        "SELECT COUNT(*) FROM items WHERE itemID NOT IN (SELECT itemID FROM deletedItems)", "count items"));
    counts.attachments = QV_TRY(zotero_local_sqlite::count_rows(connection.handle(),
        "SELECT COUNT(*) FROM itemAttachments WHERE itemID NOT IN (SELECT itemID FROM deletedItems)",
        "count attachments"));
    return counts;
}

} // namespace quorval::zotero
