// The research graph at 10,000 papers, 300,000 citations between them and
// 2,000 linked notes: a cold build (assembly from in-memory index answers and
// scan) and a cache hit, which answers a copy without calling any source.
#include "graph/cache.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

using namespace quorval::graph;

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

void BM_GraphColdBuild(benchmark::State& state)
{
    auto const& u = universe();
    auto const sources = sources_of(u, "");
    for (auto _ : state) {
        GraphCache cache;
        auto graph = build_research_graph(u.args, cache, sources);
        benchmark::DoNotOptimize(graph);
    }
}
BENCHMARK(BM_GraphColdBuild)->Unit(benchmark::kMillisecond);

void BM_GraphCacheHit(benchmark::State& state)
{
    auto const& u = universe();
    GraphCache cache;
    (void)build_research_graph(u.args, cache, sources_of(u, "00000000000000aa"));
    GraphSources failing = sources_of(u, "00000000000000aa");
    failing.scan_notes = [](BuildResearchGraphArgs const&) -> NotesScanResult { std::abort(); };
    for (auto _ : state) {
        auto graph = build_research_graph(u.args, cache, failing);
        benchmark::DoNotOptimize(graph);
    }
}
BENCHMARK(BM_GraphCacheHit)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
