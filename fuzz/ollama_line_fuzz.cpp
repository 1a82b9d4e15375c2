// One line of an Ollama chat answer, as the server streams it: the reader
// must give at most one delta (never empty) and, only on a done line, at most
// one usage after it; a failure carries a message and nothing of an HTTP
// answer; and white space around the line changes nothing.
#include "fuzz_target.h"

#include "ai/ollama_chat.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

void check_ollama_batch(quorval::ai::EventBatch const& batch)
{
    using namespace quorval::ai;
    using quorval::fuzz::check;
    std::size_t deltas = 0;
    std::size_t usages = 0;
    for (auto const& event : batch.events) {
        if (auto const* delta = std::get_if<DeltaEvent>(&event)) {
            check(!delta->text.empty(), "a delta is never empty");
            check(usages == 0, "the delta comes before the usage");
            ++deltas;
        } else if (auto const* usage = std::get_if<UsageEvent>(&event)) {
            check(batch.done, "usage only on a done line");
            check(usage->input_tokens || usage->output_tokens, "a usage carries a count");
            ++usages;
        } else {
            check(false, "only deltas and usage come from a line");
        }
    }
    check(deltas <= 1 && usages <= 1, "at most one delta and one usage");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::ai;
    using quorval::fuzz::check;
    std::string_view const line(reinterpret_cast<char const*>(data), size);

    auto const batch = parse_ollama_line(line);
    if (!batch) {
        check(!batch.error().message.empty(), "a failure says something");
        check(!batch.error().status && !batch.error().body, "a line's failure is no HTTP answer");
    } else {
        check_ollama_batch(*batch);
    }

    auto const padded = parse_ollama_line(" \t" + std::string(line) + "\r\n");
    check(padded.has_value() == batch.has_value(), "white space around a line changes nothing");
    if (batch && padded)
        check(padded->done == batch->done && padded->events.size() == batch->events.size(),
            "white space around a line changes nothing");
    return 0;
}
