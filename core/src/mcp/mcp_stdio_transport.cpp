#include "mcp/mcp_stdio_transport.h"

#include "base/child_process.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/utf8_stream.h"
#include "mcp/mcp_http_transport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorval::mcp {

using files::UniqueFd;

struct McpStdioTransport::State {
    pid_t pid = 0;
    std::shared_ptr<rt::Clock> clock;
    std::size_t max_line_bytes = 0;

    UniqueFd output;  // Read by the reader thread alone.
    UniqueFd exit_fd; // Readable once the child has exited.
    // Written once by stop() and never read back, so every poll that
    // watches it wakes from then on.
    UniqueFd stop_fd;
    std::atomic<bool> stopping { false };

    std::mutex write_mutex; // Held across one whole line.
    UniqueFd input;

    std::mutex mutex;
    std::condition_variable changed;
    // The requests that wait, by id; a value once the reply has come.
    std::map<std::uint64_t, std::optional<Json>> pending;
    bool reader_ended = false;
    // The reader's answers to the server's requests, each one line, waiting
    // for the write lock.
    std::deque<std::string> answers;

    std::atomic<std::uint64_t> next_id { 1 };
    std::mutex stop_mutex;
    bool stopped = false;
    std::thread reader;
};

namespace {

using McpStdioState = McpStdioTransport::State;

// How long the reader's answer to a server's request may take to be written:
// a child that reads nothing cannot hold the reader for longer.
constexpr std::chrono::seconds kMcpStdioAnswerWriteLimit { 5 };
// How long a child killed with SIGKILL may take to be gone before it is
// left to itself (only one stuck in the kernel takes longer).
constexpr std::chrono::seconds kMcpStdioKillWait { 5 };

struct McpStdioSendFailure {
    bool timed_out = false;
    std::string text;
};

// Waits for `fd` to be ready for `events` or the stop descriptor to fire, at
// most `limit` of real time; true when `fd` is ready.
bool mcp_stdio_poll(McpStdioState const& state, int fd, short events, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0)
            return false;
        std::array<pollfd, 2> watched { pollfd { fd, events, 0 }, pollfd { state.stop_fd.get(), POLLIN, 0 } };
        int const ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || watched[1].revents != 0)
            return false;
        if (watched[0].revents != 0)
            return true;
    }
}

// Writes one whole line; the caller holds the write lock.
std::expected<void, McpStdioSendFailure> mcp_stdio_write_line(
    McpStdioState& state, std::string_view line, std::chrono::milliseconds limit)
{
    auto const closed = [](int error) {
        return std::unexpected(McpStdioSendFailure { false, "The server closed its connection: " + os_errno_text(error) });
    };
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::size_t written = 0;
    while (written < line.size()) {
        if (!state.input.valid() || state.stopping.load())
            return closed(EPIPE);
        ssize_t const count = write_without_sigpipe(state.input.get(), line.data() + written, line.size() - written);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        int const error = count < 0 ? errno : EPIPE;
        if (error == EINTR)
            continue;
        if (error != EAGAIN)
            return closed(error);
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!mcp_stdio_poll(state, state.input.get(), POLLOUT, std::max(left, std::chrono::milliseconds(0)))) {
            if (state.stopping.load())
                return closed(EPIPE);
            if (std::chrono::steady_clock::now() >= deadline)
                return std::unexpected(McpStdioSendFailure { true, "The server isn't reading what it is sent." });
        }
    }
    return {};
}

// Writes the reader's queued answers to the server's requests; the caller
// holds the write lock. A failed answer is the server's loss.
void mcp_stdio_write_answers(McpStdioState& state)
{
    while (true) {
        std::string line;
        {
            std::lock_guard lock(state.mutex);
            if (state.answers.empty())
                return;
            line = std::move(state.answers.front());
            state.answers.pop_front();
        }
        [[maybe_unused]] auto ignored = mcp_stdio_write_line(state, line, kMcpStdioAnswerWriteLimit);
    }
}

bool mcp_stdio_answers_waiting(McpStdioState& state)
{
    std::lock_guard lock(state.mutex);
    return !state.answers.empty();
}

// Writes queued answers unless a sender holds the write lock, who then
// writes them after its own line: the reader never waits for a sender, so a
// sender stuck on a full input pipe cannot stop the reader from draining the
// output the server is stuck on.
void mcp_stdio_try_write_answers(McpStdioState& state)
{
    std::unique_lock lock(state.write_mutex, std::try_to_lock);
    if (lock.owns_lock())
        mcp_stdio_write_answers(state);
}

