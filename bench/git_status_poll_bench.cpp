// One poll of the git panel's status subscription on a universe of 10,000
// paper folders (a metadata.yaml and a notes file each, all committed)
// against a bare "git status --porcelain=v1 --branch --untracked-files=all"
// in the same run: clean, and with 100 new papers untracked. A poll is timed
// from the clock's tick to the message on the subscriber's channel. CPU is
// this process's plus its children's (git), measured around each run. After
// a warm-up pair, 7 pairs in alternating order; the medians and the median
// and range of the per-pair CPU ratios are reported.
//
// Run: build/bench/git_status_poll_bench [papers]
#include "git/git_runner.h"
#include "git/status_watches.h"

#include "base/clock.h"
#include "base/runtime.h"
#include "shell/ipc.h"
#include "pairs.h"
#include "paper_folders.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;
using quorval::bench::add_papers;
using quorval::bench::median;
using quorval::bench::write_file;

namespace {

constexpr int kRuns = 7;
constexpr int kNewPapers = 100;

struct Cost {
    double wall = 0; // seconds
    double cpu = 0;  // seconds, this process and its waited-for children
};

double cpu_seconds()
{
    auto seconds = [](timeval const& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    rusage self {};
    rusage children {};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

Cost cost_of(std::function<void()> const& run)
{
    auto const cpu = cpu_seconds();
    auto const start = std::chrono::steady_clock::now();
    run();
    return { std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpu_seconds() - cpu };
}

/// The subscriber's side: counts the messages and keeps the last one's size.
struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t count = 0;
    std::size_t last_size = 0;

    void wait_for(std::size_t wanted)
    {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return count >= wanted; });
    }
};

void report(char const* label, bench::SamplePairs<Cost> const& costs)
{
    auto const wall = [](Cost const& c) { return c.wall; };
    auto const cpu = [](Cost const& c) { return c.cpu; };
    using Pairs = bench::SamplePairs<Cost>;
    std::printf("%s: poll %.1f ms CPU (%.1f ms wall), bare git status %.1f ms CPU (%.1f ms wall)\n", label,
        1000 * median(Pairs::figures(costs.a, cpu)), 1000 * median(Pairs::figures(costs.a, wall)),
        1000 * median(Pairs::figures(costs.b, cpu)), 1000 * median(Pairs::figures(costs.b, wall)));
    bench::print_ratios((std::string(label) + ": poll / bare git status, CPU").c_str(), costs.ratios(cpu));
    bench::print_ratios((std::string(label) + ": poll / bare git status, wall").c_str(), costs.ratios(wall));
}

} // namespace

int main(int argc, char** argv)
{
    bench::print_load_average("git_status_poll_bench");
    int const papers = argc > 1 ? std::atoi(argv[1]) : 10'000;
    auto const work = fs::temp_directory_path() / ("quorval-status-poll-bench-" + std::to_string(::getpid()));
    auto const root = work / "universe";
    fs::create_directories(root);
    write_file(work / "gitconfig", "[user]\n\tname = Bench\n\temail = bench@example.org\n[init]\n\tdefaultBranch = main\n");

    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime(rt::Runtime::Options { .workers = 2, .clock = clock });
    auto context = std::make_shared<git::GitContext>();
    context->child_env = { { "GIT_CONFIG_GLOBAL", (work / "gitconfig").string() }, { "GIT_CONFIG_NOSYSTEM", "1" },
        { "HOME", work.string() } };
    auto const run_git = [&](std::vector<std::string> args) {
        auto ran = git::run_git(*context, root, std::move(args), std::nullopt, std::chrono::minutes(10));
        if (!ran || ran->exit_code != 0) {
            std::fprintf(stderr, "git failed: %s\n", ran ? ran->err.c_str() : ran.error().c_str());
            std::exit(1);
        }
        return ran->out.size();
    };

    std::printf("universe: %d paper folders (%d files)\n", papers, 2 * papers);
    add_papers(root, 0, papers);
    run_git({ "init", "-q" });
    run_git({ "add", "-A" });
    run_git({ "commit", "-q", "-m", "papers" });

    GitStatusWatches watches(runtime, context);
    auto inbox = std::make_shared<Inbox>();
    auto const id = watches.subscribe(root.string(), "main", shell::ChannelSender(1, "main", [inbox](Json const& message) {
        auto const size = message.dump().size();
        std::lock_guard lock(inbox->mutex);
        ++inbox->count;
        inbox->last_size = size;
        inbox->arrived.notify_all();
        return true;
    }));
    inbox->wait_for(1);

    auto const poll_once = [&] {
        std::size_t const wanted = inbox->count + 1;
        while (clock->pending_wakeups() == 0)
            std::this_thread::yield();
        clock->advance(GitStatusWatches::kPollPeriod);
        inbox->wait_for(wanted);
    };
    std::vector<std::string> const bare_args = { "status", "--porcelain=v1", "--branch", "--untracked-files=all" };

    for (int const extra : { 0, kNewPapers }) {
        if (extra > 0)
            add_papers(root, papers, extra);
        std::size_t bare_size = 0;
        // The warm-up pair warms the file system's caches for both sides.
        auto const costs = bench::run_sample_pairs(1, kRuns, [&] { return cost_of(poll_once); },
            [&] { return cost_of([&] { bare_size = run_git(bare_args); }); });
        auto const label = extra == 0 ? std::string("clean") : std::to_string(extra) + " new papers";
        report(label.c_str(), costs);
        std::printf("  message %zu bytes of JSON, git's output %zu bytes\n", inbox->last_size, bare_size);
    }

    watches.cancel(id);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
