/*
 * Hands a path or address to the first opener program that can be started and turns the way it
 * ends into a result. Opening and revealing both end in launch(), which appends the target, spawns
 * the program and polls it until it exits or m_wait runs out. The calling thread is blocked
 * meanwhile, by default for about five seconds at most.
 */
#include "shell/desktop/opener.h"

#include "base/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

namespace quorval::shell::desktop {

namespace fs = std::filesystem;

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
    // A path that cannot be examined counts as not being a folder, so its parent is opened:
    // "/srv/a.txt" leads to "/srv".
    if (fs::is_directory(file, error))
        return launch(path);
    return launch(file.parent_path().string());
}

Result<void> SystemOpener::launch(std::string const& target)
{
    for (auto const& command : m_openers) {
        if (command.empty())
            continue;
        auto arguments = command;
        arguments.push_back(target);
        auto const spawned = spawn_quiet(std::move(arguments), SearchPath::Yes, OwnProcessGroup::No);
        // Only a program that is not found leads on to the next opener; once one has started, its
        // outcome is final, even a failure.
        if (!spawned && spawned.error() == ENOENT)
            continue;
        if (!spawned)
            return std::unexpected(fmt::format("Could not start {}: {}.", command.front(), std::strerror(spawned.error())));
        pid_t const child = *spawned;

        auto const deadline = std::chrono::steady_clock::now() + m_wait;
        int status = 0;
        for (;;) {
            // WNOHANG gives 0 while the child runs, so the loop looks again every 10 ms; a
            // blocking wait could not keep to the deadline.
            pid_t const done = ::waitpid(child, &status, WNOHANG);
            if (done == child)
                break;
            // No exit status can be had any more, for instance with ECHILD, so the launch is not
            // reported as failed.
            if (done < 0 && errno != EINTR)
                return {};
            if (std::chrono::steady_clock::now() >= deadline) {
                // Some openers stay until the application they started ends;
                // the target has been handed on, and the child must not be
                // left a zombie.
                m_reaper.reap_later(child);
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
