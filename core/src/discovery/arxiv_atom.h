// The reader of every answer of the arXiv query API (Atom), shared by the
// arXiv search, the new-submissions feed, the Hacker News feed's lookup and
// the alphaXiv enrichment. It never fails: a document that stops being
// readable gives the entries completed before that point.
#pragma once

#include "discovery/search_hit.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorval::discovery {

struct ArxivAtomEntry {
    SearchHit hit;
    /// The primary category first, then the others in document order, each once.
    std::vector<std::string> categories;
    /// The trimmed text of the entry's `published` element.
    std::optional<std::string> published;

    friend bool operator==(ArxivAtomEntry const&, ArxivAtomEntry const&) = default;
};

/// The entries of an Atom document, in document order, each with its hit
/// (source "arxiv"). Entries without a title, arXiv's error entries (an id
/// holding "/api/errors") and entries whose id gives no arXiv identifier are
/// left out. An old-style identifier keeps its archive ("nucl-ex/0408020").
[[nodiscard]] std::vector<ArxivAtomEntry> parse_arxiv_atom(std::string_view body);

/// Entries by the lower-cased arXiv identifier of their hit.
using ArxivEntryIndex = std::unordered_map<std::string, ArxivAtomEntry>;

/// Adds every entry whose hit has an arXiv identifier to `index` under that
/// identifier lower-cased; a later entry replaces an earlier one of the same
/// key, entries without an identifier are dropped.
void index_hits_by_key(std::vector<ArxivAtomEntry> entries, ArxivEntryIndex& index);

} // namespace quorval::discovery
