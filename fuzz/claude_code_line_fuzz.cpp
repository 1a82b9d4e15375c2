// Claude Code's output lines, one per line feed, read as one run reads them:
// nothing throws; only "reasoning", "delta" and "usage" messages come out,
// each a record the window can be sent; a delta is never empty, and every
// delta after the first starts a new paragraph; only a "result" line stops
// the reading, and a failure is either an error result or, with the tool
// endpoint open, the tools' unavailability. The quick look at a line and the
// full parse of it must agree on everything the reader does with the line.
#include "fuzz_target.h"

#include "ai/claude_code_chat.h"
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using quorval::fuzz::check;
    using quorval::ai::ClaudeCodeLineEnd;
    if (size == 0)
        return 0;
    quorval::ai::ClaudeCodeReadState state;
    // The first byte says whether the endpoint is open.
    state.tools_open = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<char const*>(data) + 1, size - 1);

    std::vector<quorval::Json> messages;
    quorval::ai::ChatEventSink const sink = [&](quorval::Json const& m) { messages.push_back(m); };
    int deltas = 0;
    while (!rest.empty()) {
        auto const feed = rest.find('\n');
        auto const line = rest.substr(0, feed);
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);

        bool const sent_before = state.text_sent;
        auto full_state = state;
        std::vector<quorval::Json> full_messages;
        auto const full = quorval::ai::read_claude_code_line(line, full_state,
            [&](quorval::Json const& m) { full_messages.push_back(m); }, quorval::ai::ClaudeCodeParse::Full);
        messages.clear();
        auto const end = quorval::ai::read_claude_code_line(line, state, sink);
        check(end.has_value() == full.has_value(), "the quick look fails where the full parse fails");
        check(end ? *end == *full : end.error() == full.error(), "the quick look ends as the full parse");
        check(messages == full_messages, "the quick look sends what the full parse sends");
        check(state.text_sent == full_state.text_sent, "the quick look sets text_sent as the full parse");
        if (quorval::ai::claude_code_quick_look_settles(quorval::trim_unicode_white_space(line))) {
            auto const whole = quorval::Json::parse(quorval::trim_unicode_white_space(line), nullptr, false);
            check(!whole.is_discarded() && whole.is_object(), "the quick look reads only JSON objects");
        }
        for (auto const& m : messages) {
            auto const type = m.at("type").get<std::string>();
            check(type == "reasoning" || type == "delta" || type == "usage", "only text, reasoning and usage");
            (void)m.dump();
            if (type == "delta") {
                auto const text = m.at("text").get<std::string>();
                check(!text.empty(), "a delta is never empty");
                check(deltas == 0 || text.starts_with("\n\n"), "a later delta starts a paragraph");
                ++deltas;
            }
        }
        check(state.text_sent == (deltas > 0), "text_sent follows the deltas");
        check(!sent_before || state.text_sent, "text_sent stays set");
        auto const parsed = quorval::Json::parse(quorval::trim_unicode_white_space(line), nullptr, false);
        auto const type_of = [&](std::string_view type) {
            return !parsed.is_discarded() && parsed.is_object() && parsed.contains("type") && parsed["type"] == type;
        };
        bool const is_result = type_of("result");
        if (!end) {
            bool const tools = end.error().body == std::optional<std::string>("cli-mcp-unavailable");
            check(tools ? state.tools_open && type_of("system") : is_result, "a failure is an error result or the missing tools");
            check(!end.error().message.empty(), "a failure has words");
            break;
        }
        if (*end == ClaudeCodeLineEnd::Stop) {
            check(is_result, "only a result stops the reading");
            break;
        }
    }
    return 0;
}
