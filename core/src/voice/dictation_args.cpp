/*
 * Turns a page's dictation input into typed values: a compile-time field table drives the JSON
 * decoding of the start arguments, and a separate function assembles pushed bytes into float
 * samples.
 */
#include "voice/dictation_args.h"

#include "base/json_record.h"

#include <nlohmann/json.hpp>

#include <bit>

namespace quorval::json {

template <>
struct Record<voice::SttStartArgs> {
    // The order of the fields is also that of the array form, so moving one changes which position
    // it is read from.
    static constexpr auto description = describe<voice::SttStartArgs>("SttStartArgs", ArrayForm::Allowed,
        field("sessionId", &voice::SttStartArgs::session_id), field("model", &voice::SttStartArgs::model),
        field("language", &voice::SttStartArgs::language, WhenAbsent::KeepDefault),
        field("device", &voice::SttStartArgs::device, WhenAbsent::KeepDefault),
        field("external", &voice::SttStartArgs::external, WhenAbsent::KeepDefault),
        field("inputSampleRate", &voice::SttStartArgs::input_sample_rate, WhenAbsent::KeepDefault));
};

Result<voice::SttStartArgs> Decoder<voice::SttStartArgs>::decode(Json const& value)
{
    return decode_record<voice::SttStartArgs>(value);
}

} // namespace quorval::json

namespace quorval::voice {

std::vector<float> decode_pushed_audio(std::span<std::uint8_t const> bytes)
{
    std::vector<float> samples(bytes.size() / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::uint32_t bits = 0;
        // Shifting makes the result independent of the host's byte order: 00 00 80 3F becomes
        // 0x3F800000, which is 1.0.
        for (std::size_t b = 0; b < 4; ++b)
            bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
        samples[i] = std::bit_cast<float>(bits);
    }
    return samples;
}

} // namespace quorval::voice
