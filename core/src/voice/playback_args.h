// The arguments of the playback commands and of `tts_system_speak`, as the
// page sends them. Only the core is needed to read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"

namespace quorval {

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

} // namespace quorval

namespace quorval::json {

/// An object (other keys ignored) or an array of one or two values.
template <>
struct Decoder<TtsPlayOpenArgs> {
    [[nodiscard]] static Result<TtsPlayOpenArgs> decode(Json const& value);
};

/// An object; `speed` may be absent or null.
template <>
struct Decoder<TtsPlaySynthArgs> {
    [[nodiscard]] static Result<TtsPlaySynthArgs> decode(Json const& value);
};

/// An object; `flush` false and `rate` none when absent.
template <>
struct Decoder<SystemVoiceSpeakArgs> {
    [[nodiscard]] static Result<SystemVoiceSpeakArgs> decode(Json const& value);
};

} // namespace quorval::json
