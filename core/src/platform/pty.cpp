/*
 * Opens pseudo-terminals, starts programs on them, and afterwards sets their size or asks for
 * their foreground group. open_pty comes first: its master descriptor serves the size and group
 * calls, while spawn_on_pty uses only the path, which the child opens for itself. Nothing is
 * stored here; the caller keeps the pair and the process id.
 */
#include "platform/pty.h"

#include "base/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorval::platform {

namespace {

std::string pty_reason(int error)
{
    return std::strerror(error);
}

} // namespace

Result<PtyPair> open_pty(PtySize size)
{
    // O_NOCTTY: the terminal must never become this process's own.
    files::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid())
        return std::unexpected("Unable to open a terminal: " + pty_reason(errno));
    if (::grantpt(master.get()) != 0)
        return std::unexpected("Unable to grant the terminal: " + pty_reason(errno));
    // The other side cannot be opened until it is unlocked, so this has to succeed before the path
    // is given to a child.
    if (::unlockpt(master.get()) != 0)
        return std::unexpected("Unable to unlock the terminal: " + pty_reason(errno));
    char name[128];
    // ptsname_r returns its error number, unlike the calls above, which set errno.
    if (int const failed = ::ptsname_r(master.get(), name, sizeof name); failed != 0)
        return std::unexpected("Unable to name the terminal: " + pty_reason(failed));
    // Setting the size before any program starts lets the program's first size query see the right
    // value. On failure the master closes as it goes out of scope.
    QV_TRY(resize_pty(master.get(), size));
    // Reads and writes wait in poll beside a wake-up instead: a write blocked
    // in the kernel is not woken by the death of the program on the other side.
    int const flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected("Unable to set up the terminal: " + pty_reason(errno));
    return PtyPair { std::move(master), std::string(name) };
}

Result<pid_t> spawn_on_pty(PtyPair const& pty, PtyCommand const& command)
{
    // posix_spawn takes arrays of writable char pointers ended by a null, so the const strings are
    // copied first. `arguments` points into `argv`, which must not change until the spawn returns:
    // "ls" with "-l" becomes {"ls", "-l", null}.
    std::vector<std::string> argv;
    argv.reserve(command.args.size() + 1);
    argv.push_back(command.program);
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (auto& argument : argv)
        arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    std::vector<std::string> environment = command.environment;
    std::vector<char*> variables;
    variables.reserve(environment.size() + 1);
    for (auto& entry : environment)
        variables.push_back(entry.data());
    variables.push_back(nullptr);

    posix_spawnattr_t attributes;
    init_child_spawn_attributes(attributes, OwnProcessGroup::No);
    short flags = 0;
    // Setting flags replaces the whole set, so those from init_child_spawn_attributes are read and
    // kept.
    posix_spawnattr_getflags(&attributes, &flags);
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSID));

    // The attributes apply before the file actions, so the terminal opened on
    // 0 by the new session's leader becomes its controlling terminal.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added, so the folder changes before the program is
    // executed, and a relative program path holding a "/" starts from `cwd`.
    if (!command.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
    // Leaving out O_NOCTTY is what lets this open claim the controlling terminal. The two
    // duplicates need descriptor 0 to be the terminal already, and closing from 3 upward comes
    // last.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, pty.slave_path.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    pid_t child = 0;
    // The PATH searched is this process's own, not one listed in `command.environment`.
    int const failed
        = ::posix_spawnp(&child, arguments.front(), &actions, &attributes, arguments.data(), variables.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number itself, so the two destroy calls above cannot disturb
    // it.
    if (failed != 0)
        return std::unexpected("Unable to spawn " + command.program + ": " + pty_reason(failed));
    return child;
}

Result<void> resize_pty(int master, PtySize size)
{
    winsize window {};
    window.ws_row = size.rows;
    window.ws_col = size.cols;
    if (::ioctl(master, TIOCSWINSZ, &window) != 0)
        return std::unexpected("Unable to resize the terminal: " + pty_reason(errno));
    return {};
}

pid_t pty_foreground_group(int master)
{
    pid_t const group = ::tcgetpgrp(master);
    // Both 0 and a failed call become -1, so callers have one value to test.
    return group > 0 ? group : -1;
}

} // namespace quorval::platform
