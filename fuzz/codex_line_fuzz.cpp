// One output line of an agent program that prints JSON lines (Codex, Cursor
// Agent): a line gives at most one message, never an empty one; a line that
// does not fail the turn carries no failure message; and white space
// around the line changes nothing.
#include "fuzz_target.h"

#include "ai/codex_chat.h"
#include "ai/cursor_agent_chat.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

void check_agent_step(quorval::ai::AgentLineStep const& step, quorval::ai::AgentLineStep const& padded)
{
    using namespace quorval::ai;
    using quorval::fuzz::check;
    check(step.events.size() <= 1, "one message a line at most");
    for (auto const& event : step.events) {
        if (auto const* delta = std::get_if<DeltaEvent>(&event))
            check(!delta->text.empty(), "a delta is never empty");
        else if (auto const* reasoning = std::get_if<ReasoningEvent>(&event))
            check(!reasoning->text.empty(), "reasoning is never empty");
        else
            check(false, "only deltas and reasoning come from a line");
    }
    // Codex may report an error with an empty message, which stands as it is.
    check(step.end == AgentLineStep::End::Fail || step.failure.empty(), "only a failure carries a message");
    check(padded.end == step.end && padded.failure == step.failure && padded.events.size() == step.events.size(),
        "white space around a line changes nothing");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::ai;
    std::string_view const line(reinterpret_cast<char const*>(data), size);
    std::string const padded = " \t" + std::string(line) + "\r\n";
    for (bool const sent : { false, true }) {
        check_agent_step(read_codex_line(line, sent), read_codex_line(padded, sent));
        check_agent_step(read_cursor_agent_line(line, sent), read_cursor_agent_line(padded, sent));
    }
    auto const cleaned = clean_codex_error(line);
    quorval::fuzz::check(cleaned.size() <= line.size(), "a cleaned error is part of its text");
    return 0;
}
