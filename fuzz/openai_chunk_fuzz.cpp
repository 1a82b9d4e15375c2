// The OpenAI chunk reader on hostile event data. The first byte picks the
// provider ("openrouter" when odd); the rest is cut at each "\n\n" into the
// data of successive events, fed to one state as a stream would be.
// Properties: tool calls go out at most once a turn, one message per
// collected call; only OpenRouter names the model, at most once; text,
// reasoning and usage messages are never empty; a failure has a sentence;
// nothing is read after the stream said it was done.
#include "fuzz_target.h"

// The chat records hold JSON values by value, so the full type comes first.
#include <nlohmann/json.hpp>

#include "ai/openai_chat.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    using namespace quorval::ai;
    if (size < 1)
        return 0;
    bool const openrouter = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<char const*>(data + 1), size - 1);

    (void)parse_tool_arguments(rest);

    auto state = openai_stream_state(openrouter ? "openrouter" : "openai", 200);
    std::size_t models = 0;
    std::size_t tool_call_batches = 0;
    while (true) {
        auto const cut = rest.find("\n\n");
        auto const event = rest.substr(0, cut);
        bool const emitted_before = state.tool_calls_emitted;
        auto const batch = handle_openai_chunk(state, event);
        if (!batch) {
            fuzz::check(!batch.error().message.empty(), "a failure has a sentence");
            return 0;
        }
        std::size_t tool_calls = 0;
        for (auto const& message : batch->events) {
            if (auto const* delta = std::get_if<DeltaEvent>(&message))
                fuzz::check(!delta->text.empty(), "a text piece is not empty");
            else if (auto const* reasoning = std::get_if<ReasoningEvent>(&message))
                fuzz::check(!reasoning->text.empty(), "a reasoning piece is not empty");
            else if (auto const* usage = std::get_if<UsageEvent>(&message))
                fuzz::check(usage->input_tokens || usage->output_tokens, "a usage message has a count");
            else if (std::holds_alternative<ModelEvent>(message))
                ++models;
            else if (std::holds_alternative<ToolCallEvent>(message))
                ++tool_calls;
            else
                fuzz::check(false, "only text, reasoning, usage, model and tool-call messages come out");
        }
        if (tool_calls > 0) {
            fuzz::check(!emitted_before, "tool calls go out once");
            // A later choice of the same chunk may still add fragments.
            fuzz::check(tool_calls <= state.pending_tool_calls.size(), "no more messages than collected calls");
            ++tool_call_batches;
        }
        fuzz::check(models <= (openrouter ? 1u : 0u), "only OpenRouter names the model, once");
        fuzz::check(tool_call_batches <= 1, "tool calls go out in one batch");
        if (batch->done || cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 2);
    }
    fuzz::check(emit_pending_tool_calls(state).size() == state.pending_tool_calls.size(),
        "every collected call has its message");
    return 0;
}