std::expected<void, McpStdioSendFailure> mcp_stdio_send_line(
    McpStdioState& state, nlohmann::json const& message, std::chrono::milliseconds limit)
{
    auto line = message.dump();
    line.push_back('\n');
    std::expected<void, McpStdioSendFailure> sent;
    {
        std::lock_guard lock(state.write_mutex);
        sent = mcp_stdio_write_line(state, line, limit);
        mcp_stdio_write_answers(state);
    }
    // An answer queued between the last look and the unlock.
    if (mcp_stdio_answers_waiting(state))
        mcp_stdio_try_write_answers(state);
    return sent;
}

void mcp_stdio_end_reading(McpStdioState& state)
{
    {
        std::lock_guard lock(state.mutex);
        state.reader_ended = true;
        state.pending.clear();
    }
    state.changed.notify_all();
}

void mcp_stdio_read(std::shared_ptr<McpStdioState> const& shared)
{
    auto& state = *shared;
    McpStdioLineReader reader(state.max_line_bytes);
    std::vector<char> buffer(65536);
    std::vector<std::string> lines;
    while (!state.stopping.load()) {
        std::array<pollfd, 2> watched { pollfd { state.output.get(), POLLIN, 0 },
            pollfd { state.stop_fd.get(), POLLIN, 0 } };
        // Queued answers are tried again now and then, should the sender
        // that was to write them have left just before they were queued.
        bool const answers_waiting = mcp_stdio_answers_waiting(state);
        if (answers_waiting)
            mcp_stdio_try_write_answers(state);
        int const ready = ::poll(watched.data(), watched.size(), answers_waiting ? 100 : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[1].revents != 0)
            break;
        if (watched[0].revents == 0)
            continue;
        ssize_t const got = ::read(state.output.get(), buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        lines.clear();
        reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), lines);
        bool delivered = false;
        bool answered = false;
        for (auto const& line : lines) {
            auto action = mcp_stdio_classify_line(line);
            if (action.answer) {
                std::lock_guard lock(state.mutex);
                state.answers.push_back(action.answer->dump() + "\n");
                answered = true;
            } else if (action.reply_id) {
                std::lock_guard lock(state.mutex);
                if (auto it = state.pending.find(*action.reply_id); it != state.pending.end() && !it->second) {
                    it->second = std::move(action.message);
                    delivered = true;
                }
            }
        }
        if (delivered)
            state.changed.notify_all();
        if (answered)
            mcp_stdio_try_write_answers(state);
    }
    mcp_stdio_end_reading(state);
}

// The program to run: a command with a "/" as it is, else the first
// executable file of that name on the child's PATH.
std::expected<std::string, int> mcp_stdio_find_program(std::string const& command, std::vector<std::string> const& environment)
{
    if (command.find('/') != std::string::npos)
        return command;
    std::string_view path;
    for (auto const& entry : environment) {
        if (entry.starts_with("PATH="))
            path = std::string_view(entry).substr(5);
    }
    while (!path.empty()) {
        auto const colon = path.find(':');
        auto const dir = path.substr(0, colon);
        path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
        if (dir.empty())
            continue;
        auto candidate = std::string(dir) + "/" + command;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::unexpected(ENOENT);
}

} // namespace

McpStdioLineReader::McpStdioLineReader(std::size_t max_line_bytes)
    : m_max_line_bytes(max_line_bytes)
{
}

void McpStdioLineReader::feed(std::string_view bytes, std::vector<std::string>& lines)
{
    while (!bytes.empty()) {
        auto const newline = bytes.find('\n');
        auto const piece = bytes.substr(0, newline);
        bool const too_long = m_skipping || m_partial.size() + piece.size() > m_max_line_bytes;
        if (newline == std::string_view::npos) {
            if (too_long) {
                m_skipping = true;
                m_partial.clear();
            } else {
                m_partial.append(piece);
            }
            return;
        }
        bytes.remove_prefix(newline + 1);
        if (too_long) {
            m_skipping = false;
            m_partial.clear();
            ++m_dropped;
            continue;
        }
        std::string line;
        if (m_partial.empty()) {
            line.assign(piece);
        } else {
            line = std::move(m_partial);
            m_partial.clear();
            line.append(piece);
        }
        if (line.ends_with('\r'))
            line.pop_back();
        if (!utf8_stream_valid(line)) {
            ++m_dropped;
            continue;
        }
        lines.push_back(std::move(line));
    }
}

