// The autocommit cycle on a universe of 10,000 paper folders (a
// metadata.yaml and a notes file each) against the same work done with git
// by hand, in pairs in the same run: idle (nothing changed: the cycle
// against one "git status"), and with 1% new papers (the cycle against "git
// status", "git add -A" and "git commit"). Each pair alternates which side
// goes first after a warm-up; the median and range of the per-pair ratios
// are printed with the load average at the start. The universe has no
// remote, so the cycle's pull and push do not run and the two sides do the
// same local work. Last, the git children of an idle cycle and of one with
// new papers are counted and listed (through a logging stand-in for git
// first on PATH).
//
// Run: build-rel/bench/autocommit_cycle_bench [papers] [rounds]
#include "git/autocommit_cycle.h"
#include "git/autocommit_loops.h"
#include "git/git_runner.h"
#if __has_include("git/repo_facts.h")
#include "git/repo_facts.h"
#define QV_BENCH_KEEPS_FACTS 1
#endif

#include "base/clock.h"
#include "base/runtime.h"
#include "shell/memory_shell.h"
#include "pairs.h"
#include "paper_folders.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;
using quorval::bench::add_papers;
using quorval::bench::write_file;

namespace {

constexpr double kAim = 1.1;

bool run_git(git::GitContext& context, fs::path const& root, std::vector<std::string> args)
{
    auto ran = git::run_git(context, root, std::move(args), std::nullopt, std::chrono::minutes(10));
    if (!ran || ran->exit_code != 0) {
        std::fprintf(stderr, "git failed: %s\n", ran ? ran->err.c_str() : ran.error().c_str());
        return false;
    }
    return true;
}

double timed_ms(std::function<void()> const& run)
{
    bench::Stopwatch watch;
    run();
    return watch.ms();
}

} // namespace

int main(int argc, char** argv)
{
    int const papers = argc > 1 ? std::atoi(argv[1]) : 10'000;
    int const rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    int const new_papers = std::max(1, papers / 100);
    bench::print_load_average("autocommit_cycle_bench");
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
    AutocommitCycleParts parts { .git = context, .clock = rt::system_clock(), .hooks = {} };
#ifdef QV_BENCH_KEEPS_FACTS
    // As the installed loop runs it: one table for the run.
    parts.facts = std::make_shared<git::RepoFactsTable>();
#endif
    universe::GitAutocommitSettings section;
    section.enabled = true;
    section.commit_message = "sync";
    auto const cycle = [&] { run_autocommit_cycle(parts, app, loops, root.string(), section); };

    std::printf("universe: %d paper folders (%d files), %d pairs per case\n", papers, 2 * papers, rounds);
    add_papers(root, 0, papers);
    if (!run_git(*context, root, { "init", "-q" }))
        return 1;
    // The first cycles commit everything and the .gitignore block after it.
    auto const first = timed_ms(cycle);
    cycle();
    std::printf("first cycle (commits all %d files): %.0f ms\n", 2 * papers, first);

    auto const idle = bench::run_pairs(
        2, rounds, cycle, [&] { run_git(*context, root, { "status", "--porcelain", "--untracked-files=all" }); });
    bench::print_pairs("idle: cycle / git status", "cycle", "git status", idle, kAim);

    int next = papers;
    auto const fresh_papers = [&] {
        add_papers(root, next, new_papers);
        next += new_papers;
    };
    auto const changed = bench::run_timed_pairs(
        1, rounds,
        [&] {
            fresh_papers();
            return timed_ms(cycle);
        },
        [&] {
            fresh_papers();
            return timed_ms([&] {
                run_git(*context, root, { "status", "--porcelain", "--untracked-files=all" });
                run_git(*context, root, { "add", "-A" });
                run_git(*context, root, { "commit", "-q", "-m", "sync" });
            });
        });
    auto const what = std::to_string(new_papers) + " new papers: cycle / git status+add+commit";
    bench::print_pairs(what.c_str(), "cycle", "git", changed, kAim);

    // Which git children a cycle starts, idle and with new papers.
    auto const shim = work / "shim";
    auto const log = work / "git-calls.log";
    write_file(shim / "git",
        "#!/bin/sh\nstart=$(date +%s%N)\n/usr/bin/git \"$@\"\ncode=$?\necho \"$(( ($(date +%s%N) - start) / 1000000 )) ms: $*\" >> '"
            + log.string() + "'\nexit $code\n");
    fs::permissions(shim / "git", fs::perms::owner_all);
    auto const* path = std::getenv("PATH");
    context->child_env.push_back({ "PATH", shim.string() + ":" + (path ? path : "/usr/bin:/bin") });
    auto const list_children = [&](char const* which) {
        std::error_code ignored;
        fs::remove(log, ignored);
        cycle();
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::printf("git children of one %s cycle: %zu (wall time each, through the logging stand-in)\n", which,
            lines.size());
        for (auto const& line : lines)
            std::printf("  %s\n", line.c_str());
    };
    list_children("idle");
    list_children("second idle");
    fresh_papers();
    list_children("changed");

    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
