// quorval-cli's start and exit as a script driving it sees them: from exec to
// the first answer on standard output, and from the end of its input (with no
// request outstanding) to the process having exited. The anchor is `cat`
// through the same pipes, which answers the line by echoing it, so what the
// pipes, fork and exec cost is in both sides. The two run alternately; the
// medians, ranges and per-pair ratios are printed with the load average.
// Given a second build of the program, the bench pairs the two builds
// instead, so a change to the start is judged against the build before it
// under the same load.
#include "pairs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using quorval::bench::Clock;
using quorval::bench::ms_between;

struct Times {
    double first_answer_ms = 0;
    double exit_ms = 0;
};

[[noreturn]] void fail(char const* what)
{
    std::perror(what);
    std::exit(1);
}

// Reads until the first newline, or fails on end of output.
void read_one_line(int fd)
{
    char buffer[4096];
    for (;;) {
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            std::fprintf(stderr, "the program ended before answering\n");
            std::exit(1);
        }
        for (ssize_t i = 0; i < got; ++i)
            if (buffer[i] == '\n')
                return;
    }
}

// Drains what is left of the output, so the program never blocks on a full
// pipe while it exits.
void drain(int fd)
{
    char buffer[4096];
    while (true) {
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
    }
}

Times run_once(std::vector<std::string> const& argv, std::string const& request)
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The request is in the pipe before exec, as a script that writes at
    // once would have it; the answer is what the program's start holds up.
    if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        fail("write");
    auto const started = Clock::now();
    pid_t pid = 0;
    if (int const spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ); spawned != 0) {
        errno = spawned;
        fail("posix_spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);

    read_one_line(out[0]);
    Times times;
    times.first_answer_ms = ms_between(started, Clock::now());

    auto const input_ended = Clock::now();
    ::close(in[1]);
    drain(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    times.exit_ms = ms_between(input_ended, Clock::now());
    ::close(out[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s exited with status %d\n", argv[0].c_str(), status);
        std::exit(1);
    }
    return times;
}

void print_side(char const* what, char const* name, std::vector<double> const& samples)
{
    auto const [low, high] = std::ranges::minmax(samples);
    std::printf("%s: %s median %.2f ms (range %.2f - %.2f)\n", what, name, quorval::bench::median(samples), low, high);
}

} // namespace

int main(int argc, char** argv)
{
    // [rounds] [path to another quorval-cli] [path to a build to compare it with, in place of cat]
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    std::string const program = argc > 2 ? argv[2] : QV_CLI_PATH;
    std::string const anchor = argc > 3 ? argv[3] : "cat";
    char const* const anchor_name = argc > 3 ? "the other build" : "cat";

    // A fresh home, so neither the user's data nor an earlier round's files
    // change what the start reads.
    char home_template[] = "/tmp/qv-cli-start-XXXXXX";
    if (::mkdtemp(home_template) == nullptr)
        fail("mkdtemp");
    std::filesystem::path const home = home_template;
    for (auto [variable, folder] : { std::pair { "XDG_DATA_HOME", "data" }, { "XDG_CONFIG_HOME", "config" },
             { "XDG_CACHE_HOME", "cache" }, { "HOME", "home" }, { "XDG_RUNTIME_DIR", "run" } }) {
        std::filesystem::create_directories(home / folder);
        ::setenv(variable, (home / folder).c_str(), 1);
    }

    std::string const request = R"({"id": 1, "cmd": "import_bridge_take_pending", "args": null})"
                                "\n";
    std::vector<std::string> const cli { program };
    std::vector<std::string> const anchor_argv { anchor };

    quorval::bench::print_load_average("cli_start_bench");
    std::vector<Times> cli_times;
    std::vector<Times> anchor_times;
    auto const pairs = quorval::bench::run_timed_pairs(
        3, rounds,
        [&] {
            cli_times.push_back(run_once(cli, request));
            return cli_times.back().first_answer_ms;
        },
        [&] {
            anchor_times.push_back(run_once(anchor_argv, request));
            return anchor_times.back().first_answer_ms;
        });
    // The warm-up rounds are left out of the figures.
    cli_times.erase(cli_times.begin(), cli_times.begin() + 3);
    anchor_times.erase(anchor_times.begin(), anchor_times.begin() + 3);

    auto column = [](std::vector<Times> const& times, double Times::* field) {
        std::vector<double> out;
        for (auto const& t : times)
            out.push_back(t.*field);
        return out;
    };
    print_side("exec to first answer", "quorval-cli", column(cli_times, &Times::first_answer_ms));
    print_side("exec to first answer", anchor_name, column(anchor_times, &Times::first_answer_ms));
    quorval::bench::print_ratios("exec to first answer", pairs.ratios());
    print_side("end of input to exit", "quorval-cli", column(cli_times, &Times::exit_ms));
    print_side("end of input to exit", anchor_name, column(anchor_times, &Times::exit_ms));
    quorval::bench::PairTimes exits { column(cli_times, &Times::exit_ms), column(anchor_times, &Times::exit_ms) };
    quorval::bench::print_ratios("end of input to exit", exits.ratios());

    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
