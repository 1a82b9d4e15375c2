// The first citation_styles_list of a process parses the fifteen built-in
// styles on the event loop: that one-off cost, and the locale files the
// first render of a language parses.
#include <benchmark/benchmark.h>

#include "citations/styles.h"
#include "csl/embedded.h"
#include "csl/locale.h"
#include "csl/style.h"
#include "csl/xml_tree.h"

#include <chrono>
#include <cstdio>

namespace {

// What the first call costs: parsing every built-in style (the cache itself
// is built once per process, so each iteration parses afresh).
void BM_ParseBuiltInStyles(benchmark::State& state)
{
    for (auto _ : state) {
        for (auto const& row : quorval::citations::bundled_styles()) {
            auto style = quorval::csl::parse_style(row.xml);
            benchmark::DoNotOptimize(style);
        }
    }
}
BENCHMARK(BM_ParseBuiltInStyles)->Unit(benchmark::kMillisecond);

// The XML element trees alone, the first half of a style's parse.
void BM_XmlTreesOfBuiltInStyles(benchmark::State& state)
{
    for (auto _ : state) {
        for (auto const& row : quorval::citations::bundled_styles()) {
            auto tree = quorval::csl::parse_xml_tree(row.xml);
            benchmark::DoNotOptimize(tree);
        }
    }
}
BENCHMARK(BM_XmlTreesOfBuiltInStyles)->Unit(benchmark::kMillisecond);

void BM_ParseLocaleFile(benchmark::State& state)
{
    std::string_view text;
    for (auto const& file : quorval::csl::embedded_csl_locales()) {
        if (file.name == "locales-en-US.xml")
            text = file.text;
    }
    for (auto _ : state) {
        auto locale = quorval::csl::parse_locale(text);
        benchmark::DoNotOptimize(locale);
    }
}
BENCHMARK(BM_ParseLocaleFile)->Unit(benchmark::kMicrosecond);

void BM_ListAfterFirstCall(benchmark::State& state)
{
    benchmark::DoNotOptimize(quorval::citations::citation_styles_list_json());
    for (auto _ : state)
        benchmark::DoNotOptimize(quorval::citations::citation_styles_list_json());
}
BENCHMARK(BM_ListAfterFirstCall)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // The real first call, once, before anything else has warmed the cache.
    auto const start = std::chrono::steady_clock::now();
    auto const list = quorval::citations::citation_styles_list_json();
    auto const took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("first citation_styles_list: %.1f ms (%zu bytes)\n", took, list.size());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
