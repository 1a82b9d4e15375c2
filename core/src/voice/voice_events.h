// The messages a voice session sends on the channel of its `voice_start`
// call, and the record that call answers with. Each is one JSON object with
// its keys in a fixed order; a `VoiceEvent` starts with its `type`.
#pragma once

#include "base/json.h"
#include "voice/audio_devices.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quorval {

/// Whether the session can recognise speech yet: "loading" (0), "ready" (1).
enum class VoiceStatusState : std::uint8_t { Loading = 0, Ready = 1 };

/// The voice-activity detector in use: "silero" (0), "energy" (1).
enum class VoiceVadKind : std::uint8_t { Silero = 0, Energy = 1 };

/// The reply synthesizer: "kokoro" (0), "system" (1, never on this platform), "none" (2).
enum class VoiceTtsKind : std::uint8_t { Kokoro = 0, System = 1, None = 2 };

/// Whether the session treats its output as heard by the microphone:
/// "speakers" or "headphones".
enum class ResolvedEcho : bool { Headphones = false, Speakers = true };

struct VoiceEvent {
    struct Status {
        VoiceStatusState state = VoiceStatusState::Loading;
    };
    /// Each from 0 to 1.
    struct Level {
        float mic = 0.0F;
        float out = 0.0F;
    };
    struct SpeechStart {
        bool during_playback = false;
    };
    struct SpeechEnd {};
    /// Empty text withdraws the running transcript.
    struct Partial {
        std::string text;
    };
    struct Utterance {
        std::string text;
        std::uint32_t duration_ms = 0;
        float no_speech = 0.0F;
    };
    struct Duck {
        bool on = false;
    };
    struct BargeIn {};
    struct SegmentStart {
        std::string id;
    };
    struct SegmentEnd {
        std::string id;
    };
    struct SpeechDrained {};
    struct Wake {
        std::string transcript;
        std::string rest;
    };
    struct Devices {
        VoiceDevice input;
        std::optional<VoiceDevice> output;
        ResolvedEcho echo = ResolvedEcho::Speakers;
    };
    struct Error {
        std::string message;
        bool fatal = false;
    };
    /// Always the last event of a session.
    struct Stopped {
        std::string reason;
    };

    using Kind = std::variant<Status, Level, SpeechStart, SpeechEnd, Partial, Utterance, Duck, BargeIn, SegmentStart,
        SegmentEnd, SpeechDrained, Wake, Devices, Error, Stopped>;
    Kind kind;
};

/// The answer of `voice_start`.
struct VoiceSessionInfo {
    std::string session_id;
    VoiceDevice input;
    std::optional<VoiceDevice> output; ///< None in `wake` and `meter` mode.
    ResolvedEcho echo = ResolvedEcho::Speakers;
    bool aec = false;
    VoiceVadKind vad = VoiceVadKind::Energy;
    VoiceTtsKind tts = VoiceTtsKind::None;
};

/// `type` first, then the fields in their fixed order. A number that is not
/// finite is null; a whole one keeps its ".0".
[[nodiscard]] Json voice_event_json(VoiceEvent const& event);
/// The compact text of voice_event_json, as the channel carries it.
[[nodiscard]] std::string voice_event_text(VoiceEvent const& event);

/// sessionId, input, output (null when absent), echoMode, aec, vad, tts.
[[nodiscard]] Json voice_session_info_json(VoiceSessionInfo const& info);

} // namespace quorval
