/*
 * Keeps finished research graphs in memory under one lock and builds a graph when no stored one
 * fits. A build takes the fingerprint, asks the cache, and on a miss reads the citation lists and
 * the notes side by side, assembles them and stores the result. The fingerprint comes before the
 * reads, so a change that alters it during a build makes the next request miss instead of finding
 * an outdated graph.
 */
#include "graph/cache.h"

#include "base/log.h"

#include <algorithm>
#include <future>
#include <utility>

namespace quorval::graph {

SharedResearchGraph GraphCache::get(std::string const& key, std::string const& fingerprint) const
{
    std::lock_guard const lock(m_mutex);
    for (auto const& entry : m_entries) {
        if (entry.key == key && entry.fingerprint == fingerprint)
            return entry.graph;
    }
    return nullptr;
}

void GraphCache::put(std::string key, std::string fingerprint, SharedResearchGraph graph)
{
    // A graph pushed out is released after the lock: freeing 300,000 edges
    // must not hold up the callers that only look.
    SharedResearchGraph released;
    // Declared after `released`, so it is destroyed first: the mutex is free again before the old
    // graph goes.
    std::lock_guard const lock(m_mutex);
    auto const same_key = std::find_if(m_entries.begin(), m_entries.end(),
        [&](GraphCacheEntry const& entry) { return entry.key == key; });
    if (same_key != m_entries.end()) {
        released = std::move(same_key->graph);
        m_entries.erase(same_key);
    } else if (m_entries.size() >= kCapacity) {
        released = std::move(m_entries.front().graph);
        m_entries.erase(m_entries.begin());
    }
    // The old entry is erased before this append, so the list stays within eight and a replaced
    // key moves to the young end: with a to h stored, putting a again gives b to h, then a.
    m_entries.push_back(GraphCacheEntry { std::move(key), std::move(fingerprint), std::move(graph) });
}

std::vector<std::string> GraphCache::keys() const
{
    std::lock_guard const lock(m_mutex);
    std::vector<std::string> out;
    for (auto const& entry : m_entries)
        out.push_back(entry.key);
    return out;
}

SharedResearchGraph build_research_graph(BuildResearchGraphArgs const& args, GraphCache& cache,
    GraphSources const& sources)
{
    auto const fingerprint = sources.fingerprint(args);
    auto const key = graph_cache_key(args.root_path, args.root);
    if (!fingerprint.empty()) {
        if (auto hit = cache.get(key, fingerprint))
            return hit;
    }

    // The index answers on its own connection thread while this one reads
    // the notes, so the slower of the two sets the pace.
    auto citations_job = std::async(std::launch::async, [&] {
        auto edges = sources.citation_edges(args.root_path);
        auto externals = sources.external_citations(args.root_path);
        return std::pair(std::move(edges), std::move(externals));
    });
    // The job holds references to `args` and `sources`. They stay valid even if this scan throws,
    // because the future of std::async waits for its thread when destroyed.
    auto const scan = sources.scan_notes(args);
    auto [edges, externals] = citations_job.get();

    IndexCitations citations;
    bool complete = true;
    if (edges) {
        citations.edges = std::move(*edges);
    } else {
        complete = false;
        log::warn("quorval::graph", "citation edges unavailable for the research graph", { { "error", edges.error() } });
    }
    if (externals) {
        citations.externals = std::move(*externals);
    } else {
        complete = false;
        log::warn("quorval::graph", "external citations unavailable for the research graph",
            { { "error", externals.error() } });
    }

    // Held as non-const until the fingerprint is stamped in; once `put` has shared it, other
    // threads may be reading it.
    auto graph = std::make_shared<ResearchGraph>(
        assemble_research_graph(args.papers, args.root, args.manual_links, citations, scan));
    graph->meta.fingerprint = fingerprint;
    if (!fingerprint.empty() && complete)
        cache.put(key, fingerprint, graph);
    return graph;
}

} // namespace quorval::graph
