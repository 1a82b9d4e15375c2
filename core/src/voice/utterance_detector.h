// Utterance detection for a voice session: cuts the echo-cancelled 16 kHz
// microphone signal into utterances from the voice-activity detector's
// per-frame probabilities, asks for partial transcripts while one grows, and
// tells the user talking over the reply (barge-in) from the reply's own echo.
// The session loop feeds it every 10 ms block and carries out the actions it
// appends, in order. Used by the loop's thread alone; holds no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "voice/vad.h"
#include "voice/voice_modes.h"

namespace quorval::voice {

struct SpeechStartAction {
    bool during_playback = false;
    friend bool operator==(SpeechStartAction const&, SpeechStartAction const&) = default;
};
struct DuckAction {
    bool on = false;
    friend bool operator==(DuckAction const&, DuckAction const&) = default;
};
struct BargeInAction {
    friend bool operator==(BargeInAction const&, BargeInAction const&) = default;
};
/// The utterance so far, for a partial transcript.
struct PartialAction {
    std::vector<float> samples;
    std::uint64_t utterance_id = 0;
    friend bool operator==(PartialAction const&, PartialAction const&) = default;
};
/// A finished utterance for recognition.
struct UtteranceAction {
    std::vector<float> samples;
    std::uint64_t utterance_id = 0;
    std::uint32_t voiced_ms = 0;
    float mean_probability = 0.0F;
    bool truncated = false; ///< Cut at the maximum length rather than ended by silence.
    friend bool operator==(UtteranceAction const&, UtteranceAction const&) = default;
};
/// Microphone and speaker levels, 0 to 1; appended by the loop, never by the detector.
struct LevelAction {
    float mic = 0.0F;
    float out = 0.0F;
    friend bool operator==(LevelAction const&, LevelAction const&) = default;
};

using SessionAction =
    std::variant<SpeechStartAction, DuckAction, BargeInAction, PartialAction, UtteranceAction, LevelAction>;

/// What varies between sessions; everything else is fixed.
struct UtteranceSettings {
    VoiceSessionMode mode = VoiceSessionMode::Conversation;
    std::uint32_t hangover_ms = 700;        ///< Closing silence that ends an utterance.
    std::uint32_t max_utterance_ms = 30000; ///< Longer utterances are cut, marked truncated.
    bool barge_in = true;                   ///< Whether speech over the reply may start an utterance.

    /// The settings of a session: in wake mode 500 ms of hangover and 5 s at
    /// most whatever `hangover_ms` says, else `hangover_ms` and 30 s.
    [[nodiscard]] static UtteranceSettings for_session(VoiceSessionMode mode, std::uint32_t hangover_ms, bool barge_in);
};

/// The loop's state that the detector reads with every block.
struct UtteranceDetectorInputs {
    bool listening = true;  ///< Off: frames still teach the echo history, but no utterance starts.
    bool aec_active = false; ///< An echo canceller is running.
    /// RMS levels of the latest speaker reference blocks (the loop keeps 30).
    std::span<float const> far_levels;
};

class UtteranceDetector {
public:
    static constexpr std::size_t kFrameSamples = 512;
    static constexpr std::size_t kPreRollCapacity = 19200;
    static constexpr std::size_t kEchoHistorySize = 94;

    UtteranceDetector(UtteranceSettings settings, std::unique_ptr<VoiceActivityDetector> vad);

    /// One processed block (160 samples in the session); `echo_expected` when
    /// the speaker's sound may be reaching the microphone during it.
    void feed_block(std::span<float const> block, bool echo_expected, UtteranceDetectorInputs const& inputs,
                    std::vector<SessionAction>& actions);

    /// Drops the utterance being captured (listening turned off, device
    /// change). With a barge-in candidate open, closes it with Duck off and
    /// answers false; otherwise answers true only when an utterance was
    /// dropped in conversation mode, for which the caller owes the front end
    /// the end of speech and an empty partial.
    bool discard_utterance(std::vector<SessionAction>& actions);

    /// Forgets what was learnt about the echo (a new device pair).
    void reset_echo_history();

    [[nodiscard]] VoiceActivityDetector& vad() { return *m_vad; }
    [[nodiscard]] UtteranceSettings const& settings() const { return m_settings; }
    /// An utterance is being captured.
    [[nodiscard]] bool capturing() const { return m_utterance.has_value(); }
    [[nodiscard]] bool in_speech() const { return m_in_speech; }
    [[nodiscard]] bool candidate_open() const { return m_candidate; }
    /// The microphone level against the far end, in dB, that three quarters
    /// of the learnt frames of reply echo stayed below; 0 until any was learnt.
    [[nodiscard]] float residual_echo() const { return m_residual_echo; }
    [[nodiscard]] std::size_t echo_history_size() const { return m_history_count; }

private:
    struct Utterance {
        std::vector<float> samples;
        std::uint64_t id = 0;
        std::uint64_t samples_since_partial = 0;
        std::uint32_t frames = 0;
        std::uint32_t voiced_frames = 0;
        float prob_sum = 0.0F;
        std::uint32_t tail_frames = 0;
        float tail_sum = 0.0F;
    };

    void run_frame(bool echo, UtteranceDetectorInputs const& inputs, std::vector<SessionAction>& actions);
    void start_utterance(float gated, bool echo, std::vector<SessionAction>& actions);
    void reset_speech_state();
    void push_pre_roll(std::span<float const> block);
    void learn_echo_ratio(float ratio);
    void recompute_residual_echo();

    UtteranceSettings m_settings;
    std::unique_ptr<VoiceActivityDetector> m_vad;

    std::vector<float> m_pre_roll; // Ring of kPreRollCapacity samples.
    std::size_t m_pre_roll_head = 0; // Where the next sample goes.
    std::size_t m_pre_roll_size = 0;
    std::vector<float> m_accumulator;
    std::array<float, kFrameSamples> m_frame {};
    bool m_frame_echo = false;

    bool m_in_speech = false;
    std::uint32_t m_speech_ms = 0;
    std::uint32_t m_gap = 0; // Frames before the start, milliseconds after it.
    std::uint64_t m_start_run = 0;
    std::optional<Utterance> m_utterance;
    std::uint64_t m_next_utterance_id = 1;

    bool m_candidate = false;
    std::uint32_t m_candidate_ms = 0;
    std::uint32_t m_candidate_voiced_ms = 0;
    std::uint32_t m_candidate_silence_ms = 0;
    std::vector<float> m_candidate_ratios;

    std::array<float, kEchoHistorySize> m_history {};
    std::size_t m_history_start = 0;
    std::size_t m_history_count = 0;
    std::array<float, kEchoHistorySize> m_sorted {};
    float m_residual_echo = 0.0F;
};

} // namespace quorval::voice
