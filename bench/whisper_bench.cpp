// A dictation-sized transcription (3 s of audio) through our recogniser,
// against whisper.cpp's own whisper_full on the same samples and the same
// model in the same run. The model is the tiny test model the build writes,
// or the file QV_WHISPER_BENCH_MODEL names (say a real ggml-base.en.bin).
// After Google Benchmark's figures, the two run as a warm-up pair and 9
// pairs in alternating order: the medians and the median and range of the
// per-pair ratios.
#include <benchmark/benchmark.h>

#include "pairs.h"

#include "voice/asr.h"
#include "voice/model_caches.h"
#include "voice/whisper_cache.h"

#include <whisper.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A variable that is set but empty counts as unset and gives the built model.
std::filesystem::path bench_model()
{
    if (char const* path = std::getenv("QV_WHISPER_BENCH_MODEL"); path != nullptr && *path != '\0')
        return path;
    return QV_TINY_WHISPER_MODEL;
}

// At the 16 kHz whisper.cpp expects, 48,000 samples are 3 s. The signal is a tone of about 127 Hz
// under a slow swell, within 0.3 of zero. It is computed without randomness, so repeated calls
// give both sides identical input.
std::vector<float> bench_samples()
{
    std::vector<float> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3F * std::sin(static_cast<float>(i) * 0.05F) * std::sin(static_cast<float>(i) * 0.0007F);
    return samples;
}

// whisper.cpp's own context and the recogniser's parameters for a finished
// utterance; empty when the model does not load.
class WhisperPeer {
public:
    // Doesn't throw when the model fails to load: the context stays null, and callers must ask
    // loaded() before they transcribe.
    WhisperPeer()
    {
        auto cparams = whisper_context_default_params();
        // The settings from here on have to stay in step with the recogniser's, or the ratio
        // compares two different jobs.
        cparams.flash_attn = true;
        m_context = whisper_init_from_file_with_params(bench_model().c_str(), cparams);
        m_params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        m_params.greedy.best_of = 1;
        // Takes the project's thread count in place of whisper.cpp's default, which could differ
        // and would then show up as a speed difference.
        m_params.n_threads = quorval::whisper_thread_count();
        m_params.suppress_blank = true;
        m_params.suppress_nst = true;
        m_params.no_speech_thold = 0.6F;
        m_params.no_timestamps = true;
        // Keeps text from an earlier call from being used as a prompt. The same context serves
        // many calls, and without this their work could depend on what came before.
        m_params.no_context = true;
        m_params.print_progress = false;
        // A string literal, so the pointer kept in m_params stays valid for the life of the
        // object.
        m_params.language = "en";
    }
    // The object owns the raw context. A copy would free it a second time.
    WhisperPeer(WhisperPeer const&) = delete;
    WhisperPeer& operator=(WhisperPeer const&) = delete;
    ~WhisperPeer()
    {
        if (m_context != nullptr)
            whisper_free(m_context);
    }

    [[nodiscard]] bool loaded() const { return m_context != nullptr; }
    // Needs loaded() to be true. Returns whisper_full's code, which is 0 on success; the
    // recognised text stays in the context and isn't fetched.
    int transcribe(std::vector<float> const& samples)
    {
        return whisper_full(m_context, m_params, samples.data(), static_cast<int>(samples.size()));
    }

private:
    whisper_context* m_context = nullptr;
    whisper_full_params m_params {};
};

// The loader takes the folder and the file name apart: /models/tiny.bin is passed as /models and
// tiny.bin.
auto load_bench_recognizer(quorval::SttEngine& engine)
{
    auto const model = bench_model();
    return quorval::load_whisper_recognizer(engine, model.parent_path(), model.filename().string(), std::nullopt);
}

void BM_RecognizerUtterance(benchmark::State& state)
{
    // Set before the model is loaded, because loading already writes to whisper.cpp's log.
    whisper_log_set([](ggml_log_level, char const*, void*) { }, nullptr);
    // Declared before the recogniser, so it is destroyed after it.
    quorval::SttEngine engine;
    auto recognizer = load_bench_recognizer(engine);
    if (!recognizer) {
        state.SkipWithError(recognizer.error().c_str());
        return;
    }
    // Loading the model and making the samples stay outside the timed loop.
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
    // Google Benchmark may call this function several times while it looks for an iteration count,
    // and each call loads the model afresh and frees it at the end.
    WhisperPeer peer;
    if (!peer.loaded()) {
        state.SkipWithError("the model does not load");
        return;
    }
    auto const samples = bench_samples();
    for (auto _ : state) {
        int const code = peer.transcribe(samples);
        benchmark::DoNotOptimize(code);
    }
}
BENCHMARK(BM_WhisperFullPeer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    // Removes the library's own flags from argv. Whatever is left is unknown, and the run ends
    // before a model is loaded.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    quorval::bench::print_load_average("whisper_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Repeated here because a benchmark filter can leave both functions above unrun, and then
    // nothing has silenced the log yet.
    whisper_log_set([](ggml_log_level, char const*, void*) { }, nullptr);
    quorval::SttEngine engine;
    auto recognizer = load_bench_recognizer(engine);
    WhisperPeer peer;
    if (!recognizer || !peer.loaded()) {
        // If the recogniser loaded, the peer must be the one that failed, so its name is printed
        // in place of an error text.
        std::fprintf(stderr, "the model does not load: %s\n", recognizer ? "whisper_full" : recognizer.error().c_str());
        return 1;
    }
    auto const samples = bench_samples();
    std::atomic<bool> const never { false };
    // One warm-up pair and nine counted ones. The lambdas return nothing, so run_pairs does the
    // timing, and releasing the recogniser's result falls inside it. Both models stay loaded
    // throughout.
    auto const times = quorval::bench::run_pairs(1, 9,
        [&] {
            auto heard = (*recognizer)->transcribe(samples, quorval::RecognitionMode::Utterance, "", never);
            benchmark::DoNotOptimize(heard);
        },
        [&] { benchmark::DoNotOptimize(peer.transcribe(samples)); });
    quorval::bench::print_pairs("3 s utterance: recogniser / whisper_full", "recogniser", "whisper_full", times);
    return 0;
}
