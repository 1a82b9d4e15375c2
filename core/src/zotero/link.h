// The link of a paper to its Zotero item: the file "zotero.json" in the paper
// folder. It says which library and item the paper stands for, the item
// version and content hashes seen at the last sync, the synced fields as both
// sides saw them then (the bases of the three-way merge), the attachments
// known and placed, and whether the item has gone from Zotero while the
// paper was kept. The sync, the import and the push decide the values; this
// module stores and returns them unchanged.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorval::zotero {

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
/// or "write zotero.json: …"; the old file is then still in place.
[[nodiscard]] Result<bool> write_zotero_link(std::filesystem::path const& folder, ZoteroLink const& link);

/// The folder's record; nothing when the file is missing, unreadable, does
/// not parse, or has an empty key. Never fails.
[[nodiscard]] std::optional<ZoteroLink> read_zotero_link(std::filesystem::path const& folder);

/// The linked papers of a universe: direct child folders (not starting with
/// ".") that hold both zotero.json and metadata.yaml and whose record reads,
/// in ascending byte order of the folder names. Never fails.
[[nodiscard]] std::vector<LinkedPaper> collect_zotero_linked_papers(std::filesystem::path const& root);

} // namespace quorval::zotero
