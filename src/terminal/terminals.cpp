#include "terminal/terminals.h"

#include "base/json_record.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "platform/process_list.h"
#include "platform/pty.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

extern char** environ;

namespace quorval {

namespace {

constexpr std::string_view kPtyLogTarget = "orvantis_lib::commands::pty";
// Reads waiting for the pump, at most: a flood stalls the reader (and so the
// shell) instead of growing without bound.
constexpr std::size_t kPtyChannelChunks = 64;

enum class PtyGot : std::uint8_t { Chunk, Timeout, Closed };

// The reader's reads on their way to the pump.
class PtyChannel {
public:
    // False when the session was killed while the channel was full.
    bool push(std::string chunk)
    {
        std::unique_lock lock(m_mutex);
        m_space.wait(lock, [this] { return m_aborted || m_chunks.size() < kPtyChannelChunks; });
        if (m_aborted)
            return false;
        m_chunks.push_back(std::move(chunk));
        m_ready.notify_one();
        return true;
    }
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_ready.notify_all();
    }
    void abort()
    {
        std::lock_guard lock(m_mutex);
        m_aborted = true;
        m_space.notify_all();
    }
    // Waits for a chunk, for ever or for `wait`.
    PtyGot pop(std::string& chunk, std::optional<std::chrono::steady_clock::duration> wait)
    {
        std::unique_lock lock(m_mutex);
        auto const ready = [this] { return !m_chunks.empty() || m_closed; };
        if (wait)
            m_ready.wait_for(lock, *wait, ready);
        else
            m_ready.wait(lock, ready);
        if (!m_chunks.empty()) {
            chunk = std::move(m_chunks.front());
            m_chunks.pop_front();
            m_space.notify_one();
            return PtyGot::Chunk;
        }
        return m_closed ? PtyGot::Closed : PtyGot::Timeout;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_space;
    std::deque<std::string> m_chunks;
    bool m_closed = false;
    bool m_aborted = false;
};

} // namespace

// One session, shared by its table entry, its two threads and the writers
// that are in it.
struct PtyLink {
    std::uint64_t id = 0;
    pid_t pid = -1;
    files::UniqueFd pidfd;
    // An eventfd, written once when the session is killed or its output has
    // ended: ends the reader's and every writer's wait.
    files::UniqueFd wake;

    // One write at a time; the pump closes the master only while holding it.
    std::mutex write_mutex;
    // Held for the short uses of the master (size, foreground group, close).
    std::mutex fd_mutex;
    files::UniqueFd master;

    // Guards the signals against the reaping, so no signal can reach a
    // process id that was reaped and given to someone else.
    std::mutex life_mutex;
    bool reaped = false;
    std::optional<rt::SteadyTime> hung_up_at;
    pid_t foreground = -1;

    std::mutex output_mutex;
    PtyReplay replay;
    std::uint64_t seq = 0;

    PtyChannel channel;

    void wake_up() const
    {
        std::uint64_t const one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }
};

struct PtyRun {
    std::thread reader;
    std::thread pump;
    std::atomic<bool> finished { false };

