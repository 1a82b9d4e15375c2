// A terminal's output as the session threads cut and keep it, on hostile
// bytes split into hostile reads at hostile moments. Properties: the flushes
// join back to exactly the bytes read, in order, none of them empty, and the
// replay holds a suffix of the output no longer than its cap.
#include "fuzz_target.h"

#include "terminal/pty_pump.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    std::string flushed;
    bool empty_flush = false;
    PtyCoalescer coalescer([&](std::string_view bytes) {
        empty_flush = empty_flush || bytes.empty();
        flushed.append(bytes);
    });
    PtyReplay replay;
    std::string read;
    rt::SteadyTime now {};
    // Each read: one byte gives its length (1 to 64) and the pause before it
    // (0 to 3 ms, so some reads land inside a window and some after it).
    std::size_t at = 0;
    while (at < input.size()) {
        auto const control = static_cast<unsigned char>(input[at++]);
        now += std::chrono::milliseconds(control >> 6);
        if (auto const due = coalescer.deadline(); due && now >= *due)
            coalescer.on_deadline(now);
        auto const chunk = input.substr(at, (control & 0x3F) + 1U);
        at += chunk.size();
        read.append(chunk);
        replay.append(chunk);
        coalescer.on_chunk(chunk, now);
    }
    coalescer.on_end();
    fuzz::check(flushed == read, "the flushes join back to the bytes read");
    fuzz::check(!empty_flush, "no flush is empty");
    fuzz::check(coalescer.pending() == 0, "nothing is left pending at the end");
    auto const kept = replay.bytes();
    fuzz::check(kept.size() <= kPtyReplayBytes, "the replay keeps at most its cap");
    fuzz::check(std::string_view(read).ends_with(kept), "the replay is a suffix of the output");
    return 0;
}
