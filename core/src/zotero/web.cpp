/*
 * Reads a Zotero user library over the Web API, page by page, and builds the library model from
 * the JSON records. Requests run through one paging loop, whose bodies are parsed into raw
 * records; the conversion functions at the end consume those records and produce items,
 * attachments and annotations. The whole-library read goes in a fixed order: items and their
 * children first, then one annotation query shared out through a map from attachment key to item
 * position, then collections. The one-item read asks each attachment for its children instead.
 * Errors travel up as texts through QV_TRY, which leaves the calling function at the first one.
 */
#include "zotero/web.h"

#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/log.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "zotero/profiles.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace quorval::zotero {

namespace {

constexpr std::string_view kZoteroWebLogTarget = "quorval::zotero::web";

// The result is a view that owns nothing, so the text passed in must outlive it. web_trimmed_text
// copies it into a string for that reason.
std::string_view web_trim(std::string_view text)
{
    return trim_unicode_white_space(text);
}

// Folds absent and blank into one state: a text of spaces gives nullopt, " a.pdf " gives "a.pdf".
// The attachment conversion can then decide by presence alone.
std::optional<std::string> web_trimmed_text(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    auto const trimmed = web_trim(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// Only looks at the file system entry: a named pipe in the path's place is
// never opened, and it is not a regular file.
bool web_is_existing_regular_file(std::filesystem::path const& path)
{
    std::error_code error;
    // The overload with an error code reports failure without throwing. It follows symbolic links,
    // so a link to a regular file counts, while a missing path or a directory does not.
    auto const status = std::filesystem::status(path, error);
    return !error && std::filesystem::is_regular_file(status);
}

bool web_deleted_flag(Json const* value)
{
    if (value == nullptr)
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    // The JSON library's is_number_integer is true for unsigned numbers as well, so they are
    // excluded here and get their own range check below. Without that, a value above the signed
    // range would be read as a signed one.
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>() != 0;
    if (value->is_number_unsigned()) {
        auto const number = value->get<std::uint64_t>();
        // The limit is compared as unsigned to avoid a wrapped sign: 9223372036854775807 gives
        // true, 9223372036854775808 gives false.
        return number != 0 && number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    if (value->is_string()) {
        auto const& text = value->get_ref<std::string const&>();
        // Only the exact text "0" is special among texts that are not empty, so "00" and a single
        // space both give true.
        return !text.empty() && text != "0";
    }
    return false;
}

std::string web_status_failure(std::string_view what, int status)
{
    return std::string(what) + " failed: HTTP " + std::to_string(status);
}

/// Hands each page's body text to `take`, which answers how many records it
/// held. A page answered outside 200-299 ends the read with its status;
/// nullopt means every page was read.
using WebPageReader = std::function<Result<std::size_t>(std::string const& body)>;

// Has three outcomes: an error when a request or `take` fails, a status when the server refuses a
// page, and an empty optional when the read is complete. The status is kept apart from the errors
// so that the caller can choose: the item and collection lists turn it into a failure, the member
// lists of collections only log it. `url_to_start` must end where the offset belongs, because the
// number is appended as it is.
Result<std::optional<int>> web_read_pages(ZoteroWeb const& web, std::string_view api_key, std::string const& url_to_start,
    WebPageReader const& take)
{
    std::uint64_t start = 0;
    for (;;) {
        auto const response = QV_TRY(zotero_web_send(web, "GET", url_to_start + std::to_string(start), api_key));
        if (!response.is_success())
            return std::optional<int>(response.status);
        // Without the header only the first page is read, full or not.
        auto const total = zotero_total_results(response).value_or(0);
        // The page is handed over before the total is looked at, so the first page is delivered
        // even when the total is 0 or absent.
        auto const count = QV_TRY(take(net::response_body_text(response, response.body)));
        // The offset moves by the records received, not by the page size, so a server that sends
        // shorter pages causes no gaps. With a total of 250 and full pages the requests start at
        // 0, 100 and 200; the last adds 50, and 250 >= 250 ends the loop.
        start += count;
        // An empty page must end the loop even if the total promises more: the offset would not
        // move and the same request would repeat forever.
        if (count == 0 || start >= total)
            return std::optional<int>();
    }
}

std::string web_paged_rest(std::string_view path_and_query)
{
    // The given text must already contain a "?", since the limit is joined with "&":
    // "/items/top?format=json" becomes "/items/top?format=json&limit=100&start=".
    return std::string(path_and_query) + "&limit=" + std::to_string(kZoteroPageSize) + "&start=";
}

/// Every record of a paged item-list read, or the status message of `what`.
Result<std::vector<RawItem>> web_read_item_pages(ZoteroWeb const& web, std::string_view user_id, std::string_view api_key,
    std::string_view path_and_query, std::string_view what, std::string_view label)
{
    std::vector<RawItem> records;
    auto const failed = QV_TRY(web_read_pages(web, api_key, zotero_user_url(web, user_id, web_paged_rest(path_and_query)),
        [&](std::string const& body) -> Result<std::size_t> {
            auto page = QV_TRY(parse_raw_items(body, label));
            for (auto& record : page)
                records.push_back(std::move(record));
            // Moving the records out leaves the page's length unchanged, so this is still the
            // number received, which the paging loop needs for its next offset.
            return page.size();
        }));
    // A refused page discards the records of the pages before it, so a caller gets the complete
    // list or an error, not a shortened list.
    if (failed)
        return std::unexpected(web_status_failure(what, *failed));
    return records;
}

Result<void> web_check_credentials(std::string_view user_id, std::string_view api_key)
{
    if (web_trim(user_id).empty())
        return std::unexpected(std::string("user id is empty"));
    if (web_trim(api_key).empty())
        return std::unexpected(std::string("API key is empty"));
    return {};
}

std::string web_library_text(std::string_view user_id)
{
    // This is a label stored in the items, not part of a URL, so the id is trimmed but not
    // percent-encoded: " 42 " gives "users/42".
    return "users/" + std::string(web_trim(user_id));
}

// The pointer leads into `item.attachments` and is invalid once that vector grows. With duplicate
// keys the first attachment is found.
ZoteroAttachment* web_find_attachment(ZoteroItem& item, std::string_view key)
{
    for (auto& attachment : item.attachments) {
        if (attachment.key == key)
            return &attachment;
    }
    return nullptr;
}

// Annotations of one attachment key: on that attachment, or on the item
// itself when the attachment produced none.
void web_place_annotations(ZoteroItem& item, std::string_view attachment_key, std::vector<ZoteroAnnotation> annotations)
{
    if (auto* attachment = web_find_attachment(item, attachment_key)) {
        // This replaces what the attachment held, so all annotations of one key must come in a
        // single call; both callers gather them first. The fallback below appends, because several
        // attachment keys may end up on the same item.
        attachment->annotations = std::move(annotations);
        return;
    }
    for (auto& annotation : annotations)
        item.annotations.push_back(std::move(annotation));
}

Result<std::optional<RawItem>> web_fetch_one_record(ZoteroWeb const& web, std::string_view user_id,
    std::string_view api_key, std::string_view key)
{
    auto const response = QV_TRY(zotero_web_send(web, "GET",
        zotero_user_url(web, user_id, "/items/" + zotero_path_segment(key) + "?format=json"), api_key));
    // Tested before the general status check, since 404 is an answer here (no such item) and not a
    // failure.
    if (response.status == 404)
        return std::optional<RawItem>();
    if (!response.is_success())
        return std::unexpected(web_status_failure("GET /items/" + std::string(key), response.status));
    // The server sends a single object, and the brackets turn it into a list of one so that the
    // list parser and its handling of "data" serve both cases. An empty body becomes "[]", which
    // yields no record and so nullopt.
    auto records = QV_TRY(parse_raw_items("[" + net::response_body_text(response, response.body) + "]", "item"));
    if (records.empty())
        return std::optional<RawItem>();
    return std::optional<RawItem>(std::move(records.front()));
}

} // namespace

std::string zotero_path_segment(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A plain char may be signed, and a byte such as 0xC3 would then be negative and index
        // outside kHex. As unsigned it gives 12 and 3, hence "%C3".
        auto const byte = static_cast<unsigned char>(c);
        bool const plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')
            || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0f]);
        }
    }
    // "." and ".." are path steps, not names, even when spelled plainly.
    if (out == "." || out == "..")
        out = out == "." ? "%2E" : "%2E%2E";
    return out;
}

