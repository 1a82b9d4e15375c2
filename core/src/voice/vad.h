// Voice activity detection: the probability, 0 to 1, that one 32 ms frame
// (512 samples at 16 kHz) holds speech. Two detectors share one interface:
// the Silero model run with ONNX Runtime when its file is installed and
// loads, and an energy detector that needs no model. Thresholds and timing
// belong to the caller (the utterance detector).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorval::voice {

enum class VadKind : std::uint8_t { silero, energy };

/// "silero" or "energy", as the session reports it to the front end.
[[nodiscard]] std::string_view vad_kind_name(VadKind kind);

/// Used by one thread at a time; holds no lock.
class VoiceActivityDetector {
public:
    virtual ~VoiceActivityDetector();
    [[nodiscard]] virtual VadKind kind() const = 0;
    /// The speech probability of one frame of 16 kHz mono samples (512 in a
    /// session); carries the detector's state to the next frame. Never fails.
    virtual float process(std::span<float const> frame) = 0;
    /// Forgets part of the history: Silero its state and context, the
    /// energy detector its last sample (its noise floor is kept).
    virtual void reset() = 0;
};

/// Tracks the background level and scores a frame by its pre-emphasised
/// loudness, absolute and above that floor. Allocates nothing.
class EnergyVad final : public VoiceActivityDetector {
public:
    [[nodiscard]] VadKind kind() const override { return VadKind::energy; }
    float process(std::span<float const> frame) override;
    void reset() override { m_prev_sample = 0.0F; }

    [[nodiscard]] float noise_floor_db() const { return m_noise_floor_db; }
    [[nodiscard]] bool initialized() const { return m_initialized; }

private:
    float m_noise_floor_db = 0.0F;
    float m_prev_sample = 0.0F;
    bool m_initialized = false;
};

/// The Silero model in a session of its own on the runtime's CPU provider,
/// run on the calling thread with one intra- and one inter-operator thread.
class SileroVad final : public VoiceActivityDetector {
public:
    static constexpr std::size_t kStateSize = 256; // [2, 1, 128]
    static constexpr std::size_t kContextSize = 64;
    static constexpr std::size_t kInputCapacity = kContextSize + 512;

    ~SileroVad() override;
    SileroVad(SileroVad const&) = delete;
    SileroVad& operator=(SileroVad const&) = delete;

    [[nodiscard]] VadKind kind() const override { return VadKind::silero; }
    /// Probability 0 when the run fails (one warning in the log) or the model
    /// answers a value that is not finite; the state is then kept.
    float process(std::span<float const> frame) override;
    void reset() override;

    [[nodiscard]] std::span<float const, kStateSize> state() const { return m_state; }
    [[nodiscard]] std::span<float const, kContextSize> context() const { return m_context; }

private:
    struct Session;
    explicit SileroVad(std::unique_ptr<Session> session);
    friend Result<std::unique_ptr<SileroVad>> load_silero_vad(std::filesystem::path const& model);

    Result<float> run(std::size_t frame_size);

    std::unique_ptr<Session> m_session;
    std::array<float, kStateSize> m_state {};
    std::array<float, kStateSize> m_state_in {};
    std::array<float, kContextSize> m_context {};
    std::vector<float> m_input;
    std::int64_t m_sample_rate = 16000;
};

/// Builds a Silero detector from `model`; the failure text names the step
/// that failed, then the runtime's own words.
[[nodiscard]] Result<std::unique_ptr<SileroVad>> load_silero_vad(std::filesystem::path const& model);

/// Silero when `model` is given and loads, else the energy detector: silently
/// without a path, with one warning when the model cannot be used.
[[nodiscard]] std::unique_ptr<VoiceActivityDetector> create_voice_activity_detector(
    std::optional<std::filesystem::path> const& model);

} // namespace quorval::voice
