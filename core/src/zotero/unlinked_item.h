// A Zotero item that no paper is linked to yet, met during a sync pass: left
// alone, linked to the paper of the universe that already holds it, or
// imported as a new paper. A paper that gets linked receives the item's tags,
// files, notes and annotations and a zotero.json, so that later passes keep
// it in step like every other linked paper.
//
// Blocking (files, downloads, the arXiv import): run it on the blocking pool.
#pragma once

#include "base/error.h"
#include "zotero/sync_context.h"

#include <map>
#include <optional>
#include <string>

namespace quorval::zotero {

struct ZoteroDedupIndex;
struct ZoteroItem;

/// Finds the paper that holds `item` (zotero_dedup_index_find) and links it;
/// without one, imports the item when the run imports new items. Nothing is
/// returned when the item is left alone: it matches a paper that an entry of
/// `links` already stands for (counted in `duplicates`), or it matches none
/// and new items are not imported. Otherwise the new entry, whose paper is
/// then registered in `index`; the caller adds it to its links. An arXiv
/// import that refuses the item as already imported, naming a paper of the
/// universe, links that paper instead. Counters and changed paper ids go
/// straight into the context's summary.
///
/// Errors: a failed import's reason; "existing paper '<id>' folder missing on
/// disk" for a match whose folder is gone (nothing is written then); "paper
/// metadata.yaml is unreadable" (the tags, files, notes and annotations placed
/// before stay, the link is not written); write_zotero_link's error.
[[nodiscard]] Result<std::optional<ZoteroLinkedPaper>> sync_unlinked_zotero_item(ZoteroSyncContext& ctx,
    ZoteroDedupIndex& index, std::map<std::string, ZoteroLinkedPaper> const& links, ZoteroItem const& item);

} // namespace quorval::zotero
