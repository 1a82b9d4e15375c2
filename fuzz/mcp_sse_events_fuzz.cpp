// The MCP client's event-stream cutting and reply search on a hostile body
// cut into pieces at chosen points: the pieces give the events one whole
// buffer gives, and looking for a reply among them never fails.
#include "stream_split.h"

#include "base/utf8_stream.h"
#include "mcp/mcp_http_transport.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    auto const split = fuzz::split_body(data, size);
    mcp::McpSseSplitter splitter;
    Utf8StreamDecoder decoder;
    std::vector<std::string> events;
    for (auto const piece : split.pieces)
        splitter.feed(decoder.feed(piece), events);
    splitter.feed(decoder.finish(), events);

    Utf8StreamDecoder whole_decoder;
    std::string whole = whole_decoder.feed(split.body) + whole_decoder.finish();
    auto const at_once = mcp::split_sse_events(whole);
    fuzz::check(events == at_once, "pieces give the events of the whole buffer");
    fuzz::check(splitter.rest() == whole, "pieces keep the rest of the whole buffer");

    for (auto const& event : events) {
        fuzz::check(is_valid_utf8(event), "event data is UTF-8");
        for (std::uint64_t id : { std::uint64_t { 0 }, std::uint64_t { 1 } }) {
            if (auto reply = mcp::mcp_sse_reply(event, id)) {
                fuzz::check(reply->is_object() && (*reply)["id"] == id, "a reply carries the id asked for");
                [[maybe_unused]] auto outcome = mcp::mcp_reply_result(*reply);
            }
        }
    }
    return 0;
}
