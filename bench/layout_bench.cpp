// The graph layout on generated graphs of 1,000 to 20,000 nodes (average
// degree 5, typical view settings, 300 ticks at most) against d3-force under
// node on the same graphs and settings, in the same run. The peer's time is
// its tick loop alone, measured inside node (start-up and JSON excluded); it
// needs scripts/install-test-node-deps and is skipped with a message without it.
// "threads" runs ours on one thread and on the default team; their positions
// must be the same bits, which the benchmark checks.
//
// After Google Benchmark's figures, ours on the default team and d3-force
// run as a warm-up pair and three pairs in alternating order at each size
// (QV_BENCH_NODES lists the sizes, "1000,5000,10000,20000" unless set): the
// medians and the median and range of the per-pair ratios.
#include <benchmark/benchmark.h>

#include "pairs.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "graph/layout/layout_solver.h"
#include "graph/layout_peer.h"
#include "support/temp_folder.h"

using namespace quorval;
using namespace quorval::graph::layout;

namespace {

test::LayoutRequest const& request_for(std::size_t count)
{
    static std::map<std::size_t, test::LayoutRequest> made;
    auto [it, fresh] = made.try_emplace(count);
    if (fresh)
        it->second = test::random_layout_request(count, 5, 42);
    return it->second;
}

LayoutResult run_ours(test::LayoutRequest const& request, unsigned threads)
{
    auto state = layout_graph_prepare(request.nodes, request.edges, request.params, nullptr, { threads });
    return layout_graph_solve(state, {});
}

void BM_LayoutOurs(benchmark::State& state)
{
    auto const& request = request_for(static_cast<std::size_t>(state.range(0)));
    unsigned const threads = static_cast<unsigned>(state.range(1));
    LayoutResult result;
    for (auto _ : state) {
        result = run_ours(request, threads);
        benchmark::DoNotOptimize(result.positions.data());
    }
    state.counters["ticks"] = result.ticks;
    if (threads != 1) {
        auto const single = run_ours(request, 1);
        bool same = single.positions.size() == result.positions.size();
        for (std::size_t i = 0; same && i < single.positions.size(); ++i) {
            same = std::memcmp(&single.positions[i].x, &result.positions[i].x, sizeof(double)) == 0
                && std::memcmp(&single.positions[i].y, &result.positions[i].y, sizeof(double)) == 0;
        }
        if (!same)
            state.SkipWithError("threaded positions differ from the single-threaded ones");
    }
}

void BM_LayoutD3Force(benchmark::State& state)
{
    std::filesystem::path const modules = QV_TEST_NODE_MODULES;
    if (auto const missing = test::layout_peer_missing(modules)) {
        state.SkipWithError(missing->c_str());
        return;
    }
    auto const& request = request_for(static_cast<std::size_t>(state.range(0)));
    test::TempFolder work("layout-bench");
    std::uint32_t ticks = 0;
    for (auto _ : state) {
        auto const peer = test::run_layout_peer(request, QV_D3_LAYOUT_SCRIPT, modules, work.path());
        if (!peer) {
            state.SkipWithError("node failed");
            return;
        }
        ticks = peer->ticks;
        state.SetIterationTime(peer->millis / 1000);
    }
    state.counters["ticks"] = ticks;
}

} // namespace

BENCHMARK(BM_LayoutOurs)
    ->ArgsProduct({ { 1000, 5000, 10000, 20000 }, { 1, 0 } })
    ->ArgNames({ "nodes", "threads" })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_LayoutD3Force)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->ArgName("nodes")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::print_load_average("layout_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::path const modules = QV_TEST_NODE_MODULES;
    if (auto const missing = test::layout_peer_missing(modules)) {
        std::printf("d3-force pairs skipped: %s\n", missing->c_str());
        return 0;
    }
    char const* listed = std::getenv("QV_BENCH_NODES");
    std::stringstream sizes(listed != nullptr && *listed != '\0' ? listed : "1000,5000,10000,20000");
    test::TempFolder work("layout-bench");
    for (std::string item; std::getline(sizes, item, ',');) {
        auto const count = static_cast<std::size_t>(std::stoul(item));
        auto const& request = request_for(count);
        bool failed = false;
        auto const ours = [&] {
            bench::Stopwatch const watch;
            auto const result = run_ours(request, 0);
            double const took = watch.ms();
            benchmark::DoNotOptimize(result.positions.data());
            return took;
        };
        // The peer's own figure: its tick loop, measured inside node.
        auto const d3 = [&] {
            auto const peer = test::run_layout_peer(request, QV_D3_LAYOUT_SCRIPT, modules, work.path());
            failed = failed || !peer;
            return peer ? peer->millis : 0.0;
        };
        auto const times = bench::run_timed_pairs(1, 3, ours, d3);
        if (failed) {
            std::printf("d3-force pairs skipped: node failed\n");
            return 1;
        }
        auto const what = std::to_string(count) + " nodes: layout / d3-force";
        bench::print_pairs(what.c_str(), "ours", "d3-force", times);
    }
    return 0;
}
