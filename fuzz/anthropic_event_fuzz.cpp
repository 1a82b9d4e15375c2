// The Anthropic event handler on hostile bytes: the input is cut at each
// line break into the data of successive events of one answer, all handled
// with one state. Properties: a failure is either data that is not JSON,
// named as such, or an "error" event, carrying the status 0; one event gives
// at most one message; a tool call only comes out of a block that was
// started and is then forgotten; every text that comes out is valid UTF-8.
#include "fuzz_target.h"

#include "ai/anthropic_chat.h"
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace {

using namespace quorval;

void check_anthropic_event_texts(ai::ChatStreamEvent const& event)
{
    if (auto const* delta = std::get_if<ai::DeltaEvent>(&event))
        fuzz::check(!delta->text.empty() && is_valid_utf8(delta->text), "a delta is non-empty UTF-8");
    else if (auto const* reasoning = std::get_if<ai::ReasoningEvent>(&event))
        fuzz::check(!reasoning->text.empty() && is_valid_utf8(reasoning->text), "reasoning is non-empty UTF-8");
    else if (auto const* usage = std::get_if<ai::UsageEvent>(&event))
        fuzz::check(usage->input_tokens || usage->output_tokens, "a usage message carries a count");
    else if (auto const* call = std::get_if<ai::ToolCallEvent>(&event))
        fuzz::check(is_valid_utf8(call->tool_call_id) && is_valid_utf8(call->tool_name), "a tool call's names are UTF-8");
    else
        fuzz::check(false, "the handler makes only delta, reasoning, usage and tool-call messages");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    ai::AnthropicStreamState state;
    while (!input.empty()) {
        auto const end = input.find('\n');
        auto const event_data = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

        auto const pending_before = state.pending_tool_uses.size();
        auto const batch = ai::handle_anthropic_event(state, event_data);
        if (!batch) {
            auto const& failure = batch.error();
            bool const not_json = failure.message.starts_with("Invalid SSE JSON: ") && !failure.status && !failure.body;
            bool const error_event = failure.status == std::uint16_t { 0 } && failure.body.has_value();
            fuzz::check(not_json || error_event, "a failure is bad JSON or an error event");
            continue;
        }
        fuzz::check(batch->events.size() <= 1, "one event gives at most one message");
        if (batch->done)
            fuzz::check(batch->events.empty(), "message_stop carries no message");
        for (auto const& event : batch->events) {
            check_anthropic_event_texts(event);
            if (std::holds_alternative<ai::ToolCallEvent>(event))
                fuzz::check(state.pending_tool_uses.size() + 1 == pending_before, "a sent tool call is forgotten");
        }
        fuzz::check(state.pending_tool_uses.size() <= pending_before + 1, "one event starts at most one tool call");
    }
    return 0;
}
