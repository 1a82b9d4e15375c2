#include "base/agent_process.h"

#include "base/child_process.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorval {

using files::UniqueFd;

namespace {

// Standard output is read ahead of the caller only this far; past it the
// program waits on its full pipe until the caller takes lines.
constexpr std::size_t kAgentQueuedLinesLimit = 1024;
constexpr std::size_t kAgentQueuedBytesLimit = std::size_t { 4 } << 20;
// The most one read of standard output takes: what a full pipe holds.
constexpr std::size_t kAgentReadBytes = 65536;
// Read blocks kept for the next reads once the caller is through them; a
// block grown past the usual size for a long line is not kept.
constexpr std::size_t kAgentSpareBlocks = 4;
constexpr std::size_t kAgentSpareBlockBytes = std::size_t { 1 } << 20;
// How long a program killed with SIGKILL may take to be gone: only a
// program stuck in the kernel takes longer, and it is then left to itself.
constexpr std::chrono::seconds kAgentKillWait { 5 };

std::vector<std::string> agent_child_environment(
    std::vector<std::pair<std::string, std::optional<std::string>>> const& changes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    for (auto const& [name, value] : changes) {
        auto const prefix = name + "=";
        std::erase_if(entries, [&](std::string const& entry) { return entry.starts_with(prefix); });
        if (value)
            entries.push_back(prefix + *value);
    }
    return entries;
}

// Whether `bytes` is well-formed UTF-8, with a quick pass over ASCII, which
// is nearly all of a program's output: the check runs over every byte the
// program prints.
bool agent_valid_utf8(std::string_view bytes)
{
    std::size_t at = 0;
    auto const byte = [&](std::size_t i) -> unsigned {
        return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u;
    };
    auto const in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
    while (at < bytes.size()) {
        if (at + 8 <= bytes.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + at, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                at += 8;
                continue;
            }
        }
        unsigned const b0 = byte(at);
        if (b0 < 0x80) {
            ++at;
        } else if (in(b0, 0xC2, 0xDF) && in(byte(at + 1), 0x80, 0xBF)) {
            at += 2;
        } else if (in(b0, 0xE0, 0xEF) && in(byte(at + 1), b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED ? 0x9F : 0xBF)
            && in(byte(at + 2), 0x80, 0xBF)) {
            at += 3;
        } else if (in(b0, 0xF0, 0xF4) && in(byte(at + 1), b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF)
            && in(byte(at + 2), 0x80, 0xBF) && in(byte(at + 3), 0x80, 0xBF)) {
            at += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::string agent_line_too_long()
{
    return "a line of the program's output is longer than " + std::to_string(AgentProcess::kMaxLineBytes >> 20)
        + " MiB";
}

} // namespace

AgentLineBlock::AgentLineBlock(AgentLineBlock&& other) noexcept
    : m_bytes(std::move(other.m_bytes))
    , m_capacity(std::exchange(other.m_capacity, 0))
    , m_used(std::exchange(other.m_used, 0))
    , m_lines(std::move(other.m_lines))
    , m_decoded(std::move(other.m_decoded))
{
    other.m_lines.clear();
    other.m_decoded.clear();
}

AgentLineBlock& AgentLineBlock::operator=(AgentLineBlock&& other) noexcept
{
    if (this != &other) {
        m_bytes = std::move(other.m_bytes);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_used = std::exchange(other.m_used, 0);
        m_lines = std::move(other.m_lines);
        m_decoded = std::move(other.m_decoded);
        other.m_lines.clear();
        other.m_decoded.clear();
    }
    return *this;
}

void AgentLineBlock::clear()
{
    m_used = 0;
    m_lines.clear();
    m_decoded.clear();
}

void AgentLineBlock::reserve(std::size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (m_used > 0)
        std::memcpy(grown.get(), m_bytes.get(), m_used);
    m_bytes = std::move(grown);
    m_capacity = capacity;
}

// A line as the caller gets it: without a "\r" before its "\n", and text.
void AgentLineBlock::add_line(std::size_t offset, std::size_t size)
{
    std::string_view bytes(m_bytes.get() + offset, size);
    if (bytes.ends_with('\r'))
        bytes.remove_suffix(1);
    if (agent_valid_utf8(bytes)) {
        m_lines.push_back(Line { offset, bytes.size(), false });
        return;
    }
    auto const text = utf8_lossy(bytes);
    m_lines.push_back(Line { m_decoded.size(), text.size(), true });
    m_decoded += text;
}

AgentLineSplitter::AgentLineSplitter(std::size_t max_line_bytes)
    : m_max_line_bytes(max_line_bytes)
{
}

std::span<char> AgentLineSplitter::read_space(std::size_t want)
{
    std::size_t const used = m_block.m_used;
    if (m_block.m_capacity - used < want)
        m_block.reserve(std::max(m_block.m_capacity * 2, used + want));
    return std::span<char>(m_block.m_bytes.get() + used, want);
}

bool AgentLineSplitter::commit(std::size_t got)
{
    if (m_failed)
        return false;
    std::size_t const end = m_block.m_used + got;
    m_block.m_used = end;
    char const* const bytes = m_block.m_bytes.get();
    std::size_t start = m_line_start;
    // Only the new bytes can hold the next "\n": a long line is not scanned again.
    std::size_t from = m_scanned;
    while (from < end) {
        auto const* newline = static_cast<char const*>(std::memchr(bytes + from, '\n', end - from));
        if (newline == nullptr)
            break;
        auto const at = static_cast<std::size_t>(newline - bytes);
        if (at - start > m_max_line_bytes) {
            m_failed = true;
            break;
        }
        m_block.add_line(start, at - start);
        start = at + 1;
        from = start;
    }
    m_line_start = start;
    m_scanned = end;
    if (m_failed || end - start > m_max_line_bytes) {
        m_failed = true;
        return false;
    }
    return true;
}

void AgentLineSplitter::finish_in_place()
{
    if (m_failed || m_line_start == m_block.m_used)
        return;
    m_block.add_line(m_line_start, m_block.m_used - m_line_start);
    m_line_start = m_scanned = m_block.m_used;
}

AgentLineBlock AgentLineSplitter::take_block(AgentLineBlock spare)
{
    spare.clear();
    std::size_t const carried = m_block.m_used - m_line_start;
    spare.reserve(carried);
    if (carried > 0)
        std::memcpy(spare.m_bytes.get(), m_block.m_bytes.get() + m_line_start, carried);
    spare.m_used = carried;
    m_scanned = carried;
    m_line_start = 0;
    std::swap(m_block, spare);
    return spare;
}

void AgentLineSplitter::drop_lines()
{
    // What is left is the start of one line, after the last "\n" of the
    // bytes just given: never more than those bytes.
    std::size_t const carried = m_block.m_used - m_line_start;
    if (carried > 0 && m_line_start > 0)
        std::memmove(m_block.m_bytes.get(), m_block.m_bytes.get() + m_line_start, carried);
    m_block.m_lines.clear();
    m_block.m_decoded.clear();
    m_block.m_used = carried;
    m_scanned = carried;
    m_line_start = 0;
}

bool AgentLineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines)
{
    if (m_failed)
        return false;
    if (!bytes.empty()) {
        auto const space = read_space(bytes.size());
        std::memcpy(space.data(), bytes.data(), bytes.size());
    }
    bool const fine = commit(bytes.size());
    for (std::size_t i = 0; i < m_block.size(); ++i)
        lines.emplace_back(m_block.line(i));
    drop_lines();
    return fine;
}

std::optional<std::string> AgentLineSplitter::finish()
{
    finish_in_place();
    if (!has_lines())
        return std::nullopt;
    std::string last(m_block.line(m_block.size() - 1));
    drop_lines();
    return last;
}

struct AgentProcess::State {
    std::mutex mutex;
    std::condition_variable changed;