McpStdioLineAction mcp_stdio_classify_line(std::string_view line)
{
    McpStdioLineAction action;
    auto message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object())
        return action;
    auto const method = message.find("method");
    auto const id = message.find("id");
    if (id == message.end())
        return action;
    if (method != message.end() && method->is_string()) {
        nlohmann::json answer = { { "jsonrpc", "2.0" }, { "id", nlohmann::json(*id) } };
        if (*method == "ping")
            answer["result"] = nlohmann::json::object();
        else
            answer["error"] = { { "code", -32601 }, { "message", "Not supported" } };
        action.answer = std::move(answer);
        return action;
    }
    // The reader stores every non-negative integer as unsigned.
    if (id->is_number_unsigned()) {
        action.reply_id = id->get<std::uint64_t>();
        action.message = std::move(message);
    }
    return action;
}

std::vector<std::string> mcp_stdio_environment(std::vector<std::string> const& inherited,
    std::string const& search_path, std::map<std::string, std::string> const& configured)
{
    static constexpr std::string_view kKept[] = { "HOME=", "USER=", "LOGNAME=", "SHELL=", "TERM=", "LANG=" };
    std::vector<std::string> environment;
    auto const set = [&](std::string const& name, std::string const& value) {
        auto const prefix = name + "=";
        std::erase_if(environment, [&](std::string const& entry) { return entry.starts_with(prefix); });
        environment.push_back(prefix + value);
    };
    for (auto const& entry : inherited) {
        bool const kept = entry.starts_with("LC_") || std::ranges::any_of(kKept, [&](auto prefix) { return entry.starts_with(prefix); });
        if (kept && entry.find('=') != std::string::npos)
            environment.push_back(entry);
    }
    set("PATH", search_path);
    for (auto const& [name, value] : configured) {
        // A name with "=" or a NUL cannot be one entry of an environment.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos
            || value.find('\0') != std::string::npos)
            continue;
        set(name, value);
    }
    return environment;
}

McpStdioTransport::McpStdioTransport(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

McpStdioTransport::~McpStdioTransport()
{
    stop();
}

std::uint64_t McpStdioTransport::take_request_id()
{
    return m_state->next_id.fetch_add(1, std::memory_order_relaxed);
}

pid_t McpStdioTransport::pid() const
{
    return m_state->pid;
}

rt::Clock& McpStdioTransport::clock() const
{
    return *m_state->clock;
}

void McpStdioTransport::stop()
{
    auto& s = *m_state;
    std::lock_guard stop_lock(s.stop_mutex);
    if (s.stopped)
        return;
    s.stopped = true;
    s.stopping.store(true);
    std::uint64_t const one = 1;
    [[maybe_unused]] auto ignored = ::write(s.stop_fd.get(), &one, sizeof one);

    auto const exited_within = [&](std::chrono::milliseconds limit) {
        pollfd watched { s.exit_fd.get(), POLLIN, 0 };
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            int const ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            return ready > 0;
        }
    };
    // The child stays a zombie until it is reaped below, so its process
    // group id cannot pass to another group while it is signalled.
    if (!exited_within(std::chrono::milliseconds(0))) {
        ::kill(-s.pid, SIGTERM);
        exited_within(kStopGrace);
    }
    // Also whatever the server left running in its group.
    ::kill(-s.pid, SIGKILL);
    if (exited_within(kMcpStdioKillWait)) {
        int status = 0;
        while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) { }
    }
    if (s.reader.joinable())
        s.reader.join();
    mcp_stdio_end_reading(s);
    std::lock_guard write_lock(s.write_mutex);
    s.input.reset();
}

