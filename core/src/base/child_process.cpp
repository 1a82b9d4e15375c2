/*
 * Starts child processes along two routes and reports failures as errno values. spawn_quiet and
 * the default form of spawn_with_streams describe the child through posix_spawn actions and
 * attributes; with EndWithParent::Yes, spawn_with_streams forks by hand and learns over a pipe
 * whether the exec worked. A successful start leaves the caller a pid to reap, which
 * kill_group_and_reap does for a child that leads its own group. The other functions serve the
 * parent's end of the pipes.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace quorval {

void init_child_spawn_attributes(posix_spawnattr_t& attributes, OwnProcessGroup group)
{
    posix_spawnattr_init(&attributes);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t all_signals;
    sigfillset(&all_signals);
    // Blocked and ignored signals both survive an exec, so without these two settings a child
    // could start deaf to SIGTERM.
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    // The setters only store values; posix_spawn applies those whose flag is set here.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == OwnProcessGroup::Yes) {
        // Group 0 means a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
}

std::expected<pid_t, int> spawn_quiet(std::vector<std::string> argv, SearchPath search, OwnProcessGroup group)
{
    if (argv.empty())
        return std::unexpected(EINVAL);
    // The pointers lead into `argv`, which this function owns, so they stay valid until the spawn;
    // the array must end in a null pointer.
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (auto& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    // A helper's own chatter would land in the program's log otherwise, and a
    // descriptor it inherited could keep a pipe or a lock of ours alive.
    posix_spawn_file_actions_t actions;
    // The child carries out the actions in the order they are added: descriptors 0 to 2 are
    // replaced first, then everything from 3 up is closed.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    init_child_spawn_attributes(attributes, group);

    pid_t child = 0;
    // Both calls return the error number itself instead of setting errno.
    int const failed = search == SearchPath::Yes
        ? ::posix_spawnp(&child, pointers.front(), &actions, &attributes, pointers.data(), environ)
        : ::posix_spawn(&child, pointers.front(), &actions, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return std::unexpected(failed);
    return child;
}

std::expected<ChildPipe, int> make_child_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    return ChildPipe { files::UniqueFd(fds[0]), files::UniqueFd(fds[1]) };
}

namespace {

// posix_spawn cannot ask for a parent-death signal, so this start forks. The
// child makes only system calls until it runs the program (it is a copy of a
// process with other threads), and reports a failed exec by its errno on a
// pipe closed on exec, so the caller sees ENOENT as from posix_spawn.
std::expected<pid_t, int> spawn_ending_with_parent(char const* program, char* const* arguments,
    char* const* variables, ChildStreams streams, std::filesystem::path const& working_dir)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    // Read before the fork, so the child can tell whether it has already been handed to another
    // parent.
    pid_t const parent = ::getpid();
    char const* const folder = working_dir.empty() ? nullptr : working_dir.c_str();
    pid_t const pid = ::fork();
    if (pid < 0) {
        // Saved first, because close() may overwrite errno.
        int const failure = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(failure);
    }
    if (pid == 0) {
        // _exit skips the exit handlers and stdio buffers copied from the parent, which must not
        // run or be flushed twice.
        auto fail = [&](int failure) {
            (void)!::write(report[1], &failure, sizeof failure);
            ::_exit(127);
        };
        ::setpgid(0, 0);
        // A fork clears this setting and an execve of an ordinary program keeps it, so it is made
        // here, between the two.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            fail(errno);
        // The parent may have ended before the request took effect.
        if (::getppid() != parent)
            ::_exit(127);
        for (int signal = 1; signal < NSIG; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP)
                ::signal(signal, SIG_DFL);
        }
        // Unblocked only after the handlers are reset; otherwise a signal could run one of the
        // parent's handlers inside this copy.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The descriptor opened here is a spare once dup2 has copied it to 0; the close_range
        // calls below take it away.
        int const input = streams.input >= 0 ? streams.input : ::open("/dev/null", O_RDONLY);
        if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(streams.output, STDOUT_FILENO) < 0
            || ::dup2(streams.error, STDERR_FILENO) < 0)
            fail(errno);
        // Everything else goes but the report pipe, which the exec closes.
        if (report[1] > STDERR_FILENO + 1)
            ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(report[1]) - 1, 0);
        ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
        // Comes before the exec, so a relative `program` is looked up from the new folder.
        if (folder != nullptr && ::chdir(folder) != 0)
            fail(errno);
        ::execve(program, arguments, variables);
        // Reached only when execve fails, since a successful one does not return.
        fail(errno);
    }
    ::close(report[1]);
    int failure = 0;
    ssize_t got = 0;
    // Blocks until the child reports an errno or its end of the pipe closes. A successful exec
    // gives 0 bytes, and by then setpgid has run, so the caller can signal the group at once.
    while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) { }
    ::close(report[0]);
    // The caller gets no pid on this path, so the failed child is reaped here.
    if (got == sizeof failure) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        return std::unexpected(failure);
    }
    return pid;
}

} // namespace

std::expected<pid_t, int> spawn_with_streams(std::string const& program, std::vector<std::string> argv,
    std::vector<std::string> environment, ChildStreams streams, std::filesystem::path const& working_dir,
    EndWithParent end)
{
    if (argv.empty() || program.empty())
        return std::unexpected(EINVAL);
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (auto& argument : argv)
        arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    std::vector<char*> variables;
    variables.reserve(environment.size() + 1);
    for (auto& entry : environment)
        variables.push_back(entry.data());
    variables.push_back(nullptr);

    if (end == EndWithParent::Yes) {
        std::expected<pid_t, int> spawned;
        // Only ETXTBSY is tried again. The pauses double from 5 ms to 160 ms, at most 315 ms in
        // all.
        for (int attempt = 0; attempt < 6; ++attempt) {
            spawned = spawn_ending_with_parent(
                program.c_str(), arguments.data(), variables.data(), streams, working_dir);
            if (spawned || spawned.error() != ETXTBSY)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
        }
        return spawned;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.input >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.input, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, streams.output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, streams.error, STDERR_FILENO);
    // Nothing else of ours: an inherited descriptor could keep a lock, a
    // socket or another child's pipe alive.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    posix_spawnattr_t attributes;
    // A group of its own in every case, as on the fork route, so kill_group_and_reap works for
    // either.
    init_child_spawn_attributes(attributes, OwnProcessGroup::Yes);

    pid_t pid = 0;
    int failed = 0;
    for (int attempt = 0; attempt < 6; ++attempt) {
        failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, arguments.data(), variables.data());
        if (failed != ETXTBSY)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return std::unexpected(failed);
    return pid;
}

// The signal is blocked on this thread only, and a pending one taken back
// before the mask is restored, so no other thread's handling changes.
ssize_t write_without_sigpipe(int fd, char const* data, std::size_t size)
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);
    ssize_t const written = ::write(fd, data, size);
    // Kept because sigtimedwait and the mask change may alter errno before the caller reads it.
    int const error = errno;
    if (written < 0 && error == EPIPE) {
        // A zero timeout makes sigtimedwait poll: it takes a pending SIGPIPE, then fails once none
        // is left, which ends the loop.
        timespec no_wait {};
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) > 0) { }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = error;
    return written;
}

void set_nonblocking(int fd)
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read and kept.
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// `pid` must be a child that leads its group and has not been reaped; until then its number cannot
// pass to another process. The negative pid addresses the group, while waitpid collects the leader
// alone.
void kill_group_and_reap(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

} // namespace quorval