    // Written by the reading thread, taken by the caller; every block holds
    // a line.
    std::deque<AgentLineBlock> blocks;
    std::size_t queued_lines = 0;
    std::size_t queued_bytes = 0;
    // Blocks the caller has read, for the reading thread to fill again.
    std::vector<AgentLineBlock> spare_blocks;
    std::optional<AgentOutput> output_end; // End or Failed, once the lines are taken.
    bool output_paused = false;

    std::string input;
    std::size_t input_written = 0;
    bool input_close_requested = false;
    bool input_closed = false;

    std::string error_tail;
    bool error_truncated = false;
    bool error_ended = false;

    std::optional<AgentExit> exit;
    bool quit = false;

    // Used by the reading thread alone, except wake_fd, which anyone writes.
    UniqueFd input_fd;
    UniqueFd output_fd;
    UniqueFd error_fd;
    UniqueFd exit_fd;
    UniqueFd wake_fd;

    bool output_ready() const { return !blocks.empty() || output_end.has_value(); }

    void wake_reader() const
    {
        std::uint64_t const one = 1;
        [[maybe_unused]] auto ignored = ::write(wake_fd.get(), &one, sizeof one);
    }
};

namespace {

// Waits on the state's condition until `ready` holds (checked under its
// lock), `deadline` passes on `clock` or `stop` says so; returns `ready`.
template <class Ready>
bool agent_wait(std::shared_ptr<AgentProcess::State> const& state, rt::Clock& clock, rt::SteadyTime deadline,
    Ready ready, std::function<bool()> const& stop)
{
    auto expired = std::make_shared<bool>(false);
    rt::WakeHandle timer;
    // Arranged before taking the lock: the wake-up may run at once.
    if (deadline != rt::SteadyTime::max()) {
        timer = clock.wake_at(deadline, [state, expired] {
            {
                std::lock_guard lock(state->mutex);
                *expired = true;
            }
            state->changed.notify_all();
        });
    }
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return ready() || *expired || (stop && stop()); });
    bool const result = ready();
    lock.unlock();
    timer.cancel();
    return result;
}

} // namespace

