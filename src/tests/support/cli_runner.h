// Runs quorval-cli over a file of requests after opening universes in it, as
// the front end opens a universe before it works in it. The opening answers
// are awaited before the requests go in (the program answers in completion
// order), and are left out of the output file.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace quorval::test {

namespace cli_runner_detail {

inline bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto const wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

} // namespace cli_runner_detail

/// A program started through the shell, its standard input and output on
/// pipes (close-on-exec, so later children do not hold them open).
struct PipedProcess {
    pid_t pid = -1; ///< -1 when the pipes could not be made.
    int input = -1;
    int output = -1;
};

/// Runs `command` with "sh -c", reading from `input` and writing to `output`.
inline PipedProcess start_piped(std::string const& command)
{
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        return {};
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    return { pid, to_child[1], from_child[0] };
}

/// Runs `QV_CLI_PATH` through the shell with `environment` ("NAME=value ..."
/// or empty) before it, opens each of `roots` (forcing the lock), then feeds
/// it the lines of `input` and writes its output lines to `output`. Returns
/// the wait status as std::system() does (exit status 255 when the program
/// could not open a universe).
inline int run_cli_in_universes(std::string const& environment, std::vector<std::string> const& roots,
    std::filesystem::path const& input, std::filesystem::path const& output)
{
    auto const child = start_piped(environment + " " + QV_CLI_PATH + " 2>/dev/null");
    if (child.pid < 0)
        return -1;
    pid_t const pid = child.pid;

    std::string pending;
    std::vector<std::string> lines;
    std::set<std::string> waiting;
    bool opened = true;
    // Reads output lines until none of `waiting` is outstanding (or the end).
    auto read_until_answered = [&](int limit_ms) {
        while (!waiting.empty()) {
            pollfd ready { child.output, POLLIN, 0 };
            if (::poll(&ready, 1, limit_ms) <= 0)
                return false;
            char chunk[65536];
            auto const got = ::read(child.output, chunk, sizeof chunk);
            if (got <= 0)
                return false;
            pending.append(chunk, static_cast<std::size_t>(got));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                auto line = pending.substr(0, end);
                pending.erase(0, end + 1);
                auto const json = nlohmann::json::parse(line, nullptr, false);
                if (json.is_object() && json.contains("id") && json["id"].is_string()
                    && waiting.erase(json["id"].get<std::string>()) == 1) {
                    if (!json.contains("ok"))
                        opened = false;
                    continue;
                }
                lines.push_back(std::move(line));
            }
        }
        return true;
    };

    std::string opening;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        auto const id = "open-universe-" + std::to_string(i);
        waiting.insert(id);
        opening += nlohmann::json { { "id", id }, { "cmd", "universe_lock_acquire" },
            { "args", { { "rootPath", roots[i] }, { "force", true } } } }.dump() + "\n";
    }
    bool ok = cli_runner_detail::write_all(child.input, opening) && read_until_answered(60'000) && opened;
    EXPECT_TRUE(ok) << "quorval-cli did not open the universes";

    std::ifstream in(input, std::ios::binary);
    std::string const requests((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (ok)
        ok = cli_runner_detail::write_all(child.input, requests);
    ::close(child.input);
    for (;;) {
        char chunk[65536];
        auto const got = ::read(child.output, chunk, sizeof chunk);
        if (got <= 0)
            break;
        pending.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(child.output);
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        lines.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
    }
    if (!pending.empty())
        lines.push_back(pending);
    std::ofstream out(output, std::ios::binary);
    for (auto const& line : lines)
        out << line << "\n";
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ok ? status : 255 << 8;
}

} // namespace quorval::test
