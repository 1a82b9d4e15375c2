// The field views of the Zotero sync and their three-way merge. A linked
// paper and its Zotero item are each reduced to a FieldView (the nine synced
// fields, in one normal form); zotero.json keeps both views as they were
// after the last step, with content hashes of the item's fields, notes,
// attachments and annotations. The merge turns (local, baseLocal, remote,
// baseRemote) into what each side should hold and the new bases, and names
// the fields both sides changed differently.
//
// Everything here is pure except zotero_local_field_view, which reads the
// paper's metadata.yaml and tags.yaml.
#pragma once

#include "base/json.h"
#include "zotero/link.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorval::zotero {

struct ZoteroItem;

/// Which side's value stands when both changed a field differently; also
/// the side that did win, in a conflict.
enum class ZoteroWinner : bool { Zotero, Local };
/// Whether the sync writes the paper's changes back to Zotero.
enum class ZoteroSyncMode : bool { Pull, TwoWay };

/// "zotero" or "local".
[[nodiscard]] std::string_view zotero_winner_name(ZoteroWinner winner);
/// Local when the sync's `conflict` setting is "local" in any ASCII letter
/// case; Zotero for any other value and for none.
[[nodiscard]] ZoteroWinner zotero_conflict_winner(std::optional<std::string_view> conflict_setting);

/// The view in the sync's normal form: the five texts trimmed of Unicode
/// white space, the DOI also ASCII lower-cased, authors trimmed with blank
/// ones dropped (order and repeats kept), tags and collections trimmed,
/// blank ones dropped, sorted by bytes and each kept once.
[[nodiscard]] FieldView normalize_field_view(FieldView view);

/// The paper's view from its folder: metadata.yaml (a text that is not a
/// record reads as an empty one), the tags of tags.yaml and the given
/// collection keys, normalised. Nothing when metadata.yaml cannot be read as
/// UTF-8 text (missing included). Blocking.
[[nodiscard]] std::optional<FieldView> zotero_local_field_view(std::filesystem::path const& paper_folder,
    std::vector<std::string> collections);

/// Paper id to the keys of the collections that list it.
using ZoteroPaperCollections = std::unordered_map<std::string, std::vector<std::string>>;

/// The sync's membership (collection key to the paper ids in it) turned
/// around.
[[nodiscard]] ZoteroPaperCollections zotero_collections_by_paper(
    std::map<std::string, std::vector<std::string>> const& membership);
/// The collection keys holding the paper; empty when it is in none.
[[nodiscard]] std::vector<std::string> paper_collection_keys(ZoteroPaperCollections const& collections,
    std::string_view paper_id);

/// The item's view: authors are the named creators of type "author" (ASCII
/// letter case ignored), the abstract loses its markup, the venue is the
/// first non-blank of proceedingsTitle, publicationTitle and conferenceName,
/// the DOI is normalised (normalize_doi); normalised.
[[nodiscard]] FieldView zotero_remote_field_view(ZoteroItem const& item);

/// The view as compact JSON, keys in field order, strings escaped only where
/// JSON must: the form the remote hash is taken over.
[[nodiscard]] std::string field_view_compact_json(FieldView const& view);

/// The item's child notes as plain text, each trimmed, blank ones dropped,
/// joined by "\n\n---\n\n".
[[nodiscard]] std::string zotero_notes_text(ZoteroItem const& item);
/// The link's notesHash: the content hash of the one text `notes_text`.
[[nodiscard]] std::string zotero_notes_hash(std::string_view notes_text);
/// The content hash of one "key|content type|file name|link mode|URL|state"
/// part per attachment, in the item's order (state "file", "link" or
/// "missing").
[[nodiscard]] std::string zotero_attachments_hash(ZoteroItem const& item);
/// (key, zotero_annotation_hash) of every annotation under the item's
/// attachments, attachment by attachment, then of the item's own.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> zotero_annotation_hash_pairs(ZoteroItem const& item);
/// The same pairs as the link's map; a key met twice keeps its last hash.
[[nodiscard]] std::map<std::string, std::string> zotero_annotation_map(ZoteroItem const& item);
/// The link's remoteHash: the content hash of the remote view's compact JSON,
/// the notes hash, the attachments hash and the annotation map as a compact
/// JSON object.
[[nodiscard]] std::string zotero_remote_hash(FieldView const& remote_view, std::string_view notes_hash,
    std::string_view attachments_hash, std::map<std::string, std::string> const& annotations);

