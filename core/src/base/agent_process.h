// A long-running child program that talks in lines: an agent program that
// reads a transcript on standard input and streams events on standard
// output while the caller reacts to each one. Unlike run_process, nothing
// waits for the end: one thread of this object feeds standard input, splits
// standard output into lines and drains standard error at the same time, so
// a program that talks before it has read its input never deadlocks, and a
// full standard error never stalls it.
//
//     AgentProcessRequest request;
//     request.program = "/usr/bin/agent";
//     request.argv = { "agent", "--json" };
//     request.input = transcript;
//     auto process = AgentProcess::start(std::move(request));
//     while (...) { process->wait_output(deadline, stop); auto item = process->take_output(); ... }
//     process->wait_exit(deadline, stop); process->stop();
#pragma once

#include "base/clock.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorval {

enum class KeepInputOpen : bool { No, Yes };

struct AgentProcessRequest {
    /// The file to run: a path (with a "/"), never looked up on PATH here.
    std::string program;
    /// The arguments the program sees, its name first.
    std::vector<std::string> argv;
    /// Changes to the child's copy of this process's environment, in order: a
    /// value sets the variable, nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    /// The child's current folder; empty keeps this process's.
    std::filesystem::path working_dir;
    /// Written to standard input while the output is read.
    std::string input;
    /// No: standard input is closed once `input` is written. Yes: it stays
    /// open for write_input until close_input or the end of the process.
    KeepInputOpen keep_input_open = KeepInputOpen::No;
    /// The clock the deadlines of the waits are on; null: the real one.
    std::shared_ptr<rt::Clock> clock;
};

/// One item of standard output.
struct AgentOutput {
    enum class Kind {
        Line,   ///< `text` is one line: without its "\n" or a "\r" before it, bad UTF-8 as U+FFFD.
        End,    ///< Standard output has ended.
        Failed, ///< Reading failed; `text` says why. Nothing more is read.
    };
    Kind kind = Kind::Line;
    std::string text;
};

/// Lines of a program's output as the reads gave them: the bytes kept where
/// they were read, and where each line lies in them. A block goes from the
/// reading thread to the reader whole, and its buffers are used again.
class AgentLineBlock {
public:
    AgentLineBlock() = default;
    AgentLineBlock(AgentLineBlock&& other) noexcept;
    AgentLineBlock& operator=(AgentLineBlock&& other) noexcept;
    AgentLineBlock(AgentLineBlock const&) = delete;
    AgentLineBlock& operator=(AgentLineBlock const&) = delete;
    ~AgentLineBlock() = default;

    /// How many lines the block holds.
    [[nodiscard]] std::size_t size() const { return m_lines.size(); }
    /// The text of line `index`, as AgentLineSplitter gives it.
    [[nodiscard]] std::string_view line(std::size_t index) const
    {
        auto const& at = m_lines[index];
        char const* const base = at.decoded ? m_decoded.data() : m_bytes.get();
        return std::string_view(base + at.offset, at.size);
    }
    /// The memory its bytes take: the read buffer whole, and the decoded lines.
    [[nodiscard]] std::size_t held_bytes() const { return m_capacity + m_decoded.size(); }
    /// Drops the lines, keeping the buffers for the next reads.
    void clear();

private:
    friend class AgentLineSplitter;
    struct Line {
        std::size_t offset = 0;
        std::size_t size = 0;
        bool decoded = false; ///< In m_decoded: the line had bad UTF-8.
    };
    void reserve(std::size_t capacity);
    void add_line(std::size_t offset, std::size_t size);

    // The bytes as read, m_used of them; past that, room for the next read.
    std::unique_ptr<char[]> m_bytes;
    std::size_t m_capacity = 0;
    std::size_t m_used = 0;
    std::vector<Line> m_lines;
    std::string m_decoded;
};

/// Splits a program's output bytes into lines as they arrive: at "\n", a
/// "\r" before it removed, each line decoded as UTF-8 with U+FFFD for bad
/// bytes. A line longer than the limit stops the splitting.
///
/// The reading thread reads straight into the splitter's block
/// (read_space, then commit) and hands the block on whole once it holds a
/// line (take_block): the bytes are not copied on the way, only the start
/// of a line the block does not end is carried into the next one.
class AgentLineSplitter {
public:
    explicit AgentLineSplitter(std::size_t max_line_bytes);

    /// Appends the lines `bytes` completes to `lines`; false once a line
    /// has passed the limit (nothing is taken after that).
    bool feed(std::string_view bytes, std::vector<std::string>& lines);
    /// The end of the output: the last line when it had no "\n" (and is
    /// within the limit).
    [[nodiscard]] std::optional<std::string> finish();