std::string zotero_user_url(ZoteroWeb const& web, std::string_view user_id, std::string_view rest)
{
    // `rest` is appended untouched, so callers must encode any key in it with zotero_path_segment
    // before they pass it.
    return web.base_url + "/users/" + zotero_path_segment(web_trim(user_id)) + std::string(rest);
}

Result<std::vector<RawItem>> parse_raw_items(std::string_view body, std::string_view label)
{
    auto const tree = json::parse_strict(body, json::DuplicateKeys::LastWins);
    if (!tree)
        return std::unexpected("parse " + std::string(label) + ": " + tree.error());
    if (!tree->is_array())
        return std::unexpected("parse " + std::string(label) + ": " + json::invalid_type(*tree, "a sequence"));
    std::vector<RawItem> records;
    records.reserve(tree->size());
    for (auto const& element : *tree) {
        // Holds its own copy of the "data" value, because the parsed tree ends with this function
        // while the item keeps the pointer. It stays null when the element is no object or has no
        // such member.
        std::shared_ptr<Json const> data;
        if (element.is_object()) {
            if (auto const* member = json::find_member(element, "data"))
                data = std::make_shared<Json const>(*member);
        }
        auto record = read_zotero_value<RawItem>(element);
        if (!record)
            return std::unexpected("parse " + std::string(label) + " item: " + record.error());
        record->data_json = std::move(data);
        records.push_back(std::move(*record));
    }
    return records;
}

