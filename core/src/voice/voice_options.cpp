#include "voice/voice_options.h"

#include "base/json_record.h"

#include <nlohmann/json.hpp>

#include <array>

namespace quorval::json {

template <>
struct Record<VoiceStartArgs> {
    static constexpr auto description = describe<VoiceStartArgs>("VoiceStartArgs", ArrayForm::Allowed,
        field("mode", &VoiceStartArgs::mode), field("inputDevice", &VoiceStartArgs::input_device),
        field("outputDevice", &VoiceStartArgs::output_device),
        field("preferBuiltInMic", &VoiceStartArgs::prefer_built_in_mic),
        field("echoMode", &VoiceStartArgs::echo_mode), field("responsiveness", &VoiceStartArgs::responsiveness),
        field("bargeIn", &VoiceStartArgs::barge_in), field("sttModel", &VoiceStartArgs::stt_model),
        field("language", &VoiceStartArgs::language), field("wakeModel", &VoiceStartArgs::wake_model),
        field("wakePhrases", &VoiceStartArgs::wake_phrases), field("voice", &VoiceStartArgs::voice),
        field("speed", &VoiceStartArgs::speed), field("ttsModel", &VoiceStartArgs::tts_model),
        field("vocabulary", &VoiceStartArgs::vocabulary), field("cues", &VoiceStartArgs::cues));
};

template <>
struct Record<VoiceSegment> {
    static constexpr auto description = describe<VoiceSegment>("VoiceSegment", ArrayForm::Allowed,
        field("id", &VoiceSegment::id), field("text", &VoiceSegment::text));
};

template <>
struct Record<VoicePrewarmArgs> {
    static constexpr auto description = describe<VoicePrewarmArgs>("VoicePrewarmArgs", ArrayForm::Refused,
        field("sttModel", &VoicePrewarmArgs::stt_model), field("voice", &VoicePrewarmArgs::voice),
        field("ttsModel", &VoicePrewarmArgs::tts_model));
};

namespace {

constexpr std::array<Variant<VoiceSessionMode>, 3> kVoiceOptionModeNames = { {
    { "conversation", VoiceSessionMode::Conversation },
    { "wake", VoiceSessionMode::Wake },
    { "meter", VoiceSessionMode::Meter },
} };

constexpr std::array<Variant<VoiceEchoMode>, 3> kVoiceOptionEchoNames = { {
    { "auto", VoiceEchoMode::Auto },
    { "headphones", VoiceEchoMode::Headphones },
    { "speakers", VoiceEchoMode::Speakers },
} };

constexpr std::array<Variant<VoiceResponsiveness>, 3> kVoiceOptionResponsivenessNames = { {
    { "quick", VoiceResponsiveness::Quick },
    { "balanced", VoiceResponsiveness::Balanced },
    { "patient", VoiceResponsiveness::Patient },
} };

constexpr std::array<Variant<VoiceCue>, 5> kVoiceOptionCueNames = { {
    { "listening", VoiceCue::Listening },
    { "thinking", VoiceCue::Thinking },
    { "done", VoiceCue::Done },
    { "error", VoiceCue::Error },
    { "wake", VoiceCue::Wake },
} };

} // namespace

Result<VoiceSessionMode> Decoder<VoiceSessionMode>::decode(Json const& value)
{
    return decode_unit_variant(value, kVoiceOptionModeNames);
}

Result<VoiceEchoMode> Decoder<VoiceEchoMode>::decode(Json const& value)
{
    return decode_unit_variant(value, kVoiceOptionEchoNames);
}

Result<VoiceResponsiveness> Decoder<VoiceResponsiveness>::decode(Json const& value)
{
    return decode_unit_variant(value, kVoiceOptionResponsivenessNames);
}

Result<VoiceCue> Decoder<VoiceCue>::decode(Json const& value)
{
    return decode_unit_variant(value, kVoiceOptionCueNames);
}

Result<VoiceStartArgs> Decoder<VoiceStartArgs>::decode(Json const& value)
{
    return decode_record<VoiceStartArgs>(value);
}

Result<VoiceSegment> Decoder<VoiceSegment>::decode(Json const& value)
{
    return decode_record<VoiceSegment>(value);
}

Result<VoicePrewarmArgs> Decoder<VoicePrewarmArgs>::decode(Json const& value)
{
    return decode_record<VoicePrewarmArgs>(value);
}

} // namespace quorval::json

namespace quorval {

std::uint32_t voice_closing_silence_ms(VoiceSessionMode mode, VoiceResponsiveness responsiveness)
{
    // A wake phrase is short and said on its own: a fixed pause ends it
    // sooner than a patient conversation setting would.
    if (mode == VoiceSessionMode::Wake)
        return 500;
    switch (responsiveness) {
    case VoiceResponsiveness::Quick:
        return 450;
    case VoiceResponsiveness::Balanced:
        return 700;
    case VoiceResponsiveness::Patient:
        return 1100;
    }
    std::unreachable();
}

} // namespace quorval