std::expected<std::unique_ptr<AgentProcess>, int> AgentProcess::start(AgentProcessRequest request)
{
    if (request.argv.empty() || request.program.empty())
        return std::unexpected(EINVAL);
    auto environment = agent_child_environment(request.env);

    auto input = QV_TRY(make_child_pipe());
    auto output = QV_TRY(make_child_pipe());
    auto error = QV_TRY(make_child_pipe());
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid())
        return std::unexpected(errno);

    auto spawned = spawn_with_streams(request.program, request.argv, std::move(environment),
        ChildStreams { .input = input.read.get(), .output = output.write.get(), .error = error.write.get() },
        request.working_dir, EndWithParent::Yes);
    if (!spawned)
        return std::unexpected(spawned.error());
    pid_t const pid = *spawned;

    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!exit_fd.valid()) {
        int const open_error = errno;
        kill_group_and_reap(pid);
        return std::unexpected(open_error);
    }

    auto state = std::make_shared<State>();
    state->input = std::move(request.input);
    state->input_close_requested = request.keep_input_open == KeepInputOpen::No;
    state->input_fd = std::move(input.write);
    state->output_fd = std::move(output.read);
    state->error_fd = std::move(error.read);
    state->exit_fd = std::move(exit_fd);
    state->wake_fd = std::move(wake);
    for (int fd : { state->input_fd.get(), state->output_fd.get(), state->error_fd.get() })
        set_nonblocking(fd);

    auto clock = request.clock ? std::move(request.clock) : rt::system_clock();
    std::unique_ptr<AgentProcess> process(new AgentProcess(pid, std::move(state), std::move(clock)));
    try {
        process->m_io = std::thread([raw = process.get()] { raw->run_io(); });
    } catch (std::system_error const& e) {
        kill_group_and_reap(pid);
        process->m_reaped = true;
        return std::unexpected(e.code().value());
    }
    return process;
}

