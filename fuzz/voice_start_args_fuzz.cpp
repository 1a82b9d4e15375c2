// The voice commands' argument readers on hostile JSON: they never throw, a
// refusal says why, and what they accept holds what was given.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "voice/voice_options.h"

#include <nlohmann/json.hpp>

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const parsed = quorval::json::parse(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!parsed)
        return 0;
    auto const args = quorval::json::decode<quorval::voice::VoiceStartArgs>(*parsed);
    if (!args) {
        quorval::fuzz::check(!args.error().empty(), "a refusal says why");
    } else if (parsed->is_object()) {
        auto const* phrases = quorval::json::find_member(*parsed, "wakePhrases");
        bool const listed = phrases && phrases->is_array();
        quorval::fuzz::check(listed == args->wake_phrases.has_value(), "a phrase list is kept exactly when given");
        if (listed)
            quorval::fuzz::check(phrases->size() == args->wake_phrases->size(), "every phrase is read");
        (void)quorval::voice::voice_closing_silence_ms(args->mode, args->responsiveness);
    } else {
        quorval::fuzz::check(parsed->is_array() && parsed->size() == 16, "the array form has sixteen values");
    }
    auto const segment = quorval::json::decode<quorval::voice::VoiceSegment>(*parsed);
    if (!segment)
        quorval::fuzz::check(!segment.error().empty(), "a refusal says why");
    auto const prewarm = quorval::json::decode<quorval::voice::VoicePrewarmArgs>(*parsed);
    if (!prewarm)
        quorval::fuzz::check(!prewarm.error().empty(), "a refusal says why");
    else
        quorval::fuzz::check(parsed->is_object(), "prewarm arguments are an object");
    auto const cue = quorval::json::decode<quorval::voice::VoiceCue>(*parsed);
    if (cue)
        quorval::fuzz::check(static_cast<int>(*cue) <= 4, "five cues");
    return 0;
}
