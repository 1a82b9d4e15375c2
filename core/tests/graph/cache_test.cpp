#include <gtest/gtest.h>

#include "graph/cache.h"

#include <atomic>
#include <string>

using namespace quorval;
using namespace quorval::graph;

namespace {

// The label is the one thing that tells these graphs apart, so a cache hit can be traced back to
// the put that stored it.
ResearchGraph graph_named(std::string const& label)
{
    ResearchGraph graph;
    graph.nodes.push_back(ResearchGraphNode { "ov://paper/" + label, "paper", label, "#94a3b8", {}, {}, false });
    return graph;
}

SharedResearchGraph shared(ResearchGraph graph) { return std::make_shared<ResearchGraph const>(std::move(graph)); }

// Sources that count their calls and answer from what the test sets.
struct CountingSources {
    std::atomic<int> fingerprints = 0;
    // Shared by both index callbacks, so one full build adds 2.
    std::atomic<int> index_reads = 0;
    std::atomic<int> scans = 0;
    std::string fingerprint = "00000000000000aa";
    // Makes only citation_edges fail; external_citations still succeeds.
    bool index_fails = false;

    // The callbacks capture this and read the fields when called, so the struct must outlive the
    // returned sources and must not move.
    GraphSources sources()
    {
        return GraphSources {
            .fingerprint = [this](BuildResearchGraphArgs const&) { ++fingerprints; return fingerprint; },
            .citation_edges = [this](std::string const&) -> Result<std::vector<db::CitationEdge>> {
                // Counted before the failure check, so a failed query counts as a read too.
                ++index_reads;
                if (index_fails)
                    return std::unexpected("no index");
                return std::vector<db::CitationEdge> { { "a", "b" } };
            },
            .external_citations = [this](std::string const&) -> Result<db::ExternalCitations> {
                ++index_reads;
                return db::ExternalCitations {};
            },
            .scan_notes = [this](BuildResearchGraphArgs const&) {
                ++scans;
                // The note links to paper a alone. Paper b joins the graph only through the
                // citation edge a to b, which is why losing the index lowers the paper count from
                // 2 to 1.
                return NotesScanResult { { { "/u/notes/x.md", "X" } }, { { "/u/notes/x.md", "ov://paper/a" } } };
            },
        };
    }
};

BuildResearchGraphArgs request()
{
    BuildResearchGraphArgs args;
    args.root_path = "/u";
    args.papers = { { "a", "/u/a", "A", "2001" }, { "b", "/u/b", "B", "2002" } };
    return args;
}

} // namespace

TEST(GraphCache, KeepsEightKeysAndOneGraphPerKey)
{
    GraphCache cache;
    for (int i = 0; i < 8; ++i)
        cache.put("k" + std::to_string(i), "f", shared(graph_named(std::to_string(i))));
    cache.put("k3", "g", shared(graph_named("3 again"))); // Replaces, evicts nothing.
    // Storing k3 again moves it behind k7, so it now counts as the youngest key and outlives k4 to
    // k7.
    EXPECT_EQ(cache.keys(), (std::vector<std::string> { "k0", "k1", "k2", "k4", "k5", "k6", "k7", "k3" }));
    cache.put("k8", "f", shared(graph_named("8"))); // The ninth key pushes out the oldest.
    EXPECT_EQ(cache.keys(), (std::vector<std::string> { "k1", "k2", "k4", "k5", "k6", "k7", "k3", "k8" }));

    struct Case {
        std::string key;
        std::string fingerprint;
        std::optional<std::string> label;
    };
    // k0 was evicted, k3 answers only to its newer fingerprint g, and k1 asked with F instead of f
    // shows that fingerprints are compared exactly.
    Case const cases[] = {
        { "k0", "f", std::nullopt }, { "k3", "f", std::nullopt }, { "k3", "g", "3 again" }, { "k8", "f", "8" },
        { "k1", "F", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key + "/" + c.fingerprint);
        auto const hit = cache.get(c.key, c.fingerprint);
        // Must stop the test on a mismatch, because the label is dereferenced below whenever there
        // is a hit.
        ASSERT_EQ(hit != nullptr, c.label.has_value());
        if (hit) {
            EXPECT_EQ(hit->nodes.at(0).label, *c.label);
        }
    }
    // A hit does not make an entry younger.
    EXPECT_NE(cache.get("k1", "f"), nullptr);
    // The eight keys run from k1 to k8 here. Had the hit above refreshed k1, this put would have
    // evicted k2 instead.
    cache.put("k9", "f", shared(graph_named("9")));
    EXPECT_EQ(cache.get("k1", "f"), nullptr);
}

TEST(BuildResearchGraph, AHitTouchesNeitherIndexNorNotes)
{
    GraphCache cache;
    CountingSources counting;
    auto const first = build_research_graph(request(), cache, counting.sources());
    EXPECT_EQ(first->meta.fingerprint, counting.fingerprint);
    EXPECT_EQ(first->meta.paper_count, 2u);
    EXPECT_EQ(counting.index_reads, 2);
    EXPECT_EQ(counting.scans, 1);

    auto const second = build_research_graph(request(), cache, counting.sources());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(second, first); // The stored graph itself, not a copy.
    // The fingerprint is computed on every build, since it decides whether the stored graph still
    // holds.
    EXPECT_EQ(counting.fingerprints, 2);
    EXPECT_EQ(counting.index_reads, 2);
    EXPECT_EQ(counting.scans, 1);

    // A changed fingerprint builds afresh and replaces the key's entry.
    counting.fingerprint = "00000000000000bb";
    auto const third = build_research_graph(request(), cache, counting.sources());
    EXPECT_EQ(third->meta.fingerprint, "00000000000000bb");
    EXPECT_EQ(counting.scans, 2);
    EXPECT_EQ(cache.keys().size(), 1u);
}

TEST(BuildResearchGraph, StoresOnlyWhatWasBuiltFromEverySource)
{
    struct Case {
        std::string name;
        std::string fingerprint;
        bool index_fails;
        // Number of cache keys after the first build.
        std::size_t stored;
        std::uint64_t papers; // Without citations, only the paper the note links to.
    };
    Case const cases[] = {
        { "complete build", "00000000000000aa", false, 1, 2 },
        { "index query failed", "00000000000000aa", true, 0, 1 },
        { "no fingerprint", "", false, 0, 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GraphCache cache;
        CountingSources counting;
        counting.fingerprint = c.fingerprint;
        counting.index_fails = c.index_fails;
        auto const graph = build_research_graph(request(), cache, counting.sources());
        EXPECT_EQ(graph->meta.paper_count, c.papers);
        EXPECT_EQ(graph->meta.note_count, 1u);
        // The graph reports its fingerprint even when it is not stored.
        EXPECT_EQ(graph->meta.fingerprint, c.fingerprint);
        EXPECT_EQ(cache.keys().size(), c.stored);
        (void)build_research_graph(request(), cache, counting.sources());
        // A stored graph answers the second build, leaving one scan; otherwise the notes are
        // scanned again.
        EXPECT_EQ(counting.scans, c.stored == 1 ? 1 : 2);
    }
}
