// The research graph: papers, notes, works several library papers cite that
// are not in the library (ghosts) and a LaTeX document, joined by citations
// and note links, assembled from the request, the two citation lists of the
// index and the notes scan. The assembly reads its inputs only: no files, no
// database, no failure.
#pragma once

#include "db/graph.h"
#include "graph/graph_request.h"
#include "graph/notes_scan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorval::graph {

struct ResearchGraphNode {
    std::string id;
    /// "paper", "note", "ghost" or "latex".
    std::string kind;
    std::string label;
    std::optional<std::string> fill;
    std::optional<std::string> ring;
    std::optional<std::string> ring_color;
    bool is_root = false;
    friend bool operator==(ResearchGraphNode const&, ResearchGraphNode const&) = default;
};

struct ResearchGraphEdge {
    std::string source;
    std::string target;
    bool dashed = false;
    friend bool operator==(ResearchGraphEdge const&, ResearchGraphEdge const&) = default;
};

struct ResearchGraphMeta {
    std::uint64_t paper_count = 0;
    std::uint64_t note_count = 0;
    std::uint64_t ghost_count = 0;
    std::optional<std::int32_t> min_year;
    std::optional<std::int32_t> max_year;
    /// Empty as assembled; the graph command stamps the request's fingerprint.
    std::string fingerprint;
    friend bool operator==(ResearchGraphMeta const&, ResearchGraphMeta const&) = default;
};

struct ResearchGraph {
    std::vector<ResearchGraphNode> nodes;
    std::vector<ResearchGraphEdge> edges;
    ResearchGraphMeta meta;
    friend bool operator==(ResearchGraph const&, ResearchGraph const&) = default;
};

/// What the index knows of citations, as `db::list_citation_edges` and
/// `db::list_external_citations` give it.
struct IndexCitations {
    std::vector<db::CitationEdge> edges;
    db::ExternalCitations externals;
};

[[nodiscard]] ResearchGraph assemble_research_graph(std::vector<PaperBrief> const& papers, GraphRoot const& root,
    std::vector<ManualLinkSeed> const& manual_links, IndexCitations const& citations, NotesScanResult const& scan);

/// Appends source -> target unless it is a loop or a second edge between the
/// same two nodes in either direction; `keys` remembers the pairs seen.
void add_graph_edge(std::vector<ResearchGraphEdge>& edges, std::unordered_set<std::string>& keys,
    std::string_view source, std::string_view target, bool dashed);

/// The first run of exactly four ASCII digits starting 18, 19, 20 or 21:
/// "2021-05-03" and "May 1999" give a year, "12345" and "c. 1750" none.
[[nodiscard]] std::optional<std::int32_t> publication_year(std::optional<std::string> const& published);

} // namespace quorval::graph
