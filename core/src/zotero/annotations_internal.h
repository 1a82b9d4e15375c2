// The pure steps of the annotation import and sync, apart from their files,
// so that the tests and the fuzz target can run them on text: reading a
// Zotero position, turning annotations into entries, and merging entries
// into the text of an annotations.json. Only the zotero module, its tests
// and its fuzz target include this header.
#pragma once

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/json.h"
#include "pdf/text.h"
#include "records/paper_sidecars.h"
#include "zotero/model.h"
#include "zotero/notes_block.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::zotero {

using records::read_paper_folder_file;

/// Zotero's position of an annotation on its page, in PDF points of the
/// page's unrotated space (origin at the lower left).
struct ZoteroPosition {
    std::optional<std::uint32_t> page_index;
    /// [x1, y1, x2, y2] each, as written (not sorted).
    std::optional<std::vector<std::array<double, 4>>> rects;

    friend bool operator==(ZoteroPosition const&, ZoteroPosition const&) = default;
};

/// Reads the position text; nothing when it is not one JSON object, when
/// "pageIndex" or "rects" occurs twice or has the wrong type, when a rectangle
/// is not four numbers, or when "pageIndex" is not a whole number below 2^32.
/// Other members are ignored and null counts as absent.
[[nodiscard]] std::optional<ZoteroPosition> parse_zotero_position(std::string_view text);

/// What the annotations of one list become, in ascending sort-index order.
struct AnnotationEntries {
    std::vector<Json> highlights;
    std::vector<Json> free_text;
    std::vector<AnnotationFallback> fallback;
};

/// Converts annotations into entries; without frames nothing can be placed
/// on a page, so everything with text falls back. `now` stands in for a
/// missing or unreadable date.
[[nodiscard]] AnnotationEntries convert_zotero_annotations(std::span<ZoteroAnnotation const> annotations,
    std::optional<std::vector<pdf::PageFrame>> const& frames, std::chrono::system_clock::time_point now);

/// A merge's outcome: the new text of annotations.json, or nothing when the
/// file stays as it is; and how many entries it gained.
struct SidecarMerge {
    std::optional<std::string> text;
    std::size_t added = 0;
};

/// Appends the entries whose id the file lacks. `existing` is the file's text,
/// nothing when there is no file. Errors: "existing annotations.json is not
/// valid JSON: <reason>", "existing annotations.json is not a JSON object",
/// "serialize annotations.json: <reason>".
[[nodiscard]] Result<SidecarMerge> merge_imported_annotations(std::optional<std::string_view> existing,
    AnnotationEntries const& entries);

/// Removes the entries whose id is in `removed`, replaces those whose id is
/// in `changed` with the new entry of that id, appends new ids, keeps the
/// rest. No text when the document comes out as it was read; no file and no
/// entries gives no file. Errors as for the import.
[[nodiscard]] Result<SidecarMerge> merge_synced_annotations(std::optional<std::string_view> existing,
    AnnotationEntries const& entries, std::set<std::string> const& changed, std::set<std::string> const& removed);

} // namespace quorval::zotero
