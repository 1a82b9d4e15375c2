// The speech detectors per 512-sample frame (32 ms of 16 kHz audio): the
// real Silero model through ONNX Runtime on one thread (aim: at most 1 ms a
// frame), and the energy detector (aim: at most 2 us). Frames alternate
// between noise-like speech-band signal and near silence so that neither
// detector settles into one answer. Silero is skipped, with a note, when the
// runtime or the model (scripts/install-test-node-deps) is missing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "voice/onnx_runtime.h"
#include "voice/vad.h"

namespace {

std::vector<std::vector<float>> bench_frames()
{
    std::vector<std::vector<float>> frames;
    std::uint32_t seed = 12345;
    for (int f = 0; f < 64; ++f) {
        std::vector<float> frame(512);
        float const gain = (f / 8) % 2 == 0 ? 0.2F : 0.001F;
        for (std::size_t n = 0; n < frame.size(); ++n) {
            seed = seed * 1664525U + 1013904223U;
            float const noise = static_cast<float>(seed >> 8) / 16777216.0F - 0.5F;
            float const t = static_cast<float>(f * 512 + static_cast<int>(n)) / 16000.0F;
            frame[n] = gain * (0.6F * std::sin(2.0F * 3.14159265F * 180.0F * t) + 0.4F * noise);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

void BM_EnergyVadFrame(benchmark::State& state)
{
    auto const frames = bench_frames();
    quorval::voice::EnergyVad vad;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vad.process(frames[i]));
        i = (i + 1) % frames.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnergyVadFrame);

void BM_SileroVadFrame(benchmark::State& state)
{
    auto runtime = quorval::voice::onnx_runtime_from(QV_ONNXRUNTIME_BINARY);
    if (!runtime) {
        state.SkipWithError(runtime.error().c_str());
        return;
    }
    std::filesystem::path const model(QV_SILERO_MODEL);
    auto vad = quorval::voice::load_silero_vad(model);
    if (!vad) {
        state.SkipWithError(vad.error().c_str());
        return;
    }
    auto const frames = bench_frames();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize((*vad)->process(frames[i]));
        i = (i + 1) % frames.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SileroVadFrame)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
