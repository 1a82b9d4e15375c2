#include "voice/playback_args.h"

#include "base/json_record.h"

#include <nlohmann/json.hpp>

namespace quorval::json {

template <>
struct Record<TtsPlayOpenArgs> {
    static constexpr auto description = describe<TtsPlayOpenArgs>("TtsPlayOpenArgs", ArrayForm::Allowed,
        field("sessionId", &TtsPlayOpenArgs::session_id),
        field("device", &TtsPlayOpenArgs::device, WhenAbsent::KeepDefault));
};

template <>
struct Record<TtsPlaySynthArgs> {
    static constexpr auto description = describe<TtsPlaySynthArgs>("TtsPlaySynthArgs", ArrayForm::Refused,
        field("sessionId", &TtsPlaySynthArgs::session_id), field("seq", &TtsPlaySynthArgs::seq),
        field("text", &TtsPlaySynthArgs::text), field("voice", &TtsPlaySynthArgs::voice),
        field("speed", &TtsPlaySynthArgs::speed), field("model", &TtsPlaySynthArgs::model));
};

template <>
struct Record<SystemVoiceSpeakArgs> {
    static constexpr auto description = describe<SystemVoiceSpeakArgs>("SystemVoiceSpeakArgs", ArrayForm::Refused,
        field("id", &SystemVoiceSpeakArgs::id), field("text", &SystemVoiceSpeakArgs::text),
        field("flush", &SystemVoiceSpeakArgs::flush, WhenAbsent::KeepDefault),
        field("rate", &SystemVoiceSpeakArgs::rate));
};

Result<TtsPlayOpenArgs> Decoder<TtsPlayOpenArgs>::decode(Json const& value)
{
    return decode_record<TtsPlayOpenArgs>(value);
}

Result<TtsPlaySynthArgs> Decoder<TtsPlaySynthArgs>::decode(Json const& value)
{
    return decode_record<TtsPlaySynthArgs>(value);
}

Result<SystemVoiceSpeakArgs> Decoder<SystemVoiceSpeakArgs>::decode(Json const& value)
{
    return decode_record<SystemVoiceSpeakArgs>(value);
}

} // namespace quorval::json
