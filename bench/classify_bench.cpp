// The manual import's classification of one pasted line and the identifier
// finders it runs, per call, on the kinds of line users paste: each line
// falls through a different number of finders before it is recognised, and a
// plain web address runs them all.
#include <benchmark/benchmark.h>

#include "fetch/manual_input.h"
#include "records/identifiers.h"

#include <string>
#include <string_view>

using namespace quorval;

namespace {

constexpr std::string_view kClassifyBenchLines[] = {
    "https://arxiv.org/abs/2301.01234v2",
    "https://openreview.net/forum?id=abcDEF12345",
    "https://proceedings.neurips.cc/paper_files/paper/2023/hash/0123456789abcdef0123456789abcdef-Abstract-Conference.html",
    "https://proceedings.mlr.press/v202/smith23a.html",
    "  https://doi.org/10.1145/3290605.3300233 ",
    "https://example.org/files/some-paper.PDF?download=1",
    "https://www.example.org/blog/2024/05/a-long-article-about-language-models-and-their-evaluation.html",
};

void classify_manual_input_line(benchmark::State& state)
{
    auto const line = kClassifyBenchLines[state.range(0)];
    state.SetLabel(std::string(line.substr(0, 40)));
    for (auto _ : state)
        benchmark::DoNotOptimize(fetch::classify_manual_input(line));
}
BENCHMARK(classify_manual_input_line)->DenseRange(0, std::size(kClassifyBenchLines) - 1);

// The finders on the line that none of them recognises, where each one
// searches the whole text.
constexpr std::string_view kClassifyBenchMiss = kClassifyBenchLines[6];

void finder_extract_arxiv_id(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(records::extract_arxiv_id(kClassifyBenchMiss));
}
BENCHMARK(finder_extract_arxiv_id);

void finder_extract_openreview_id(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(records::extract_openreview_id(kClassifyBenchMiss));
}
BENCHMARK(finder_extract_openreview_id);

void finder_parse_neurips_identifier(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(records::parse_neurips_identifier(kClassifyBenchMiss));
}
BENCHMARK(finder_parse_neurips_identifier);

void finder_parse_pmlr_identifier(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(records::parse_pmlr_identifier(kClassifyBenchMiss));
}
BENCHMARK(finder_parse_pmlr_identifier);

void finder_extract_doi(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(records::extract_doi(kClassifyBenchMiss));
}
BENCHMARK(finder_extract_doi);

} // namespace

BENCHMARK_MAIN();
