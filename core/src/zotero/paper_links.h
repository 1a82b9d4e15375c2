// The links of paper folders to Zotero items that the import, the sync and
// the pushes share: finding a universe's linked papers, writing or completing
// the link of a paper to an item, and the folder a paper id names.
#pragma once

#include "base/error.h"
#include "zotero/link.h"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::rt {
class Clock;
}

namespace quorval::zotero {

struct ZoteroItem;

/// The linked papers of the universe: collect_zotero_linked_papers, which
/// lists them by folder name. Two folders linked to one item both appear;
/// the caller decides which counts. Never fails. Blocking.
[[nodiscard]] std::vector<LinkedPaper> scan_zotero_links(std::filesystem::path const& root);

/// The folder of the paper `paper_id` (from the index database or a link
/// map): `root` joined with the id. Errors "invalid paper id: \"…\"" when the
/// id is not one plain folder name, and "paper folder is a symbolic link: …"
/// when a link stands in the folder's place, since either would lead a write
/// out of the universe.
[[nodiscard]] Result<std::filesystem::path> zotero_paper_folder(std::filesystem::path const& root,
    std::string_view paper_id);

/// Links the paper in `folder` to `item` after an import or a push. A folder
/// already linked to the item gains the `files` it does not list yet (in the
/// given order; nothing else changes). A folder linked to another item that
/// Zotero still has keeps its link. Otherwise a new link is written with the
/// item's version, hashes, attachment keys, the given files and the bases of
/// a fresh link (initial_link_bases). True when zotero.json was written;
/// false when nothing changed or the paper's metadata.yaml cannot be read.
/// Errors are write_zotero_link's. Blocking.
[[nodiscard]] Result<bool> link_imported_zotero_item(std::filesystem::path const& folder, ZoteroItem const& item,
    std::span<std::string const> files);
/// The same with the wall time of `clock` for the record's syncedAt.
[[nodiscard]] Result<bool> link_imported_zotero_item(std::filesystem::path const& folder, ZoteroItem const& item,
    std::span<std::string const> files, rt::Clock const& clock);

} // namespace quorval::zotero
