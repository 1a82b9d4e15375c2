/*
 * Reads the JSON arguments of the voice commands into structs and chooses the pause that ends an
 * utterance. Each Record lists the keys of a struct with the members they fill, and decode_record
 * works from that list; enum values are matched against the name tables by decode_unit_variant.
 * The Decoder functions only join a type to its list or table, and failures come back in the
 * Result.
 */
#include "voice/voice_options.h"

#include "base/json_record.h"

#include <nlohmann/json.hpp>

#include <array>

namespace quorval::json {

// The order of the fields is part of the format, because the array form is read by position.
// Moving or inserting an entry shifts the meaning of the values for callers that send an array.
template <>
struct Record<voice::VoiceStartArgs> {
    static constexpr auto description = describe<voice::VoiceStartArgs>("VoiceStartArgs", ArrayForm::Allowed,
        field("mode", &voice::VoiceStartArgs::mode), field("inputDevice", &voice::VoiceStartArgs::input_device),
        field("outputDevice", &voice::VoiceStartArgs::output_device),
        field("preferBuiltInMic", &voice::VoiceStartArgs::prefer_built_in_mic),
        field("echoMode", &voice::VoiceStartArgs::echo_mode), field("responsiveness", &voice::VoiceStartArgs::responsiveness),
        field("bargeIn", &voice::VoiceStartArgs::barge_in), field("sttModel", &voice::VoiceStartArgs::stt_model),
        field("language", &voice::VoiceStartArgs::language), field("wakeModel", &voice::VoiceStartArgs::wake_model),
        field("wakePhrases", &voice::VoiceStartArgs::wake_phrases), field("voice", &voice::VoiceStartArgs::voice),
        field("speed", &voice::VoiceStartArgs::speed), field("ttsModel", &voice::VoiceStartArgs::tts_model),
        field("vocabulary", &voice::VoiceStartArgs::vocabulary), field("cues", &voice::VoiceStartArgs::cues));
};

// In the array form the id comes before the text.
template <>
struct Record<voice::VoiceSegment> {
    static constexpr auto description = describe<voice::VoiceSegment>("VoiceSegment", ArrayForm::Allowed,
        field("id", &voice::VoiceSegment::id), field("text", &voice::VoiceSegment::text));
};

template <>
struct Record<voice::VoicePrewarmArgs> {
    // Unlike the two records above, this one takes no array, so the values are matched by key
    // alone.
    static constexpr auto description = describe<voice::VoicePrewarmArgs>("VoicePrewarmArgs", ArrayForm::Refused,
        field("sttModel", &voice::VoicePrewarmArgs::stt_model), field("voice", &voice::VoicePrewarmArgs::voice),
        field("ttsModel", &voice::VoicePrewarmArgs::tts_model));
};

namespace {

// voice_session_mode_name spells the same three words in the other direction; a change to one has
// to be made in both.
constexpr std::array<Variant<voice::VoiceSessionMode>, 3> kVoiceOptionModeNames = { {
    { "conversation", voice::VoiceSessionMode::Conversation },
    { "wake", voice::VoiceSessionMode::Wake },
    { "meter", voice::VoiceSessionMode::Meter },
} };

// Must agree with voice_echo_mode_name, which writes these words.
constexpr std::array<Variant<voice::VoiceEchoMode>, 3> kVoiceOptionEchoNames = { {
    { "auto", voice::VoiceEchoMode::Auto },
    { "headphones", voice::VoiceEchoMode::Headphones },
    { "speakers", voice::VoiceEchoMode::Speakers },
} };

// The word selects an enumerator only; the milliseconds behind it come from
// voice_closing_silence_ms.
constexpr std::array<Variant<voice::VoiceResponsiveness>, 3> kVoiceOptionResponsivenessNames = { {
    { "quick", voice::VoiceResponsiveness::Quick },
    { "balanced", voice::VoiceResponsiveness::Balanced },
    { "patient", voice::VoiceResponsiveness::Patient },
} };

// The count is written out, so a new cue needs it raised as well: with too small a count the table
// does not compile.
constexpr std::array<Variant<voice::VoiceCue>, 5> kVoiceOptionCueNames = { {
    { "listening", voice::VoiceCue::Listening },
    { "thinking", voice::VoiceCue::Thinking },
    { "done", voice::VoiceCue::Done },
    { "error", voice::VoiceCue::Error },
    { "wake", voice::VoiceCue::Wake },
} };

} // namespace

Result<voice::VoiceSessionMode> Decoder<voice::VoiceSessionMode>::decode(Json const& value)
{
    return decode_unit_variant(value, kVoiceOptionModeNames);
}

Result<voice::VoiceEchoMode> Decoder<voice::VoiceEchoMode>::decode(Json const& value)
{
    return decode_unit_variant(value, kVoiceOptionEchoNames);
}

Result<voice::VoiceResponsiveness> Decoder<voice::VoiceResponsiveness>::decode(Json const& value)
{
    return decode_unit_variant(value, kVoiceOptionResponsivenessNames);
}

Result<voice::VoiceCue> Decoder<voice::VoiceCue>::decode(Json const& value)
{
    return decode_unit_variant(value, kVoiceOptionCueNames);
}

Result<voice::VoiceStartArgs> Decoder<voice::VoiceStartArgs>::decode(Json const& value)
{
    return decode_record<voice::VoiceStartArgs>(value);
}

Result<voice::VoiceSegment> Decoder<voice::VoiceSegment>::decode(Json const& value)
{
    return decode_record<voice::VoiceSegment>(value);
}

Result<voice::VoicePrewarmArgs> Decoder<voice::VoicePrewarmArgs>::decode(Json const& value)
{
    return decode_record<voice::VoicePrewarmArgs>(value);
}

} // namespace quorval::json

namespace quorval::voice {

std::uint32_t voice_closing_silence_ms(VoiceSessionMode mode, VoiceResponsiveness responsiveness)
{
    // A wake phrase is short and said on its own: a fixed pause ends it
    // sooner than a patient conversation setting would.
    if (mode == VoiceSessionMode::Wake)
        return 500;
    // Meter mode is not singled out and takes this path like a conversation: Meter with Quick
    // gives 450, while Wake with Quick has already returned 500.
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

} // namespace quorval::voice
