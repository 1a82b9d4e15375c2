// A dictation-sized transcription (3 s of audio) through our recogniser,
// against whisper.cpp's own whisper_full on the same samples and the same
// model in the same run. The model is the tiny test model the build writes,
// or the file QV_WHISPER_BENCH_MODEL names (say a real ggml-base.en.bin).
#include <benchmark/benchmark.h>

#include "voice/asr.h"
#include "voice/model_caches.h"
#include "voice/whisper_cache.h"

#include <whisper.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::filesystem::path bench_model()
{
    if (char const* path = std::getenv("QV_WHISPER_BENCH_MODEL"); path != nullptr && *path != '\0')
        return path;
    return QV_TINY_WHISPER_MODEL;
}

std::vector<float> bench_samples()
{
    std::vector<float> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3F * std::sin(static_cast<float>(i) * 0.05F) * std::sin(static_cast<float>(i) * 0.0007F);
    return samples;
}

void BM_RecognizerUtterance(benchmark::State& state)
{
    whisper_log_set([](ggml_log_level, char const*, void*) { }, nullptr);
    auto const model = bench_model();
    quorval::SttEngine engine;
    auto recognizer = quorval::load_whisper_recognizer(engine, model.parent_path(), model.filename().string(),
        std::nullopt);
    if (!recognizer) {
        state.SkipWithError(recognizer.error().c_str());
        return;
    }
    auto const samples = bench_samples();
    std::atomic<bool> const never { false };
    for (auto _ : state) {
        auto heard = (*recognizer)->transcribe(samples, quorval::RecognitionMode::Utterance, "", never);
        benchmark::DoNotOptimize(heard);
    }
}
BENCHMARK(BM_RecognizerUtterance)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WhisperFullPeer(benchmark::State& state)
{
    whisper_log_set([](ggml_log_level, char const*, void*) { }, nullptr);
    auto cparams = whisper_context_default_params();
    cparams.flash_attn = true;
    whisper_context* ctx = whisper_init_from_file_with_params(bench_model().c_str(), cparams);
    if (ctx == nullptr) {
        state.SkipWithError("the model does not load");
        return;
    }
    auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    // The recogniser's own parameters for a finished utterance.
    params.greedy.best_of = 1;
    params.n_threads = quorval::whisper_thread_count();
    params.suppress_blank = true;
    params.suppress_nst = true;
    params.no_speech_thold = 0.6F;
    params.no_timestamps = true;
    params.no_context = true;
    params.print_progress = false;
    params.language = "en";
    auto const samples = bench_samples();
    for (auto _ : state) {
        int const code = whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size()));
        benchmark::DoNotOptimize(code);
    }
    whisper_free(ctx);
}
BENCHMARK(BM_WhisperFullPeer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
