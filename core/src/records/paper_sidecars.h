// The names a paper folder keeps for its own records: the sidecars beside the
// attachments (metadata.yaml, notes.md, attachments.json ...) and the folders
// the pipeline fills (artifacts, source). A name taken from outside input
// (an attachment entry, a Zotero file name) must keep clear of them, or a
// change meant for an attachment would replace or delete the paper's record.
#pragma once

#include "base/atomic_file.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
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

/// A file of a paper folder, whole; nothing when there is none (no such
/// file, or a path through something that is no folder). A symbolic link in
/// its place is refused (ELOOP): a paper folder must never make us read, and
/// perhaps write back, a file that lives somewhere else. A named pipe, or
/// anything else that is no regular file, is refused at once rather than
/// waited on, or one such folder would stall a whole index build.
[[nodiscard]] files::IoResult<std::optional<std::string>> read_paper_folder_file(std::filesystem::path const& path);

} // namespace quorval::records
