// The readers of what a page sends a dictation: the start command's
// arguments and the raw sample bytes of a push. They need the core alone.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorval::voice {

/// The `args` of `stt_transcribe_start`, in the order of its array form.
struct SttStartArgs {
    std::string session_id;
    std::string model;
    std::optional<std::string> language;
    std::optional<std::string> device;
    bool external = false;
    /// Absent: 16000.
    std::optional<std::uint32_t> input_sample_rate;
};

/// Little-endian 32-bit floats of a pushed body; 1 to 3 trailing bytes are
/// ignored.
[[nodiscard]] std::vector<float> decode_pushed_audio(std::span<std::uint8_t const> bytes);

} // namespace quorval::voice

namespace quorval::json {

/// An object (unknown keys skipped, a key given twice refused) or an array
/// of two to six values in the key order.
template <>
struct Decoder<voice::SttStartArgs> {
    [[nodiscard]] static Result<voice::SttStartArgs> decode(Json const& value);
};

} // namespace quorval::json
