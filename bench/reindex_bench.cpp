// Reindexing one typical paper, as the pipeline's last stage and the index
// reconcile do for every changed folder: load the sidecars (metadata.yaml with
// five authors and a 1,200-character abstract, attachments.json with the PDF,
// three tags, two links, a 60,000-character full text and an OpenAlex work
// with five authorships), write the record in one transaction and read the
// counts back. The index file lives in a temporary universe; the same paper
// is rewritten on every iteration, so the index does not grow.
#include <benchmark/benchmark.h>

#include "pipeline/reindex.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

using namespace quorval;

namespace {

namespace fs = std::filesystem;

void write_file(fs::path const& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string typical_metadata()
{
    std::string abstract;
    while (abstract.size() < 1200)
        abstract += "We study how the loss of sparse models falls with compute, data and parameters. ";
    return "schema_version: 1\n"
           "arxiv_id: \"2101.00010\"\n"
           "doi: \"10.48550/arXiv.2101.00010\"\n"
           "title: \"Scaling Laws for Sparse Mixture-of-Experts Models: An Empirical Study\"\n"
           "authors:\n"
           "  - \"Ada Lovelace\"\n"
           "  - \"Alan M. Turing\"\n"
           "  - \"Grace Hopper\"\n"
           "  - \"Edsger W. Dijkstra\"\n"
           "  - \"Barbara Liskov\"\n"
           "abstract: \""
        + abstract
        + "\"\n"
          "primary_category: \"cs.LG\"\n"
          "categories:\n"
          "  - \"cs.LG\"\n"
          "  - \"cs.CL\"\n"
          "  - \"stat.ML\"\n"
          "published: \"2021-01-05T18:59:59Z\"\n"
          "venue: \"NeurIPS\"\n"
          "url: \"https://arxiv.org/abs/2101.00010\"\n";
}

std::string typical_openalex()
{
    std::string authorships;
    char const* names[] = { "Ada Lovelace", "Alan M. Turing", "Grace Hopper", "Edsger W. Dijkstra", "Barbara Liskov" };
    for (int i = 0; i < 5; ++i) {
        if (i > 0)
            authorships += ",";
        authorships += std::string(R"({"raw_author_name": ")") + names[i]
            + R"(", "author": {"id": "https://openalex.org/A10)" + std::to_string(i)
            + R"(", "display_name": ")" + names[i] + R"("}, "institutions": [{"display_name": "Analytical Engines Ltd", "country_code": "GB"}]})";
    }
    return R"({"work": {"id": "https://openalex.org/W1", "authorships": [)" + authorships + "]}}";
}

fs::path make_universe()
{
    std::string pattern = (fs::temp_directory_path() / "quorval-reindex-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    fs::path const root = pattern;
    auto const folder = root / "2101.00010";
    fs::create_directories(folder);
    write_file(folder / "metadata.yaml", typical_metadata());
    write_file(folder / "attachments.json",
        R"({"version": 1, "items": [{"id": "a1", "kind": "pdf", "path": "paper.pdf", "url": null, "title": null, )"
        R"("isMain": true, "order": 0, "mimeType": "application/pdf", "addedAt": 1700000000}]})");
    write_file(folder / "paper.pdf", "%PDF-1.4\n");
    write_file(folder / "tags.yaml", "tags:\n  - moe\n  - scaling\n  - to-read\n");
    write_file(folder / "links.json", R"(["1706.03762", "2001.08361"])");
    std::string fulltext;
    while (fulltext.size() < 60000)
        fulltext += "Sparse expert layers route each token to a few experts; the loss falls as a power law. ";
    write_file(folder / "fulltext.txt", fulltext);
    write_file(folder / "openalex.json", typical_openalex());
    return root;
}

void ReindexPaper(benchmark::State& state)
{
    auto const root = make_universe();
    // The first call opens the index and creates its schema, a one-time cost
    // per universe and process that is not what this measures.
    if (auto first = pipeline::reindex_paper_blocking(root, "2101.00010"); !first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto outcome = pipeline::reindex_paper_blocking(root, "2101.00010");
        if (!outcome) {
            state.SkipWithError(outcome.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(outcome);
    }
    state.SetItemsProcessed(state.iterations());
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

} // namespace

BENCHMARK(ReindexPaper)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