std::expected<std::shared_ptr<McpStdioTransport>, std::string> mcp_stdio_spawn(
    std::optional<std::string> const& command, std::optional<std::vector<std::string>> const& args,
    std::optional<std::map<std::string, std::string>> const& env, std::string const& search_path,
    McpStdioOptions options)
{
    auto const trimmed = std::string(trim_unicode_white_space(command.value_or("")));
    if (trimmed.empty())
        return std::unexpected(std::string("This server has no command to run."));
    auto const failed = [&](int error) {
        return std::unexpected("Couldn't start \"" + trimmed + "\": " + os_errno_text(error));
    };

    std::vector<std::string> inherited;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        inherited.emplace_back(*entry);
    auto environment = mcp_stdio_environment(inherited, search_path, env.value_or(std::map<std::string, std::string> {}));
    auto const program = mcp_stdio_find_program(trimmed, environment);
    if (!program)
        return failed(program.error());

    std::vector<std::string> argv { trimmed };
    if (args)
        argv.insert(argv.end(), args->begin(), args->end());

    auto input = make_child_pipe();
    if (!input)
        return std::unexpected(std::string("No stdin on the server."));
    auto output = make_child_pipe();
    if (!output)
        return std::unexpected(std::string("No stdout on the server."));
    UniqueFd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!null_device.valid() || !stop_fd.valid())
        return failed(errno);

    auto spawned = spawn_with_streams(*program, std::move(argv), std::move(environment),
        ChildStreams { .input = input->read.get(), .output = output->write.get(), .error = null_device.get() }, {});
    if (!spawned)
        return failed(spawned.error());
    pid_t const pid = *spawned;
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!exit_fd.valid()) {
        int const error = errno;
        kill_group_and_reap(pid);
        return failed(error);
    }

    auto state = std::make_shared<McpStdioTransport::State>();
    state->pid = pid;
    state->clock = options.clock ? std::move(options.clock) : rt::system_clock();
    state->max_line_bytes = options.max_line_bytes;
    state->input = std::move(input->write);
    state->output = std::move(output->read);
    state->exit_fd = std::move(exit_fd);
    state->stop_fd = std::move(stop_fd);
    set_nonblocking(state->input.get());
    set_nonblocking(state->output.get());
    // The transport exists before the thread, so a failed start still stops
    // and reaps the child through its destructor.
    auto transport = std::make_shared<McpStdioTransport>(state);
    try {
        state->reader = std::thread([state] { mcp_stdio_read(state); });
    } catch (std::system_error const& e) {
        return failed(e.code().value());
    }
    return transport;
}

std::expected<void, std::string> mcp_stdio_send(
    McpStdioTransport& transport, nlohmann::json const& message, std::chrono::milliseconds limit)
{
    auto sent = mcp_stdio_send_line(transport.state(), message, limit);
    if (!sent)
        return std::unexpected(std::move(sent).error().text);
    return {};
}

std::expected<Json, std::string> mcp_stdio_request(
    McpStdioTransport& transport, std::string_view method, Json const& params, std::chrono::milliseconds limit)
{
    auto& state = transport.state();
    auto const id = transport.take_request_id();
    auto const timed_out = "The server didn't answer " + std::string(method) + " in time.";
    {
        std::lock_guard lock(state.mutex);
        state.pending.emplace(id, std::nullopt);
    }
    auto const forget = [&] {
        std::lock_guard lock(state.mutex);
        state.pending.erase(id);
    };
    nlohmann::json const message = { { "jsonrpc", "2.0" }, { "id", id }, { "method", method },
        { "params", nlohmann::json(params) } };
    if (auto sent = mcp_stdio_send_line(state, message, limit); !sent) {
        forget();
        return std::unexpected(sent.error().timed_out ? timed_out : std::move(sent).error().text);
    }

    auto& clock = *state.clock;
    auto expired = std::make_shared<bool>(false);
    // On the real clock the wait times out by itself: a wake-up arranged
    // with the process's timer thread would cost two more switches of
    // threads on every request. Any other clock wakes the wait when it
    // passes the deadline.
    bool const real_time = state.clock == rt::system_clock();
    auto const real_deadline = std::chrono::steady_clock::now() + limit;
    rt::WakeHandle timer;
    if (!real_time) {
        // Arranged before taking the lock: the wake-up may run at once.
        timer = clock.wake_at(rt::deadline_after(clock.now(), limit), [shared = transport.shared_state(), expired] {
            {
                std::lock_guard lock(shared->mutex);
                *expired = true;
            }
            shared->changed.notify_all();
        });
    }
    std::unique_lock lock(state.mutex);
    std::optional<Json> reply;
    bool stopped = false;
    auto const settled = [&] {
        auto const it = state.pending.find(id);
        if (it == state.pending.end()) {
            stopped = true;
            return true;
        }
        if (it->second) {
            reply = std::move(*it->second);
            state.pending.erase(it);
            return true;
        }
        return *expired;
    };
    if (real_time)
        state.changed.wait_until(lock, real_deadline, settled);
    else
        state.changed.wait(lock, settled);
    if (!reply && !stopped)
        state.pending.erase(id);
    lock.unlock();
    timer.cancel();
    if (stopped)
        return std::unexpected(std::string("The server stopped before answering."));
    if (!reply)
        return std::unexpected(timed_out);
    return mcp_reply_result(*reply);
}

} // namespace quorval::mcp
