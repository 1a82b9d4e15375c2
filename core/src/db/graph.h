// Reads of the citation graph for the research graph view: the edges between
// library papers, and the cited works outside the library grouped by their
// canonical key with the papers that cite them.
#pragma once

#include "db/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {

/// One connection whose target is a library paper.
struct CitationEdge {
    std::string src_paper_id;
    std::string dst_paper_id;

    bool operator==(CitationEdge const&) const = default;
};

/// One cited work outside the library.
struct ExternalCitationTarget {
    std::string canon;                          ///< The shared `dst_canon`.
    std::string kind;                           ///< `dst_kind` of its first row.
    std::string id;                             ///< `canon` without "arxiv:" or "doi:".
    std::vector<std::string> citing_paper_ids;  ///< Distinct, ascending.
    std::optional<std::string> label;           ///< First non-null `dst_label`.
    std::optional<std::int32_t> year;           ///< First non-null `dst_year`.

    bool operator==(ExternalCitationTarget const&) const = default;
};

using ExternalCitations = std::map<std::string, ExternalCitationTarget, std::less<>>;

/// `canon` without its "arxiv:" prefix, else without "doi:", else whole.
[[nodiscard]] std::string external_target_id(std::string_view canon);

/// Every connection with a library target, rows of every source, in the order
/// the database yields them; a paper citing another under two keys gives the
/// pair twice.
[[nodiscard]] IndexResult<std::vector<CitationEdge>> read_citation_edges(Connection& connection);
/// Every connection without a library target, grouped by key in ascending byte order.
[[nodiscard]] IndexResult<ExternalCitations> read_external_citations(Connection& connection);

/// The two reads above on the universe's index, each one closure.
[[nodiscard]] IndexResult<std::vector<CitationEdge>> list_citation_edges(std::filesystem::path const& universe_root);
[[nodiscard]] IndexResult<ExternalCitations> list_external_citations(std::filesystem::path const& universe_root);

} // namespace quorval::db
