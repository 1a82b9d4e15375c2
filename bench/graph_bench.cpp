// The research graph at 10,000 papers, 300,000 citations between them and
// 2,000 linked notes: a cold build (assembly from in-memory index answers and
// scan, which the sources hand over as copies, as the index does) and a cache
// hit, which calls no source. Each is paired, alternating, against copying
// the assembled graph (what a hit used to cost); the aims are absolute:
// a hit within 50 ms, a cold build within 1 s. The graph's JSON form, which
// the command adds to either, is timed too, and a digest of the graph shows
// that the answer stays the same.
//
//   graph_bench [rounds=15]
#include "graph/cache.h"
#include "graph/graph_records.h"
#include "pairs.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using namespace quorval::graph;
namespace bench = quorval::bench;

struct Universe {
    BuildResearchGraphArgs args;
    IndexCitations citations;
    NotesScanResult scan;
};

Universe const& universe()
{
    static Universe const built = [] {
        Universe u;
        u.args.root_path = "/bench/u";
        std::mt19937 random(7);
        for (int i = 0; i < 10'000; ++i) {
            auto const id = "paper-" + std::to_string(i);
            u.args.papers.push_back({ id, "/bench/u/papers/" + id, "Title " + std::to_string(i),
                std::to_string(1950 + static_cast<int>(random() % 75)) + "-01-01" });
        }
        for (int i = 0; i < 300'000; ++i)
            u.citations.edges.push_back({ "paper-" + std::to_string(random() % 10'000),
                "paper-" + std::to_string(random() % 10'000) });
        for (int i = 0; i < 2'000; ++i) {
            auto const canon = "doi:10.1/ext-" + std::to_string(i);
            u.citations.externals.emplace(canon,
                quorval::db::ExternalCitationTarget { canon, "doi", canon.substr(4),
                    { "paper-" + std::to_string(i), "paper-" + std::to_string(i + 1) }, std::nullopt, std::nullopt });
        }
        for (int i = 0; i < 2'000; ++i) {
            auto const path = "/bench/u/notes/note-" + std::to_string(i) + ".md";
            u.scan.notes.push_back({ path, "Note " + std::to_string(i) });
            u.scan.links.push_back({ path, "ov://paper/paper-" + std::to_string(random() % 10'000) });
            u.scan.links.push_back({ path, "/bench/u/notes/note-" + std::to_string(random() % 2'000) + ".md" });
        }
        return u;
    }();
    return built;
}

GraphSources sources_of(Universe const& u, std::string fingerprint)
{
    return GraphSources {
        .fingerprint = [fingerprint](BuildResearchGraphArgs const&) { return fingerprint; },
        .citation_edges = [&u](std::string const&) -> quorval::Result<std::vector<quorval::db::CitationEdge>> {
            return u.citations.edges;
        },
        .external_citations = [&u](std::string const&) -> quorval::Result<quorval::db::ExternalCitations> {
            return u.citations.externals;
        },
        .scan_notes = [&u](BuildResearchGraphArgs const&) { return u.scan; },
    };
}

// FNV-1a over every node and edge, in order.
std::uint64_t digest(ResearchGraph const& graph)
{
    std::uint64_t hash = 1469598103934665603ull;
    auto const add = [&](std::string_view text) {
        for (unsigned char const c : text)
            hash = (hash ^ c) * 1099511628211ull;
        hash = (hash ^ 0xff) * 1099511628211ull;
    };
    for (auto const& node : graph.nodes) {
        add(node.id);
        add(node.kind);
        add(node.label);
        add(node.fill.value_or("-"));
        add(node.ring.value_or("-"));
        add(node.ring_color.value_or("-"));
        add(node.is_root ? "r" : "n");
    }
    for (auto const& edge : graph.edges) {
        add(edge.source);
        add(edge.target);
        add(edge.dashed ? "d" : "s");
    }
    add(std::to_string(graph.meta.paper_count) + "/" + std::to_string(graph.meta.note_count) + "/"
        + std::to_string(graph.meta.ghost_count));
    return hash;
}

} // namespace

int main(int argc, char** argv)
{
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: graph_bench [rounds]\n");
        return 1;
    }
    bench::print_load_average("graph_bench");
    auto const& u = universe();
    auto const cold_sources = sources_of(u, "");
    GraphCache cache;
    auto const stored = build_research_graph(u.args, cache, sources_of(u, "00000000000000aa"));
    auto const& graph = *stored;
    std::printf("graph: %zu nodes, %zu edges, digest %016llx\n", graph.nodes.size(), graph.edges.size(),
        static_cast<unsigned long long>(digest(graph)));
    GraphSources hit_sources = sources_of(u, "00000000000000aa");
    hit_sources.scan_notes = [](BuildResearchGraphArgs const&) -> NotesScanResult { std::abort(); };

    std::size_t seen = 0;
    auto const cold = [&] {
        GraphCache fresh;
        seen += build_research_graph(u.args, fresh, cold_sources)->edges.size();
    };
    auto const hit = [&] { seen += build_research_graph(u.args, cache, hit_sources)->edges.size(); };
    auto const copy = [&] {
        ResearchGraph copied = graph;
        seen += copied.edges.size();
    };
    auto const hits = bench::run_pairs(3, rounds, hit, copy);
    bench::print_pairs("cache hit / copy of the graph", "hit", "copy", hits);
    std::printf("cache hit: median %.3f ms, aim <= 50 ms: %s\n", bench::median(hits.a_ms),
        bench::median(hits.a_ms) <= 50 ? "met" : "MISSED");
    auto const colds = bench::run_pairs(1, rounds, cold, copy);
    bench::print_pairs("cold build / copy of the graph", "cold", "copy", colds);
    std::printf("cold build: median %.3f ms, aim <= 1000 ms: %s\n", bench::median(colds.a_ms),
        bench::median(colds.a_ms) <= 1000 ? "met" : "MISSED");

    std::vector<double> json_ms;
    for (int round = 0; round < rounds; ++round) {
        bench::Stopwatch watch;
        auto const json = research_graph_to_json(graph);
        json_ms.push_back(watch.ms());
        seen += json.size();
    }
    std::printf("research_graph_to_json: median %.3f ms\n", bench::median(json_ms));
    return seen == 0 ? 1 : 0;
}
