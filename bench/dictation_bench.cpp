// One dictation turn on the tiny test model (or the file QV_WHISPER_BENCH_MODEL
// names, say a real ggml-base.en.bin): 3 s of a speech-like tone with noise
// at 16 kHz and the 600 ms of quiet that ends a segment, pushed as 20 ms
// blocks into a dictation queue and run through process_dictation_audio and
// the flush with the real WhisperDictationTranscriber, from the first block
// to the `final`. Beside it, in the same run and alternating with it,
// whisper.cpp's own whisper_full on the very samples the turn transcribed,
// with dictation's parameters: pairs in alternating order after the warm-up
// turn. Prints the medians and the median and range of the per-pair ratios.
#include "bench_timing.h"
#include "pairs.h"

#include "voice/dictation_events.h"
#include "voice/dictation_segmenter.h"
#include "voice/model_caches.h"
#include "voice/whisper_cache.h"
#include "voice/whisper_params.h"


#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using quorval::bench::Clock;

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kBlock = 320;

std::filesystem::path dictation_bench_model()
{
    if (char const* path = std::getenv("QV_WHISPER_BENCH_MODEL"); path != nullptr && *path != '\0')
        return path;
    return QV_TINY_WHISPER_MODEL;
}

int dictation_bench_runs()
{
    if (char const* text = std::getenv("QV_DICTATION_BENCH_RUNS"); text != nullptr && *text != '\0')
        return std::max(1, std::atoi(text));
    return 15;
}

// 3 s of a 220 Hz tone with its first harmonics, a slow loudness swell and
// white noise, then 620 ms of faint noise: loud enough to start a segment,
// and a pause long enough to end it inside the loop (the resampler holds
// the last sample back, so 600 ms exactly would leave the end to the flush).
std::vector<float> dictation_bench_audio()
{
    std::mt19937 random(20261220);
    std::normal_distribution<float> noise(0.0F, 1.0F);
    std::vector<float> samples;
    samples.reserve(kRate * 362 / 100);
    constexpr float kTwoPi = 6.2831853F;
    for (std::size_t i = 0; i < kRate * 3; ++i) {
        float const t = static_cast<float>(i) / kRate;
        float const swell = 0.6F + 0.4F * std::sin(kTwoPi * 3.0F * t);
        float const voice = std::sin(kTwoPi * 220.0F * t) + 0.5F * std::sin(kTwoPi * 440.0F * t)
            + 0.25F * std::sin(kTwoPi * 660.0F * t);
        samples.push_back(0.15F * swell * voice + 0.02F * noise(random));
    }
    for (std::size_t i = 0; i < kRate * 62 / 100; ++i)
        samples.push_back(0.001F * noise(random));
    return samples;
}

// The segmenter's own share of a turn: a recognition that costs nothing.
class FixedTranscriber final : public quorval::voice::DictationTranscriber {
public:
    quorval::voice::DictationRecognition transcribe(std::span<float const>) override { return { "Hello world", 0.0F }; }
};

// Keeps what the real transcriber was asked to hear, for the peer.
class RecordingTranscriber final : public quorval::voice::DictationTranscriber {
public:
    explicit RecordingTranscriber(quorval::voice::DictationTranscriber& real)
        : m_real(real)
    {
    }
    quorval::voice::DictationRecognition transcribe(std::span<float const> samples) override
    {
        heard.emplace_back(samples.begin(), samples.end());
        return m_real.transcribe(samples);
    }
    std::vector<std::vector<float>> heard;

private:
    quorval::voice::DictationTranscriber& m_real;
};

struct DictationTurn {
    double ms = 0;
    int finals = 0;
    int partials = 0;
    bool ended_in_loop = false;
    std::string text;
};

// The whole turn on this thread: every block is pushed before the loop runs,
// as a burst of stt_push_audio would leave them, and the queue closes when
// the sender goes, so the loop drains it and returns the segment to flush.
DictationTurn run_dictation_turn(std::vector<float> const& audio, quorval::voice::DictationTranscriber& transcriber)
{
    DictationTurn turn;
    Clock::time_point finished {};
    quorval::voice::SttEventSink const sink = [&](quorval::voice::SttEvent const& event) {
        if (auto const* final = std::get_if<quorval::voice::SttEvent::Final>(&event.kind)) {
            finished = Clock::now();
            ++turn.finals;
            turn.text = final->text;
        } else if (std::get_if<quorval::voice::SttEvent::Partial>(&event.kind) != nullptr) {
            ++turn.partials;
        }
    };
    std::atomic<bool> const stop { false };
    std::atomic<bool> const muted { false };
    auto const started = Clock::now();
    auto queue = quorval::voice::DictationAudioQueue::for_rate(kRate);
    {
        auto sender = std::move(queue.sender);
        for (std::size_t at = 0; at < audio.size(); at += kBlock) {
            auto const end = std::min(audio.size(), at + kBlock);
            (void)sender.send(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                audio.begin() + static_cast<std::ptrdiff_t>(end)));
        }
    }
    auto const rest = quorval::voice::process_dictation_audio(sink, queue.receiver, kRate, transcriber, stop, muted);
    turn.ended_in_loop = turn.finals > 0;
    quorval::voice::flush_dictation_segment(sink, transcriber, rest);
    turn.ms = quorval::bench::ms_between(started, turn.finals > 0 ? finished : Clock::now());
    return turn;
}

} // namespace

