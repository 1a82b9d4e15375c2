// The arguments of the playback commands and of `tts_system_speak`, as the
// page sends them. Only the core is needed to read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"

namespace quorval::voice {

struct TtsPlayOpenArgs {
    std::string session_id;
    /// None: the system default output.
    std::optional<std::string> device;
};

struct TtsPlaySynthArgs {
    std::string session_id;
    std::uint32_t seq = 0;
    std::string text;
    std::string voice;
    std::optional<float> speed;
    std::string model;
};

/// The arguments of `tts_system_speak`, read so that the front end's calls
/// stay valid although nothing on this platform speaks them.
struct SystemVoiceSpeakArgs {
    std::string id;
    std::string text;
    bool flush = false;
    std::optional<float> rate;
};

} // namespace quorval::voice

namespace quorval::json {

/// An object (other keys ignored) or an array of one or two values.
template <>
struct Decoder<voice::TtsPlayOpenArgs> {
    [[nodiscard]] static Result<voice::TtsPlayOpenArgs> decode(Json const& value);
};

/// An object; `speed` may be absent or null.
template <>
struct Decoder<voice::TtsPlaySynthArgs> {
    [[nodiscard]] static Result<voice::TtsPlaySynthArgs> decode(Json const& value);
};

/// An object; `flush` false and `rate` none when absent.
template <>
struct Decoder<voice::SystemVoiceSpeakArgs> {
    [[nodiscard]] static Result<voice::SystemVoiceSpeakArgs> decode(Json const& value);
};

} // namespace quorval::json