Result<std::vector<RawItem>> fetch_zotero_children(ZoteroWeb const& web, std::string_view user_id,
    std::string_view api_key, std::string_view item_key)
{
    // The key is encoded for the URL but kept as given in the failure text, so that the message
    // shows the key the caller knows.
    return web_read_item_pages(web, user_id, api_key,
        "/items/" + zotero_path_segment(item_key) + "/children?format=json",
        "GET /items/" + std::string(item_key) + "/children", "children");
}

Result<std::vector<ZoteroCollection>> fetch_zotero_collections(ZoteroWeb const& web, std::string_view user_id,
    std::string_view api_key)
{
    std::vector<ZoteroCollection> collections;
    auto const failed = QV_TRY(web_read_pages(web, api_key,
        zotero_user_url(web, user_id, web_paged_rest("/collections?format=json")),
        [&](std::string const& body) -> Result<std::size_t> {
            auto page = QV_TRY(zotero_parse_error(read_zotero_text<std::vector<RawCollection>>(body), "parse /collections"));
            for (auto& raw : page) {
                ZoteroCollection collection { .key = std::move(raw.key), .name = std::move(raw.data.name), .items = {},
                    .parent_key = std::nullopt };
                // The parent is held as a raw JSON value because it need not be a text; a false
                // there, for example, leaves `parent_key` unset.
                if (raw.data.parent_collection && raw.data.parent_collection->is_string())
                    collection.parent_key = raw.data.parent_collection->get<std::string>();
                collections.push_back(std::move(collection));
            }
            return page.size();
        }));
    if (failed)
        return std::unexpected(web_status_failure("GET /collections", *failed));
    return collections;
}

