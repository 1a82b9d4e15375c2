// The import match index over a large library, one note matched against it,
// and the page-preview cache's key, hit and store.
#include <benchmark/benchmark.h>

#include "db/matching.h"
#include "library/import_match.h"
#include "library/preview_cache.h"

#include <fmt/core.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace quorval;
namespace fs = std::filesystem;

// Times building an import index, matching one note against it, and looking up and storing cached
// previews. The index benchmarks take their input from rows that depend only on the row number, so
// runs are comparable. The preview benchmarks work on real files in a temporary folder that lives
// as long as one benchmark call. Setup comes before each timing loop and is not counted.
std::vector<db::PaperMatchRow> generated_rows(int count)
{
    std::vector<db::PaperMatchRow> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        rows.push_back({ fmt::format("paper-{}", i), fmt::format("/u/paper-{}", i),
            fmt::format("A Study of Generated Paper Number {} and Its Neighbours", i),
            i % 2 == 0 ? std::optional(fmt::format("10.1000/GEN.{}", i)) : std::nullopt,
            i % 3 == 0 ? std::optional(fmt::format("{:04}.{:05}v2", 2000 + i % 100, i)) : std::nullopt });
    }
    return rows;
}

void BuildImportMatchIndex(benchmark::State& state)
{
    auto const rows = generated_rows(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The index is destroyed at the end of each pass, so the time includes freeing it.
        auto index = library::build_import_match_index(rows);
        benchmark::DoNotOptimize(index);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BuildImportMatchIndex)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void MatchOneNote(benchmark::State& state)
{
    auto const index = library::build_import_match_index(generated_rows(100'000));
    // Row 77777 is odd and not divisible by 3, so it carries neither optional identifier and
    // shares only its title with this note.
    std::string const note = "title: \"A Study of Generated Paper Number 77777 and Its Neighbours\"\n"
                             "tags: [reading]\nurl: https://example.org/x\nauthors: Someone\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(library::match_import_to_library(index, note));
}
BENCHMARK(MatchOneNote);

struct PreviewFolder {
    PreviewFolder()
    {
        fs::create_directories(cache);
        // The temporary stream closes at the end of this statement, so the source is on disk
        // before a lookup.
        std::ofstream(source) << "%PDF-";
    }
    ~PreviewFolder() { fs::remove_all(root); }
    // Must stay declared before cache and source, whose initialisers read it. The process id keeps
    // concurrent runs apart, but two live instances in one process would share the folder.
    fs::path root = fs::temp_directory_path() / fmt::format("quorval-preview-bench-{}", ::getpid());
    fs::path cache = root / "page-previews";
    fs::path source = root / "paper.pdf";
};

void PreviewLookupHit(benchmark::State& state)
{
    PreviewFolder folder;
    auto const miss = library::preview_cache_lookup(folder.cache, folder.source.string(), "page-1").value();
    // The lookup's answer on a miss holds one leading element before the key, which is dropped
    // here.
    std::string const key(miss.begin() + 1, miss.end());
    std::vector<std::uint8_t> const image(static_cast<std::size_t>(state.range(0)), 0x42);
    library::PreviewStoreCounter counter;
    (void)library::preview_cache_store(folder.cache, key, image, counter);
    for (auto _ : state)
        benchmark::DoNotOptimize(library::preview_cache_lookup(folder.cache, folder.source.string(), "page-1"));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(PreviewLookupHit)->Arg(200 << 10)->Unit(benchmark::kMicrosecond);

void PreviewStore(benchmark::State& state)
{
    PreviewFolder folder;
    std::vector<std::uint8_t> const image(static_cast<std::size_t>(state.range(0)), 0x42);
    library::PreviewStoreCounter counter;
    library::PreviewCacheLimits const limits; // The real limits: the first store trims a small folder.
    int n = 0;
    for (auto _ : state) {
        // Keys repeat after 64 stores, so the folder gets at most 64 distinct keys, about 13 MB at
        // 200 KiB each, and later passes store under existing keys.
        auto stored = library::preview_cache_store(folder.cache, fmt::format("{:064x}", n++ % 64), image, counter, limits);
        benchmark::DoNotOptimize(stored);
    }
}
BENCHMARK(PreviewStore)->Arg(200 << 10)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
