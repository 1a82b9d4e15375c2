// The notes search over a generated universe of 1,500 Markdown notes (about
// 4 KB each, headings, lists, links and front matter), against ripgrep
// counting one of the terms in the same folder (`rg -c`), which reads every
// byte but ranks nothing; plain `grep -rc` is the peer that is always there.
// The graph's notes scan of the same universe is timed too. Times are
// wall-clock; the peers run as child processes, started and waited for
// inside each iteration, with a warm page cache for all. The search is meant
// to stay under 0.5 s.
#include <benchmark/benchmark.h>

#include "graph/notes_scan.h"
#include "graph/notes_search.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr int kNotes = 1500;

std::string generated_note(int n)
{
    static char const* const kWords[] = { "model", "training", "gradient", "layer", "corpus", "baseline", "ablation",
        "dataset", "encoder", "decoder", "token", "benchmark", "variance", "sampling", "inference", "latency" };
    std::string text = "---\ntitle: Note " + std::to_string(n) + "\ntags: [reading]\n---\n# Reading note " + std::to_string(n) + "\n\n";
    unsigned seed = static_cast<unsigned>(n) * 2654435761u;
    for (int paragraph = 0; paragraph < 8; ++paragraph) {
        text += paragraph % 3 == 0 ? "- " : "";
        for (int word = 0; word < 70; ++word) {
            seed = seed * 1103515245u + 12345u;
            text += kWords[(seed >> 16) % std::size(kWords)];
            text += ' ';
        }
        if (n % 7 == paragraph)
            text += "**attention** is what the [other note](note-" + std::to_string((n + 1) % kNotes) + ".md) says. ";
        if (n % 50 == paragraph)
            text += "A transformer baseline, see [[Transformers]]. ";
        text += "\n\n";
    }
    return text;
}

struct Universe {
    test::TempFolder folder { "quorval-notes-bench" };
    fs::path notes = folder / "notes";
    Universe()
    {
        for (int n = 0; n < kNotes; ++n)
            test::write_text(notes / ("topic-" + std::to_string(n % 30)) / ("note-" + std::to_string(n) + ".md"),
                generated_note(n));
    }
};

Universe const& universe()
{
    static Universe const made;
    return made;
}

void BM_NotesSearch(benchmark::State& state)
{
    auto const root = universe().folder.path().string();
    std::uint32_t scanned = 0;
    for (auto _ : state) {
        auto result = graph::notes_search({ .root_path = root, .query = "attention transformer", .limit = 8,
            .scope_path = std::nullopt });
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        scanned = result->scanned;
        benchmark::DoNotOptimize(result->hits);
    }
    state.counters["notes"] = scanned;
}

void BM_NotesScanForGraph(benchmark::State& state)
{
    auto const root = universe().folder.path().string();
    std::size_t links = 0;
    for (auto _ : state) {
        auto const result = graph::scan_notes_for_graph(root, {});
        links = result.links.size();
        benchmark::DoNotOptimize(result.notes);
    }
    state.counters["links"] = static_cast<double>(links);
}

// Runs `argv` with its output thrown away; false when it cannot start.
bool run_quietly(std::vector<char const*> argv)
{
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int const spawned = posix_spawnp(&child, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    waitpid(child, &status, 0);
    // rg and grep exit with 1 when nothing matched, which is no failure here.
    return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

void BM_RipgrepCount(benchmark::State& state)
{
    auto const notes = universe().notes.string();
    for (auto _ : state) {
        if (!run_quietly({ "rg", "-c", "attention", notes.c_str() })) {
            state.SkipWithError("rg is not installed (Debian package ripgrep): no comparison");
            return;
        }
    }
}

void BM_GrepCount(benchmark::State& state)
{
    auto const notes = universe().notes.string();
    for (auto _ : state) {
        if (!run_quietly({ "grep", "-rc", "attention", notes.c_str() })) {
            state.SkipWithError("grep could not be run");
            return;
        }
    }
}

} // namespace

BENCHMARK(BM_NotesSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NotesScanForGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RipgrepCount)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GrepCount)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