AgentProcess::AgentProcess(pid_t pid, std::shared_ptr<State> state, std::shared_ptr<rt::Clock> clock)
    : m_pid(pid)
    , m_state(std::move(state))
    , m_clock(std::move(clock))
{
}

AgentProcess::~AgentProcess()
{
    if (!m_reaped)
        stop();
    {
        std::lock_guard lock(m_state->mutex);
        m_state->quit = true;
    }
    m_state->wake_reader();
    if (m_io.joinable())
        m_io.join();
}

void AgentProcess::run_io()
{
    // A program that closes its input early must not end this whole program
    // with SIGPIPE: the signal stays blocked on this thread, and one raised
    // by a write is taken back at once.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    auto& s = *m_state;
    AgentLineSplitter splitter(kMaxLineBytes);
    // The next block the splitter fills once it hands the one it has on.
    AgentLineBlock spare;
    std::array<char, 65536> buffer;

    auto const finish_output = [&](AgentOutput end) {
        std::lock_guard lock(s.mutex);
        s.output_end = std::move(end);
        s.output_fd.reset();
        s.changed.notify_all();
    };

    for (;;) {
        std::array<pollfd, 5> watched {};
        std::size_t count = 0;
        auto const add = [&](UniqueFd const& fd, short events) {
            if (fd.valid())
                watched[count++] = pollfd { fd.get(), events, 0 };
        };
        {
            std::lock_guard lock(s.mutex);
            if (s.quit)
                break;
            bool const input_done = s.input_written == s.input.size();
            if (s.input_fd.valid() && input_done && s.input_close_requested) {
                s.input_fd.reset(); // The program sees the end of its input.
                s.input_closed = true;
            }
            s.output_paused = s.queued_lines >= kAgentQueuedLinesLimit || s.queued_bytes >= kAgentQueuedBytesLimit;
            if (!s.output_paused)
                add(s.output_fd, POLLIN);
            add(s.error_fd, POLLIN);
            if (!input_done)
                add(s.input_fd, POLLOUT);
            add(s.exit_fd, POLLIN);
            add(s.wake_fd, POLLIN);
        }
        int const ready = ::poll(watched.data(), count, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            // Nothing more can be watched: the waits see the output end and
            // their deadlines, and stop() still ends the program.
            int const poll_error = errno;
            finish_output(AgentOutput { AgentOutput::Kind::Failed, os_errno_text(poll_error) });
            std::lock_guard lock(s.mutex);
            s.error_ended = true;
            s.changed.notify_all();
            break;
        }

        for (std::size_t i = 0; i < count; ++i) {
            auto const& entry = watched[i];
            if (entry.revents == 0)
                continue;
            if (entry.fd == s.wake_fd.get()) {
                std::uint64_t value = 0;
                [[maybe_unused]] auto ignored = ::read(entry.fd, &value, sizeof value);
            } else if (entry.fd == s.exit_fd.get()) {
                siginfo_t info {};
                AgentExit exit;
                // WNOWAIT leaves the program a zombie: its process group id
                // cannot be reused until stop() reaps it, so the group can
                // still be signalled safely.
                int waited = 0;
                while ((waited = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT)) < 0
                    && errno == EINTR) { }
                if (waited == 0 && info.si_code == CLD_EXITED) {
                    exit.exit_code = info.si_status;
                } else {
                    exit.exit_code = -1;
                    exit.signal = waited == 0 ? info.si_status : 0;
                }
                std::lock_guard lock(s.mutex);
                s.exit = exit;
                s.exit_fd.reset();
                s.changed.notify_all();
            } else if (entry.fd == s.input_fd.get()) {
                std::lock_guard lock(s.mutex);
                auto const left = std::string_view(s.input).substr(s.input_written);
                ssize_t const written = ::write(entry.fd, left.data(), std::min<std::size_t>(left.size(), 65536));
                int const write_error = errno;
                if (written < 0 && write_error == EPIPE) {
                    timespec no_wait {};
                    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) > 0) { }
                }
                if (written < 0 && (write_error == EAGAIN || write_error == EINTR))
                    continue;
                if (written <= 0) {
                    // A program that stops reading is not a fault here: what
                    // it makes of its input shows in its output and exit.
                    s.input_fd.reset();
                    s.input_closed = true;
                    s.input.clear();
                    s.input_written = 0;
                    continue;
                }
                s.input_written += static_cast<std::size_t>(written);
                if (s.input_written == s.input.size()) {
                    s.input.clear();
                    s.input_written = 0;
                }
            } else if (entry.fd == s.error_fd.get()) {
                ssize_t const got = ::read(entry.fd, buffer.data(), buffer.size());
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                std::lock_guard lock(s.mutex);
                if (got > 0) {
                    s.error_tail.append(buffer.data(), static_cast<std::size_t>(got));
                    if (s.error_tail.size() > 2 * kErrorTailBytes) {
                        s.error_tail.erase(0, s.error_tail.size() - kErrorTailBytes);
                        s.error_truncated = true;
                    }
                } else {
                    s.error_fd.reset();
                    s.error_ended = true;
                    s.changed.notify_all();
                }
            } else if (entry.fd == s.output_fd.get()) {
                // Read straight into the splitter's block: the lines are
                // handed on where they were read.
                auto const space = splitter.read_space(kAgentReadBytes);
                ssize_t const got = ::read(entry.fd, space.data(), space.size());
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (got < 0) {
                    int const read_error = errno;
                    finish_output(AgentOutput { AgentOutput::Kind::Failed, os_errno_text(read_error) });
                    continue;
                }
                bool fine = true;
                if (got == 0)
                    splitter.finish_in_place();
                else
                    fine = splitter.commit(static_cast<std::size_t>(got));
                if (splitter.has_lines()) {
                    auto block = splitter.take_block(std::move(spare));
                    std::lock_guard lock(s.mutex);
                    // A block counts as the memory it holds: a program that
                    // prints a line at a time fills a block per line.
                    s.queued_lines += block.size();
                    s.queued_bytes += block.held_bytes();
                    s.blocks.push_back(std::move(block));
                    if (!s.spare_blocks.empty()) {
                        spare = std::move(s.spare_blocks.back());
                        s.spare_blocks.pop_back();
                    }
                    s.changed.notify_all();
                }
                if (got == 0)
                    finish_output(AgentOutput { AgentOutput::Kind::End, {} });
                else if (!fine)
                    finish_output(AgentOutput { AgentOutput::Kind::Failed, agent_line_too_long() });
            }
        }
    }

    std::lock_guard lock(s.mutex);
    s.input_fd.reset();
    s.output_fd.reset();
    s.error_fd.reset();
    s.exit_fd.reset();
}