int main()
{
    whisper_log_set([](ggml_log_level, char const*, void*) { }, nullptr);
    auto const model = dictation_bench_model();
    int const runs = dictation_bench_runs();

    quorval::SttEngine engine;
    auto load = quorval::load_whisper_model(engine, model.parent_path(), model.filename().string());
    if (!load) {
        std::fprintf(stderr, "the model does not load: %s\n", load.error().c_str());
        return 1;
    }
    auto transcriber = quorval::WhisperDictationTranscriber::create(load->context, std::nullopt);
    if (!transcriber) {
        std::fprintf(stderr, "%s\n", transcriber.error().c_str());
        return 1;
    }

    // The peer: a context of its own with the cache's context parameters.
    auto cparams = whisper_context_default_params();
    cparams.use_gpu = true;
    cparams.flash_attn = true;
    cparams.gpu_device = 0;
    whisper_context* peer = whisper_init_from_file_with_params(model.c_str(), cparams);
    if (peer == nullptr) {
        std::fprintf(stderr, "the model does not load for whisper_full\n");
        return 1;
    }
    // Dictation's own parameters for one recognition.
    auto const threads = quorval::whisper_thread_count();
    std::string const language = (*transcriber)->language();
    auto params = quorval::voice::greedy_whisper_params(threads);
    params.language = language == "auto" ? nullptr : language.c_str();

    auto const audio = dictation_bench_audio();

    // One recorded turn (also the warm-up) gives the samples the peer hears.
    RecordingTranscriber recording(**transcriber);
    auto const first = run_dictation_turn(audio, recording);
    if (recording.heard.empty()) {
        std::fprintf(stderr, "the turn transcribed nothing\n");
        whisper_free(peer);
        return 1;
    }
    auto const& segment = recording.heard.back();
    (void)whisper_full(peer, params, segment.data(), static_cast<int>(segment.size()));

    FixedTranscriber fixed;
    std::vector<double> segmenter_ms;
    for (int i = 0; i < runs; ++i)
        segmenter_ms.push_back(run_dictation_turn(audio, fixed).ms);

    quorval::bench::print_load_average("dictation_bench");
    int failures = 0;
    auto const turn_side = [&] {
        auto const turn = run_dictation_turn(audio, **transcriber);
        if (turn.finals != 1)
            ++failures;
        return turn.ms;
    };
    auto const peer_side = [&] {
        auto const started = Clock::now();
        int const code = whisper_full(peer, params, segment.data(), static_cast<int>(segment.size()));
        double const whisper_ms = quorval::bench::ms_between(started, Clock::now());
        if (code != 0)
            ++failures;
        return whisper_ms;
    };
    // The recorded turn and the peer's first run above were the warm-up.
    auto const pairs = quorval::bench::run_timed_pairs(0, runs, turn_side, peer_side);
    auto const& turn_ms = pairs.a_ms;
    auto const& peer_ms = pairs.b_ms;

    std::string peer_text;
    for (int i = 0; i < whisper_full_n_segments(peer); ++i)
        peer_text += whisper_full_get_segment_text(peer, i);
    whisper_free(peer);

    std::printf("model %s, %d threads, language \"%s\", %d runs\n", model.filename().c_str(), threads,
        language.c_str(), runs);
    std::printf("turn: %zu samples pushed in %zu-sample blocks; %zu recognitions of %zu samples; %d partials, "
                "%d final \"%s\" (%s)\n",
        audio.size(), kBlock, recording.heard.size(), segment.size(), first.partials, first.finals,
        first.text.c_str(),
        first.ended_in_loop ? "the pause ended the segment in the loop" : "sent by the flush");
    std::printf("whisper_full text: \"%s\"\n", peer_text.c_str());
    std::printf("%-34s %10s %10s %10s\n", "", "median ms", "min ms", "max ms");
    auto row = [](char const* name, std::vector<double> const& values) {
        std::printf("%-34s %10.2f %10.2f %10.2f\n", name, quorval::bench::median(values),
            quorval::bench::percentile(values, 0.0), quorval::bench::percentile(values, 1.0));
    };
    row("dictation turn (first block->final)", turn_ms);
    row("whisper_full, same samples", peer_ms);
    row("turn with a no-cost recogniser", segmenter_ms);
    quorval::bench::print_ratios("dictation turn / whisper_full", pairs.ratios());
    if (failures != 0)
        std::printf("%d runs without exactly one final or with a failed whisper_full\n", failures);
    return 0;
}