    /// Room for a read of up to `want` bytes at the end of the block being
    /// filled.
    [[nodiscard]] std::span<char> read_space(std::size_t want);
    /// Takes the first `got` bytes of the last read_space: the lines they
    /// complete join the block. False once a line has passed the limit (the
    /// lines before it stay in the block; nothing is taken after that).
    bool commit(std::size_t got);
    /// The end of the output: the last line, when it had no "\n" and is
    /// within the limit, joins the block.
    void finish_in_place();
    /// Whether the block being filled holds a line.
    [[nodiscard]] bool has_lines() const { return m_block.size() > 0; }
    /// The block's lines, handed over; `spare` (an emptied block, or none)
    /// becomes the block being filled, the start of an unfinished line first.
    [[nodiscard]] AgentLineBlock take_block(AgentLineBlock spare = {});

private:
    // Forgets the block's lines, keeping the start of an unfinished one.
    void drop_lines();

    std::size_t m_max_line_bytes;
    AgentLineBlock m_block;
    // Where the line being read starts in the block, and how far it has been
    // looked at for its "\n": a long line is not scanned again.
    std::size_t m_line_start = 0;
    std::size_t m_scanned = 0;
    bool m_failed = false;
};

/// How the program ended.
struct AgentExit {
    int exit_code = 0; ///< -1 when a signal ended it.
    int signal = 0;
};

class AgentProcess {
public:
    /// A line of standard output longer than this fails the reading.
    static constexpr std::size_t kMaxLineBytes = std::size_t { 16 } << 20;
    /// The end of standard error that is kept.
    static constexpr std::size_t kErrorTailBytes = std::size_t { 64 } << 10;
    /// How long a stopped program has between SIGTERM and SIGKILL.
    static constexpr std::chrono::seconds kStopGrace { 2 };

    /// Starts the program in a process group of its own, with pipes for its
    /// three standard streams and no other descriptor of this process. The
    /// error is the system's errno (ENOENT for a program that is not there).
    [[nodiscard]] static std::expected<std::unique_ptr<AgentProcess>, int> start(AgentProcessRequest request);

    /// Stops the program's group if the program still runs (as stop()),
    /// kills what is left of the group, reaps the program and joins the
    /// reading thread.
    ~AgentProcess();
    AgentProcess(AgentProcess const&) = delete;
    AgentProcess& operator=(AgentProcess const&) = delete;

    /// The next item without waiting: a line while lines are queued, then
    /// End or Failed once output is over (again on every later call);
    /// nothing while the program is still to say more. For one reader at a
    /// time (it takes the queued lines in batches).
    [[nodiscard]] std::optional<AgentOutput> take_output();

    /// Waits until take_output has an item, `deadline` passes on the clock,
    /// or `stop` (checked whenever wake() is called) says to give up. True
    /// when an item is ready.
    bool wait_output(rt::SteadyTime deadline, std::function<bool()> const& stop = {});

    /// Makes every wait look at its `stop` again: for a cancel, or for another
    /// source the caller waits on.
    void wake();
    /// wake() as a function that stays safe to call after this object has
    /// gone, for a cancel callback or a timer.
    [[nodiscard]] std::function<void()> waker() const;

    /// Adds text to what standard input still gets (with KeepInputOpen::Yes);
    /// ignored once input is closed or the program stopped reading, and then
    /// false.
    bool write_input(std::string text);
    /// Whether standard input still takes text: not closed, and no write to
    /// it has failed (the program closed its end).
    [[nodiscard]] bool input_open() const;
    /// Closes standard input once what is queued for it has been written.
    void close_input();

    /// Waits until the program has exited, `deadline` passes or `stop` says
    /// to give up; true when it has exited.
    bool wait_exit(rt::SteadyTime deadline, std::function<bool()> const& stop = {});
    /// How the program ended; nothing while it runs.
    [[nodiscard]] std::optional<AgentExit> exit_status() const;

    /// Waits until standard error has ended, at most `limit` of real time;
    /// true when it has ended.
    bool wait_error_end(std::chrono::milliseconds limit);
    /// The last kErrorTailBytes of standard error as UTF-8 (bad bytes as
    /// U+FFFD), starting at a whole character.
    [[nodiscard]] std::string error_text() const;

    /// Ends the program: SIGTERM to its process group, SIGKILL after
    /// kStopGrace, then SIGKILL again to whatever of the group remains; waits
    /// (bounded) for the program's exit. Also after the program has exited,
    /// to end the helpers it left running. Idempotent.
    void stop();

    pid_t pid() const { return m_pid; }
    rt::Clock& clock() const { return *m_clock; }

    struct State;

private:
    AgentProcess(pid_t pid, std::shared_ptr<State> state, std::shared_ptr<rt::Clock> clock);
    void run_io();
    // Whether a block taken from the queue still has a line to give.
    bool taken_ready() const;

    pid_t m_pid;
    std::shared_ptr<State> m_state;
    std::shared_ptr<rt::Clock> m_clock;
    bool m_reaped = false;
    // Blocks the reader has taken from the queue, the front one handed out
    // up to m_next_line.
    std::deque<AgentLineBlock> m_taken;
    std::size_t m_next_line = 0;
    // Blocks handed out whole, emptied, to go back to the reading thread.
    std::vector<AgentLineBlock> m_read;
    std::thread m_io;
};

} // namespace quorval
