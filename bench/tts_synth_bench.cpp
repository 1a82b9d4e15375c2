// What tts_synth adds around the model: kokoro_synthesize on the echo graph
// with the model and voice loaded (the converter, the token ids, the style
// row, the three tensors, the run and the copy of the samples) beside a bare
// OrtRun of the same session options, graph and inputs, whose tensors are
// made once. The converter is also timed alone, so that what the engine
// itself adds can be told from espeak-ng's share; and the bare run once more
// making its tensors and copying its samples out on every run, as the engine
// must. Aim: the engine (its time less the converter's) at most 1.2 times
// the bare run.
#include <benchmark/benchmark.h>

#include <onnxruntime_c_api.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "voice/kokoro.h"
#include "voice/kokoro_phonemizer.h"
#include "voice/model_caches.h"
#include "voice/onnx_runtime.h"

namespace {

namespace fs = std::filesystem;

// Argument 0: a word, where the converter's share is smallest; 1: a sentence.
constexpr char const* kTtsBenchTexts[] = { "Hi.", "The quick brown fox jumps over the lazy dog, twice." };

// A folder with the echo graph and a voice of 510 rows, made once.
fs::path tts_bench_folder()
{
    static fs::path const folder = [] {
        auto path = fs::temp_directory_path() / "quorval-tts-bench";
        fs::create_directories(path);
        fs::copy_file(QV_KOKORO_BENCH_MODEL, path / "model.onnx", fs::copy_options::overwrite_existing);
        std::ofstream voice(path / "af.bin", std::ios::binary);
        std::vector<float> const rows(510 * 256, 0.25F);
        voice.write(reinterpret_cast<char const*>(rows.data()), static_cast<std::streamsize>(rows.size() * 4));
        return path;
    }();
    return folder;
}

bool tts_bench_runtime(benchmark::State& state)
{
    auto runtime = quorval::voice::onnx_runtime_from(QV_ONNXRUNTIME_BINARY);
    if (!runtime)
        state.SkipWithError(runtime.error().c_str());
    return runtime.has_value();
}

void BM_KokoroSynthesizeLoaded(benchmark::State& state)
{
    if (!tts_bench_runtime(state))
        return;
    auto engine = std::make_shared<quorval::TtsEngine>();
    quorval::TtsSynthArgs const request { kTtsBenchTexts[state.range(0)], "af", 1.0F, "model.onnx" };
    auto const first = quorval::kokoro_synthesize(*engine, tts_bench_folder(), request);
    if (!first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto samples = quorval::kokoro_synthesize(*engine, tts_bench_folder(), request);
        benchmark::DoNotOptimize(samples);
    }
    state.counters["samples"] = static_cast<double>(first->size());
}
BENCHMARK(BM_KokoroSynthesizeLoaded)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_KokoroPhonemize(benchmark::State& state)
{
    auto phonemizer = quorval::voice::KokoroPhonemizer::create();
    if (!phonemizer) {
        state.SkipWithError(phonemizer.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto phonemes = (*phonemizer)->phonemize(quorval::lowercase_shouted_words(kTtsBenchTexts[state.range(0)]));
        benchmark::DoNotOptimize(phonemes);
    }
}
BENCHMARK(BM_KokoroPhonemize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Argument 1 of the bare run makes the three tensors and copies the samples
// out on every run, as the engine must; argument 0 makes them once.
void BM_BareOrtRun(benchmark::State& state)
{
    bool const per_run = state.range(1) != 0;
    if (!tts_bench_runtime(state))
        return;
    auto const* runtime = *quorval::voice::onnx_runtime();
    OrtApi const& api = *runtime->api;
    auto check = [&](OrtStatus* status) {
        if (status == nullptr)
            return true;
        state.SkipWithError(quorval::voice::onnx_status_text(api, status).c_str());
        return false;
    };
    // The same ids the engine sends for the text.
    auto phonemizer = quorval::voice::KokoroPhonemizer::create();
    if (!phonemizer) {
        state.SkipWithError(phonemizer.error().c_str());
        return;
    }
    auto const tokens = quorval::kokoro_token_ids(*(*phonemizer)->phonemize(kTtsBenchTexts[state.range(0)]));
    std::vector<std::int64_t> ids { 0 };
    ids.insert(ids.end(), tokens.begin(), tokens.end());
    ids.push_back(0);
    std::vector<float> style(256, 0.25F);
    float speed = 1.0F;

    OrtSessionOptions* options = nullptr;
    OrtSession* session = nullptr;
    OrtMemoryInfo* memory = nullptr;
    std::array<OrtValue*, 3> inputs {};
    if (check(api.CreateSessionOptions(&options)) && check(api.SetSessionLogSeverityLevel(options, 2))
        && check(api.SetSessionGraphOptimizationLevel(options, ORT_ENABLE_LAYOUT))
        && check(api.CreateSession(runtime->env, (tts_bench_folder() / "model.onnx").c_str(), options, &session))
        && check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory))) {
        std::array<std::int64_t, 2> const ids_shape { 1, static_cast<std::int64_t>(ids.size()) };
        std::array<std::int64_t, 2> const style_shape { 1, 256 };
        std::array<std::int64_t, 1> const speed_shape { 1 };
        if (check(api.CreateTensorWithDataAsOrtValue(memory, ids.data(), ids.size() * 8, ids_shape.data(), 2,
                ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[0]))
            && check(api.CreateTensorWithDataAsOrtValue(memory, style.data(), style.size() * 4, style_shape.data(), 2,
                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1]))
            && check(api.CreateTensorWithDataAsOrtValue(memory, &speed, 4, speed_shape.data(), 1,
                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[2]))) {
            std::array<char const*, 3> const names { "input_ids", "style", "speed" };
            char const* output_name = "waveform";
            std::array<OrtValue const*, 3> const feeds { inputs[0], inputs[1], inputs[2] };
            std::array<OrtValue const*, 3> fresh_feeds = feeds;
            for (auto _ : state) {
                std::array<OrtValue*, 3> fresh {};
                if (per_run) {
                    (void)check(api.CreateTensorWithDataAsOrtValue(memory, ids.data(), ids.size() * 8,
                        ids_shape.data(), 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &fresh[0]));
                    (void)check(api.CreateTensorWithDataAsOrtValue(memory, style.data(), style.size() * 4,
                        style_shape.data(), 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &fresh[1]));
                    (void)check(api.CreateTensorWithDataAsOrtValue(memory, &speed, 4, speed_shape.data(), 1,
                        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &fresh[2]));
                    fresh_feeds = { fresh[0], fresh[1], fresh[2] };
                }
                OrtValue* output = nullptr;
                if (!check(api.Run(session, nullptr, names.data(), fresh_feeds.data(), 3, &output_name, 1, &output)))
                    break;
                void* data = nullptr;
                (void)check(api.GetTensorMutableData(output, &data));
                if (per_run) {
                    OrtTensorTypeAndShapeInfo* shape = nullptr;
                    std::size_t count = 0;
                    (void)check(api.GetTensorTypeAndShape(output, &shape));
                    (void)check(api.GetTensorShapeElementCount(shape, &count));
                    api.ReleaseTensorTypeAndShapeInfo(shape);
                    std::vector<float> samples(static_cast<float const*>(data), static_cast<float const*>(data) + count);
                    benchmark::DoNotOptimize(samples);
                    for (auto* value : fresh)
                        api.ReleaseValue(value);
                }
                benchmark::DoNotOptimize(data);
                api.ReleaseValue(output);
            }
        }
    }
    for (auto* input : inputs) {
        if (input)
            api.ReleaseValue(input);
    }
    if (memory)
        api.ReleaseMemoryInfo(memory);
    if (session)
        api.ReleaseSession(session);
    if (options)
        api.ReleaseSessionOptions(options);
}
BENCHMARK(BM_BareOrtRun)->Args({ 0, 0 })->Args({ 0, 1 })->Args({ 1, 0 })->Args({ 1, 1 })->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
