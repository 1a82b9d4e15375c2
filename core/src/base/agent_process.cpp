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

// A line as the caller gets it: without a "\r" before its "\n", and text.
std::string agent_line_text(std::string_view bytes)
{
    if (bytes.ends_with('\r'))
        bytes.remove_suffix(1);
    if (agent_valid_utf8(bytes))
        return std::string(bytes);
    return utf8_lossy(bytes);
}

std::string agent_line_too_long()
{
    return "a line of the program's output is longer than " + std::to_string(AgentProcess::kMaxLineBytes >> 20)
        + " MiB";
}

} // namespace

AgentLineSplitter::AgentLineSplitter(std::size_t max_line_bytes)
    : m_max_line_bytes(max_line_bytes)
{
}

bool AgentLineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines)
{
    if (m_failed)
        return false;
    // Only the new bytes can hold the next "\n": a long line is not scanned again.
    std::size_t const scan_from = m_partial.size();
    m_partial.append(bytes);
    std::size_t start = 0;
    for (auto newline = m_partial.find('\n', scan_from); newline != std::string::npos;
        newline = m_partial.find('\n', start)) {
        if (newline - start > m_max_line_bytes) {
            m_failed = true;
            break;
        }
        lines.push_back(agent_line_text(std::string_view(m_partial).substr(start, newline - start)));
        start = newline + 1;
    }
    m_partial.erase(0, start);
    if (m_failed || m_partial.size() > m_max_line_bytes) {
        m_failed = true;
        m_partial.clear();
        return false;
    }
    return true;
}

std::optional<std::string> AgentLineSplitter::finish()
{
    if (m_failed || m_partial.empty())
        return std::nullopt;
    auto last = agent_line_text(m_partial);
    m_partial.clear();
    return last;
}

struct AgentProcess::State {
    std::mutex mutex;
    std::condition_variable changed;

    // Written by the reading thread, taken by the caller.
    std::deque<std::string> lines;
    std::size_t queued_bytes = 0;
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

    bool output_ready() const { return !lines.empty() || output_end.has_value(); }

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
            s.output_paused = s.lines.size() >= kAgentQueuedLinesLimit || s.queued_bytes >= kAgentQueuedBytesLimit;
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
                ssize_t const got = ::read(entry.fd, buffer.data(), buffer.size());
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (got < 0) {
                    int const read_error = errno;
                    finish_output(AgentOutput { AgentOutput::Kind::Failed, os_errno_text(read_error) });
                    continue;
                }
                if (got == 0) {
                    if (auto last = splitter.finish()) {
                        std::lock_guard lock(s.mutex);
                        s.queued_bytes += last->size();
                        s.lines.push_back(std::move(*last));
                    }
                    finish_output(AgentOutput { AgentOutput::Kind::End, {} });
                    continue;
                }
                std::vector<std::string> complete;
                bool const too_long = !splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), complete);
                {
                    std::lock_guard lock(s.mutex);
                    for (auto& line : complete) {
                        s.queued_bytes += line.size();
                        s.lines.push_back(std::move(line));
                    }
                    if (!complete.empty())
                        s.changed.notify_all();
                }
                if (too_long)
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

std::optional<AgentOutput> AgentProcess::take_output()
{
    if (m_taken.empty()) {
        std::unique_lock lock(m_state->mutex);
        if (m_state->lines.empty())
            return m_state->output_end;
        // Every queued line is taken at once: one lock and at most one
        // wake-up of the reading thread for a batch, not for each line. The
        // reading thread may queue up to its limits again meanwhile, so at
        // most twice the limits are held.
        m_taken.swap(m_state->lines);
        m_state->queued_bytes = 0;
        bool const resume = m_state->output_paused;
        m_state->output_paused = false;
        lock.unlock();
        if (resume)
            m_state->wake_reader();
    }
    AgentOutput item { AgentOutput::Kind::Line, std::move(m_taken.front()) };
    m_taken.pop_front();
    return item;
}

bool AgentProcess::wait_output(rt::SteadyTime deadline, std::function<bool()> const& stop)
{
    if (!m_taken.empty())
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
