// Terminal sessions against the bare terminal: `cat` of a 64 MiB file in a
// session (reader, channel, pump, replay buffer, decoded events) beside a bare
// read loop on a pseudo-terminal master running the same command, in bytes per
// second, as a warm-up pair and three pairs in alternating order; and the
// keystroke echo, from pty_write("x") to its "pty:data".
#include "bench_timing.h"
#include "pairs.h"

#include "base/json.h"
#include "platform/pty.h"
#include "terminal/terminals.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; it has to stay outside the anonymous namespace to
// name the C library's variable.
extern char** environ;

namespace {

using namespace quorval;

constexpr std::size_t kFileBytes = 64u << 20;

std::vector<std::string> bench_environment()
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    entries.emplace_back("TERM=xterm-256color");
    return entries;
}

// The command's output read straight off the master, as fast as it comes.
double bare_cat_seconds(std::string const& file, std::size_t& bytes)
{
    auto pair = platform::open_pty({ 24, 80 });
    if (!pair) {
        std::fprintf(stderr, "%s\n", pair.error().c_str());
        std::exit(1);
    }
    // Started before the spawn, so the child's start-up is in the figure, as it is in
    // session_cat_seconds, where the watch starts before create.
    bench::Stopwatch watch;
    auto pid = platform::spawn_on_pty(*pair,
        { .program = "cat", .args = { file }, .cwd = "", .environment = bench_environment() });
    if (!pid) {
        std::fprintf(stderr, "%s\n", pid.error().c_str());
        std::exit(1);
    }
    std::vector<char> buffer(65536);
    bytes = 0;
    for (;;) {
        pollfd ready { pair->master.get(), POLLIN, 0 };
        if (::poll(&ready, 1, -1) < 0 && errno == EINTR)
            continue;
        auto const got = ::read(pair->master.get(), buffer.data(), buffer.size());
        if (got > 0) {
            bytes += static_cast<std::size_t>(got);
            continue;
        }
        // Both errors mean "try again". Any other ends the loop just as a zero read does: on
        // Linux, reading the master gives EIO once the last slave descriptor has closed, which is
        // the normal end of the output.
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        break;
    }
    // Taken before waitpid, so reaping the child is not timed.
    double const seconds = watch.ms() / 1000.0;
    int status = 0;
    ::waitpid(*pid, &status, 0);
    return seconds;
}

// What a session's events add up to, shared between the emitter's caller and the waiting
// benchmark. The mutex guards every field, and the counters only grow, so a waiter can compare
// them with an earlier reading.
struct BenchEvents {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t text_bytes = 0;
    std::size_t events = 0;
    bool exited = false;
    bench::Clock::time_point last_data;

    TerminalSessions::Emit emitter()
    {
        return [this](std::string const& event, Json const& payload) {
            std::lock_guard lock(mutex);
            if (event == "pty:data") {
                // Counts bytes of the decoded text, not characters. get_ref reads the string in
                // place and throws if the payload's data is not a string.
                text_bytes += payload["data"].get_ref<std::string const&>().size();
                ++events;
                last_data = bench::Clock::now();
            } else if (event == "pty:exit") {
                exited = true;
            }
            changed.notify_all();
        };
    }
};

// Runs cat as the session's own program and sleeps until its exit event. Because exited stays set,
// an exit that comes before the wait begins is not missed.
double session_cat_seconds(std::string const& file, std::size_t& bytes, std::size_t& events)
{
    TerminalSessions sessions;
    BenchEvents seen;
    bench::Stopwatch watch;
    auto id = sessions.create(
        PtyCreateOptions { .shell = "cat", .args = std::vector<std::string> { file } }, seen.emitter());
    if (!id) {
        std::fprintf(stderr, "%s\n", id.error().c_str());
        std::exit(1);
    }
    std::unique_lock lock(seen.mutex);
    seen.changed.wait(lock, [&] { return seen.exited; });
    // Ends at the last data event rather than at the wake-up, so the gap between the final output
    // and pty:exit is left out.
    double const seconds = bench::ms_between(watch.started(), seen.last_data) / 1000.0;
    bytes = seen.text_bytes;
    events = seen.events;
    return seconds;
}