bool AgentProcess::taken_ready() const
{
    // Every block holds a line, so a second one has one to give.
    return !m_taken.empty() && (m_next_line < m_taken.front().size() || m_taken.size() > 1);
}

std::optional<AgentOutput> AgentProcess::take_output()
{
    while (!m_taken.empty() && m_next_line == m_taken.front().size()) {
        if (m_read.size() < kAgentSpareBlocks && m_taken.front().held_bytes() <= kAgentSpareBlockBytes) {
            m_taken.front().clear();
            m_read.push_back(std::move(m_taken.front()));
        }
        m_taken.pop_front();
        m_next_line = 0;
    }
    if (m_taken.empty()) {
        std::unique_lock lock(m_state->mutex);
        while (!m_read.empty() && m_state->spare_blocks.size() < kAgentSpareBlocks) {
            m_state->spare_blocks.push_back(std::move(m_read.back()));
            m_read.pop_back();
        }
        if (m_state->blocks.empty())
            return m_state->output_end;
        // Every queued block is taken at once: one lock and at most one
        // wake-up of the reading thread for a batch, not for each line. The
        // reading thread may queue up to its limits again meanwhile, so at
        // most twice the limits are held.
        m_taken.swap(m_state->blocks);
        m_state->queued_lines = 0;
        m_state->queued_bytes = 0;
        bool const resume = m_state->output_paused;
        m_state->output_paused = false;
        lock.unlock();
        if (resume)
            m_state->wake_reader();
    }
    // The text is copied here, on the caller's thread, which also frees it.
    return AgentOutput { AgentOutput::Kind::Line, std::string(m_taken.front().line(m_next_line++)) };
}