Result<ZoteroLibrary> fetch_zotero_web_library(ZoteroWeb const& web, std::string_view user_id, std::string_view api_key,
    ZoteroPathResolver const& resolve_linked)
{
    QV_TRY(web_check_credentials(user_id, api_key));
    auto const library_text = web_library_text(user_id);
    ZoteroLibrary library;

    for (auto& record : QV_TRY(web_read_item_pages(web, user_id, api_key, "/items/top?format=json", "GET /items/top",
             "/items/top page"))) {
        // This refers into the record, so it must not be read after the record has been moved into
        // a conversion below.
        auto const& type = record.data.item_type;
        if (type == "annotation" || type == "note")
            continue;
        // An attachment at the top level has no parent item, so it becomes an item of its own. One
        // that does not convert is skipped.
        if (type == "attachment") {
            if (auto item = raw_attachment_to_zotero_item(std::move(record), library_text, resolve_linked))
                library.items.push_back(std::move(*item));
            continue;
        }
        library.items.push_back(raw_item_to_zotero_item(std::move(record), library_text));
    }

    // Which item owns each attachment key, so that the one annotation query
    // of the library can be shared out afterwards.
    std::unordered_map<std::string, std::size_t> owner_of_attachment;
    // Positions can stand for the items from here on because `library.items` no longer grows or
    // changes order.
    for (std::size_t position = 0; position < library.items.size(); ++position) {
        auto& item = library.items[position];
        // A standalone attachment owns its own key. Its children are not requested; its
        // annotations come with the library-wide query below.
        if (item.item_type == "attachment") {
            owner_of_attachment.insert_or_assign(item.key, position);
            continue;
        }
        // Costs at least one request per item, one after the other: 300 ordinary items mean 300
        // requests or more.
        auto children = QV_TRY(fetch_zotero_children(web, user_id, api_key, item.key));
        // The keys must be read before attach_zotero_children consumes the records. They include
        // attachments that will not convert, so the annotations of those still find the item.
        for (auto const& key : child_attachment_keys(children))
            owner_of_attachment.insert_or_assign(key, position);
        attach_zotero_children(item, std::move(children), resolve_linked);
    }

    // Groups keep the order in which their first annotation came.
    std::vector<std::string> group_order;
    // The map has no useful order of its own, which is why `group_order` records each parent key
    // once, when its group is created.
    std::unordered_map<std::string, std::vector<ZoteroAnnotation>> groups;
    for (auto& record : QV_TRY(web_read_item_pages(web, user_id, api_key, "/items?itemType=annotation&format=json",
             "GET /items?itemType=annotation", "annotations"))) {
        if (!record.data.parent_item)
            continue;
        // A copy, because the record that holds the key is moved into the annotation a few lines
        // below.
        auto parent = *record.data.parent_item;
        auto [group, inserted] = groups.try_emplace(parent);
        if (inserted)
            group_order.push_back(parent);
        group->second.push_back(raw_item_to_annotation(std::move(record)));
    }
    for (auto const& parent : group_order) {
        // Annotations whose parent is not an attachment of an item read above are dropped without
        // an error.
        auto const owner = owner_of_attachment.find(parent);
        if (owner == owner_of_attachment.end())
            continue;
        // The group is sure to exist, and each key stands in `group_order` once, so a group is
        // moved out only once.
        web_place_annotations(library.items[owner->second], parent, std::move(groups[parent]));
    }

    library.collections = QV_TRY(fetch_zotero_collections(web, user_id, api_key));
    for (auto& collection : library.collections) {
        auto const failed = QV_TRY(web_read_pages(web, api_key,
            zotero_user_url(web, user_id,
                web_paged_rest("/collections/" + zotero_path_segment(collection.key) + "/items/top?format=json")),
            [&](std::string const& body) -> Result<std::size_t> {
                // Only the keys are needed here, so the records are read without the copy of
                // "data" that parse_raw_items makes. An error of the request or the parse still
                // fails the whole library read; only a refused status is tolerated.
                auto const page = QV_TRY(
                    zotero_parse_error(read_zotero_text<std::vector<RawItem>>(body), "parse collection items"));
                // Keys are not matched against `library.items`, so a collection can name a record
                // that was skipped above, such as a standalone note.
                for (auto const& member : page)
                    collection.items.push_back(member.key);
                return page.size();
            }));
        if (failed) {
            log::warn(kZoteroWebLogTarget, "zotero: collection items query failed",
                { { "collection", collection.key }, { "status", *failed } });
        }
    }
    return library;
}