void echo_latency()
{
    TerminalSessions sessions;
    BenchEvents seen;
    // `cat` reads the keystrokes; the terminal's own echo answers them.
    auto id = sessions.create(PtyCreateOptions { .shell = "cat" }, seen.emitter());
    if (!id) {
        std::fprintf(stderr, "%s\n", id.error().c_str());
        std::exit(1);
    }
    std::vector<double> samples;
    // One keystroke is in flight at a time. No newline is sent, so in the terminal's usual line
    // mode cat has nothing to print back and the echo is the only output.
    for (int i = 0; i < 300; ++i) {
        std::size_t before = 0;
        {
            std::lock_guard lock(seen.mutex);
            // Read before the write: a quick echo could otherwise already be in the count, and the
            // wait below would never end. With 5 bytes seen before, the echo makes it 6 and the
            // wait returns.
            before = seen.text_bytes;
        }
        bench::Stopwatch watch;
        if (auto wrote = sessions.write(*id, "x"); !wrote) {
            std::fprintf(stderr, "%s\n", wrote.error().c_str());
            std::exit(1);
        }
        std::unique_lock lock(seen.mutex);
        seen.changed.wait(lock, [&] { return seen.text_bytes > before; });
        samples.push_back(watch.ms());
    }
    // cat would go on waiting for input, so it has to be ended here.
    sessions.kill(*id);
    std::printf("keystroke echo: median %.2f ms, p90 %.2f ms, max %.2f ms (%zu keystrokes)\n", bench::median(samples),
        bench::percentile(samples, 0.9), *std::ranges::max_element(samples), samples.size());
}

} // namespace

int main()
{
    auto const folder
        = std::filesystem::temp_directory_path() / ("quorval-terminal-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto const file = (folder / "64mib.txt").string();
    {
        std::ofstream out(file, std::ios::binary);
        std::string line;
        for (int i = 0; i < 79; ++i)
            line += static_cast<char>('!' + i % 90);
        line += '\n';
        // Whole lines of 80 bytes are written until the target is reached, so the file runs
        // slightly over: 838,861 lines, or 67,108,880 bytes against 67,108,864.
        for (std::size_t written = 0; written < kFileBytes; written += line.size())
            out << line;
    }

    struct CatRun {
        double seconds = 0;
        std::size_t bytes = 0;
    };
    // Overwritten by each session run, warm-up included, so the count printed is the last run's.
    std::size_t events = 0;
    bench::print_load_average("terminal_bench");
    auto const cats = bench::run_sample_pairs(1, 3,
        [&] {
            CatRun run;
            run.seconds = session_cat_seconds(file, run.bytes, events);
            return run;
        },
        [&] {
            CatRun run;
            run.seconds = bare_cat_seconds(file, run.bytes);
            return run;
        });
    // Decimal megabytes per second: 67,108,880 bytes in 0.5 s give about 134.2. A run without a
    // positive time counts as 0 instead of dividing by zero.
    auto const rate = [](CatRun const& run) { return run.seconds > 0 ? static_cast<double>(run.bytes) / run.seconds / 1e6 : 0; };
    auto const seconds = [](CatRun const& run) { return run.seconds; };
    using Pairs = bench::SamplePairs<CatRun>;
    std::printf("cat 64 MiB: bare master read %.1f MB/s (%zu bytes, median of 3 %.3f s)\n",
        bench::median(Pairs::figures(cats.b, rate)), cats.b.back().bytes, bench::median(Pairs::figures(cats.b, seconds)));
    std::printf("cat 64 MiB: session %.1f MB/s (%zu bytes in %zu events, median of 3 %.3f s)\n",
        bench::median(Pairs::figures(cats.a, rate)), cats.a.back().bytes, events,
        bench::median(Pairs::figures(cats.a, seconds)));
    // These are ratios of rates, not times, so a higher figure is better for the session.
    bench::print_ratios("cat 64 MiB: session / bare loop, MB/s", cats.ratios(rate));
    echo_latency();
    std::filesystem::remove_all(folder);
    return 0;
}
