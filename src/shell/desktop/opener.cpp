#include "shell/desktop/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace quorval::shell::desktop {

namespace fs = std::filesystem;

namespace {

enum class SpawnOutcome : std::uint8_t { Started, NotFound, Failed };

struct OpenerChild {
    SpawnOutcome outcome = SpawnOutcome::Failed;
    pid_t pid = 0;
    int error = 0;
};

OpenerChild spawn_opener(SystemOpener::CommandLine const& command, std::string const& target)
{
    std::vector<std::string> args = command;
    args.push_back(target);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The opener's own chatter would land in the program's log otherwise.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    OpenerChild child;
    int const error = ::posix_spawnp(&child.pid, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error == 0)
        child.outcome = SpawnOutcome::Started;
    else
        child.outcome = error == ENOENT ? SpawnOutcome::NotFound : SpawnOutcome::Failed;
    child.error = error;
    return child;
}

} // namespace

std::vector<SystemOpener::CommandLine> SystemOpener::desktop_openers()
{
    return { { "gio", "open" }, { "xdg-open" } };
}

SystemOpener::SystemOpener(std::vector<CommandLine> openers, std::chrono::milliseconds wait)
    : m_openers(std::move(openers))
    , m_wait(wait)
{
}

Result<void> SystemOpener::open_url(std::string const& url) { return launch(url); }

Result<void> SystemOpener::open_path(std::string const& path) { return launch(path); }

Result<void> SystemOpener::reveal_path(std::string const& path)
{
    fs::path const file(path);
    std::error_code error;
    if (fs::is_directory(file, error))
        return launch(path);
    return launch(file.parent_path().string());
}

Result<void> SystemOpener::launch(std::string const& target)
{
    for (auto const& command : m_openers) {
        if (command.empty())
            continue;
        auto const child = spawn_opener(command, target);
        if (child.outcome == SpawnOutcome::NotFound)
            continue;
        if (child.outcome == SpawnOutcome::Failed)
            return std::unexpected(fmt::format("Could not start {}: {}.", command.front(), std::strerror(child.error)));

        auto const deadline = std::chrono::steady_clock::now() + m_wait;
        int status = 0;
        for (;;) {
            pid_t const done = ::waitpid(child.pid, &status, WNOHANG);
            if (done == child.pid)
                break;
            if (done < 0 && errno != EINTR)
                return {};
            if (std::chrono::steady_clock::now() >= deadline) {
                // Some openers stay until the application they started ends;
                // the target has been handed on, and the child must not be
                // left a zombie.
                std::thread([pid = child.pid] {
                    int ignored = 0;
                    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
                    }
                }).detach();
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return {};
        if (WIFEXITED(status))
            return std::unexpected(fmt::format(
                "The desktop could not open \"{}\" ({} ended with status {}).", target, command.front(), WEXITSTATUS(status)));
        return std::unexpected(fmt::format("The desktop could not open \"{}\" ({} was stopped).", target, command.front()));
    }
    return std::unexpected(std::string("No program to open files with was found (install gio or xdg-open)."));
}

} // namespace quorval::shell::desktop
