// A paper's tag file "tags.yaml" as the Zotero import and sync see it: read
// leniently for the field views, and merged with an item's tags. The file's
// form and its reader are the pipeline's (pipeline/finish_stages.h:
// render_tags_yaml, read_tags_file_blocking), so every writer agrees.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quorval::zotero {

/// The tags of the folder's "tags.yaml", in file order with repeats kept;
/// empty when the file is missing, unreadable, not YAML or holds no list.
/// Blocking.
[[nodiscard]] std::vector<std::string> read_tags_yaml(std::filesystem::path const& paper_folder);

/// Merges `tags` into the folder's "tags.yaml": the stored tags and the given
/// ones (bytes that are not UTF-8 replaced by U+FFFD, trimmed, blank ones
/// dropped), sorted by bytes, each once. True when
/// the file was written; false when the folder path or `tags` is empty or the
/// merged list equals the stored one (order included). A file that is there
/// but cannot be read or is not YAML is left as it is, with the reader's
/// error ("read tags.yaml: …", "parse tags.yaml: …"): rewriting it would drop
/// the tags it holds. A failed write is "write tags.yaml: …". Blocking.
[[nodiscard]] Result<bool> write_zotero_tags(std::filesystem::path const& paper_folder,
    std::span<std::string const> tags);

} // namespace quorval::zotero
