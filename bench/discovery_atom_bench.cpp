// The arXiv Atom reader on a 50-entry answer (the ten entries of a genuine
// search answer, five times over) against expat parsing the same bytes with
// no handlers, and with empty handlers for tags and text (expat's own cost of
// reporting the events): the reader's own cost is what lies above them.
// After Google Benchmark's figures, the reader is paired with each expat
// form, batches of 100 parses a side, in alternating order after a warm-up:
// the medians and the median and range of the per-pair ratios.
#include <benchmark/benchmark.h>

#include "pairs.h"

#include "discovery/arxiv_atom.h"
#include "support/shared_fixtures.h"
#include "support/text_files.h"

#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quorval;

namespace {

std::string fifty_entry_feed()
{
    auto const path = test::shared_fixture("fixtures/arxiv/api/q_testing.atom.xml");
    if (auto const missing = test::missing_shared_fixture(path)) {
        std::fprintf(stderr, "%s\n", missing->c_str());
        std::exit(1);
    }
    auto const whole = test::read_text(path);
    auto const first = whole.find("<entry>");
    auto const last = whole.rfind("</entry>") + std::string("</entry>").size();
    auto const entries = whole.substr(first, last - first);
    std::string feed = whole.substr(0, first);
    for (int copy = 0; copy < 5; ++copy)
        feed += entries + "\n";
    return feed + whole.substr(last);
}

bool read_atom_once(std::string const& feed)
{
    auto entries = discovery::parse_arxiv_atom(feed);
    benchmark::DoNotOptimize(entries);
    return entries.size() == 50;
}

void on_bench_start(void*, XML_Char const*, XML_Char const**) { }
void on_bench_end(void*, XML_Char const*) { }
void on_bench_text(void*, XML_Char const*, int) { }

enum class EmptyHandlers : bool { No, Yes };

bool expat_parse_once(std::string const& feed, EmptyHandlers handlers)
{
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (handlers == EmptyHandlers::Yes) {
        XML_SetElementHandler(parser, on_bench_start, on_bench_end);
        XML_SetCharacterDataHandler(parser, on_bench_text);
    }
    auto const status = XML_Parse(parser, feed.data(), static_cast<int>(feed.size()), XML_TRUE);
    XML_ParserFree(parser);
    return status == XML_STATUS_OK;
}

void BM_ParseArxivAtom(benchmark::State& state)
{
    auto const feed = fifty_entry_feed();
    for (auto _ : state) {
        if (!read_atom_once(feed))
            state.SkipWithError("the reader lost entries");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_ParseArxivAtom)->Unit(benchmark::kMicrosecond);

void BM_ExpatBareParse(benchmark::State& state)
{
    auto const feed = fifty_entry_feed();
    for (auto _ : state) {
        if (!expat_parse_once(feed, EmptyHandlers::No))
            state.SkipWithError("expat refused the feed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_ExpatBareParse)->Unit(benchmark::kMicrosecond);

void BM_ExpatEmptyHandlers(benchmark::State& state)
{
    auto const feed = fifty_entry_feed();
    for (auto _ : state) {
        if (!expat_parse_once(feed, EmptyHandlers::Yes))
            state.SkipWithError("expat refused the feed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_ExpatEmptyHandlers)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::print_load_average("discovery_atom_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto const feed = fifty_entry_feed();
    bool ok = true;
    auto const reader = bench::batch_of(100, [&] { ok = read_atom_once(feed) && ok; });
    auto const bare = bench::run_pairs(5, 31, reader,
        bench::batch_of(100, [&] { ok = expat_parse_once(feed, EmptyHandlers::No) && ok; }));
    auto const handlers = bench::run_pairs(5, 31, reader,
        bench::batch_of(100, [&] { ok = expat_parse_once(feed, EmptyHandlers::Yes) && ok; }));
    if (!ok) {
        std::fprintf(stderr, "a parse failed\n");
        return 1;
    }
    bench::print_pairs("parse_arxiv_atom / expat bare, 100 parses", "reader", "expat", bare);
    bench::print_pairs("parse_arxiv_atom / expat with empty handlers, 100 parses", "reader", "expat", handlers);
    return 0;
}
