// What tts_synth adds around the model: kokoro_synthesize on the echo graph
// with the model and voice loaded (the converter, the token ids, the style
// row, the three tensors, the run and the copy of the samples) beside a bare
// OrtRun of the same session options, graph and inputs, whose tensors are
// made once. The converter is also timed alone, so that what the engine
// itself adds can be told from espeak-ng's share; and the bare run once more
// making its tensors and copying its samples out on every run, as the engine
// must. Aim: the engine (its time less the converter's) at most 1.2 times
// the bare run. After Google Benchmark's figures, the engine (with the
// converter timed alone on its side) and the bare run making its tensors on
// every run are paired for each text, batches of 200 a side, in alternating
// order after a warm-up: the medians and the median and range of the
// per-pair ratios.
#include <benchmark/benchmark.h>

#include "pairs.h"

#include <onnxruntime_c_api.h>

#include <array>
#include <cstdint>
#include <cstdio>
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

// A bare OrtRun of the engine's session options, graph and the ids the
// engine sends for a text; failed() names what did not work.
class BareOrtRun {
public:
    explicit BareOrtRun(char const* text)
        : m_runtime(*quorval::voice::onnx_runtime())
        , m_api(*m_runtime->api)
    {
        auto phonemizer = quorval::voice::KokoroPhonemizer::create();
        if (!phonemizer) {
            m_error = phonemizer.error();
            return;
        }
        auto const tokens = quorval::kokoro_token_ids(*(*phonemizer)->phonemize(text));
        m_ids.push_back(0);
        m_ids.insert(m_ids.end(), tokens.begin(), tokens.end());
        m_ids.push_back(0);
        m_ids_shape = { 1, static_cast<std::int64_t>(m_ids.size()) };
        if (check(m_api.CreateSessionOptions(&m_options)) && check(m_api.SetSessionLogSeverityLevel(m_options, 2))
            && check(m_api.SetSessionGraphOptimizationLevel(m_options, ORT_ENABLE_LAYOUT))
            && check(m_api.CreateSession(m_runtime->env, (tts_bench_folder() / "model.onnx").c_str(), m_options, &m_session))
            && check(m_api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &m_memory)))
            (void)make_inputs(m_inputs);
    }
    BareOrtRun(BareOrtRun const&) = delete;
    BareOrtRun& operator=(BareOrtRun const&) = delete;
    ~BareOrtRun()
    {
        release(m_inputs);
        if (m_memory)
            m_api.ReleaseMemoryInfo(m_memory);
        if (m_session)
            m_api.ReleaseSession(m_session);
        if (m_options)
            m_api.ReleaseSessionOptions(m_options);
    }

    [[nodiscard]] std::string const& failed() const { return m_error; }

    /// One run; with `per_run` it makes its three tensors and copies the
    /// samples out, as the engine must. False once anything failed.
    bool run(bool per_run)
    {
        if (!m_error.empty())
            return false;
        std::array<OrtValue*, 3> fresh {};
        std::array<OrtValue const*, 3> feeds { m_inputs[0], m_inputs[1], m_inputs[2] };
        if (per_run) {
            (void)make_inputs(fresh);
            feeds = { fresh[0], fresh[1], fresh[2] };
        }
        std::array<char const*, 3> const names { "input_ids", "style", "speed" };
        char const* output_name = "waveform";
        OrtValue* output = nullptr;
        if (!check(m_api.Run(m_session, nullptr, names.data(), feeds.data(), 3, &output_name, 1, &output))) {
            release(fresh);
            return false;
        }
        void* data = nullptr;
        (void)check(m_api.GetTensorMutableData(output, &data));
        if (per_run) {
            OrtTensorTypeAndShapeInfo* shape = nullptr;
            std::size_t count = 0;
            (void)check(m_api.GetTensorTypeAndShape(output, &shape));
            (void)check(m_api.GetTensorShapeElementCount(shape, &count));
            m_api.ReleaseTensorTypeAndShapeInfo(shape);
            std::vector<float> samples(static_cast<float const*>(data), static_cast<float const*>(data) + count);
            benchmark::DoNotOptimize(samples);
            release(fresh);
        }
        benchmark::DoNotOptimize(data);
        m_api.ReleaseValue(output);
        return m_error.empty();
    }

private:
    bool check(OrtStatus* status)
    {
        if (status == nullptr)
            return true;
        if (m_error.empty())
            m_error = quorval::voice::onnx_status_text(m_api, status);
        return false;
    }

    bool make_inputs(std::array<OrtValue*, 3>& values)
    {
        std::array<std::int64_t, 2> const style_shape { 1, 256 };
        std::array<std::int64_t, 1> const speed_shape { 1 };
        return check(m_api.CreateTensorWithDataAsOrtValue(m_memory, m_ids.data(), m_ids.size() * 8, m_ids_shape.data(),
                   2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &values[0]))
            && check(m_api.CreateTensorWithDataAsOrtValue(m_memory, m_style.data(), m_style.size() * 4,
                style_shape.data(), 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &values[1]))
            && check(m_api.CreateTensorWithDataAsOrtValue(m_memory, &m_speed, 4, speed_shape.data(), 1,
                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &values[2]));
    }

    void release(std::array<OrtValue*, 3>& values)
    {
        for (auto*& value : values) {
            if (value)
                m_api.ReleaseValue(value);
            value = nullptr;
        }
    }

    quorval::voice::OnnxRuntime const* m_runtime;
    OrtApi const& m_api;
    std::string m_error;
    std::vector<std::int64_t> m_ids;
    std::array<std::int64_t, 2> m_ids_shape {};
    std::vector<float> m_style = std::vector<float>(256, 0.25F);
    float m_speed = 1.0F;
    OrtSessionOptions* m_options = nullptr;
    OrtSession* m_session = nullptr;
    OrtMemoryInfo* m_memory = nullptr;
    std::array<OrtValue*, 3> m_inputs {};
};