/// The names of the fields ("title", "authors", "abstract", "date", "venue",
/// "doi", "url", "tags", "collections") whose values differ, in that order.
[[nodiscard]] std::vector<std::string> changed_field_view_fields(FieldView const& a, FieldView const& b);

/// Collection keys for which the front end reported the papers' membership;
/// only for these does a paper's local membership count.
using ZoteroReportedCollections = std::set<std::string>;

/// Whether the views differ once both keep only the reported collections.
[[nodiscard]] bool field_view_differs(FieldView const& a, FieldView const& b,
    ZoteroReportedCollections const& reported);

struct ZoteroLinkBases {
    FieldView base_local;
    FieldView base_remote;
};

/// The bases of a paper linked without a merge: the local view as it is, the
/// remote view without tags and collections, so that the next two-way step
/// takes every Zotero tag and collection into the paper and pushes nothing
/// of the paper's own.
[[nodiscard]] ZoteroLinkBases initial_link_bases(FieldView const& local_view, FieldView const& remote_view);

/// A fresh link record: schema 1, the library and key, everything else empty.
[[nodiscard]] ZoteroLink new_zotero_link(std::string library, std::string key);

/// A field that both sides changed to different values.
struct FieldConflict {
    std::string field;  ///< "title", "authors", "abstract", "date", "venue", "doi" or "url".
    std::string local;  ///< Before the merge; authors joined by "; ".
    std::string remote; ///< Likewise.
    ZoteroWinner winner = ZoteroWinner::Zotero;

    friend bool operator==(FieldConflict const&, FieldConflict const&) = default;
};

/// One text field merged: what each side should hold and the new bases.
struct ZoteroTextMerge {
    std::string local;
    std::string remote;
    std::string base_local;
    std::string base_remote;
    std::optional<FieldConflict> conflict;

    friend bool operator==(ZoteroTextMerge const&, ZoteroTextMerge const&) = default;
};

/// A side changed when its value differs from its base. One side changed:
/// its value goes to both (to Zotero only in two-way mode; in pull mode the
/// remote stays and the local base takes the local value, so the change is
/// not offered again). Both changed to one value: that value. Both changed
/// differently: the `prefer` side wins and a conflict names `field`.
[[nodiscard]] ZoteroTextMerge merge_zotero_text_field(std::string_view field, std::string const& local,
    std::string const& base_local, std::string const& remote, std::string const& base_remote, ZoteroWinner prefer,
    ZoteroSyncMode mode);

struct ZoteroSetMerge {
    std::vector<std::string> local;  ///< Also the new local base.
    std::vector<std::string> remote; ///< Also the new remote base.

    friend bool operator==(ZoteroSetMerge const&, ZoteroSetMerge const&) = default;
};

/// Tags or collections merged as sets: additions of both sides united, an
/// element removed on one side removed on the other unless that side added
/// it since its base. In pull mode Zotero keeps its own list. Both lists
/// sorted by bytes, each element once.
[[nodiscard]] ZoteroSetMerge merge_zotero_sets(std::span<std::string const> local,
    std::span<std::string const> remote, std::span<std::string const> base_local,
    std::span<std::string const> base_remote, ZoteroSyncMode mode);

struct FieldMerge {
    FieldView local;  ///< What the paper's files should hold.
    FieldView remote; ///< What the Zotero item should hold.
    FieldView base_local;
    FieldView base_remote;
    std::vector<FieldConflict> conflicts; ///< In field order.
};

/// Merges normalised views field by field. A title that would become empty
/// keeps each side's own title (the bases keep the merged value). Only the
/// reported collections of the local view count; for the others the local
/// base stands.
[[nodiscard]] FieldMerge merge_zotero_fields(FieldView const& local, FieldView const& remote,
    FieldView const& base_local, FieldView const& base_remote, ZoteroReportedCollections const& reported,
    ZoteroWinner prefer, ZoteroSyncMode mode);

/// A conflict as the sync's result reports it.
struct ZoteroConflict {
    std::string paper_id;
    std::string title; ///< The paper's local title before the merge.
    std::string field;
    std::string local;
    std::string remote;
    ZoteroWinner winner = ZoteroWinner::Zotero;

    friend bool operator==(ZoteroConflict const&, ZoteroConflict const&) = default;
};

/// {"paperId", "title", "field", "local", "remote", "winner"}, all texts, in
/// that order.
[[nodiscard]] Json zotero_conflict_json(ZoteroConflict const& conflict);

} // namespace quorval::zotero