    void join()
    {
        if (reader.joinable())
            reader.join();
        if (pump.joinable())
            pump.join();
    }
};

namespace {

// Every process of the session `session` but this one: the shell leads a
// session of its own, so this is what closing its terminal reaches,
// background jobs in groups of their own included. A job the user moved to
// another session (setsid) is not in it, and one that ignores SIGHUP (nohup)
// stays.
void pty_signal_session(pid_t session, int signal)
{
    for (auto const& process : platform::list_processes()) {
        auto const pid = static_cast<pid_t>(process.pid);
        if (static_cast<pid_t>(process.session) == session && pid != ::getpid())
            (void)::kill(pid, signal);
    }
}

// The shell's own group and the terminal's foreground group (a job the shell
// started), and on a hang-up the whole of its session; the caller holds
// life_mutex and the shell is not reaped.
void pty_signal_groups(PtyLink const& link, int signal)
{
    (void)::kill(-link.pid, signal);
    if (link.foreground > 0 && link.foreground != link.pid)
        (void)::kill(-link.foreground, signal);
    if (signal == SIGHUP)
        pty_signal_session(link.pid, SIGHUP);
}

void pty_hang_up(PtyLink& link, rt::SteadyTime now)
{
    pid_t foreground = -1;
    {
        std::lock_guard lock(link.fd_mutex);
        if (link.master.valid())
            foreground = platform::pty_foreground_group(link.master.get());
    }
    // Recorded before the wake-up, so the pump, which reads it once the
    // reader has gone, knows the shell is being ended.
    bool first = false;
    {
        std::lock_guard lock(link.life_mutex);
        first = !link.reaped && !link.hung_up_at;
        if (first) {
            if (foreground > 0)
                link.foreground = foreground;
            link.hung_up_at = now;
        }
    }
    // The reader and every writer leave before the terminal can report a
    // hang-up, so a write cut short by the kill ends quietly.
    link.channel.abort();
    link.wake_up();
    if (first) {
        std::lock_guard lock(link.life_mutex);
        if (!link.reaped)
            pty_signal_groups(link, SIGHUP);
    }
}

int pty_exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

void pty_read_loop(PtyLink& link)
{
    set_current_thread_name("pty-reader");
    std::string buffer(kPtyReadBytes, '\0');
    // The shell's end closes its terminal, as a terminal window closes when
    // its shell leaves: what it left running there would otherwise keep the
    // terminal open, and this loop reading, for as long as it likes.
    int shell_end = link.pidfd.get();
    for (;;) {
        pollfd ready[3] = { { link.master.get(), POLLIN, 0 }, { link.wake.get(), POLLIN, 0 }, { shell_end, POLLIN, 0 } };
        if (::poll(ready, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready[1].revents != 0)
            break;
        if (ready[2].revents != 0) {
            // Not reaped yet (the pump reaps once this loop ends), so the
            // session's id is still the shell's.
            pty_signal_session(link.pid, SIGHUP);
            shell_end = -1;
            continue;
        }
        auto const got = ::read(link.master.get(), buffer.data(), buffer.size());
        if (got > 0) {
            if (!link.channel.push(buffer.substr(0, static_cast<std::size_t>(got))))
                break;
            continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // 0 or EIO: every holder of the other side has closed it.
        break;
    }
    link.channel.close();
}

void pty_set_env(std::vector<std::pair<std::string, std::string>>& variables,
    std::unordered_map<std::string, std::size_t>& positions, std::string name, std::string value)
{
    if (auto const it = positions.find(name); it != positions.end()) {
        variables[it->second].second = std::move(value);
        return;
    }
    positions.emplace(name, variables.size());
    variables.emplace_back(std::move(name), std::move(value));
}

// This process's environment, then `extra`, then the terminal's own two.
std::vector<std::string> pty_environment(std::optional<std::map<std::string, std::string>> const& extra)
{
    std::vector<std::pair<std::string, std::string>> variables;
    std::unordered_map<std::string, std::size_t> positions;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view const text(*entry);
        auto const equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0)
            continue;
        pty_set_env(variables, positions, std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    if (extra) {
        for (auto const& [name, value] : *extra)
            pty_set_env(variables, positions, name, value);
    }
    pty_set_env(variables, positions, "TERM", "xterm-256color");
    pty_set_env(variables, positions, "COLORTERM", "truecolor");
    std::vector<std::string> entries;
    entries.reserve(variables.size());
    for (auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    return entries;
}

std::optional<passwd> pty_account(std::string& storage)
{
    storage.resize(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, storage.data(), storage.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return entry;
}

bool pty_has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

} // namespace

Result<void> check_pty_options(PtyCreateOptions const& options)
{
    if (options.shell && pty_has_nul(*options.shell))
        return std::unexpected(std::string("`shell` contains a NUL character"));
    if (options.cwd && pty_has_nul(*options.cwd))
        return std::unexpected(std::string("`cwd` contains a NUL character"));
    if (options.args) {
        for (auto const& argument : *options.args) {
            if (pty_has_nul(argument))
                return std::unexpected(std::string("`args` contains a NUL character"));
        }
    }
    if (options.env) {
        for (auto const& [name, value] : *options.env) {
            if (name.empty())
                return std::unexpected(std::string("`env` has an empty variable name"));
            if (name.find('=') != std::string::npos)
                return std::unexpected("`env` variable name " + json::quoted_for_message(name) + " contains \"=\"");
            if (pty_has_nul(name) || pty_has_nul(value))
                return std::unexpected(std::string("`env` contains a NUL character"));
        }
    }
    return {};
}

std::string pty_default_shell()
{
    if (char const* shell = std::getenv("SHELL"); shell != nullptr && shell[0] == '/')
        return shell;
    std::string storage;
    if (auto account = pty_account(storage); account && account->pw_shell != nullptr && account->pw_shell[0] != '\0')
        return account->pw_shell;
    return "/bin/sh";
}

std::string pty_profile_folder()
{
    if (char const* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return home;
    std::string storage;
    if (auto account = pty_account(storage); account && account->pw_dir != nullptr && account->pw_dir[0] != '\0')
        return account->pw_dir;
    return ".";
}

TerminalSessions::TerminalSessions(std::shared_ptr<rt::Clock> clock, PtyEndTimes times)
    : m_clock(std::move(clock))
    , m_times(times)
    , m_stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

TerminalSessions::~TerminalSessions()
{
    stop();
    if (m_stop_fd >= 0)
        ::close(m_stop_fd);
}

Result<std::uint64_t> TerminalSessions::create(PtyCreateOptions const& options, Emit emit)
{
    std::uint64_t const id = m_next_id.fetch_add(1);
    sweep_finished_runs();

    std::string const program = options.shell ? *options.shell : pty_default_shell();
    std::string cwd;
    struct stat entry {};
    if (options.cwd && !options.cwd->empty() && ::stat(options.cwd->c_str(), &entry) == 0)
        cwd = *options.cwd;
    else
        cwd = pty_profile_folder();
    platform::PtySize const size {
        .rows = std::max<std::uint16_t>(options.rows.value_or(24), 1),
        .cols = std::max<std::uint16_t>(options.cols.value_or(80), 1),
    };

    auto link = std::make_shared<PtyLink>();
    link->id = id;
    link->wake = files::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!link->wake.valid())
        return std::unexpected(std::string("Unable to open a terminal: ") + std::strerror(errno));
    auto pair = QV_TRY(platform::open_pty(size));
    link->pid = QV_TRY(platform::spawn_on_pty(pair, platform::PtyCommand {
        .program = program,
        .args = options.args.value_or(std::vector<std::string> {}),
        .cwd = cwd,
        .environment = pty_environment(options.env),
    }));
    link->master = std::move(pair.master);
    link->pidfd = files::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, link->pid, 0)));

    // Ends a shell whose session could not be set up, and reaps it.
    auto const abandon = [this, &link] {
        pty_hang_up(*link, m_clock->now());
        std::lock_guard lock(link->life_mutex);
        pty_signal_groups(*link, SIGKILL);
        int status = 0;
        while (::waitpid(link->pid, &status, 0) < 0 && errno == EINTR) {
        }
        link->reaped = true;
    };

    std::lock_guard runs_lock(m_runs_mutex);
    if (m_stopped) {
        abandon();
        return std::unexpected(std::string("Unable to open a terminal: the program is ending"));
    }
    {
        std::lock_guard table_lock(m_table_mutex);
        m_table.emplace(id, link);
    }
    auto run = std::make_shared<PtyRun>();
    try {
        run->reader = std::thread([link] { pty_read_loop(*link); });
        run->pump = std::thread([this, link, run, emit = std::move(emit)] { run_pump(link, run, emit); });
    } catch (std::system_error const& e) {
        {
            std::lock_guard table_lock(m_table_mutex);
            m_table.erase(id);
        }
        // Without its pump nobody reaps the shell: end it here.
        abandon();
        run->join();
        return std::unexpected(std::string("Unable to start the terminal's threads: ") + e.what());
    }
    m_runs.push_back(std::move(run));
    return id;
}

void TerminalSessions::run_pump(std::shared_ptr<PtyLink> link, std::shared_ptr<PtyRun> run, Emit emit)
{
    set_current_thread_name("pty-pump");
    PtyCoalescer coalescer([&](std::string_view bytes) {
        std::uint64_t seq = 0;
        {
            std::lock_guard lock(link->output_mutex);
            link->replay.append(bytes);
            seq = ++link->seq;
        }
        emit("pty:data", Json { { "id", link->id }, { "data", utf8_lossy(bytes) }, { "seq", seq } });
    });
    std::string chunk;
    for (;;) {
        std::optional<std::chrono::steady_clock::duration> wait;
        if (auto const deadline = coalescer.deadline())
            wait = std::max<std::chrono::steady_clock::duration>(*deadline - m_clock->now(), {});
        auto const got = link->channel.pop(chunk, wait);
        if (got == PtyGot::Closed)
            break;
        if (got == PtyGot::Chunk)
            coalescer.on_chunk(chunk, m_clock->now());
        else
            coalescer.on_deadline(m_clock->now());
    }
    coalescer.on_end();

    // The reader has ended; the writers leave on the wake-up, and then
    // nothing uses the master any more.
    link->wake_up();
    {
        std::lock_guard write_lock(link->write_mutex);
        std::lock_guard fd_lock(link->fd_mutex);
        pid_t const foreground = platform::pty_foreground_group(link->master.get());
        link->master.reset();
        std::lock_guard life_lock(link->life_mutex);
        if (!link->hung_up_at && foreground > 0)
            link->foreground = foreground;
    }
    bool had_entry = false;
    {
        std::lock_guard lock(m_table_mutex);
        had_entry = m_table.erase(link->id) > 0;
    }

    // Reap the shell, whether the session was killed or ended by itself.
    PtyLifetime life(m_clock->now(), m_times);
    int code = -1;
    {
        std::lock_guard lock(link->life_mutex);
        if (link->hung_up_at)
            life.hung_up(*link->hung_up_at);
    }
    for (bool reaped = false; !reaped;) {
        bool const stopping = m_stopping.load();
        {
            std::lock_guard lock(link->life_mutex);
            // A shell that has ended still holds its process id, and so its
            // session's, until it is reaped: its session is hung up first.
            // The reader does this when it sees the shell end, but a kill
            // sends the reader away first, and the terminal's own hang-up
            // may end the shell before the kill's signals go out, which
            // would then find it reaped and leave its background jobs
            // running.
            siginfo_t exited {};
            if (::waitid(P_PID, static_cast<id_t>(link->pid), &exited, WEXITED | WNOHANG | WNOWAIT) == 0
                && exited.si_pid == link->pid)
                pty_signal_session(link->pid, SIGHUP);
            int status = 0;
            pid_t const ended = ::waitpid(link->pid, &status, WNOHANG);
            if (ended == link->pid || (ended < 0 && errno != EINTR)) {
                code = ended == link->pid ? pty_exit_code(status) : -1;
                link->reaped = true;
                break;
            }
            switch (life.step(m_clock->now(), stopping)) {
            case PtyEndStep::Wait:
                break;
            case PtyEndStep::Hangup:
                if (!link->hung_up_at)
                    link->hung_up_at = m_clock->now();
                pty_signal_groups(*link, SIGHUP);
                break;
            case PtyEndStep::Kill:
                pty_signal_groups(*link, SIGKILL);
                break;
            case PtyEndStep::GiveUp:
                log::warn(kPtyLogTarget, "terminal shell did not end after SIGKILL", { { "pid", link->pid } });
                reaped = true;
                continue;
            }
        }
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(life.next_check() - m_clock->now());
        int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        pollfd ready[2] = { { link->pidfd.get(), POLLIN, 0 }, { m_stop_fd, POLLIN, 0 } };
        if (!link->pidfd.valid())
            timeout = std::min(timeout, 20);
        (void)::poll(ready, stopping ? 1 : 2, timeout);
    }
    if (had_entry)
        emit("pty:exit", Json { { "id", link->id }, { "code", code }, { "signal", nullptr } });
    run->finished = true;
}

void TerminalSessions::sweep_finished_runs()
{
    std::vector<std::shared_ptr<PtyRun>> finished;
    {
        std::lock_guard lock(m_runs_mutex);
        auto const split = std::partition(m_runs.begin(), m_runs.end(), [](auto const& run) { return !run->finished; });
        finished.assign(std::make_move_iterator(split), std::make_move_iterator(m_runs.end()));
        m_runs.erase(split, m_runs.end());
    }
    for (auto& run : finished)
        run->join();
}

std::optional<PtySnapshot> TerminalSessions::attach(std::uint64_t id)
{
    std::shared_ptr<PtyLink> link;
    {
        std::lock_guard lock(m_table_mutex);
        auto const it = m_table.find(id);
        if (it == m_table.end())
            return std::nullopt;
        link = it->second;
    }
    std::string bytes;
    std::uint64_t seq = 0;
    {
        std::lock_guard lock(link->output_mutex);
        bytes = std::string(link->replay.bytes());
        seq = link->seq;
    }
    return PtySnapshot { .data = utf8_lossy(bytes), .seq = seq };
}

Result<void> TerminalSessions::write(std::uint64_t id, std::string_view data)
{
    std::shared_ptr<PtyLink> link;
    {
        std::lock_guard lock(m_table_mutex);
        auto const it = m_table.find(id);
        if (it == m_table.end())
            return {};
        link = it->second;
    }
    // Only this session's writers wait here; the table is free again.
    std::lock_guard lock(link->write_mutex);
    int const fd = link->master.get();
    if (fd < 0)
        return {};
    while (!data.empty()) {
        auto const wrote = ::write(fd, data.data(), data.size());
        if (wrote > 0) {
            data.remove_prefix(static_cast<std::size_t>(wrote));
            continue;
        }
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0 && errno != EAGAIN)
            return std::unexpected(std::string(std::strerror(errno)));
        pollfd ready[2] = { { fd, POLLOUT, 0 }, { link->wake.get(), POLLIN, 0 } };
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        // Killed, or the output has ended: the rest has nowhere to go.
        if (ready[1].revents != 0)
            return {};
        if ((ready[0].revents & POLLOUT) == 0 && (ready[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return std::unexpected(std::string(std::strerror(EIO)));
    }
    return {};
}

void TerminalSessions::resize(std::uint64_t id, std::uint16_t cols, std::uint16_t rows)
{
    std::shared_ptr<PtyLink> link;
    {
        std::lock_guard lock(m_table_mutex);
        auto const it = m_table.find(id);
        if (it == m_table.end())
            return;
        link = it->second;
    }
    std::lock_guard lock(link->fd_mutex);
    if (link->master.valid()) {
        (void)platform::resize_pty(link->master.get(),
            platform::PtySize { .rows = std::max<std::uint16_t>(rows, 1), .cols = std::max<std::uint16_t>(cols, 1) });
    }
}

void TerminalSessions::kill(std::uint64_t id)
{
    std::shared_ptr<PtyLink> link;
    {
        std::lock_guard lock(m_table_mutex);
        auto const it = m_table.find(id);
        if (it == m_table.end())
            return;
        link = std::move(it->second);
        m_table.erase(it);
    }
    pty_hang_up(*link, m_clock->now());
}

void TerminalSessions::kill_all()
{
    std::map<std::uint64_t, std::shared_ptr<PtyLink>> taken;
    {
        std::lock_guard lock(m_table_mutex);
        taken.swap(m_table);
    }
    for (auto& [id, link] : taken)
        pty_hang_up(*link, m_clock->now());
}

void TerminalSessions::set_key_focus(std::string const& label, bool focused)
{
    std::lock_guard lock(m_focus_mutex);
    if (focused)
        m_focused.insert(label);
    else
        m_focused.erase(label);
}

std::set<std::string> TerminalSessions::focused_windows() const
{
    std::lock_guard lock(m_focus_mutex);
    return m_focused;
}

void TerminalSessions::stop()
{
    {
        std::lock_guard lock(m_runs_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    m_stopping = true;
    std::uint64_t const one = 1;
    (void)!::write(m_stop_fd, &one, sizeof one);
    kill_all();
    std::vector<std::shared_ptr<PtyRun>> runs;
    {
        std::lock_guard lock(m_runs_mutex);
        runs.swap(m_runs);
    }
    for (auto& run : runs)
        run->join();
}

void kill_all_terminals(TerminalSessions& sessions)
{
    sessions.kill_all();
}

} // namespace quorval
