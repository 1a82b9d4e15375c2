// An agent program's output bytes, as they arrive in pieces: however the
// bytes are cut, and whether they are fed or read straight into the
// splitter's blocks that are handed on and used again, the same lines come
// out; each line is UTF-8 without a line feed; a line past the limit stops the splitting; and the last meaningful
// standard-error line of the same text is one trimmed line of it.
#include "fuzz_target.h"

#include "ai/agent_runner.h"
#include "base/agent_process.h"
#include "base/utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kAgentFuzzLineLimit = 64;

struct AgentFuzzSplit {
    std::vector<std::string> lines;
    bool ok = true;
};

AgentFuzzSplit agent_fuzz_split(std::string_view bytes, std::size_t piece)
{
    quorval::AgentLineSplitter splitter(kAgentFuzzLineLimit);
    AgentFuzzSplit split;
    for (std::size_t at = 0; at < bytes.size() && split.ok; at += piece)
        split.ok = splitter.feed(bytes.substr(at, piece), split.lines);
    if (split.ok) {
        if (auto last = splitter.finish())
            split.lines.push_back(*last);
    }
    return split;
}

// As the reading thread splits: each piece read into the splitter's block,
// the block handed on whenever it holds a line and given back emptied.
AgentFuzzSplit agent_fuzz_split_in_place(std::string_view bytes, std::size_t piece)
{
    quorval::AgentLineSplitter splitter(kAgentFuzzLineLimit);
    quorval::AgentLineBlock spare;
    AgentFuzzSplit split;
    auto const hand_on = [&] {
        if (!splitter.has_lines())
            return;
        auto block = splitter.take_block(std::move(spare));
        for (std::size_t i = 0; i < block.size(); ++i)
            split.lines.emplace_back(block.line(i));
        block.clear();
        spare = std::move(block);
    };
    for (std::size_t at = 0; at < bytes.size() && split.ok; at += piece) {
        auto const part = bytes.substr(at, piece);
        auto const space = splitter.read_space(part.size());
        std::copy(part.begin(), part.end(), space.begin());
        split.ok = splitter.commit(part.size());
        hand_on();
    }
    if (split.ok) {
        splitter.finish_in_place();
        hand_on();
    }
    return split;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using quorval::fuzz::check;
    if (size == 0)
        return 0;
    // The first byte chooses how the rest is cut into reads.
    std::size_t const piece = 1 + data[0] % 17;
    std::string_view const bytes(reinterpret_cast<char const*>(data) + 1, size - 1);

    auto const whole = agent_fuzz_split(bytes, bytes.size() + 1);
    auto const pieces = agent_fuzz_split(bytes, piece);
    check(whole.ok == pieces.ok, "the cut does not decide whether a line is too long");
    if (whole.ok)
        check(whole.lines == pieces.lines, "the cut does not change the lines");
    auto const in_place = agent_fuzz_split_in_place(bytes, piece);
    check(whole.ok == in_place.ok, "reading in place does not decide whether a line is too long");
    if (whole.ok)
        check(whole.lines == in_place.lines, "reading in place gives the same lines");
    for (auto const& line : pieces.lines) {
        check(line.find('\n') == std::string::npos, "a line holds no line feed");
        check(quorval::is_valid_utf8(line), "a line is UTF-8");
    }

    // Splitting fails exactly when some line (without its "\r") is longer than the limit.
    bool any_long = false;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        auto end = bytes.find('\n', start);
        bool const last = end == std::string_view::npos;
        if (last)
            end = bytes.size();
        auto line = bytes.substr(start, end - start);
        if (!last || !line.empty())
            any_long = any_long || line.size() > kAgentFuzzLineLimit;
        start = end + 1;
    }
    check(whole.ok == !any_long, "only a line past the limit fails");
    if (whole.ok)
        check(whole.lines.size() == static_cast<std::size_t>(std::ranges::count(bytes, '\n'))
                + (bytes.empty() || bytes.back() == '\n' ? 0 : 1),
            "one line per line feed, and the last piece");

    auto const text = quorval::utf8_lossy(bytes);
    auto const line = quorval::ai::last_stderr_line(text, {});
    if (line) {
        check(!line->empty() && line->find('\n') == std::string::npos, "one non-empty line");
        check(quorval::trim_unicode_white_space(*line) == *line, "the line is trimmed");
        check(text.find(*line) != std::string::npos, "the line is part of the text");
    }
    return 0;
}
