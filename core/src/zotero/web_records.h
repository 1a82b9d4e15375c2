// The JSON records of the Zotero Web API (version 3) as this program reads
// them: an item of an item list, its "data" object, a creator, a tag, a
// collection and its data, and the answer of the deletions query. Reading is
// a pure function of the input and gives the whole record or a failure,
// never a partly filled record.
//
// Every member has a kind that fixes what its JSON value may be:
// - text: a string as it is; missing gives empty text; null or another type fails;
// - required text: a string; missing, null or another type fails;
// - optional text: a string; missing or null gives none; another type fails;
// - count: an integer from 0 to 2^64-1; missing gives 0; null, a fraction
//   (even 12.0) or a negative integer fails;
// - list: an array whose every element reads; missing gives an empty list;
//   null fails;
// - JSON value: any value kept whole; missing or null gives none.
// Keys match exactly, case included ("doi" is not "DOI"); unknown keys are
// skipped with their value. A record may also come as an array, read by
// position in the members' declared order; a longer array fails.
//
// There are two ways in. The text readers read a body straight into records:
// a key given twice inside one object fails the record there. The value
// readers read a tree that a generic parse has already made, which kept the
// last occurrence of such a key, so the record reads with that one. Only the
// item-list reader of the Web API client (web.h) fills `RawItem::data_json`.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::zotero {

struct RawCreator {
    std::string creator_type;               // "creatorType"
    std::optional<std::string> first_name;  // "firstName"
    std::optional<std::string> last_name;   // "lastName"
    std::optional<std::string> name;        // "name": a name kept in one field
};

struct RawTag {
    std::string tag; // Empty when the tag object has none.
};

/// An item's "data" object, members in declared order (the array form).
struct RawItemData {
    std::string item_type;                        // "itemType"
    std::string key;                              // "key"
    std::optional<std::string> title;             // "title"
    std::vector<RawCreator> creators;             // "creators"
    std::optional<std::string> doi;               // "DOI"
    std::optional<std::string> url;               // "url"
    std::optional<std::string> abstract_note;     // "abstractNote"
    std::optional<std::string> date;              // "date", unparsed
    std::optional<std::string> publication_title; // "publicationTitle"
    std::optional<std::string> conference_name;   // "conferenceName"
    std::optional<std::string> proceedings_title; // "proceedingsTitle"
    std::optional<std::string> extra;             // "extra"
    std::vector<RawTag> tags;                     // "tags": tag objects only
    std::vector<std::string> collections;         // "collections": collection keys
    std::optional<std::string> content_type;      // "contentType"
    std::optional<std::string> filename;          // "filename"
    std::optional<std::string> link_mode;         // "linkMode"
    std::optional<std::string> path;              // "path"
    std::optional<std::string> note;              // "note": the note's HTML
    std::optional<std::string> annotation_type;   // "annotationType"
    std::optional<std::string> annotation_text;   // "annotationText"
    std::optional<std::string> annotation_comment; // "annotationComment"
    std::optional<std::string> annotation_color;  // "annotationColor"
    std::optional<std::string> annotation_page_label; // "annotationPageLabel"
    /// "annotationSortIndex": a string; a number fails the record.
    std::optional<std::string> annotation_sort_index;
    /// "annotationPosition": JSON text inside a string, carried unparsed.
    std::optional<std::string> annotation_position;
    std::optional<std::string> date_added;  // "dateAdded"
    std::optional<std::string> parent_item; // "parentItem"
    /// "deleted": the trash mark in whatever JSON type it came; null when
    /// missing or null.
    std::shared_ptr<Json const> deleted;
};

/// One element of an item list.
struct RawItem {
    std::string key;            // "key", required
    std::uint64_t version = 0;  // "version", 0 when missing
    RawItemData data;           // "data", required
    /// The element's "data" value exactly as it came, every member included;
    /// no JSON key feeds it: only `parse_raw_items` (web.h) sets it.
    std::shared_ptr<Json const> data_json;
};

struct RawCollectionData {
    std::string name; // "name"
    std::string key;  // "key"
    /// "parentCollection" as it came (Zotero sends false for a top-level
    /// collection); null when missing or null.
    std::shared_ptr<Json const> parent_collection;
};

/// One element of the collection list.
struct RawCollection {
    std::string key;        // "key"
    RawCollectionData data; // "data"; every member at its default when missing
};

/// The answer of the deletions query: the keys of the objects deleted since
/// a library version. Its other members are skipped.
struct Raw {
    std::vector<std::string> items;       // "items"
    std::vector<std::string> collections; // "collections"
};

/// Reads a whole body as T (one of the records above, or a std::vector of
/// RawItem or RawCollection). Fails when anything but white space follows
/// the JSON value, with the reader's message: a syntax fault ends with its
/// line and column; a record fault names the member missing or given twice,
/// or the JSON type found and the type expected ("invalid type: null,
/// expected a string"; "struct RawItemData" for a record).
template <class T>
[[nodiscard]] Result<T> read_zotero_text(std::string_view body);

/// Reads T from a tree a generic parse made (json::parse_strict with
/// DuplicateKeys::LastWins), by the same rules.
template <class T>
[[nodiscard]] Result<T> read_zotero_value(Json const& value);

} // namespace quorval::zotero
