// Shared by the stream reader targets: the input's first byte says how many
// cut points follow (up to 7), each one byte placing a cut in the rest; the
// rest is the body, fed in the pieces the cuts make.
#pragma once

#include "fuzz_target.h"

#include "ai/chat_stream.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <string>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorval::fuzz {

struct SplitBody {
    std::string_view body;
    std::vector<std::string_view> pieces;
};

inline SplitBody split_body(std::uint8_t const* data, std::size_t size)
{
    SplitBody out;
    if (size == 0)
        return out;
    std::size_t const cuts = std::min<std::size_t>(data[0] % 8, size - 1);
    out.body = std::string_view(reinterpret_cast<char const*>(data) + 1 + cuts, size - 1 - cuts);
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < cuts; ++i)
        at.push_back(out.body.empty() ? 0 : data[1 + i] * out.body.size() / 255);
    std::ranges::sort(at);
    std::size_t from = 0;
    for (auto const cut : at) {
        out.pieces.push_back(out.body.substr(from, cut - from));
        from = cut;
    }
    out.pieces.push_back(out.body.substr(from));
    return out;
}

struct StreamReaderRun {
    std::vector<std::string> seen;
    std::size_t sent = 0;
    bool failed = false;
};

// Answers each event with a delta of its first characters; "[DONE]" ends the
// answer and "fail" fails it, so both ways out are explored.
template <class Reader>
StreamReaderRun read_stream_pieces(std::vector<std::string_view> const& pieces)
{
    StreamReaderRun run;
    ai::ChatEventSink const sink = [&run](Json const& message) {
        check(message.is_object() && message.contains("type"), "a message is a typed object");
        (void)message.dump();
        ++run.sent;
    };
    Reader reader(
        [&run](std::string_view data) -> ai::ChatOutcome<ai::EventBatch> {
            check(is_valid_utf8(data), "the handler gets valid UTF-8");
            run.seen.emplace_back(data);
            if (data == "fail")
                return std::unexpected(ai::chat_failure("no"));
            ai::EventBatch batch;
            batch.done = data == "[DONE]";
            // Whole characters only: the data is valid UTF-8, and so must the
            // delta be that is sent on.
            batch.events.push_back(ai::DeltaEvent { std::string(first_code_points(data, 16)) });
            return batch;
        },
        sink);
    for (auto const piece : pieces) {
        auto const fed = reader.feed(piece);
        if (!fed) {
            run.failed = true;
            return run;
        }
        if (*fed)
            return run;
    }
    run.failed = !reader.finish().has_value();
    return run;
}

/// Reads the body whole and in the pieces the input's cuts make: the handler
/// must see valid UTF-8 only and the same data in the same order either way,
/// with the same outcome, and every message it answers with is sent whole.
template <class Reader>
void check_reader_against_cuts(std::uint8_t const* data, std::size_t size)
{
    auto const split = split_body(data, size);
    auto const cut = read_stream_pieces<Reader>(split.pieces);
    auto const whole = read_stream_pieces<Reader>({ split.body });
    check(cut.seen == whole.seen, "cutting the body changes nothing the handler sees");
    check(cut.failed == whole.failed, "cutting the body changes nothing of the outcome");
    check(cut.sent == cut.seen.size() - (cut.failed && !cut.seen.empty() && cut.seen.back() == "fail" ? 1 : 0),
        "each handled event is sent");
}

} // namespace quorval::fuzz
