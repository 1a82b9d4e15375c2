// Sending papers to Zotero: the argument and result records both pushes
// share, the helpers they share, and the push through the Zotero Web API
// (version 3), which creates the items the front end prepared in the user's
// personal library, adds their notes as child notes and links each created
// item to its paper folder (zotero.json), so that later syncs and pushes
// treat the paper as linked.
//
// The API key travels only in the "Zotero-API-Key" header, only to an https
// address or to this machine's loopback, and never into a result or an
// error text. Requests are sent once each, never repeated, and block the
// calling thread: run them on the blocking pool.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "zotero/model.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::zotero {

struct LinkedPaper;
struct ZoteroWeb;

/// Items, and child notes, per Web API or connector request.
inline constexpr std::size_t kZoteroPushBatchSize = 50;

/// What the front end hands to zotero_push_web and zotero_push_local.
struct ZoteroPushArgs {
    std::string user_id; // "userId": the Web API push only; trimmed before use.
    std::string api_key; // "apiKey": the Web API push only; trimmed before use.
    /// "items": the Zotero items to create, in order, as the front end built
    /// them; an object may carry a "notes" array.
    std::vector<Json> items;
    /// "rootPath": the universe; empty means no link check and no link.
    std::string root_path;
    /// "paperIds": the paper (folder name) each item at the same position
    /// stands for; ignored unless it is as long as `items`.
    std::vector<std::string> paper_ids;
};

struct ZoteroPushResult {
    bool ok = false; // `failed` is 0 and `errors` empty.
    std::uint64_t pushed = 0;
    std::uint64_t failed = 0;
    std::vector<std::string> errors; // In the order met.
    /// Items left out because their paper is already linked.
    std::uint64_t already_linked = 0;

    friend bool operator==(ZoteroPushResult const&, ZoteroPushResult const&) = default;
};

/// {"ok", "pushed", "failed", "errors", "alreadyLinked"} in that order.
[[nodiscard]] Json zotero_push_result_json(ZoteroPushResult const& result);

/// The first `limit` characters (Unicode scalar values) of `text` and "…"
/// when it has more; otherwise `text` unchanged. A byte that is not UTF-8
/// counts as one character and is kept as it is.
[[nodiscard]] std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

/// The paper ids of the links not marked deletedRemote and, when `library` is
/// given, naming exactly that library ("users/<id>").
[[nodiscard]] std::set<std::string> linked_paper_id_set(std::span<LinkedPaper const> papers,
    std::optional<std::string_view> library);

/// The child-note texts of an item's "notes" array: a string element as it
/// is, an object's "note" member when it is a string, each trimmed of Unicode
/// white space; blank texts and every other element are dropped. Anything but
/// an array gives none.
[[nodiscard]] std::vector<std::string> collect_push_note_texts(Json const& notes);

/// The item of one "successful" entry of a write answer: read as a Web API
/// item record (key, version, data), its "data" kept whole, in the library
/// "users/<trimmed user id>". Nothing when the entry is no such record.
[[nodiscard]] std::optional<ZoteroItem> read_written_zotero_item(Json const& entry, std::string_view user_id);

/// A key of a write answer's maps as a batch position: decimal digits with
/// an optional leading "+" ("07" is 7, "+3" is 3) that fit 64 bits; nothing
/// for anything else (empty, "+", "-1", "x", "1 ").
[[nodiscard]] std::optional<std::uint64_t> zotero_write_position(std::string_view key);

/// One member of a write answer's "successful" map.
struct ZoteroWrittenEntry {
    std::string key;                // As sent: a batch position in text.
    std::optional<ZoteroItem> item; // read_written_zotero_item of the value.
};

/// One member of the "success" map.
struct ZoteroNewKeyEntry {
    std::string key;
    std::optional<std::string> item_key; // The value when it is a string.
};

/// One member of the "failed" map.
struct ZoteroFailedEntry {
    std::string key;
    /// "code" as a signed 64-bit integer; 0 when absent, not an integer or
    /// out of range.
    std::int64_t code = 0;
    std::string message; // "message" when it is a string, else empty.
};

/// The members of a Zotero write answer that a push reads. A map is absent
/// when the answer has no such member or it is not an object; its entries
/// come in ascending byte order of their keys ("10" before "2"), a key sent
/// twice once, with its last value. Every other member is ignored.
struct ZoteroWriteAnswer {
    std::optional<std::vector<ZoteroWrittenEntry>> successful;
    std::optional<std::vector<ZoteroNewKeyEntry>> success;
    std::optional<std::vector<ZoteroFailedEntry>> failed;
};

/// Reads an answer body; nothing when it is not JSON or not an object.
[[nodiscard]] std::optional<ZoteroWriteAnswer> read_zotero_write_answer(std::string_view body,
    std::string_view user_id);

/// Creates the items in the library "users/<userId>" in batches of 50, the
/// notes of each created item in requests of up to 50 after its batch, and
/// links every created item whose paper is known (zotero_paper_folder of
/// `rootPath` and the id) with link_imported_zotero_item. With a `rootPath`
/// and `paperIds` as long as `items`, papers already linked to that library
/// are left out and counted in `alreadyLinked`. A refused batch, a refused
/// item, an unreadable answer entry, a failed link and a failed note request
/// are reported in the result and the run goes on. Fails with "user id is
/// empty" or "API key is empty" (after trimming) before anything is read,
/// and with the transport's error text when an item request gets no answer
/// (links of earlier batches stay).
[[nodiscard]] Result<ZoteroPushResult> zotero_push_web(ZoteroWeb const& web, ZoteroPushArgs const& args);

} // namespace quorval::zotero
