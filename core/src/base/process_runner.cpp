#include "base/process_runner.h"

#include "base/child_process.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorval {

using files::UniqueFd;

namespace {

ProcessFailure process_failure(ProcessFailureKind kind, int error)
{
    return ProcessFailure { kind, error, error != 0 ? errno_message(error) : std::string() };
}

// This process's environment with the request's changes applied.
std::vector<std::string> child_environment(ProcessRequest const& request)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    for (auto const& [name, value] : request.env) {
        auto const prefix = name + "=";
        std::erase_if(entries, [&](std::string const& entry) { return entry.starts_with(prefix); });
        if (value)
            entries.push_back(prefix + *value);
    }
    return entries;
}

std::optional<std::string> environment_value(std::vector<std::string> const& entries, std::string_view name)
{
    for (auto const& entry : entries) {
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

// The program as the child's PATH finds it, as execvp would: the first
// executable regular file; an empty entry stands for the current folder.
std::expected<std::string, int> find_program(std::string const& program, std::vector<std::string> const& environment,
    std::filesystem::path const& working_dir)
{
    if (program.empty())
        return std::unexpected(ENOENT);
    if (program.find('/') != std::string::npos)
        return program;
    auto const path = environment_value(environment, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    int error = ENOENT;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string folder = path.substr(start, end - start);
        start = end + 1;
        std::filesystem::path candidate = folder.empty() ? std::filesystem::path(program) : std::filesystem::path(folder) / program;
        // A relative PATH entry means the child's folder, where it will run.
        if (candidate.is_relative() && !working_dir.empty())
            candidate = working_dir / candidate;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (::access(candidate.c_str(), X_OK) != 0) {
            error = EACCES;
            continue;
        }
        return candidate.string();
    }
    return std::unexpected(error);
}

struct Child {
    pid_t pid = 0;
    UniqueFd input;
    UniqueFd out;
    UniqueFd err;
};

std::expected<Child, int> start_child(ProcessRequest const& request)
{
    if (request.argv.empty())
        return std::unexpected(EINVAL);
    auto environment = child_environment(request);
    std::string const program = request.search_path
        ? QV_TRY(find_program(request.argv.front(), environment, request.working_dir))
        : request.argv.front();

    auto out = QV_TRY(make_child_pipe());
    auto err = QV_TRY(make_child_pipe());
    std::optional<ChildPipe> input;
    if (request.input)
        input = QV_TRY(make_child_pipe());

    auto spawned = spawn_with_streams(program, request.argv, std::move(environment),
        ChildStreams {
            .input = input ? input->read.get() : -1, .output = out.write.get(), .error = err.write.get() },
        request.working_dir);
    if (!spawned)
        return std::unexpected(spawned.error());
    pid_t const pid = *spawned;

    Child child;
    child.pid = pid;
    child.out = std::move(out.read);
    child.err = std::move(err.read);
    if (input)
        child.input = std::move(input->write);
    return child;
}

} // namespace

ProcessResult run_process(ProcessRequest const& request)
{
    auto const deadline = std::chrono::steady_clock::now() + request.limit;
    auto started = start_child(request);
    if (!started)
        return std::unexpected(process_failure(ProcessFailureKind::Start, started.error()));
    Child child = std::move(*started);

    // The child's exit, readable through a pidfd, and a cancel, through a
    // pipe the token's callback writes to, wake the same poll as the outputs.
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
    if (!exit_fd.valid()) {
        int const error = errno;
        kill_group_and_reap(child.pid);
        return std::unexpected(process_failure(ProcessFailureKind::Wait, error));
    }
    std::optional<ChildPipe> cancel_pipe;
    rt::CancelRegistration cancel_registration;
    if (request.cancel) {
        auto made = make_child_pipe();
        if (!made) {
            kill_group_and_reap(child.pid);
            return std::unexpected(process_failure(ProcessFailureKind::Wait, made.error()));
        }
        cancel_pipe = std::move(*made);
        int const wake = cancel_pipe->write.get();
        cancel_registration = request.cancel->on_cancel([wake] { [[maybe_unused]] auto ignored = ::write(wake, "x", 1); });
    }

    for (int fd : { child.out.get(), child.err.get(), child.input.get() }) {
        if (fd >= 0)
            set_nonblocking(fd);
    }

    ProcessExit exit;
    std::size_t input_written = 0;
    bool exited = false;
    int status = 0;
    std::array<char, 65536> buffer;
    if (request.input && request.input->empty())
        child.input.reset();

    auto last_output = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> exited_at;
    while (!exited || child.out.valid() || child.err.valid()) {
        std::array<pollfd, 5> watched {};
        std::size_t count = 0;
        auto const add = [&](int fd, short events) {
            if (fd >= 0)
                watched[count++] = pollfd { fd, events, 0 };
        };
        add(child.out.get(), POLLIN);
        add(child.err.get(), POLLIN);
        add(child.input.get(), POLLOUT);
        if (!exited)
            add(exit_fd.get(), POLLIN);
        if (cancel_pipe)
            add(cancel_pipe->read.get(), POLLIN);

        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            kill_group_and_reap(child.pid);
            return std::unexpected(process_failure(ProcessFailureKind::TimedOut, 0));
        }
        auto wake = deadline;
        if (request.silence_limit && !exited) {
            auto const silent_until = last_output + *request.silence_limit;
            if (now >= silent_until) {
                kill_group_and_reap(child.pid);
                return std::unexpected(process_failure(ProcessFailureKind::Silent, 0));
            }
            wake = std::min(wake, silent_until);
        }
        if (exited_at) {
            auto const drained_by = *exited_at + request.drain_after_exit;
            if (now >= drained_by) {
                // The child is done; what still holds its pipes is not.
                ::kill(-child.pid, SIGKILL);
                break;
            }
            wake = std::min(wake, drained_by);
        }
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        int const ready = ::poll(watched.data(), count, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            int const error = errno;
            kill_group_and_reap(child.pid);
            return std::unexpected(process_failure(ProcessFailureKind::Wait, error));
        }
        for (std::size_t i = 0; i < count; ++i) {
            auto const& entry = watched[i];
            if (entry.revents == 0)
                continue;
            if (cancel_pipe && entry.fd == cancel_pipe->read.get()) {
                kill_group_and_reap(child.pid);
                return std::unexpected(process_failure(ProcessFailureKind::Cancelled, 0));
            }
            if (entry.fd == exit_fd.get()) {
                pid_t reaped = 0;
                while ((reaped = ::waitpid(child.pid, &status, WNOHANG)) < 0 && errno == EINTR) { }
                if (reaped == child.pid) {
                    exited = true;
                    exited_at = std::chrono::steady_clock::now();
                    // What the child left unread stays unread.
                    child.input.reset();
                }
                continue;
            }
            if (entry.fd == child.input.get()) {
                auto const& input = *request.input;
                ssize_t const written = write_without_sigpipe(
                    entry.fd, input.data() + input_written, std::min<std::size_t>(input.size() - input_written, 65536));
                if (written < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                // A write that fails or takes nothing ends the feeding; the
                // exit code says whether the child minded.
                if (written <= 0) {
                    child.input.reset();
                    continue;
                }
                input_written += static_cast<std::size_t>(written);
                if (input_written == input.size())
                    child.input.reset(); // The child sees the end of its input.
                continue;
            }
            UniqueFd& pipe = entry.fd == child.out.get() ? child.out : child.err;
            std::string& sink = entry.fd == child.out.get() ? exit.out : exit.err;
            ssize_t const got = ::read(entry.fd, buffer.data(), buffer.size());
            if (got > 0) {
                sink.append(buffer.data(), static_cast<std::size_t>(got));
                last_output = std::chrono::steady_clock::now();
            } else if (got == 0) {
                pipe.reset();
            } else if (errno != EAGAIN && errno != EINTR) {
                int const error = errno;
                kill_group_and_reap(child.pid);
                return std::unexpected(process_failure(ProcessFailureKind::Wait, error));
            }
        }
    }

    if (WIFEXITED(status)) {
        exit.exit_code = WEXITSTATUS(status);
    } else {
        exit.exit_code = -1;
        exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return exit;
}

void run_process_async(rt::Runtime& runtime, ProcessRequest request, std::move_only_function<void(ProcessResult)> done)
{
    runtime.spawn_blocking([request = std::move(request), done = std::move(done)]() mutable { done(run_process(request)); });
}

std::string non_option_path_argument(std::string argument)
{
    if (argument.starts_with('-'))
        return "./" + argument;
    return argument;
}

} // namespace quorval
