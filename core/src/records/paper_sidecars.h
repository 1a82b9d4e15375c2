// The names a paper folder keeps for its own records: the sidecars beside the
// attachments (metadata.yaml, notes.md, attachments.json ...) and the folders
// the pipeline fills (artifacts, source). A name taken from outside input
// (an attachment entry, a Zotero file name) must keep clear of them, or a
// change meant for an attachment would replace or delete the paper's record.
#pragma once

#include <array>
#include <string_view>

namespace quorval::records {

/// Every such name, in lower case.
inline constexpr std::array<std::string_view, 16> kPaperSidecarNames = {
    "metadata.yaml", "tags.yaml", "notes.md", "links.yaml", "links.json", "attachments.json", "annotations.json",
    "reading-state.json", "references.json", "fulltext.txt", "fulltext.ocr.json", "openalex.json", "crossref.json",
    "zotero.json", "artifacts", "source",
};

/// Whether `name` (one file name, not a path) is one of them, ASCII letter
/// case ignored: the same universe may be opened where file names ignore case.
[[nodiscard]] bool is_paper_sidecar_name(std::string_view name);

} // namespace quorval::records
