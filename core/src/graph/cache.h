// Recent research graphs kept in memory, each under its key (universe and
// root) and the fingerprint it was built under, and the build that consults
// them: fingerprint, look up, build on a miss, store.
#pragma once

#include "base/error.h"
#include "graph/assemble.h"
#include "graph/fingerprint.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorval::graph {

/// A graph as the cache holds and hands it out: shared, never changed, so a
/// hit costs no copy of its nodes and edges.
using SharedResearchGraph = std::shared_ptr<ResearchGraph const>;

struct GraphCacheEntry {
    std::string key;
    std::string fingerprint;
    SharedResearchGraph graph;
};

/// At most eight graphs and one per key, oldest first. Thread-safe; the lock
/// is held only to scan, remove and append, never while a graph builds.
class GraphCache {
public:
    static constexpr std::size_t kCapacity = 8;

    /// The graph stored under both `key` and `fingerprint`, or nullptr. A hit
    /// does not make the entry younger.
    [[nodiscard]] SharedResearchGraph get(std::string const& key, std::string const& fingerprint) const;
    /// Replaces any graph of `key`; otherwise, when full, drops the oldest.
    void put(std::string key, std::string fingerprint, SharedResearchGraph graph);
    /// The keys held, oldest first.
    [[nodiscard]] std::vector<std::string> keys() const;

private:
    mutable std::mutex m_mutex;
    std::vector<GraphCacheEntry> m_entries;
};

/// Where a build reads from. Each is called at most once per build, and none
/// on a cache hit.
struct GraphSources {
    /// The request's fingerprint; "" when it could not be computed, which
    /// builds without the cache.
    std::function<std::string(BuildResearchGraphArgs const&)> fingerprint;
    std::function<Result<std::vector<db::CitationEdge>>(std::string const& root_path)> citation_edges;
    std::function<Result<db::ExternalCitations>(std::string const& root_path)> external_citations;
    std::function<NotesScanResult(BuildResearchGraphArgs const&)> scan_notes;
};

/// The graph for `args`, from `cache` when its fingerprint still matches.
/// An index list that fails counts as empty; a graph built that way is
/// answered but not stored, so the next call tries the index again. Never
/// nullptr.
[[nodiscard]] SharedResearchGraph build_research_graph(BuildResearchGraphArgs const& args, GraphCache& cache,
    GraphSources const& sources);

} // namespace quorval::graph
