// Dictation's readers of what a page sends: hostile JSON for the start
// command's arguments and hostile bytes for a push. Neither throws; a
// refusal says why; what is accepted holds what was given; a push gives one
// sample per four bytes, each the bytes' little-endian float.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "voice/dictation_args.h"

#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const samples = quorval::voice::decode_pushed_audio(std::span<std::uint8_t const>(data, size));
    quorval::fuzz::check(samples.size() == size / 4, "one sample per four bytes, trailing bytes ignored");
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::uint32_t const bits = std::uint32_t { data[4 * i] } | std::uint32_t { data[4 * i + 1] } << 8
            | std::uint32_t { data[4 * i + 2] } << 16 | std::uint32_t { data[4 * i + 3] } << 24;
        quorval::fuzz::check(std::bit_cast<std::uint32_t>(samples[i]) == bits, "a sample keeps its bits");
    }

    auto const parsed = quorval::json::parse(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!parsed)
        return 0;
    auto const args = quorval::json::decode<quorval::voice::SttStartArgs>(*parsed);
    if (!args) {
        quorval::fuzz::check(!args.error().empty(), "a refusal says why");
        return 0;
    }
    if (parsed->is_object()) {
        auto const* rate = quorval::json::find_member(*parsed, "inputSampleRate");
        quorval::fuzz::check((rate != nullptr && !rate->is_null()) == args->input_sample_rate.has_value(),
            "a rate is kept exactly when given");
    } else {
        quorval::fuzz::check(parsed->is_array() && parsed->size() >= 2 && parsed->size() <= 6,
            "the array form has two to six values");
    }
    return 0;
}
