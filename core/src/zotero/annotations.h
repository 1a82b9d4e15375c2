// Zotero annotations carried into a paper folder. Highlights and underlines
// become highlight entries of annotations.json with their rectangles, notes
// and text boxes become free-text boxes on the page; what cannot be placed on
// the paper's PDF goes into the annotations block of notes.md
// (zotero/notes_block.h). Entries made here carry the id "zotero-<key>";
// everything else in annotations.json (the front end's own entries and
// members) is carried through unchanged.
//
// The import only adds entries the file lacks; the sync also removes the
// entries of annotations gone from Zotero and replaces those whose content
// changed, judged by the hashes recorded at the last sync. Neither fails its
// caller: failures are logged and fall back to the notes block. Both block
// (PDFium, files): run them on the blocking pool.
#pragma once

#include "pdf/text.h"
#include "zotero/model.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::zotero {

/// Whether the attachment is a PDF: its content type is "application/pdf"
/// (ASCII case ignored, parameters not allowed), or, without a content type,
/// its file name ends in ".pdf" in any case.
[[nodiscard]] bool zotero_attachment_is_pdf(ZoteroAttachment const& attachment);

/// When an annotation was made, in milliseconds since 1970: the local
/// database's "YYYY-MM-DD HH:MM:SS" (UTC) or the Web API's RFC 3339 text;
/// `now` for a missing, blank or unreadable date.
[[nodiscard]] std::int64_t annotation_created_at_ms(std::optional<std::string_view> date_added,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// The frames of the PDF's pages; nothing without a path, and nothing (with
/// a warning) when the PDF cannot be opened or measured.
[[nodiscard]] std::optional<std::vector<pdf::PageFrame>> measure_pdf_pages(
    std::optional<std::filesystem::path> const& pdf);

/// Annotation key to zotero_annotation_hash of its content: what the sync
/// keeps in the paper's link record between runs.
using AnnotationHashes = std::map<std::string, std::string>;

struct AnnotationImportCounts {
    std::uint64_t sidecar_entries = 0; ///< Entries added to annotations.json.
    std::uint64_t note_records = 0;    ///< Annotations written to the notes block.

    friend bool operator==(AnnotationImportCounts const&, AnnotationImportCounts const&) = default;
};

/// Adds the item's annotations to the paper folder: the annotations of the
/// preferred attachment (else the item's first PDF with a file) as entries
/// of annotations.json, measured against that attachment's local file or
/// `pdf_path`; the rest, and whatever cannot be placed, as the notes block.
/// An entry whose id is already in annotations.json is left as it is, and
/// the file is not written when nothing is added. Never fails.
[[nodiscard]] AnnotationImportCounts import_zotero_annotations(std::filesystem::path const& folder,
    ZoteroItem const& item, std::optional<std::filesystem::path> const& pdf_path,
    std::optional<std::string> const& preferred_attachment_key);

enum class FirstMerge : bool { No, Yes };

struct AnnotationSyncResult {
    /// The hashes to record. When the merge into annotations.json or the
    /// notes block failed, the hashes passed in, so that the next sync
    /// tries again.
    AnnotationHashes hashes;
    /// annotations.json was written or the notes block changed.
    bool changed = false;

    friend bool operator==(AnnotationSyncResult const&, AnnotationSyncResult const&) = default;
};

/// Brings the paper folder up to date with the item's annotations. With
/// FirstMerge::No and hashes equal to `recorded`, touches no file. Otherwise
/// removes the "zotero-" entries of annotations gone since `recorded`,
/// replaces those whose hash changed (in place), adds new ones, leaves the
/// rest, and rewrites the notes block (removing it when nothing falls back).
/// FirstMerge::Yes replaces nothing that exists. Never fails.
[[nodiscard]] AnnotationSyncResult sync_zotero_annotations(std::filesystem::path const& folder,
    ZoteroItem const& item, std::optional<std::filesystem::path> const& pdf_path,
    std::optional<std::string> const& preferred_attachment_key, AnnotationHashes const& recorded, FirstMerge first_merge);

} // namespace quorval::zotero
