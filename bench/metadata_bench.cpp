// Reading and rewriting one paper's metadata.yaml, as every import, backfill
// and reindex does: a typical arXiv record (five authors, a 1,200-character
// abstract, three categories, two keywords and one unknown key) is parsed and
// rendered back. Items per second are whole parse + render round trips.
#include <benchmark/benchmark.h>

#include "records/metadata_yaml.h"

#include <cstdint>
#include <string>

using namespace quorval;

namespace {

// The text comes from the program's own renderer, so the benchmarks parse YAML in the form
// render_metadata_yaml writes.
std::string typical_metadata_yaml()
{
    records::PaperMetadata record;
    record.schema_version = 1;
    record.arxiv_id = "2101.00010";
    record.doi = "10.48550/arXiv.2101.00010";
    record.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    record.title = "Scaling Laws for Sparse Mixture-of-Experts Models: An Empirical Study";
    record.authors = { "Ada Lovelace", "Alan M. Turing", "Grace Hopper", "Edsger W. Dijkstra", "Barbara Liskov" };
    std::string abstract;
    // Whole sentences are added until the limit is reached: each has 82 characters, so 14 give
    // 1,148 and the 15th ends the loop at 1,230. The quotes around "sparse" and the trailing space
    // are part of the value to be rendered.
    while (abstract.size() < 1200) {
        abstract += "We study how the loss of \"sparse\" models falls with compute, data and parameters. ";
    }
    record.abstract = abstract;
    record.primary_category = "cs.LG";
    record.categories = { "cs.LG", "cs.CL", "stat.ML" };
    record.published = "2021-01-05T18:59:59Z";
    record.updated = "2021-06-01T10:00:00Z";
    record.venue = "NeurIPS";
    record.keywords = { "mixture of experts", "scaling laws" };
    record.url = "https://arxiv.org/abs/2101.00010";
    record.pdf_url = "https://arxiv.org/pdf/2101.00010";
    auto extra = yaml::parse("{reading_status: unread, rating: 4}");
    // Should this parse fail, the record is rendered without the "user" key and the benchmarks
    // still run.
    if (extra) {
        record.extra.emplace_back("user", std::move(*extra));
    }
    return records::render_metadata_yaml(record);
}

void BM_MetadataParseRender(benchmark::State& state)
{
    auto const text = typical_metadata_yaml();
    for (auto _ : state) {
        auto record = records::parse_metadata_yaml(text);
        if (!record) {
            state.SkipWithError(record.error().c_str());
            // SkipWithError does not leave a range-based loop by itself, and without the break the
            // code below would dereference a failed result.
            break;
        }
        auto rendered = records::render_metadata_yaml(*record);
        benchmark::DoNotOptimize(rendered);
    }
    state.SetItemsProcessed(state.iterations());
    // Counts the input text once per round trip; the rendered output is not added.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MetadataParseRender);

void BM_MetadataParse(benchmark::State& state)
{
    auto const text = typical_metadata_yaml();
    for (auto _ : state) {
        // The result is also destroyed inside the loop, so freeing its strings and lists is part
        // of the measured time.
        auto record = records::parse_metadata_yaml(text);
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetadataParse);

void BM_MetadataRender(benchmark::State& state)
{
    // Parsed once before the timing starts, from the same text as the other two benchmarks, so the
    // parse and render figures can be set against the round trip.
    auto const record = records::parse_metadata_yaml_or_default(typical_metadata_yaml());
    for (auto _ : state) {
        auto rendered = records::render_metadata_yaml(record);
        benchmark::DoNotOptimize(rendered);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetadataRender);

} // namespace

BENCHMARK_MAIN();
