// The step of the Zotero file placement that reads outside bytes apart from
// the download, so that the tests and the fuzz target can run it on an
// archive in memory. Only the zotero module, its tests and its fuzz target
// include this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorval::doctext {
class ZipArchive;
}

namespace quorval::zotero {

/// The page of a zipped web snapshot: the entry whose name after its last
/// "/" is `file_name`, else the first entry ending in ".html" or ".htm" (any
/// letter case), read whole within the archive reader's caps. Nothing when
/// there is no such entry or it cannot be read.
[[nodiscard]] std::optional<std::string> zotero_snapshot_page(doctext::ZipArchive const& archive,
    std::string_view file_name);

} // namespace quorval::zotero
