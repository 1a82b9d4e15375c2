// The playback and system voice commands' readers of what a page sends:
// hostile JSON for tts_play_open's, tts_play_synth's and tts_system_speak's
// arguments. None throws; a refusal says why; what is accepted holds what
// was given.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "voice/playback_args.h"

#include <nlohmann/json.hpp>

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const parsed = quorval::json::parse(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!parsed)
        return 0;
    using quorval::json::find_member;

    if (auto const open = quorval::json::decode<quorval::voice::TtsPlayOpenArgs>(*parsed); !open) {
        quorval::fuzz::check(!open.error().empty(), "a refusal says why");
    } else if (parsed->is_object()) {
        auto const* device = find_member(*parsed, "device");
        quorval::fuzz::check((device != nullptr && !device->is_null()) == open->device.has_value(),
            "a device is kept exactly when given");
    } else {
        quorval::fuzz::check(parsed->is_array() && parsed->size() >= 1 && parsed->size() <= 2,
            "the array form has one or two values");
    }

    if (auto const synth = quorval::json::decode<quorval::voice::TtsPlaySynthArgs>(*parsed); !synth) {
        quorval::fuzz::check(!synth.error().empty(), "a refusal says why");
    } else {
        quorval::fuzz::check(parsed->is_object(), "the chunk's arguments come as an object only");
        auto const* seq = find_member(*parsed, "seq");
        quorval::fuzz::check(seq != nullptr && seq->is_number_integer() && seq->get<std::uint64_t>() == synth->seq,
            "the seq is the number given");
    }

    if (auto const speak = quorval::json::decode<quorval::voice::SystemVoiceSpeakArgs>(*parsed); !speak) {
        quorval::fuzz::check(!speak.error().empty(), "a refusal says why");
    } else {
        auto const* flush = find_member(*parsed, "flush");
        quorval::fuzz::check(flush != nullptr || !speak->flush, "an absent flush is false");
    }
    return 0;
}
