// The kind of a voice session and how its speaker's sound reaches the
// microphone: the two start options that device choice and the session share.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace quorval::voice {

/// Stored as the numbers the other parts of the session compare.
enum class VoiceSessionMode : std::uint8_t {
    Conversation = 0, ///< Microphone and speaker, recognition, replies and cues.
    Wake = 1,         ///< Microphone only; short utterances matched against the wake phrases.
    Meter = 2,        ///< Microphone only; levels, no recognition.
};

enum class VoiceEchoMode : std::uint8_t {
    Auto = 0, ///< Headphones when the chosen speaker reports headphones, speakers otherwise.
    Headphones = 1,
    Speakers = 2,
};

/// The name the front end writes: "conversation", "wake", "meter".
[[nodiscard]] constexpr std::string_view voice_session_mode_name(VoiceSessionMode mode)
{
    switch (mode) {
    case VoiceSessionMode::Conversation:
        return "conversation";
    case VoiceSessionMode::Wake:
        return "wake";
    case VoiceSessionMode::Meter:
        return "meter";
    }
    std::unreachable();
}

/// "auto", "headphones", "speakers".
[[nodiscard]] constexpr std::string_view voice_echo_mode_name(VoiceEchoMode mode)
{
    switch (mode) {
    case VoiceEchoMode::Auto:
        return "auto";
    case VoiceEchoMode::Headphones:
        return "headphones";
    case VoiceEchoMode::Speakers:
        return "speakers";
    }
    std::unreachable();
}

} // namespace quorval::voice
