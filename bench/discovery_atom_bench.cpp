// The arXiv Atom reader on a 50-entry answer (the ten entries of a genuine
// search answer, five times over) against expat parsing the same bytes with
// no handlers: the reader's own cost is what lies between the two.
#include <benchmark/benchmark.h>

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

void BM_ParseArxivAtom(benchmark::State& state)
{
    auto const feed = fifty_entry_feed();
    for (auto _ : state) {
        auto entries = discovery::parse_arxiv_atom(feed);
        if (entries.size() != 50)
            state.SkipWithError("the reader lost entries");
        benchmark::DoNotOptimize(entries);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_ParseArxivAtom)->Unit(benchmark::kMicrosecond);

void BM_ExpatBareParse(benchmark::State& state)
{
    auto const feed = fifty_entry_feed();
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreate("UTF-8");
        auto const status = XML_Parse(parser, feed.data(), static_cast<int>(feed.size()), XML_TRUE);
        if (status != XML_STATUS_OK)
            state.SkipWithError("expat refused the feed");
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_ExpatBareParse)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
