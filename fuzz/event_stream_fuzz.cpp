// The server-sent event reader on a hostile body cut into pieces at chosen points:
// the handler sees valid UTF-8 only, and the same data in the same order
// however the body is cut; every message it answers with is sent whole.
#include "fuzz_target.h"
#include "stream_split.h"

#include "ai/chat_stream.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

struct Run {
    std::vector<std::string> seen;
    std::size_t sent = 0;
    bool failed = false;
};

// Answers each event with a delta of its first bytes; "[DONE]" ends the
// answer and "fail" fails it, so both ways out are explored.
Run read_pieces(std::vector<std::string_view> const& pieces)
{
    Run run;
    quorval::ai::ChatEventSink const sink = [&run](quorval::Json const& message) {
        quorval::fuzz::check(message.is_object() && message.contains("type"), "a message is a typed object");
        (void)message.dump();
        ++run.sent;
    };
    quorval::ai::EventStreamReader reader(
        [&run](std::string_view data) -> quorval::ai::ChatOutcome<quorval::ai::EventBatch> {
            quorval::fuzz::check(quorval::is_valid_utf8(data), "the handler gets valid UTF-8");
            run.seen.emplace_back(data);
            if (data == "fail")
                return std::unexpected(quorval::ai::chat_failure("no"));
            quorval::ai::EventBatch batch;
            batch.done = data == "[DONE]";
            batch.events.push_back(quorval::ai::DeltaEvent { std::string(data.substr(0, 16)) });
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const split = quorval::fuzz::split_body(data, size);
    auto const cut = read_pieces(split.pieces);
    auto const whole = read_pieces({ split.body });
    quorval::fuzz::check(cut.seen == whole.seen, "cutting the body changes nothing the handler sees");
    quorval::fuzz::check(cut.failed == whole.failed, "cutting the body changes nothing of the outcome");
    quorval::fuzz::check(cut.sent == cut.seen.size() - (cut.failed && !cut.seen.empty() && cut.seen.back() == "fail" ? 1 : 0),
        "each handled event is sent");
    return 0;
}
