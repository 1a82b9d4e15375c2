// The generated block of a paper's notes.md that holds the Zotero annotations
// which cannot be shown on the PDF (images, ink, annotations of other files,
// or everything when the PDF cannot be measured), so that nothing written in
// Zotero is lost. The block sits between two HTML comment markers and is
// rebuilt whole each time; the text around it is the user's and stays as it is.
#pragma once

#include "base/error.h"
#include "zotero/model.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::zotero {

inline constexpr std::string_view kZoteroAnnotationsStartMarker = "<!-- zotero-annotations:start -->";
inline constexpr std::string_view kZoteroAnnotationsEndMarker = "<!-- zotero-annotations:end -->";

/// One annotation kept for the block. Texts are trimmed and absent when
/// nothing is left; a record always has a text or a comment.
struct AnnotationFallback {
    std::optional<std::string> text;
    std::optional<std::string> comment;
    std::optional<std::string> page_label;
    ZoteroAnnotationKind kind = ZoteroAnnotationKind::Annotation;

    friend bool operator==(AnnotationFallback const&, AnnotationFallback const&) = default;
};

/// Appends the annotation's record, or drops an annotation whose text and
/// comment are both blank.
void push_annotation_fallback(std::vector<AnnotationFallback>& records, ZoteroAnnotation const& annotation);

/// The whole block, from the start marker to the end marker (no line break
/// after it): a heading, then per record either its text as quoted lines
/// followed by "p. <label> - <comment>" (or the part it has), or, without a
/// text, one line "**<Kind> (p. <label>):** <comment>".
[[nodiscard]] std::string render_zotero_annotations_block(std::span<AnnotationFallback const> records);

/// Puts the block of `records` into the folder's notes.md: in place of the
/// existing block, else after the text and a blank line, else alone (a
/// missing notes.md counts as empty). Writes even when nothing changes.
/// Errors: "read notes.md: <reason>", "write notes.md: <reason>".
[[nodiscard]] Result<void> splice_annotations_block(std::filesystem::path const& folder,
    std::span<AnnotationFallback const> records);

/// Replaces the text from `start_marker` to `end_marker` (first occurrences,
/// the end not before the start) in the file with `block`, or appends the
/// block after a blank line when the markers are not there. Without a block,
/// removes the marked text and the blank lines it leaves (nothing happens
/// when the markers are not there). A missing file counts as empty. True when
/// the file was written; nothing is written when the text stays the same.
/// Errors: "read <path>: <reason>", "write <path>: <reason>".
[[nodiscard]] Result<bool> replace_marked_block(std::filesystem::path const& file, std::string_view start_marker,
    std::string_view end_marker, std::optional<std::string_view> block);

/// The paper's PDF in its folder: "<paper_id>.pdf" when that is a file,
/// otherwise the first regular file in listing order whose name has a stem
/// and the extension "pdf" in any letter case; nothing when there is none or
/// the folder cannot be listed. A paper id that is not a plain file name
/// (empty, ".", "..", holding "/" or NUL) skips the first step.
[[nodiscard]] std::optional<std::filesystem::path> find_paper_folder_pdf(std::filesystem::path const& folder,
    std::string_view paper_id);

} // namespace quorval::zotero
