// The OpenAlex search answer of a full page (50 works, the genuine sample's
// five works repeated) read into hits, beside nlohmann's bare parse of the
// same bytes: the reading of the text, the mapping of the parsed tree alone,
// and both together as a search answers them. After Google Benchmark's
// figures, the whole answer and the strict parse are each paired with
// nlohmann's parse, batches of 20 a side, in alternating order after a
// warm-up: the medians and the median and range of the per-pair ratios.
#include <benchmark/benchmark.h>

#include "pairs.h"

#include "base/json_strict.h"
#include "discovery/search_mappings.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace quorval;

namespace {

constexpr int kDiscoveryBenchWorks = 50;

// The page as OpenAlex writes it: its meta, then the results.
std::string const& discovery_bench_page()
{
    static std::string const page = [] {
        auto const path = std::filesystem::path(QV_SHARED_DIR) / "fixtures" / "openalex" / "works_sample5.json";
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "missing %s\n", path.c_str());
            std::exit(1);
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        auto const sample = nlohmann::ordered_json::parse(bytes.str());
        auto page_json = nlohmann::ordered_json { { "meta", sample["meta"] }, { "results", nlohmann::ordered_json::array() } };
        for (int i = 0; i < kDiscoveryBenchWorks; ++i)
            page_json["results"].push_back(sample["results"][i % sample["results"].size()]);
        return page_json.dump();
    }();
    return page;
}

void nlohmann_parse_page(benchmark::State& state)
{
    auto const& page = discovery_bench_page();
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(page));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(nlohmann_parse_page);

void openalex_answer_page(benchmark::State& state)
{
    auto const& page = discovery_bench_page();
    for (auto _ : state) {
        auto hits = discovery::parse_openalex_answer(page);
        if (!hits || hits->size() != kDiscoveryBenchWorks)
            state.SkipWithError("the page did not map");
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(openalex_answer_page);

void strict_parse_page(benchmark::State& state)
{
    auto const& page = discovery_bench_page();
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse_strict(page, json::DuplicateKeys::LastWins));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(strict_parse_page);

void openalex_map_parsed_page(benchmark::State& state)
{
    auto const parsed = json::parse_strict(discovery_bench_page(), json::DuplicateKeys::LastWins).value();
    for (auto _ : state)
        benchmark::DoNotOptimize(discovery::openalex_answer_hits(parsed));
}
BENCHMARK(openalex_map_parsed_page);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::print_load_average("discovery_search_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto const& page = discovery_bench_page();
    bool ok = true;
    auto const nlohmann_side = bench::batch_of(20, [&] { benchmark::DoNotOptimize(nlohmann::json::parse(page)); });
    auto const answer = bench::run_pairs(3, 31, bench::batch_of(20, [&] {
        auto hits = discovery::parse_openalex_answer(page);
        ok = ok && hits && hits->size() == kDiscoveryBenchWorks;
        benchmark::DoNotOptimize(hits);
    }), nlohmann_side);
    auto const strict = bench::run_pairs(3, 31, bench::batch_of(20, [&] {
        benchmark::DoNotOptimize(json::parse_strict(page, json::DuplicateKeys::LastWins));
    }), nlohmann_side);
    if (!ok) {
        std::fprintf(stderr, "the page did not map\n");
        return 1;
    }
    bench::print_pairs("parse_openalex_answer / nlohmann parse, 20 pages", "answer", "nlohmann", answer);
    bench::print_pairs("parse_strict / nlohmann parse, 20 pages", "strict", "nlohmann", strict);
    return 0;
}
