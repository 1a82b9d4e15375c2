// The autocommit cycle on a universe of 10,000 paper folders (a
// metadata.yaml and a notes file each) against the same work done with git
// by hand in the same run: idle (nothing changed: the cycle against one
// "git status"), and with 100 new papers (the cycle against "git status",
// "git add -A" and "git commit"). Each is measured 7 times, alternating,
// and the median is reported. The universe has no remote, so the cycle's
// pull and push do not run and the two sides do the same local work.
// Last, the git subcommands one idle cycle starts are listed (through a
// logging stand-in for git first on PATH).
//
// Run: build-rel/bench/autocommit_cycle_bench [papers]
#include "git/autocommit_cycle.h"
#include "git/autocommit_loops.h"
#include "git/git_runner.h"

#include "base/clock.h"
#include "base/runtime.h"
#include "shell/memory_shell.h"
#include "paper_folders.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;
using quorval::bench::add_papers;
using quorval::bench::median;
using quorval::bench::write_file;

namespace {

constexpr int kRuns = 7;
constexpr int kNewPapers = 100;

double seconds_of(std::function<void()> const& run)
{
    auto const start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool run_git(git::GitContext& context, fs::path const& root, std::vector<std::string> args)
{
    auto ran = git::run_git(context, root, std::move(args), std::nullopt, std::chrono::minutes(10));
    if (!ran || ran->exit_code != 0) {
        std::fprintf(stderr, "git failed: %s\n", ran ? ran->err.c_str() : ran.error().c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int const papers = argc > 1 ? std::atoi(argv[1]) : 10'000;
    auto const work = fs::temp_directory_path() / ("quorval-autocommit-bench-" + std::to_string(::getpid()));
    auto const root = work / "universe";
    fs::create_directories(root);
    write_file(work / "gitconfig", "[user]\n\tname = Bench\n\temail = bench@example.org\n[init]\n\tdefaultBranch = main\n");

    rt::Runtime runtime;
    shell::MemoryShell app;
    AutocommitLoops loops(runtime);
    auto context = std::make_shared<git::GitContext>();
    context->child_env = { { "GIT_CONFIG_GLOBAL", (work / "gitconfig").string() }, { "GIT_CONFIG_NOSYSTEM", "1" },
        { "HOME", work.string() } };
    AutocommitCycleParts const parts { .git = context, .clock = rt::system_clock(), .hooks = {} };
    universe::GitAutocommitSettings section;
    section.enabled = true;
    section.commit_message = "sync";
    auto const cycle = [&] { run_autocommit_cycle(parts, app, loops, root.string(), section); };

    std::printf("universe: %d paper folders (%d files)\n", papers, 2 * papers);
    add_papers(root, 0, papers);
    if (!run_git(*context, root, { "init", "-q" }))
        return 1;
    // The first cycles commit everything and the .gitignore block after it.
    auto const first = seconds_of(cycle);
    cycle();
    std::printf("first cycle (commits all %d files): %.2f s\n", 2 * papers, first);

    std::vector<double> idle_cycle;
    std::vector<double> idle_git;
    for (int i = 0; i < kRuns; ++i) {
        idle_cycle.push_back(seconds_of(cycle));
        idle_git.push_back(seconds_of([&] { run_git(*context, root, { "status", "--porcelain", "--untracked-files=all" }); }));
    }
    std::printf("idle: cycle %.0f ms, git status %.0f ms (%.2fx)\n", 1000 * median(idle_cycle), 1000 * median(idle_git),
        median(idle_cycle) / median(idle_git));

    std::vector<double> new_cycle;
    std::vector<double> new_git;
    int next = papers;
    for (int i = 0; i < kRuns; ++i) {
        add_papers(root, next, kNewPapers);
        next += kNewPapers;
        new_cycle.push_back(seconds_of(cycle));
        add_papers(root, next, kNewPapers);
        next += kNewPapers;
        new_git.push_back(seconds_of([&] {
            run_git(*context, root, { "status", "--porcelain", "--untracked-files=all" });
            run_git(*context, root, { "add", "-A" });
            run_git(*context, root, { "commit", "-q", "-m", "sync" });
        }));
    }
    std::printf("%d new papers: cycle %.0f ms, git status+add+commit %.0f ms (%.2fx)\n", kNewPapers,
        1000 * median(new_cycle), 1000 * median(new_git), median(new_cycle) / median(new_git));

    // Which git children an idle cycle starts.
    auto const shim = work / "shim";
    auto const log = work / "git-calls.log";
    write_file(shim / "git",
        "#!/bin/sh\nstart=$(date +%s%N)\n/usr/bin/git \"$@\"\ncode=$?\necho \"$(( ($(date +%s%N) - start) / 1000000 )) ms: $*\" >> '"
            + log.string() + "'\nexit $code\n");
    fs::permissions(shim / "git", fs::perms::owner_all);
    auto const* path = std::getenv("PATH");
    context->child_env.push_back({ "PATH", shim.string() + ":" + (path ? path : "/usr/bin:/bin") });
    cycle();
    std::printf("git children of one idle cycle (wall time each, through the logging stand-in):\n");
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        std::printf("  %s\n", line.c_str());

    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
