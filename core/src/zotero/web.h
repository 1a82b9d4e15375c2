// Reading a user's Zotero library over the Zotero Web API (version 3) into
// the library model: the paged reads of items, children, annotations and
// collections, the whole-library read of the import, the one-item read of
// the sync, and the conversions of the Web API's records (web_records.h)
// into the model's records (model.h).
//
// Every request goes through zotero_web_send (web_send.h) with the context
// the caller made, and only the user library of the given id is read: every
// path starts with "/users/" and the id. Reads block and send one request at
// a time; cancelling the context's token stops a read where it stands, and
// it then fails with "cancelled".
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "zotero/model.h"
#include "zotero/web_records.h"
#include "zotero/web_send.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::zotero {

/// Records per request of every paged read (the "limit" query value).
inline constexpr std::size_t kZoteroPageSize = 100;

/// Turns a linked file's stored path, trimmed, as the Web API names it
/// ("attachments:Papers/x.pdf" under the base attachment path of the Zotero
/// installation on this machine, or an absolute path) into a path of this
/// machine; nullopt when it names none. The caller binds it to its base
/// attachment path (resolve_attachment_path of the profile reader). An empty
/// resolver resolves nothing, so every linked file is a MissingFile.
using ZoteroPathResolver = std::function<std::optional<std::filesystem::path>(std::string_view stored)>;

/// A label's failure as "<label>: <error>"; a success passes unchanged. The
/// sync labels its own reads with it ("parse /deleted").
template <class T>
[[nodiscard]] Result<T> zotero_parse_error(Result<T> read, std::string_view label)
{
    if (read)
        return read;
    return std::unexpected(std::string(label) + ": " + read.error());
}

/// A text as one path segment of a Web API URL: every byte other than ASCII
/// letters, digits and "-._~" percent-encoded, so that a key from an answer
/// can never reach another path or add a query. Real keys pass unchanged.
[[nodiscard]] std::string zotero_path_segment(std::string_view text);

/// The base address, "/users/", the user id (trimmed, as one segment) and
/// `rest` ("/items/top?format=json").
[[nodiscard]] std::string zotero_user_url(ZoteroWeb const& web, std::string_view user_id, std::string_view rest);

/// An item-list body as records, each with `data_json` set to its "data"
/// value exactly as sent. The body must be one JSON array and nothing but
/// white space after it. Fails with "parse <label>: <JSON error>" for the
/// body and "parse <label> item: <record error>" when one element is not an
/// item record (one bad element fails the whole body).
[[nodiscard]] Result<std::vector<RawItem>> parse_raw_items(std::string_view body, std::string_view label);

/// The children of an item (its notes, attachments and annotations), in the
/// server's order. Fails with "GET /items/<key>/children failed: HTTP <n>"
/// for a status outside 200-299, "parse children: ..." for a bad body, or
/// the request's own error.
[[nodiscard]] Result<std::vector<RawItem>> fetch_zotero_children(ZoteroWeb const& web, std::string_view user_id,
    std::string_view api_key, std::string_view item_key);

/// The library's collections, each with empty `items`; `parent_key` only
/// where the parent is given as a text. Fails with "GET /collections failed:
/// HTTP <n>", "parse /collections: ..." or the request's error.
[[nodiscard]] Result<std::vector<ZoteroCollection>> fetch_zotero_collections(ZoteroWeb const& web,
    std::string_view user_id, std::string_view api_key);

/// The whole user library: top-level items with their children, every
/// annotation placed on its attachment (or on the owning item when the
/// attachment produced none), and the collections with their members. Fails
/// with "user id is empty" or "API key is empty" (after trimming) before any
/// request; otherwise with the first failure of any read, except that a
/// collection whose member list answers a status outside 200-299 is logged
/// ("zotero: collection items query failed") and left with what was read.
[[nodiscard]] Result<ZoteroLibrary> fetch_zotero_web_library(ZoteroWeb const& web, std::string_view user_id,
    std::string_view api_key, ZoteroPathResolver const& resolve_linked = {});

/// One item with its notes, attachments and annotations, or nullopt when
/// Zotero answers 404 (or an empty answer). A changed child attachment leads
/// to its parent item, once: the parent's record is used as it is, whatever
/// it says. Fails with "user id is empty" or "API key is empty" before any
/// request, "GET /items/<key> failed: HTTP <n>" for another status outside
/// 200-299, or the first failure of a read of children.
[[nodiscard]] Result<std::optional<ZoteroItem>> fetch_zotero_item_by_key(ZoteroWeb const& web,
    std::string_view user_id, std::string_view api_key, std::string_view item_key,
    ZoteroPathResolver const& resolve_linked = {});

// Conversions. None fails or sends anything; a record taken by value is consumed.

/// The item of a record, `library` stored as passed and the record's texts
/// unchanged. `deleted`: a boolean as itself; an integer that fits 64 signed
/// bits and is not 0 (a fraction, or an integer above 2^63-1, is false); a
/// text unless it is empty or "0" (so "false" is true); anything else false.
/// No attachment, note or annotation is added.
[[nodiscard]] ZoteroItem raw_item_to_zotero_item(RawItem raw, std::string library);

/// The attachment of a record, or nullopt for a link mode other than the
/// four, a linked URL without a URL, or a linked file without a path. Texts
/// are trimmed and blank ones dropped. Imported files come from the Web API
/// (RemoteFile); a linked file whose resolved path is an existing regular
/// file is a LocalFile, else a MissingFile holding the trimmed stored path.
[[nodiscard]] std::optional<ZoteroAttachment> raw_item_to_attachment(RawItem const& raw,
    ZoteroPathResolver const& resolve_linked = {});

/// A standalone attachment as an item whose one attachment is itself;
/// nullopt when the record gives no attachment.
[[nodiscard]] std::optional<ZoteroItem> raw_attachment_to_zotero_item(RawItem raw, std::string library,
    ZoteroPathResolver const& resolve_linked = {});

/// Adds child records to `item` in order: notes that are not blank (kept
/// untrimmed), attachments that convert; every other child is dropped.
void attach_zotero_children(ZoteroItem& item, std::vector<RawItem> children,
    ZoteroPathResolver const& resolve_linked = {});

/// The annotation of a record; the type names other than the six, and a
/// missing one, give kind Annotation.
[[nodiscard]] ZoteroAnnotation raw_item_to_annotation(RawItem raw);

/// The keys of the records of type "attachment", in order.
[[nodiscard]] std::vector<std::string> child_attachment_keys(std::vector<RawItem> const& children);

/// The records of type "annotation" as annotations, in order.
[[nodiscard]] std::vector<ZoteroAnnotation> annotations_from_children(std::vector<RawItem> children);

} // namespace quorval::zotero
