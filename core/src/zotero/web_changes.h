// What changed in a user's Zotero library since a library version, read over
// the Web API, so that a sync pass need not read the whole library each time:
// the library's current version, the items changed since (trashed ones
// included), the items and collections deleted since, and whether any
// collection changed. Changes of child records (notes, attachments,
// annotations) are folded onto the item they belong to, so every changed
// item is fetched once with its children and nothing deleted is fetched.
//
// Every request goes through zotero_web_send (web_send.h), one at a time,
// under "/users/<trimmed user id>". Error texts are the bare cause; the sync
// shows them after "Zotero Web API: ".
#pragma once

#include "base/error.h"
#include "zotero/model.h"
#include "zotero/sync_context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::zotero {

struct ZoteroWeb;

/// The library's current version: the Last-Modified-Version of a one-record
/// versions query ("/items?limit=1&format=versions"); the body is not read.
/// Fails with "GET /items (version) failed: HTTP <n>" for a status outside
/// 200-299, "Zotero response carried no Last-Modified-Version" when the
/// header is missing or not a whole number, or the request's own error. The
/// user id and key are trimmed.
[[nodiscard]] Result<std::uint64_t> probe_zotero_library_version(ZoteroWeb const& web, std::string_view user_id,
    std::string_view api_key);

struct ZoteroWebChanges {
    /// Fetched with their children, ascending by key, each once; no item of
    /// type "annotation" or "note".
    std::vector<ZoteroItem> items;
    /// Keys to treat as removed in Zotero: deleted linked items and changed
    /// keys Zotero no longer has, in the order found, each once.
    std::vector<std::string> deleted;
    /// Every collection of the library when any changed or was deleted;
    /// nullopt when Zotero said none changed.
    std::optional<std::vector<ZoteroCollection>> collections;
};

/// The changes since library version `since`, for the web source of `ctx`
/// (ctx.web, the trimmed ctx.args.user_id and api_key). `scanned` are all
/// linked papers of the universe: their links map attachment and annotation
/// keys onto the items that own them, and name the items whose deletion
/// matters.
///
/// Sets ctx.summary.deleted_collections. A changed item that cannot be
/// fetched, or an annotation whose owner cannot be looked up, adds a failure
/// ("fetch: …", "resolve annotation: …") and sets ctx.incomplete; so does a
/// cancellation seen before a fetch, which keeps what was fetched so far.
/// Progress "fetch" is reported before each fetch.
///
/// Fails, with nothing returned, when the changed-items query answers
/// outside 200-299 other than 304 ("GET /items?since=<v> failed: HTTP <n>")
/// or sends a body that does not read ("parse changed items: …"), when the
/// deletions query does ("GET /deleted failed: HTTP <n>", "parse /deleted:
/// …"), when the collections cannot be fetched, or when a request gets no
/// answer. The collections-since query never fails the call: anything but an
/// empty answer leads to fetching every collection.
[[nodiscard]] Result<ZoteroWebChanges> detect_zotero_web_changes(ZoteroSyncContext& ctx, std::uint64_t since,
    std::vector<ZoteroLinkedPaper> const& scanned);

} // namespace quorval::zotero
