/*
 * Maps the JSON keys of three voice commands to struct members. Each Record specialization holds a
 * constant table of fields, and the matching Decoder hands the value to decode_record, which is
 * driven by that table.
 */
#include "voice/playback_args.h"

#include "base/json_record.h"

#include <nlohmann/json.hpp>

namespace quorval::json {

template <>
struct Record<voice::TtsPlayOpenArgs> {
    // Of the three records only this one also accepts an array; device is the value that may be
    // left out.
    static constexpr auto description = describe<voice::TtsPlayOpenArgs>("TtsPlayOpenArgs", ArrayForm::Allowed,
        field("sessionId", &voice::TtsPlayOpenArgs::session_id),
        field("device", &voice::TtsPlayOpenArgs::device, WhenAbsent::KeepDefault));
};

template <>
struct Record<voice::TtsPlaySynthArgs> {
    static constexpr auto description = describe<voice::TtsPlaySynthArgs>("TtsPlaySynthArgs", ArrayForm::Refused,
        field("sessionId", &voice::TtsPlaySynthArgs::session_id), field("seq", &voice::TtsPlaySynthArgs::seq),
        field("text", &voice::TtsPlaySynthArgs::text), field("voice", &voice::TtsPlaySynthArgs::voice),
        field("speed", &voice::TtsPlaySynthArgs::speed), field("model", &voice::TtsPlaySynthArgs::model));
};

template <>
struct Record<voice::SystemVoiceSpeakArgs> {
    // flush is a plain bool, so KeepDefault is what lets it be absent and stay false; rate is an
    // optional and can be none without it.
    static constexpr auto description = describe<voice::SystemVoiceSpeakArgs>("SystemVoiceSpeakArgs", ArrayForm::Refused,
        field("id", &voice::SystemVoiceSpeakArgs::id), field("text", &voice::SystemVoiceSpeakArgs::text),
        field("flush", &voice::SystemVoiceSpeakArgs::flush, WhenAbsent::KeepDefault),
        field("rate", &voice::SystemVoiceSpeakArgs::rate));
};

// The decoders stand after the Record specializations because a specialization must be declared
// before its first use.
Result<voice::TtsPlayOpenArgs> Decoder<voice::TtsPlayOpenArgs>::decode(Json const& value)
{
    return decode_record<voice::TtsPlayOpenArgs>(value);
}

Result<voice::TtsPlaySynthArgs> Decoder<voice::TtsPlaySynthArgs>::decode(Json const& value)
{
    return decode_record<voice::TtsPlaySynthArgs>(value);
}

Result<voice::SystemVoiceSpeakArgs> Decoder<voice::SystemVoiceSpeakArgs>::decode(Json const& value)
{
    return decode_record<voice::SystemVoiceSpeakArgs>(value);
}

} // namespace quorval::json