Result<std::optional<ZoteroItem>> fetch_zotero_item_by_key(ZoteroWeb const& web, std::string_view user_id,
    std::string_view api_key, std::string_view item_key, ZoteroPathResolver const& resolve_linked)
{
    // The whole read refuses blank credentials; so must this one, or a 404
    // for a malformed path would tell the sync that the item is gone.
    QV_TRY(web_check_credentials(user_id, api_key));
    auto const library_text = web_library_text(user_id);

    auto record = QV_TRY(web_fetch_one_record(web, user_id, api_key, item_key));
    if (!record)
        return std::optional<ZoteroItem>();
    // A changed child attachment stands for its parent. One hop only: a
    // parent that names another parent in turn is taken as it is, so two
    // records naming each other cannot hold the sync in a loop.
    if (record->data.item_type == "attachment" && record->data.parent_item && *record->data.parent_item != item_key) {
        auto const parent_key = *record->data.parent_item;
        record = QV_TRY(web_fetch_one_record(web, user_id, api_key, parent_key));
        if (!record)
            return std::optional<ZoteroItem>();
    }

    // Reached by an attachment without a parent, by one that names itself, and by a parent record
    // that is itself an attachment.
    if (record->data.item_type == "attachment") {
        auto item = raw_attachment_to_zotero_item(std::move(*record), library_text, resolve_linked);
        if (!item)
            return std::optional<ZoteroItem>();
        auto children = QV_TRY(fetch_zotero_children(web, user_id, api_key, item->key));
        // raw_attachment_to_zotero_item gives an item with exactly one attachment, so front()
        // exists. Children other than annotations are dropped.
        item->attachments.front().annotations = annotations_from_children(std::move(children));
        return item;
    }

    auto item = raw_item_to_zotero_item(std::move(*record), library_text);
    auto children = QV_TRY(fetch_zotero_children(web, user_id, api_key, item.key));
    // Taken before the next line consumes the children.
    auto const attachment_keys = child_attachment_keys(children);
    attach_zotero_children(item, std::move(children), resolve_linked);
    // Asks once per attachment instead of querying the annotations of the whole library. An item
    // with three attachments, each list fitting one page, takes five requests: the record, its
    // children, and three annotation lists.
    for (auto const& key : attachment_keys) {
        auto annotations = annotations_from_children(QV_TRY(fetch_zotero_children(web, user_id, api_key, key)));
        if (!annotations.empty())
            web_place_annotations(item, key, std::move(annotations));
    }
    return std::optional<ZoteroItem>(std::move(item));
}

ZoteroItem raw_item_to_zotero_item(RawItem raw, std::string library)
{
    // `raw` was taken by value, so its texts can be moved out piece by piece; nothing may read
    // them afterwards.
    auto& data = raw.data;
    ZoteroItem item;
    item.key = std::move(raw.key);
    item.library = std::move(library);
    item.item_type = std::move(data.item_type);
    item.creators.reserve(data.creators.size());
    for (auto& creator : data.creators) {
        item.creators.push_back({ .creator_type = std::move(creator.creator_type),
            .first_name = std::move(creator.first_name),
            .last_name = std::move(creator.last_name),
            .name = std::move(creator.name) });
    }
    item.tags.reserve(data.tags.size());
    for (auto& tag : data.tags)
        item.tags.push_back(std::move(tag.tag));
    item.collections = std::move(data.collections);
    item.title = std::move(data.title);
    item.doi = std::move(data.doi);
    item.url = std::move(data.url);
    item.abstract_note = std::move(data.abstract_note);
    item.date = std::move(data.date);
    item.publication_title = std::move(data.publication_title);
    item.conference_name = std::move(data.conference_name);
    item.proceedings_title = std::move(data.proceedings_title);
    item.extra = std::move(data.extra);
    item.data_json = std::move(raw.data_json);
    item.version = raw.version;
    // The raw value is held by pointer and may be absent; web_deleted_flag takes null as not
    // deleted.
    item.deleted = web_deleted_flag(data.deleted.get());
    return item;
}

// The record is only read, not consumed, because raw_attachment_to_zotero_item still builds the
// item from it afterwards.
std::optional<ZoteroAttachment> raw_item_to_attachment(RawItem const& raw, ZoteroPathResolver const& resolve_linked)
{
    auto const& data = raw.data;
    if (!data.link_mode)
        return std::nullopt;
    auto const mode = zotero_link_mode_from_name(*data.link_mode);
    if (!mode)
        return std::nullopt;
    ZoteroAttachment attachment;
    attachment.key = raw.key;
    attachment.link_mode = *mode;
    attachment.url = web_trimmed_text(data.url);
    attachment.content_type = web_trimmed_text(data.content_type);
    attachment.title = web_trimmed_text(data.title);
    attachment.filename = web_trimmed_text(data.filename);
    switch (*mode) {
    case ZoteroLinkMode::ImportedFile:
    case ZoteroLinkMode::ImportedUrl:
        // Only marks where the file comes from; nothing is downloaded here.
        attachment.source = RemoteFile {};
        return attachment;
    case ZoteroLinkMode::LinkedUrl:
        if (!attachment.url)
            return std::nullopt;
        attachment.source = WebLink { *attachment.url };
        // A web link has no file, so a file name sent with it is dropped.
        attachment.filename = std::nullopt;
        return attachment;
    case ZoteroLinkMode::LinkedFile: {
        auto const stored = web_trimmed_text(data.path);
        if (!stored)
            return std::nullopt;
        // The name is taken from the stored path when the record gives none. This happens before
        // the file is looked for, so a MissingFile has a name to show as well.
        if (!attachment.filename)
            attachment.filename = attachment_path_file_name(*stored);
        // Calling an empty std::function throws, so the resolver is tested first; without one the
        // path counts as unresolved and the file as missing.
        auto const resolved = resolve_linked ? resolve_linked(*stored) : std::nullopt;
        if (resolved && web_is_existing_regular_file(*resolved))
            attachment.source = LocalFile { *resolved };
        else
            attachment.source = MissingFile { *stored };
        return attachment;
    }
    }
    // Each of the four modes returns inside the switch. Getting here is undefined behaviour, so a
    // new link mode needs its own case above.
    std::unreachable();
}

