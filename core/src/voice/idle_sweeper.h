// The timer chain of the speech engines' idle sweepers: a check every period
// on the runtime's timers (and so on its clock), each check arming the next,
// until stopped. Stopping also waits for a check under way, so nothing of the
// sweeper runs once its owner has stopped it.
#pragma once

#include <chrono>
#include <functional>

namespace quorval::rt {
class Runtime;
}

namespace quorval::voice {

/// Runs `check` every `period`, the first `period` from now. The returned
/// function stops the chain, waiting at most `check_limit` for a check under
/// way; it may be called once, from any thread.
[[nodiscard]] std::function<void()> start_idle_sweeper(rt::Runtime& runtime, std::chrono::steady_clock::duration period,
    std::chrono::steady_clock::duration check_limit, std::function<void()> check);

} // namespace quorval::voice
