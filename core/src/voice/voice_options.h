// The options and arguments the front end hands to the voice commands: the
// start options of a session, a piece of reply text and the name of a cue
// sound. They are only ever read from the call's arguments, never written.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"
#include "voice/voice_modes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorval::voice {

/// The closing silence that ends an utterance.
enum class VoiceResponsiveness : std::uint8_t {
    Quick = 0,    ///< 450 ms.
    Balanced = 1, ///< 700 ms.
    Patient = 2,  ///< 1100 ms.
};

/// The cue sounds; the number travels to the speaker mixer.
enum class VoiceCue : std::uint8_t {
    Listening = 0,
    Thinking = 1,
    Done = 2,
    Error = 3,
    Wake = 4,
};

/// The `args` of `voice_start`, in the order of its array form.
struct VoiceStartArgs {
    VoiceSessionMode mode = VoiceSessionMode::Conversation;
    std::string input_device;
    std::string output_device;
    bool prefer_built_in_mic = false;
    VoiceEchoMode echo_mode = VoiceEchoMode::Auto;
    VoiceResponsiveness responsiveness = VoiceResponsiveness::Balanced;
    bool barge_in = false;
    std::string stt_model;
    std::string language;
    std::optional<std::string> wake_model;
    /// Kept as given; an empty list means the default phrase as much as an absent one.
    std::optional<std::vector<std::string>> wake_phrases;
    std::string voice;
    float speed = 1.0F;
    std::string tts_model;
    std::optional<std::string> vocabulary;
    bool cues = false;
};

/// One element of the `segments` of `voice_speak`.
struct VoiceSegment {
    std::string id;
    std::string text;
};

/// The `args` of `voice_prewarm`: the models a coming conversation will use.
struct VoicePrewarmArgs {
    /// A Whisper file name; empty: no recogniser warm-up.
    std::string stt_model;
    std::string voice;
    /// A Kokoro model file name; blank: "model.onnx".
    std::string tts_model;
};

/// The closing silence in milliseconds: 500 in wake mode whatever the
/// responsiveness, otherwise the responsiveness's own.
[[nodiscard]] std::uint32_t voice_closing_silence_ms(VoiceSessionMode mode, VoiceResponsiveness responsiveness);

} // namespace quorval::voice

// The readers, with the record reader's messages ("missing field `voice`",
// "duplicate field `mode`", "unknown variant `Wake`, expected one of
// `conversation`, `wake`, `meter`", "invalid length 15, expected struct
// VoiceStartArgs with 16 elements"). No value is corrected while reading.
namespace quorval::json {

template <>
struct Decoder<voice::VoiceSessionMode> {
    [[nodiscard]] static Result<voice::VoiceSessionMode> decode(Json const& value);
};
template <>
struct Decoder<voice::VoiceEchoMode> {
    [[nodiscard]] static Result<voice::VoiceEchoMode> decode(Json const& value);
};
template <>
struct Decoder<voice::VoiceResponsiveness> {
    [[nodiscard]] static Result<voice::VoiceResponsiveness> decode(Json const& value);
};
template <>
struct Decoder<voice::VoiceCue> {
    [[nodiscard]] static Result<voice::VoiceCue> decode(Json const& value);
};
/// An object (unknown keys skipped, a key given twice refused) or an array of
/// exactly sixteen values.
template <>
struct Decoder<voice::VoiceStartArgs> {
    [[nodiscard]] static Result<voice::VoiceStartArgs> decode(Json const& value);
};
/// An object or an array of two values (`id`, `text`).
template <>
struct Decoder<voice::VoiceSegment> {
    [[nodiscard]] static Result<voice::VoiceSegment> decode(Json const& value);
};

/// An object with the text keys `sttModel`, `voice` and `ttsModel`.
template <>
struct Decoder<voice::VoicePrewarmArgs> {
    [[nodiscard]] static Result<voice::VoicePrewarmArgs> decode(Json const& value);
};

} // namespace quorval::json