bool AgentProcess::wait_output(rt::SteadyTime deadline, std::function<bool()> const& stop)
{
    if (taken_ready())
        return true;
    auto const& state = m_state;
    return agent_wait(state, *m_clock, deadline, [&] { return state->output_ready(); }, stop);
}

void AgentProcess::wake()
{
    waker()();
}

std::function<void()> AgentProcess::waker() const
{
    return [state = m_state] {
        // Taking the lock orders this after a waiter's look at its `stop`.
        {
            std::lock_guard lock(state->mutex);
        }
        state->changed.notify_all();
    };
}

bool AgentProcess::write_input(std::string text)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->input_closed || m_state->input_close_requested)
            return false;
        m_state->input += text;
    }
    m_state->wake_reader();
    return true;
}

bool AgentProcess::input_open() const
{
    std::lock_guard lock(m_state->mutex);
    return !m_state->input_closed && !m_state->input_close_requested;
}

void AgentProcess::close_input()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->input_close_requested = true;
    }
    m_state->wake_reader();
}

bool AgentProcess::wait_exit(rt::SteadyTime deadline, std::function<bool()> const& stop)
{
    auto const& state = m_state;
    return agent_wait(state, *m_clock, deadline, [&] { return state->exit.has_value(); }, stop);
}

std::optional<AgentExit> AgentProcess::exit_status() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->exit;
}

bool AgentProcess::wait_error_end(std::chrono::milliseconds limit)
{
    auto const& state = m_state;
    auto real = rt::system_clock();
    return agent_wait(state, *real, rt::deadline_after(real->now(), limit), [&] { return state->error_ended; }, {});
}

std::string AgentProcess::error_text() const
{
    std::lock_guard lock(m_state->mutex);
    std::string_view tail = m_state->error_tail;
    bool cut = m_state->error_truncated;
    if (tail.size() > kErrorTailBytes) {
        tail.remove_prefix(tail.size() - kErrorTailBytes);
        cut = true;
    }
    // A cut can fall inside a character: start at the next whole one.
    while (cut && !tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80)
        tail.remove_prefix(1);
    return utf8_lossy(tail);
}

void AgentProcess::stop()
{
    if (m_reaped)
        return;
    // The grace and the kill wait are real time whatever clock the caller's
    // deadlines are on: a stop must end even where no one moves that clock.
    auto real = rt::system_clock();
    auto const& state = m_state;
    auto const exited = [&] { return state->exit.has_value(); };
    if (!exit_status()) {
        ::kill(-m_pid, SIGTERM);
        agent_wait(state, *real, rt::deadline_after(real->now(), kStopGrace), exited, {});
    }
    // Also what the program left running in its group: a run's helpers end
    // with it.
    ::kill(-m_pid, SIGKILL);
    if (!agent_wait(state, *real, rt::deadline_after(real->now(), kAgentKillWait), exited, {}))
        return;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    m_reaped = true;
}

} // namespace quorval