std::optional<ZoteroItem> raw_attachment_to_zotero_item(RawItem raw, std::string library,
    ZoteroPathResolver const& resolve_linked)
{
    // The attachment must be built first, since the item conversion below moves the record's texts
    // away.
    auto attachment = raw_item_to_attachment(raw, resolve_linked);
    if (!attachment)
        return std::nullopt;
    auto item = raw_item_to_zotero_item(std::move(raw), std::move(library));
    item.attachments.push_back(std::move(*attachment));
    return item;
}

void attach_zotero_children(ZoteroItem& item, std::vector<RawItem> children, ZoteroPathResolver const& resolve_linked)
{
    for (auto& child : children) {
        auto const& type = child.data.item_type;
        if (type == "note") {
            // The trimmed text only decides whether the note is blank; the note is stored with its
            // white space.
            if (child.data.note && !web_trim(*child.data.note).empty())
                item.notes.push_back(std::move(*child.data.note));
        } else if (type == "attachment") {
            if (auto attachment = raw_item_to_attachment(child, resolve_linked))
                item.attachments.push_back(std::move(*attachment));
        }
    }
}

ZoteroAnnotation raw_item_to_annotation(RawItem raw)
{
    // The names are matched exactly, including case. A name outside this table leaves the kind at
    // its default.
    static constexpr std::pair<std::string_view, ZoteroAnnotationKind> kKinds[] = {
        { "highlight", ZoteroAnnotationKind::Highlight },
        { "underline", ZoteroAnnotationKind::Underline },
        { "note", ZoteroAnnotationKind::Note },
        { "text", ZoteroAnnotationKind::Text },
        { "image", ZoteroAnnotationKind::Image },
        { "ink", ZoteroAnnotationKind::Ink },
    };
    auto& data = raw.data;
    ZoteroAnnotation annotation;
    annotation.key = std::move(raw.key);
    annotation.sort_index = std::move(data.annotation_sort_index).value_or(std::string());
    annotation.text = std::move(data.annotation_text);
    annotation.comment = std::move(data.annotation_comment);
    annotation.color = std::move(data.annotation_color);
    annotation.page_label = std::move(data.annotation_page_label);
    annotation.position = std::move(data.annotation_position);
    annotation.date_added = std::move(data.date_added);
    if (data.annotation_type) {
        // The loop runs on after a match, which changes nothing because the names in the table
        // differ.
        for (auto const& [name, kind] : kKinds) {
            if (*data.annotation_type == name)
                annotation.kind = kind;
        }
    }
    return annotation;
}

// Copies the keys and leaves the records intact, since the callers consume them next. The list can
// be longer than the item's attachments, as it does not check whether a record converts.
std::vector<std::string> child_attachment_keys(std::vector<RawItem> const& children)
{
    std::vector<std::string> keys;
    for (auto const& child : children) {
        if (child.data.item_type == "attachment")
            keys.push_back(child.key);
    }
    return keys;
}

std::vector<ZoteroAnnotation> annotations_from_children(std::vector<RawItem> children)
{
    std::vector<ZoteroAnnotation> annotations;
    for (auto& child : children) {
        if (child.data.item_type == "annotation")
            annotations.push_back(raw_item_to_annotation(std::move(child)));
    }
    return annotations;
}

} // namespace quorval::zotero
