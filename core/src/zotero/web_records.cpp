/*
 * Turns JSON from the Zotero Web API into typed records through one Decoder specialisation per
 * record, each a table that pairs a JSON key with a struct member, a rule for absence and
 * sometimes a reader of its own. Decoding starts at the outermost type and reaches nested records
 * and lists through their own decoders, and a failure anywhere inside fails the whole read. Body
 * text is first parsed into a tree and then takes the same path as a tree handed in by the caller.
 * The two entry templates are defined here, so they can be used only with the types instantiated
 * at the end.
 */
#include "zotero/web_records.h"

#include "base/json_record.h"
#include "base/json_strict.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval::zotero {

namespace web_records {

using json::field;
using json::WhenAbsent;

// Every member but the two required ones of RawItem may be left out, also at
// the end of the array form: its kind then says what it becomes.
constexpr auto kOptional = WhenAbsent::KeepDefault;
// With the array form allowed, the order of the field() lines is part of the format. For
// RawCreator, ["author", "A", "B"] gives creator_type "author", first_name "A", last_name "B" and
// no name.
constexpr json::StructOptions kRecordOptions { json::ArrayForm::Allowed };

static Result<std::uint64_t> read_count(Json const& value)
{
    return json::decode_integer<std::uint64_t>(value, "u64");
}

// A JSON value member: kept whole, null counting as absent.
static Result<std::shared_ptr<Json const>> read_json_value(Json const& value)
{
    // Only null becomes the empty pointer. A JSON false gives a pointer to false, so callers must
    // look at the value and not just test the pointer.
    if (value.is_null())
        return std::shared_ptr<Json const>();
    // The text route leaves repeated keys in the tree, so they are removed before the value is
    // stored. The new shared value also outlives the tree it was read from.
    return std::make_shared<Json const>(json::without_duplicate_keys(value));
}

} // namespace web_records

} // namespace quorval::zotero

