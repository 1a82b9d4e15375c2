// The link of a paper to its Zotero item: the file "zotero.json" in the paper
// folder. It says which library and item the paper stands for, the item
// version and content hashes seen at the last sync, the synced fields as both
// sides saw them then (the bases of the three-way merge), the attachments
// known and placed, and whether the item has gone from Zotero while the
// paper was kept. The sync, the import and the push decide the values; this
// module stores and returns them unchanged.
#pragma once

#include "base/error.h"
#include "base/json_record_fields.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::rt {
class Clock;
}

namespace quorval::zotero {

inline constexpr std::string_view kZoteroLinkFileName = "zotero.json";

/// The nine synced fields of a paper or of its Zotero item, as one side sees
/// them. Stored twice in every zotero.json (baseLocal, baseRemote), in the
/// sync's normal form; nothing here trims or sorts them.
struct FieldView {
    std::string title;
    std::vector<std::string> authors;
    std::string abstract;
    std::string date;
    std::string venue;
    std::string doi;
    std::string url;
    std::vector<std::string> tags;
    std::vector<std::string> collections;

    friend bool operator==(FieldView const&, FieldView const&) = default;
};

/// One zotero.json. Keys are written in member order, every key always.
struct ZoteroLink {
    std::uint32_t schema = 0; // Every record the program creates carries 1.
    std::string library;      // "users/<id>", "groups/<id>" or "local".
    std::string key;          // An empty key counts as no link at all.
    std::uint64_t item_version = 0;
    std::string remote_hash;
    FieldView base_local;
    FieldView base_remote;
    /// Annotation key to content hash; written in ascending byte order of keys.
    std::map<std::string, std::string> annotations;
    std::string notes_hash;
    std::vector<std::string> attachments;
    std::string attachments_hash;
    /// Attachments whose files are already in the paper folder; placement skips them.
    std::vector<std::string> files;
    bool deleted_remote = false;
    /// RFC 3339 in UTC of the last write that changed the record; empty until then.
    std::string synced_at;

    /// Equal in every field but `synced_at`.
    [[nodiscard]] bool same_content(ZoteroLink const& other) const;
    friend bool operator==(ZoteroLink const&, ZoteroLink const&) = default;
};

/// A linked paper found in a universe.
struct LinkedPaper {
    std::string paper_id; // The folder's name.
    std::filesystem::path folder;
    ZoteroLink link;
};

/// Stores `link` as zotero.json in `folder` through the atomic write. True
/// when the file was written; false when the stored record already had the
/// same content (nothing is touched then, not even its syncedAt). Only the
/// written copy carries the new syncedAt. Errors: "serialize zotero.json: …"
/// or "write zotero.json: …"; the old file is then still in place. A stored
/// file that does not read (not a record, not UTF-8, unreadable) is first kept
/// beside it as "zotero.json.corrupt-<milliseconds since 1970>", once; when
/// that fails, nothing is written. No folder is created.
[[nodiscard]] Result<bool> write_zotero_link(std::filesystem::path const& folder, ZoteroLink const& link);
/// The same with the wall time of `clock` for syncedAt and the copy's name.
[[nodiscard]] Result<bool> write_zotero_link(std::filesystem::path const& folder, ZoteroLink const& link,
    rt::Clock const& clock);

/// The folder's record; nothing when the file is missing, unreadable, does
/// not parse, or has an empty key. Never fails.
[[nodiscard]] std::optional<ZoteroLink> read_zotero_link(std::filesystem::path const& folder);

/// The linked papers of a universe: direct child folders (not starting with
/// ".") that hold both zotero.json and metadata.yaml and whose record reads,
/// in ascending byte order of the folder names. Never fails.
/// A symbolic link in a folder's place does not count.
[[nodiscard]] std::vector<LinkedPaper> collect_zotero_linked_papers(std::filesystem::path const& root);

/// Reads the text of a zotero.json: one object (or the array of its values in
/// key order), keys matched exactly, unknown keys skipped; a known key given
/// twice, a value of the wrong type, a negative, fractional or exponent
/// number, a schema of 2^32 or more fail with the record reader's message.
/// Inside "annotations" a key given twice keeps its last value. An empty key
/// is not a fault here.
[[nodiscard]] Result<ZoteroLink> parse_zotero_link(std::string_view text);

/// The text write_zotero_link stores for `link`, syncedAt as it stands: two-space
/// pretty JSON, every key in member order, annotations by ascending key, no
/// line break at the end. Fails only with "serialize zotero.json: …".
[[nodiscard]] Result<std::string> zotero_link_json_text(ZoteroLink const& link);

/// RFC 3339 in UTC as syncedAt holds it: "2024-01-01T00:00:00+00:00", with
/// ".mmm", ".uuuuuu" or ".nnnnnnnnn" when the second has a fraction (the
/// shortest that is exact). A time before 1970 is written as the calendar
/// time it is.
[[nodiscard]] std::string zotero_time_text(std::chrono::system_clock::time_point time);

} // namespace quorval::zotero

namespace quorval::json {

// Every key may be missing and keeps the member's default then.
template <>
struct Record<zotero::FieldView> {
    using V = zotero::FieldView;
    static constexpr auto description = describe<V>("FieldView", ArrayForm::Allowed,
        field("title", &V::title, WhenAbsent::KeepDefault), field("authors", &V::authors, WhenAbsent::KeepDefault),
        field("abstract", &V::abstract, WhenAbsent::KeepDefault), field("date", &V::date, WhenAbsent::KeepDefault),
        field("venue", &V::venue, WhenAbsent::KeepDefault), field("doi", &V::doi, WhenAbsent::KeepDefault),
        field("url", &V::url, WhenAbsent::KeepDefault), field("tags", &V::tags, WhenAbsent::KeepDefault),
        field("collections", &V::collections, WhenAbsent::KeepDefault));
};

template <>
struct Record<zotero::ZoteroLink> {
    using L = zotero::ZoteroLink;
    static constexpr auto description = describe<L>("ZoteroLink", ArrayForm::Allowed,
        field("schema", &L::schema, WhenAbsent::KeepDefault), field("library", &L::library, WhenAbsent::KeepDefault),
        field("key", &L::key, WhenAbsent::KeepDefault), field("itemVersion", &L::item_version, WhenAbsent::KeepDefault),
        field("remoteHash", &L::remote_hash, WhenAbsent::KeepDefault),
        field("baseLocal", &L::base_local, WhenAbsent::KeepDefault),
        field("baseRemote", &L::base_remote, WhenAbsent::KeepDefault),
        field("annotations", &L::annotations, WhenAbsent::KeepDefault),
        field("notesHash", &L::notes_hash, WhenAbsent::KeepDefault),
        field("attachments", &L::attachments, WhenAbsent::KeepDefault),
        field("attachmentsHash", &L::attachments_hash, WhenAbsent::KeepDefault),
        field("files", &L::files, WhenAbsent::KeepDefault),
        field("deletedRemote", &L::deleted_remote, WhenAbsent::KeepDefault),
        field("syncedAt", &L::synced_at, WhenAbsent::KeepDefault));
};

} // namespace quorval::json
