// A phrase-cache hit: phrase_cache_get of a stored 1.5 s phrase (36,000
// samples at 24 kHz, the length of a short acknowledgement), which reads the
// file whole, decodes it and marks it used. Aim: under 1 ms, so that a
// cached phrase starts at once beside a model run of hundreds of ms. The
// key's digest is timed on its own too; the folder is a temporary one, so
// the figure includes the file system's cached read, not the disk.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "voice/phrase_cache.h"

namespace {

std::vector<float> bench_phrase(std::size_t count)
{
    std::vector<float> samples(count);
    for (std::size_t n = 0; n < count; ++n)
        samples[n] = 0.3F * std::sin(static_cast<float>(n) * 0.05F);
    return samples;
}

struct BenchCacheFolder {
    std::filesystem::path path;
    BenchCacheFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "phrase-cache-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path = pattern;
    }
    ~BenchCacheFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

void BM_PhraseCacheHit(benchmark::State& state)
{
    BenchCacheFolder folder;
    quorval::voice::PhraseCache const cache { folder.path / "phrases" };
    auto const key = *quorval::voice::phrase_cache_key("model.onnx:325532387", "af_heart", 1.0F, "One moment, please.");
    auto const phrase = bench_phrase(static_cast<std::size_t>(state.range(0)));
    quorval::voice::phrase_cache_put(cache, key, phrase);
    for (auto _ : state) {
        auto samples = quorval::voice::phrase_cache_get(cache, key);
        if (!samples || samples->size() != phrase.size()) {
            state.SkipWithError("the phrase was not read back");
            return;
        }
        benchmark::DoNotOptimize(samples->data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(phrase.size() * sizeof(float)));
}
BENCHMARK(BM_PhraseCacheHit)->Arg(24000)->Arg(36000)->Arg(48000)->Unit(benchmark::kMicrosecond);

void BM_PhraseCacheKey(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(
            quorval::voice::phrase_cache_key("model.onnx:325532387", "af_heart", 1.0F, "One moment, please."));
}
BENCHMARK(BM_PhraseCacheKey);

} // namespace

BENCHMARK_MAIN();