namespace quorval::json {

// Names are spelled out in the functions: in a unity build a using-declaration
// at namespace scope would reach every other file of the batch.

template <>
struct Decoder<zotero::RawCreator> {
    static Result<zotero::RawCreator> decode(Json const& value)
    {
        using zotero::RawCreator;
        using zotero::web_records::kOptional;
        // kOptional covers a missing key only; null is settled by the member's type. A null
        // "firstName" gives none, while a null "creatorType" fails because that member is a plain
        // string.
        return decode_struct<RawCreator>(value, "RawCreator", zotero::web_records::kRecordOptions,
            field("creatorType", &RawCreator::creator_type, kOptional),
            field("firstName", &RawCreator::first_name, kOptional),
            field("lastName", &RawCreator::last_name, kOptional), field("name", &RawCreator::name, kOptional));
    }
};

template <>
struct Decoder<zotero::RawTag> {
    static Result<zotero::RawTag> decode(Json const& value)
    {
        using zotero::RawTag;
        // A bare string in place of a tag object fails, and the item with it, but the array form
        // ["x"] reads as the tag "x".
        return decode_struct<RawTag>(value, "RawTag", zotero::web_records::kRecordOptions,
            field("tag", &RawTag::tag, zotero::web_records::kOptional));
    }
};

// The decoders for creators and tags must stand above this one, because a specialisation has to be
// declared before its first use.
template <>
struct Decoder<zotero::RawItemData> {
    static Result<zotero::RawItemData> decode(Json const& value)
    {
        using D = zotero::RawItemData;
        using zotero::web_records::kOptional;
        // Keep this list in the struct's declared order: a field inserted in the middle shifts
        // every later position of the array form.
        return decode_struct<D>(value, "RawItemData", zotero::web_records::kRecordOptions,
            field("itemType", &D::item_type, kOptional), field("key", &D::key, kOptional),
            field("title", &D::title, kOptional), field("creators", &D::creators, kOptional),
            field("DOI", &D::doi, kOptional), field("url", &D::url, kOptional),
            field("abstractNote", &D::abstract_note, kOptional), field("date", &D::date, kOptional),
            field("publicationTitle", &D::publication_title, kOptional),
            field("conferenceName", &D::conference_name, kOptional),
            field("proceedingsTitle", &D::proceedings_title, kOptional), field("extra", &D::extra, kOptional),
            field("tags", &D::tags, kOptional), field("collections", &D::collections, kOptional),
            field("contentType", &D::content_type, kOptional), field("filename", &D::filename, kOptional),
            field("linkMode", &D::link_mode, kOptional), field("path", &D::path, kOptional),
            field("note", &D::note, kOptional), field("annotationType", &D::annotation_type, kOptional),
            field("annotationText", &D::annotation_text, kOptional),
            field("annotationComment", &D::annotation_comment, kOptional),
            field("annotationColor", &D::annotation_color, kOptional),
            field("annotationPageLabel", &D::annotation_page_label, kOptional),
            field("annotationSortIndex", &D::annotation_sort_index, kOptional),
            field("annotationPosition", &D::annotation_position, kOptional),
            field("dateAdded", &D::date_added, kOptional), field("parentItem", &D::parent_item, kOptional),
            field("deleted", &D::deleted, kOptional, zotero::web_records::read_json_value));
    }
};

template <>
struct Decoder<zotero::RawItem> {
    static Result<zotero::RawItem> decode(Json const& value)
    {
        using zotero::RawItem;
        // "key" and "data" carry no kOptional, so {"key": "K", "data": {}} reads but {"key": "K"}
        // fails. data_json is left out on purpose of the table and stays null here.
        return decode_struct<RawItem>(value, "RawItem", zotero::web_records::kRecordOptions,
            field("key", &RawItem::key),
            field("version", &RawItem::version, zotero::web_records::kOptional, zotero::web_records::read_count),
            field("data", &RawItem::data));
    }
};

template <>
struct Decoder<zotero::RawCollectionData> {
    static Result<zotero::RawCollectionData> decode(Json const& value)
    {
        using D = zotero::RawCollectionData;
        using zotero::web_records::kOptional;
        // "parentCollection" may be a string or false, so it is kept as raw JSON; a text member
        // would fail on false.
        return decode_struct<D>(value, "RawCollectionData", zotero::web_records::kRecordOptions,
            field("name", &D::name, kOptional), field("key", &D::key, kOptional),
            field("parentCollection", &D::parent_collection, kOptional, zotero::web_records::read_json_value));
    }
};

template <>
struct Decoder<zotero::RawCollection> {
    static Result<zotero::RawCollection> decode(Json const& value)
    {
        using zotero::RawCollection;
        using zotero::web_records::kOptional;
        // Unlike an item, a collection may lack both members, so {} reads and callers can meet an
        // empty key.
        return decode_struct<RawCollection>(value, "RawCollection", zotero::web_records::kRecordOptions,
            field("key", &RawCollection::key, kOptional), field("data", &RawCollection::data, kOptional));
    }
};

template <>
struct Decoder<zotero::Raw> {
    static Result<zotero::Raw> decode(Json const& value)
    {
        using zotero::Raw;
        using zotero::web_records::kOptional;
        // An answer without these lists reads as empty ones, which callers can't tell from an
        // answer that names no deletions.
        return decode_struct<Raw>(value, "Raw", zotero::web_records::kRecordOptions,
            field("items", &Raw::items, kOptional), field("collections", &Raw::collections, kOptional));
    }
};

} // namespace quorval::json

namespace quorval::zotero {

template <class T>
Result<T> read_zotero_text(std::string_view body)
{
    // Keys given twice stay in the tree so that the record reader can refuse
    // them, as a reader working straight on the text would.
    auto const tree = QV_TRY(json::parse_strict(body, json::DuplicateKeys::Keep));
    // The tree dies on return, so a record must own whatever it keeps.
    return json::decode<T>(tree);
}

template <class T>
Result<T> read_zotero_value(Json const& value)
{
    return json::decode<T>(value);
}

// The argument must hold no comma outside parentheses, since the preprocessor would split it in
// two.
#define QV_ZOTERO_WEB_RECORD(T)                                  \
    template Result<T> read_zotero_text<T>(std::string_view body); \
    template Result<T> read_zotero_value<T>(Json const& value);

// A list type needs its own line beside its element's; a type missing here compiles in callers but
// fails to link.
QV_ZOTERO_WEB_RECORD(RawCreator)
QV_ZOTERO_WEB_RECORD(RawTag)
QV_ZOTERO_WEB_RECORD(RawItemData)
QV_ZOTERO_WEB_RECORD(RawItem)
QV_ZOTERO_WEB_RECORD(std::vector<RawItem>)
QV_ZOTERO_WEB_RECORD(RawCollectionData)
QV_ZOTERO_WEB_RECORD(RawCollection)
QV_ZOTERO_WEB_RECORD(std::vector<RawCollection>)
QV_ZOTERO_WEB_RECORD(Raw)

#undef QV_ZOTERO_WEB_RECORD

} // namespace quorval::zotero