// Argument 1 of the bare run makes the three tensors and copies the samples
// out on every run, as the engine must; argument 0 makes them once.
void BM_BareOrtRun(benchmark::State& state)
{
    bool const per_run = state.range(1) != 0;
    if (!tts_bench_runtime(state))
        return;
    BareOrtRun bare(kTtsBenchTexts[state.range(0)]);
    if (!bare.failed().empty()) {
        state.SkipWithError(bare.failed().c_str());
        return;
    }
    for (auto _ : state) {
        if (!bare.run(per_run)) {
            state.SkipWithError(bare.failed().c_str());
            return;
        }
    }
}
BENCHMARK(BM_BareOrtRun)->Args({ 0, 0 })->Args({ 0, 1 })->Args({ 1, 0 })->Args({ 1, 1 })->Unit(benchmark::kMicrosecond);

// One side of a pair: the engine's time and the converter's alone, or the
// bare run's, each in milliseconds for a batch.
struct TtsSide {
    double engine = 0;
    double converter = 0;
    double bare = 0;
};

int print_tts_pairs()
{
    auto runtime = quorval::voice::onnx_runtime_from(QV_ONNXRUNTIME_BINARY);
    if (!runtime) {
        std::fprintf(stderr, "%s\n", runtime.error().c_str());
        return 1;
    }
    auto phonemizer = quorval::voice::KokoroPhonemizer::create();
    if (!phonemizer) {
        std::fprintf(stderr, "%s\n", phonemizer.error().c_str());
        return 1;
    }
    constexpr int kBatch = 200;
    for (char const* text : kTtsBenchTexts) {
        auto engine = std::make_shared<quorval::TtsEngine>();
        quorval::TtsSynthArgs const request { text, "af", 1.0F, "model.onnx" };
        BareOrtRun bare(text);
        bool ok = bare.failed().empty() && quorval::kokoro_synthesize(*engine, tts_bench_folder(), request).has_value();
        auto const engine_side = [&] {
            TtsSide side;
            quorval::bench::Stopwatch watch;
            for (int i = 0; i < kBatch; ++i) {
                auto samples = quorval::kokoro_synthesize(*engine, tts_bench_folder(), request);
                ok = ok && samples.has_value();
                benchmark::DoNotOptimize(samples);
            }
            side.engine = watch.ms();
            watch.restart();
            for (int i = 0; i < kBatch; ++i) {
                auto phonemes = (*phonemizer)->phonemize(quorval::lowercase_shouted_words(text));
                benchmark::DoNotOptimize(phonemes);
            }
            side.converter = watch.ms();
            return side;
        };
        auto const bare_side = [&] {
            TtsSide side;
            quorval::bench::Stopwatch const watch;
            for (int i = 0; i < kBatch; ++i)
                ok = bare.run(/*per_run=*/true) && ok;
            side.bare = watch.ms();
            return side;
        };
        auto const pairs = quorval::bench::run_sample_pairs(2, 21, engine_side, bare_side);
        if (!ok) {
            std::fprintf(stderr, "a run failed: %s\n", bare.failed().c_str());
            return 1;
        }
        std::vector<double> whole;
        std::vector<double> own;
        for (std::size_t i = 0; i < pairs.a.size(); ++i) {
            whole.push_back(pairs.a[i].engine / pairs.b[i].bare);
            own.push_back((pairs.a[i].engine - pairs.a[i].converter) / pairs.b[i].bare);
        }
        using Pairs = quorval::bench::SamplePairs<TtsSide>;
        std::printf("\"%s\", %d runs a side: kokoro_synthesize %.1f us, the converter %.1f us, bare OrtRun %.1f us\n",
            text, kBatch, quorval::bench::median(Pairs::figures(pairs.a, [](TtsSide const& s) { return s.engine; })) * 1000 / kBatch,
            quorval::bench::median(Pairs::figures(pairs.a, [](TtsSide const& s) { return s.converter; })) * 1000 / kBatch,
            quorval::bench::median(Pairs::figures(pairs.b, [](TtsSide const& s) { return s.bare; })) * 1000 / kBatch);
        quorval::bench::print_ratios("  kokoro_synthesize / bare OrtRun", whole);
        quorval::bench::print_ratios("  kokoro_synthesize less the converter / bare OrtRun", own, 1.2);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    quorval::bench::print_load_average("tts_synth_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return print_tts_pairs();
}
