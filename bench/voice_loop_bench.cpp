// The voice session loop's processor time per second of audio: a conversation
// session on the in-process audio host with a 48 kHz microphone and a 48 kHz
// speaker, WebRTC's echo canceller and the energy detector, fed in real time
// for a few seconds. The "voice-dsp" thread's time (from the kernel's
// per-thread accounting) is compared with the canceller and the two
// resamplers called alone on the same amount of audio in the same run, and
// with a thread that only polls every 5 ms as the loop must.
// The loop and the parts alone (with the polling thread) run as alternating
// pairs after a warm-up pair.
// Aims: at most 1.3 times the parts alone, and under 3% of a core.
//
//   voice_loop_bench [rounds=3]
#include "audio/fake_host.h"
#include "base/clock.h"
#include "voice/echo_canceller.h"
#include "voice/resample.h"
#include "voice/vad.h"
#include "voice/voice_session.h"

#include "pairs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kSeconds = 5;

// Nanoseconds the named thread of this process has run, from schedstat.
std::uint64_t thread_cpu_ns(std::string const& name)
{
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line != name)
            continue;
        std::ifstream stat(task.path() / "schedstat");
        std::uint64_t ns = 0;
        stat >> ns;
        return ns;
    }
    return 0;
}

std::uint64_t own_cpu_ns()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

std::vector<float> bench_speech(std::size_t count, std::uint64_t start)
{
    std::vector<float> out(count);
    std::uint32_t seed = static_cast<std::uint32_t>(start * 2654435761U);
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * 1664525U + 1013904223U;
        double const t = static_cast<double>(start + i) / 48000.0;
        double const envelope = std::fmod(t, 2.0) < 1.2 ? 0.15 : 0.002;
        out[i] = static_cast<float>(envelope * (0.7 * std::sin(2 * 3.14159265 * 210 * t)
                                                 + 0.3 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5)));
    }
    return out;
}

// The canceller and both resamplers alone on kSeconds of audio.
double parts_alone_ns_per_second()
{
    auto canceller = quorval::voice::make_webrtc_echo_canceller();
    if (!canceller) {
        std::fprintf(stderr, "no echo canceller: %s\n", canceller.error().c_str());
        return 0;
    }
    quorval::voice::Resampler mic(48000, 16000);
    quorval::voice::Resampler reference(48000, 16000);
    std::vector<float> mic_out;
    std::vector<float> ref_out;
    std::vector<float> processed(quorval::voice::kEchoBlockSamples);
    auto const start = own_cpu_ns();
    for (int tick = 0; tick < kSeconds * 100; ++tick) {
        auto const block = bench_speech(480, static_cast<std::uint64_t>(tick) * 480);
        mic.process(block, mic_out);
        reference.process(block, ref_out);
        for (std::size_t at = 0; at + 160 <= ref_out.size(); at += 160)
            (void)(*canceller)->analyze_render(std::span<float const>(ref_out.data() + at, 160));
        for (std::size_t at = 0; at + 160 <= mic_out.size(); at += 160) {
            (*canceller)->set_stream_delay_ms(25);
            (void)(*canceller)->process_capture(std::span<float const>(mic_out.data() + at, 160), processed);
        }
        mic_out.clear();
        ref_out.clear();
    }
    return static_cast<double>(own_cpu_ns() - start) / kSeconds;
}

// A thread that does nothing but the loop's 5 ms polling, for the same time:
// what the wake-ups themselves cost on this machine.
double polling_alone_ns_per_second()
{
    std::uint64_t spent = 0;
    std::thread poller([&] {
        auto const start = own_cpu_ns();
        for (int turn = 0; turn < kSeconds * 200; ++turn)
            std::this_thread::sleep_for(5ms);
        spent = own_cpu_ns() - start;
    });
    poller.join();
    return static_cast<double>(spent) / kSeconds;
}

