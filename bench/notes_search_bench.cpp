// The notes search over a generated universe of 1,500 Markdown notes (about
// 4 KB each, headings, lists, links and front matter), paired against
// ripgrep counting the same terms, caseless, in the same folder
// (`rg -i --count-matches -e attention -e transformer`), which reads every
// byte but ranks nothing; `grep -rci` is paired too, being always there.
// The search runs in this process with its note cache as a user's second
// search finds it; the peers run as child processes, started and waited for
// inside each round, with a warm page cache for all. The graph's notes scan
// of the same universe is timed too.
//
//   notes_search_bench [rounds=21]
#include "graph/notes_scan.h"
#include "graph/notes_search.h"
#include "pairs.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <memory>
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

[[noreturn]] void bench_fail(std::string const& what)
{
    std::fprintf(stderr, "notes_search_bench: %s\n", what.c_str());
    std::exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    if (rounds < 1)
        bench_fail("usage: notes_search_bench [rounds]");
    bench::print_load_average("notes_search_bench");
    Universe const made;
    auto const root = made.folder.path().string();
    auto const notes = made.notes.string();
    // The search keeps a note's text only once its file has settled, as a
    // user's notes have: the cache's clock stands an hour ahead, so the
    // bench's fresh files count as settled.
    auto const clock = std::make_shared<rt::ManualClock>(std::chrono::system_clock::now() + std::chrono::hours(1));
    graph::NoteTextCache cache(clock);

    std::uint32_t scanned = 0;
    std::size_t hits = 0;
    auto const search = [&] {
        auto result = graph::notes_search(
            { .root_path = root, .query = "attention transformer", .limit = 8, .scope_path = std::nullopt }, &cache);
        if (!result)
            bench_fail(result.error());
        scanned = result->scanned;
        hits = result->hits.size();
    };
    auto const ripgrep = [&] {
        if (!run_quietly({ "rg", "-i", "--count-matches", "-e", "attention", "-e", "transformer", notes.c_str() }))
            bench_fail("rg is not installed (Debian package ripgrep): no comparison");
    };
    auto const grep = [&] {
        if (!run_quietly({ "grep", "-rci", "-e", "attention", "-e", "transformer", notes.c_str() }))
            bench_fail("grep could not be run");
    };
    auto const with_rg = bench::run_pairs(3, rounds, search, ripgrep);
    std::printf("notes_search: %u notes scanned, %zu hits\n", scanned, hits);
    bench::print_pairs("notes_search / rg", "notes_search", "rg", with_rg, 2.0);
    auto const with_grep = bench::run_pairs(1, rounds, search, grep);
    bench::print_pairs("notes_search / grep -rc", "notes_search", "grep", with_grep);

    std::vector<double> scans;
    std::size_t links = 0;
    for (int round = 0; round < rounds; ++round) {
        bench::Stopwatch watch;
        auto const result = graph::scan_notes_for_graph(root, {});
        scans.push_back(watch.ms());
        links = result.links.size();
    }
    std::printf("scan_notes_for_graph: median %.3f ms, %zu links\n", bench::median(scans), links);
    return 0;
}
