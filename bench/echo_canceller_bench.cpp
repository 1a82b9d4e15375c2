// The echo canceller's cost per second of 16 kHz audio: one far-end block
// shown (ProcessReverseStream) and one microphone block cleaned
// (ProcessStream) every 10 ms, as the voice session's loop does. The time per
// iteration is the CPU time one second of conversation costs.
#include <benchmark/benchmark.h>

#include "voice/echo_canceller.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace quorval {
namespace {

constexpr std::size_t kEchoBenchRate = 16000;

// Speech-like noise for the far end; the microphone hears it 50 ms later at
// half level, with a little noise of its own.
struct EchoBenchSignals {
    std::vector<float> far;
    std::vector<float> near;
};

EchoBenchSignals echo_bench_signals(std::size_t samples)
{
    EchoBenchSignals signals { std::vector<float>(samples), std::vector<float>(samples, 0.0F) };
    std::uint32_t state = 7;
    auto noise = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    };
    for (std::size_t i = 0; i < samples; ++i) {
        double const swell = 0.6 + 0.4 * std::sin(2.0 * 3.141592653589793 * 3.0 * static_cast<double>(i) / kEchoBenchRate);
        signals.far[i] = static_cast<float>(0.3 * swell * noise());
    }
    std::size_t const delay = kEchoBenchRate / 20;
    for (std::size_t i = 0; i < samples; ++i)
        signals.near[i] = static_cast<float>((i >= delay ? 0.5 * signals.far[i - delay] : 0.0) + 0.01 * noise());
    return signals;
}

void EchoCancellerOneSecond(benchmark::State& state)
{
    auto canceller = voice::make_webrtc_echo_canceller();
    if (!canceller) {
        state.SkipWithError(canceller.error().c_str());
        return;
    }
    auto& aec = **canceller;
    aec.set_stream_delay_ms(50);
    auto const signals = echo_bench_signals(kEchoBenchRate);
    std::vector<float> out(voice::kEchoBlockSamples);
    // Adapted first, so the figure is that of a running session.
    for (int warm = 0; warm < 3; ++warm) {
        for (std::size_t at = 0; at < kEchoBenchRate; at += voice::kEchoBlockSamples) {
            (void)aec.analyze_render(std::span<float const>(signals.far).subspan(at, voice::kEchoBlockSamples));
            (void)aec.process_capture(std::span<float const>(signals.near).subspan(at, voice::kEchoBlockSamples), out);
        }
    }
    for (auto _ : state) {
        for (std::size_t at = 0; at < kEchoBenchRate; at += voice::kEchoBlockSamples) {
            if (!aec.analyze_render(std::span<float const>(signals.far).subspan(at, voice::kEchoBlockSamples))
                || !aec.process_capture(std::span<float const>(signals.near).subspan(at, voice::kEchoBlockSamples), out)) {
                state.SkipWithError("the canceller refused a block");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEchoBenchRate));
    // Seconds of audio per second of CPU: how far ahead of real time it runs.
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(EchoCancellerOneSecond)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quorval

BENCHMARK_MAIN();
