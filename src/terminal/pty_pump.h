// The parts of a terminal session that only count bytes and read the clock:
// the cut before an incomplete trailing character, the coalescing of reads
// into events, the replay buffer, and the steps that end a session's shell.
// The session threads drive them; tests drive them with a manual clock.
#pragma once

#include "base/clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorval {

/// The most bytes one read of a terminal takes.
inline constexpr std::size_t kPtyReadBytes = 8192;
/// Pending output at or above this is flushed without waiting.
inline constexpr std::size_t kPtyFlushBytes = 4096;
/// The newest output a session keeps for pty_attach.
inline constexpr std::size_t kPtyReplayBytes = 262'144;
/// How long output waits for more before it is flushed as one event.
inline constexpr std::chrono::milliseconds kPtyCoalesceWindow { 4 };

/// The length of `pending` up to its last complete character: an incomplete
/// UTF-8 sequence at the end (at most three bytes) is held back; anything
/// that cannot become a character is not.
[[nodiscard]] std::size_t pty_complete_cut(std::string_view pending);

/// Turns the reads of one session into flushes: a burst of small reads
/// becomes one flush about 4 ms after its first byte, 4096 pending bytes are
/// flushed at once, and a character is never split between two flushes
/// unless it stays incomplete for two windows.
class PtyCoalescer {
public:
    using Flush = std::function<void(std::string_view bytes)>;

    explicit PtyCoalescer(Flush flush);

    /// A read's bytes arrived at `now`.
    void on_chunk(std::string_view chunk, rt::SteadyTime now);
    /// The deadline has come (`now` at or after deadline()) with no read.
    void on_deadline(rt::SteadyTime now);
    /// The reads have ended: everything pending is flushed.
    void on_end();

    /// When on_deadline is due; none while nothing is pending.
    [[nodiscard]] std::optional<rt::SteadyTime> deadline() const { return m_deadline; }
    [[nodiscard]] std::size_t pending() const { return m_pending.size(); }

private:
    void flush_first(std::size_t count, rt::SteadyTime now);

    Flush m_flush;
    std::string m_pending;
    std::optional<rt::SteadyTime> m_deadline;
    std::size_t m_last_left = 0;
};

/// The newest output of a session, at most kPtyReplayBytes, starting at a
/// character boundary unless the output is not UTF-8.
class PtyReplay {
public:
    void append(std::string_view bytes);
    [[nodiscard]] std::string_view bytes() const { return std::string_view(m_bytes).substr(m_start); }

private:
    // Trimmed by moving the start; the dropped front is erased once it is as
    // large as what is kept, so each byte is moved a bounded number of times.
    std::string m_bytes;
    std::size_t m_start = 0;
};

/// How long a shell is given at its end.
struct PtyEndTimes {
    /// From SIGHUP to SIGKILL.
    std::chrono::steady_clock::duration hangup_grace = std::chrono::seconds(1);
    /// From the end of the output to SIGHUP, for a shell that stays alive.
    std::chrono::steady_clock::duration linger = std::chrono::seconds(5);
    /// From SIGKILL to giving the reaping up (a process stuck in the kernel).
    std::chrono::steady_clock::duration reap_limit = std::chrono::seconds(5);
};

enum class PtyEndStep : std::uint8_t { Wait, Hangup, Kill, GiveUp };

/// The end of a session's shell after its output has ended, asked again
/// whenever next_check() comes or something happens, until the shell is
/// reaped: SIGHUP once the linger is over (at once after a kill or at exit),
/// SIGKILL once the grace after SIGHUP is over, and a bounded wait after that.
class PtyLifetime {
public:
    PtyLifetime(rt::SteadyTime output_ended, PtyEndTimes times);

    /// SIGHUP was sent at `at` (by a kill, before the output ended).
    void hung_up(rt::SteadyTime at);
    /// What to do at `now`; `stopping`: the program is ending, so no linger.
    [[nodiscard]] PtyEndStep step(rt::SteadyTime now, bool stopping);
    [[nodiscard]] rt::SteadyTime next_check() const;

private:
    PtyEndTimes m_times;
    rt::SteadyTime m_ended;
    std::optional<rt::SteadyTime> m_hangup;
    std::optional<rt::SteadyTime> m_kill;
};

} // namespace quorval
