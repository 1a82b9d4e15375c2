// The MCP client's reader of a server child's output on hostile bytes cut
// into pieces: the pieces give the lines one piece gives, every line is
// UTF-8 within the limit, and what the reader writes back is one JSON line.
#include "stream_split.h"

#include "mcp/mcp_stdio_transport.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    constexpr std::size_t kLimit = 64;
    auto const split = fuzz::split_body(data, size);
    mcp::McpStdioLineReader reader(kLimit);
    std::vector<std::string> lines;
    for (auto const piece : split.pieces)
        reader.feed(piece, lines);

    mcp::McpStdioLineReader whole(kLimit);
    std::vector<std::string> at_once;
    whole.feed(split.body, at_once);
    fuzz::check(lines == at_once, "pieces give the lines of the whole output");
    fuzz::check(reader.dropped() == whole.dropped(), "pieces drop the lines the whole output drops");

    for (auto const& line : lines) {
        fuzz::check(line.size() <= kLimit && line.find('\n') == std::string::npos, "a line is within the limit");
        fuzz::check(is_valid_utf8(line), "a line is UTF-8");
        auto const action = mcp::mcp_stdio_classify_line(line);
        if (action.answer) {
            auto const text = action.answer->dump();
            fuzz::check(text.find('\n') == std::string::npos, "an answer is one line");
        }
    }
    return 0;
}
