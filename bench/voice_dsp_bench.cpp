// The voice DSP under load: the streaming resampler (48 kHz to 16 kHz for the
// microphone and echo reference, 16 kHz to 48 kHz) against libsoxr at its
// 16-bit presets on the same blocks, resample_sinc on a 10 s chunk of
// synthesized speech (24 kHz to 48 kHz), and the speaker mixer rendering
// 480-frame blocks, with every allocation of its render path counted.
// After Google Benchmark's figures, the streaming resampler is paired with
// each libsoxr preset in each direction, ten seconds of input a side, in
// alternating order after a warm-up: the medians and the median and range
// of the per-pair ratios.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include "pairs.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "voice/cues.h"
#include "voice/mixer.h"
#include "voice/resample.h"
#include "voice/dsp/counted_allocations.h"


namespace quorval {
namespace {

// One second of speech-like input: two tones and a little noise.
std::vector<float> bench_signal(std::size_t n, double rate)
{
    std::vector<float> samples(n);
    std::uint32_t noise = 99;
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        double const t = static_cast<double>(i) / rate;
        samples[i] = static_cast<float>(0.4 * std::sin(2 * 3.141592653589793 * 220 * t)
            + 0.2 * std::sin(2 * 3.141592653589793 * 2900 * t) + 0.02 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
    }
    return samples;
}

// Ten-millisecond blocks, as the session's loop hands them over.
void StreamingResampler(benchmark::State& state, std::uint32_t in, std::uint32_t out)
{
    auto const input = bench_signal(in, in);
    std::size_t const block = in / 100;
    voice::Resampler resampler(in, out);
    std::vector<float> output;
    output.reserve(out / 50);
    for (auto _ : state) {
        for (std::size_t at = 0; at < input.size(); at += block) {
            output.clear();
            resampler.process(std::span<float const>(input).subspan(at, block), output);
            benchmark::DoNotOptimize(output.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Soxr(benchmark::State& state, std::uint32_t in, std::uint32_t out, unsigned long recipe)
{
    auto const input = bench_signal(in, in);
    std::size_t const block = in / 100;
    soxr_error_t error = nullptr;
    soxr_io_spec_t const io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t const quality = soxr_quality_spec(recipe, 0);
    soxr_runtime_spec_t const runtime = soxr_runtime_spec(1);
    soxr_t soxr = soxr_create(in, out, 1, &error, &io, &quality, &runtime);
    if (error) {
        state.SkipWithError(error);
        return;
    }
    std::vector<float> output(out / 50 + 64);
    for (auto _ : state) {
        for (std::size_t at = 0; at < input.size(); at += block) {
            std::size_t done = 0;
            soxr_process(soxr, input.data() + at, block, nullptr, output.data(), output.size(), &done);
            benchmark::DoNotOptimize(output.data());
        }
    }
    soxr_delete(soxr);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(StreamingResampler, 48k_to_16k, 48000, 16000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Soxr, 48k_to_16k_lq, 48000, 16000, SOXR_LQ)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Soxr, 48k_to_16k_mq, 48000, 16000, SOXR_MQ)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StreamingResampler, 16k_to_48k, 16000, 48000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Soxr, 16k_to_48k_lq, 16000, 48000, SOXR_LQ)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Soxr, 16k_to_48k_mq, 16000, 48000, SOXR_MQ)->Unit(benchmark::kMillisecond);

void ResampleSincTenSeconds(benchmark::State& state)
{
    auto const chunk = bench_signal(240000, 24000);
    for (auto _ : state) {
        auto output = voice::resample_sinc(chunk, 24000, 48000);
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(ResampleSincTenSeconds)->Unit(benchmark::kMillisecond);

// Clips of 200 ms queued as fast as the mixer takes them, an end marker
// after every fifth, a cue every 50 blocks, ducking toggled every 30 and a
// generation change every 400; the bench drains the events, the recycle
// queue and the reference ring between blocks as the session would.
void MixerRender(benchmark::State& state)
{
    std::uint32_t const rate = 48000;
    std::vector<std::uint8_t> const ids { 0, 1, 2, 3, 4 };
    auto shared = std::make_shared<voice::MixerShared>();
    auto queues = voice::make_mixer_queues(rate);
    auto& session = queues.session;
    voice::SpeakerMixer mixer(shared, rate, voice::render_cue_table(ids, rate), std::move(queues.mixer));
    auto const clip = bench_signal(rate / 5, rate);
    std::vector<float> out(480);
    std::vector<float> reference(4096);
    std::uint64_t now = 0;
    std::uint32_t block = 0, segment = 0;
    std::size_t allocations = 0;
    for (auto _ : state) {
        if (shared->pendingClips.load() < 4) {
            shared->pendingClips.fetch_add(1);
            (void)session.clips.try_push(voice::MixerClip::clip(clip, ++segment, shared->generation.load()));
            if (segment % 5 == 0)
                (void)session.clips.try_push(voice::MixerClip::end_marker(shared->generation.load()));
        }
        if (block % 50 == 0)
            (void)session.cues.try_push(static_cast<std::uint8_t>(block / 50 % 5));
        if (block % 30 == 0)
            shared->ducked.store(!shared->ducked.load());
        if (block % 400 == 399)
            shared->generation.fetch_add(1);
        while (session.events.try_pop()) {
        }
        while (session.recycle.try_pop()) {
        }
        (void)session.reference.pop_some(reference);

        // Only the render is timed: the session's side above allocates.
        auto const start = std::chrono::steady_clock::now();
        testing::counting_allocations = true;
        mixer.render(out, now, 20'000'000);
        testing::counting_allocations = false;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(out.data());
        now += 10'000'000;
        ++block;
    }
    allocations = testing::allocations_counted;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    state.counters["ns_per_sample"] = benchmark::Counter(static_cast<double>(state.iterations() * out.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(MixerRender)->UseManualTime();

// Pairs of the streaming resampler and libsoxr on the same one-second input
// in 10 ms blocks, each side's converter kept across its rounds.
void print_resampler_pairs(std::uint32_t in, std::uint32_t out, unsigned long recipe, char const* preset)
{
    auto const input = bench_signal(in, in);
    std::size_t const block = in / 100;
    voice::Resampler resampler(in, out);
    std::vector<float> ours_output;
    ours_output.reserve(out / 50);
    soxr_error_t error = nullptr;
    soxr_io_spec_t const io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t const quality = soxr_quality_spec(recipe, 0);
    soxr_runtime_spec_t const runtime = soxr_runtime_spec(1);
    soxr_t soxr = soxr_create(in, out, 1, &error, &io, &quality, &runtime);
    if (error) {
        std::fprintf(stderr, "soxr: %s\n", error);
        return;
    }
    std::vector<float> soxr_output(out / 50 + 64);
    auto const ours = bench::batch_of(10, [&] {
        for (std::size_t at = 0; at < input.size(); at += block) {
            ours_output.clear();
            resampler.process(std::span<float const>(input).subspan(at, block), ours_output);
            benchmark::DoNotOptimize(ours_output.data());
        }
    });
    auto const theirs = bench::batch_of(10, [&] {
        for (std::size_t at = 0; at < input.size(); at += block) {
            std::size_t done = 0;
            soxr_process(soxr, input.data() + at, block, nullptr, soxr_output.data(), soxr_output.size(), &done);
            benchmark::DoNotOptimize(soxr_output.data());
        }
    });
    auto const times = bench::run_pairs(3, 21, ours, theirs);
    soxr_delete(soxr);
    auto const what = std::to_string(in / 1000) + "k to " + std::to_string(out / 1000) + "k: resampler / soxr " + preset;
    bench::print_pairs(what.c_str(), "ours", "soxr", times);
}

} // namespace
} // namespace quorval

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    quorval::bench::print_load_average("voice_dsp_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    quorval::print_resampler_pairs(48000, 16000, SOXR_LQ, "LQ");
    quorval::print_resampler_pairs(48000, 16000, SOXR_MQ, "MQ");
    quorval::print_resampler_pairs(16000, 48000, SOXR_LQ, "LQ");
    quorval::print_resampler_pairs(16000, 48000, SOXR_MQ, "MQ");
    return 0;
}
