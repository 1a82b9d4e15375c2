#include "voice/echo_canceller.h"

#include "base/shared_library.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quorval::voice {

EchoCanceller::~EchoCanceller() = default;

namespace {

// Every stream of the voice session: 16 kHz, one channel, no keyboard
// channel.
constexpr int kWebrtcEchoRate = 16000;
// What WebRTC's statistics hold while they have nothing to report.
constexpr int kWebrtcNoStatistic = -100;

class WebrtcEchoCanceller final : public EchoCanceller {
public:
    explicit WebrtcEchoCanceller(std::unique_ptr<webrtc::AudioProcessing> apm)
        : m_apm(std::move(apm))
    {
    }

    bool analyze_render(std::span<float const> block) override
    {
        if (block.size() != kEchoBlockSamples)
            return false;
        float const* source[] = { block.data() };
        // The reverse stream is only analysed; its output is not used.
        float* dest[] = { m_render_out };
        return m_apm->ProcessReverseStream(source, m_config, m_config, dest) == webrtc::AudioProcessing::kNoError;
    }

    bool process_capture(std::span<float const> block, std::span<float> out) override
    {
        if (block.size() != kEchoBlockSamples || out.size() != kEchoBlockSamples)
            return false;
        // The delay is consumed by each capture block, so it is handed over
        // again before every one.
        m_apm->set_stream_delay_ms(m_delay_ms);
        float const* source[] = { block.data() };
        float* dest[] = { out.data() };
        return m_apm->ProcessStream(source, m_config, m_config, dest) == webrtc::AudioProcessing::kNoError;
    }

    void set_stream_delay_ms(int delay_ms) override { m_delay_ms = delay_ms; }

    std::optional<double> erle() override
    {
        webrtc::EchoCancellation::Metrics metrics {};
        if (m_apm->echo_cancellation()->GetMetrics(&metrics) != webrtc::AudioProcessing::kNoError)
            return std::nullopt;
        // The current value, not the long-term average: the session reports
        // how well the canceller does now, after a device or delay change.
        int const value = metrics.echo_return_loss_enhancement.instant;
        if (value == kWebrtcNoStatistic)
            return std::nullopt;
        return static_cast<double>(value);
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    webrtc::StreamConfig const m_config { kWebrtcEchoRate, 1, false };
    int m_delay_ms = 0;
    float m_render_out[kEchoBlockSamples] {};
};

// WebRTC's audio processing is opened when a voice session first wants the
// canceller, not linked into the program that every command starts. Past
// its factory everything is reached through the object's virtual functions,
// so the factory is the one name to look up.
constexpr char const* kWebrtcLibrary = "libwebrtc_audio_processing.so.1";
constexpr char const* kWebrtcCreate = "_ZN6webrtc15AudioProcessing6CreateEv"; // webrtc::AudioProcessing::Create()

using WebrtcCreate = webrtc::AudioProcessing* (*)();

struct WebrtcApi {
    WebrtcCreate create = nullptr;
};

Result<void> bind_webrtc(SharedLibrary const& library, WebrtcApi& api) { return library.bind(api.create, kWebrtcCreate); }

// A failure is not kept: a library installed later is found by the next session.
LibraryFunctions<WebrtcApi> g_webrtc { kWebrtcLibrary, bind_webrtc };

Result<WebrtcCreate> load_webrtc_create()
{
    auto const api = QV_TRY(g_webrtc.load());
    return api->create;
}

} // namespace

Result<std::unique_ptr<EchoCanceller>> make_webrtc_echo_canceller()
{
    auto const create = load_webrtc_create();
    if (!create)
        return std::unexpected("Couldn't load the echo canceller (" + create.error() + ").");
    std::unique_ptr<webrtc::AudioProcessing> apm((*create)());
    if (!apm)
        return std::unexpected(std::string("Couldn't start the echo canceller."));
    // Only the canceller runs: the recogniser and the speech detector want
    // the microphone's own level and noise, not a cleaned-up version.
    bool const configured = apm->high_pass_filter()->Enable(false) == webrtc::AudioProcessing::kNoError
        && apm->noise_suppression()->Enable(false) == webrtc::AudioProcessing::kNoError
        && apm->gain_control()->Enable(false) == webrtc::AudioProcessing::kNoError
        && apm->echo_cancellation()->Enable(true) == webrtc::AudioProcessing::kNoError
        && apm->echo_cancellation()->enable_metrics(true) == webrtc::AudioProcessing::kNoError;
    if (!configured)
        return std::unexpected(std::string("Couldn't set up the echo canceller."));
    webrtc::ProcessingConfig const streams { { webrtc::StreamConfig(kWebrtcEchoRate, 1, false),
        webrtc::StreamConfig(kWebrtcEchoRate, 1, false), webrtc::StreamConfig(kWebrtcEchoRate, 1, false),
        webrtc::StreamConfig(kWebrtcEchoRate, 1, false) } };
    if (apm->Initialize(streams) != webrtc::AudioProcessing::kNoError)
        return std::unexpected(std::string("Couldn't set up the echo canceller's 16 kHz streams."));
    return std::make_unique<WebrtcEchoCanceller>(std::move(apm));
}

} // namespace quorval::voice