double loop_ns_per_second()
{
    using namespace quorval;
    auto clock = std::make_shared<rt::ManualClock>();
    auto host = std::make_shared<audio::FakeAudioHost>(audio::FakeAudioHost::Options { .clock = clock });
    audio::FakeDevice mic;
    mic.key = "mic";
    mic.name = std::string("Microphone");
    mic.capture = true;
    mic.input = { .rate = 48000, .channels = 1, .format = audio::SampleFormat::F32 };
    audio::FakeDevice speaker;
    speaker.key = "spk";
    speaker.name = std::string("Speakers");
    speaker.render = true;
    speaker.output = { .rate = 48000, .channels = 2, .format = audio::SampleFormat::F32 };
    host->set_devices({ mic, speaker });

    VoiceSessionEnvironment environment;
    environment.audio = VoiceAudioContext { host, std::make_shared<AudioStreamThreads>(), clock };
    environment.threads = std::make_shared<voice::BackgroundThreads>();
    environment.make_vad = [](std::optional<std::filesystem::path> const&) {
        return std::unique_ptr<voice::VoiceActivityDetector>(std::make_unique<voice::EnergyVad>());
    };
    VoiceSessionConfig config;
    config.sessionId = "bench";
    config.input.name = "Microphone";
    config.output = VoiceDevice { .name = "Speakers", .label = "Speakers" };
    config.speakers = true;
    config.mode = voice::VoiceSessionMode::Conversation;
    auto session = start_voice_session(environment, std::move(config), [](VoiceEvent) { });
    if (!session || !(*session)->aecActive) {
        std::fprintf(stderr, "the session did not start with its canceller\n");
        return 0;
    }
    // A second of warming up, then kSeconds measured, each 10 ms tick in real time.
    std::uint64_t start = 0;
    for (int tick = 0; tick < (kSeconds + 1) * 100; ++tick) {
        if (tick == 100)
            start = thread_cpu_ns("voice-dsp");
        host->queue_input_samples("mic", bench_speech(480, static_cast<std::uint64_t>(tick) * 480));
        clock->advance(10ms);
        std::this_thread::sleep_for(10ms);
    }
    auto const spent = thread_cpu_ns("voice-dsp") - start;
    send_session_command(*(*session)->shared, VoiceSessionCommand { VoiceSessionCommand::Stop { "stopped" } });
    environment.threads->close();
    host->shut_down();
    environment.audio.stragglers->join_all();
    return static_cast<double>(spent) / kSeconds;
}

} // namespace

// One side of a pair: the loop's processor time, or the parts' and the
// polling's, each per second of audio.
struct VoiceLoopSample {
    double main_ns = 0;
    double polling_ns = 0;
};

int main(int argc, char** argv)
{
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    quorval::bench::print_load_average("voice_loop_bench");
    auto const loop_side = [] { return VoiceLoopSample { .main_ns = loop_ns_per_second() }; };
    auto const parts_side = [] {
        VoiceLoopSample sample { .main_ns = parts_alone_ns_per_second() };
        sample.polling_ns = polling_alone_ns_per_second();
        return sample;
    };
    auto const pairs = quorval::bench::run_sample_pairs(1, rounds, loop_side, parts_side);
    using Pairs = quorval::bench::SamplePairs<VoiceLoopSample>;
    auto const main_ns = [](VoiceLoopSample const& s) { return s.main_ns; };
    double const loop = quorval::bench::median(Pairs::figures(pairs.a, main_ns));
    double const alone = quorval::bench::median(Pairs::figures(pairs.b, main_ns));
    double const polling
        = quorval::bench::median(Pairs::figures(pairs.b, [](VoiceLoopSample const& s) { return s.polling_ns; }));
    std::printf("voice loop: %.2f ms of processor time per second of audio (%.2f%% of a core)\n", loop / 1e6,
        loop / 1e7);
    std::printf("canceller and resamplers alone: %.2f ms per second of audio\n", alone / 1e6);
    std::printf("the 5 ms polling alone: %.2f ms per second\n", polling / 1e6);
    if (alone > 0) {
        quorval::bench::print_ratios("voice loop / parts alone", pairs.ratios(main_ns), 1.3);
        std::vector<double> without_polling;
        for (std::size_t i = 0; i < pairs.a.size(); ++i)
            without_polling.push_back((pairs.a[i].main_ns - pairs.b[i].polling_ns) / pairs.b[i].main_ns);
        quorval::bench::print_ratios("voice loop without the polling's wake-ups / parts alone", without_polling);
    }
    return 0;
}
