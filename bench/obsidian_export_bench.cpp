// The Obsidian export of 5,000 papers (metadata.yaml, tags.yaml and a small
// annotations.json each) into a vault, paired in the same run with
// `cp -r` of the 5,000 notes it writes into a fresh folder, which creates as
// many files of the same sizes and flushes nothing: after a warm-up the two
// alternate, and what is printed is the export's notes per second, both
// sides' medians and the median and range of the per-pair ratios, with the
// load average at the start. The same export done all on one thread is then
// paired with it the same way, which shows what reading and rendering ahead
// on the other cores gives. An unchanged second run, which reads and merges
// every note and must write none, is timed on its own.
//
// Each round writes into a folder of its own, and the folders go only at the
// end: deleting thousands of files just before the next round makes the file
// system hunt past their freed inodes, which times the bench, not the export.
//
//   obsidian_export_bench [rounds=5]
#include "base/keyed_lock.h"
#include "obsidian_export/export_names.h"
#include "obsidian_export/export_run.h"
#include "pairs.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr int kPapers = 5000;

struct Library {
    test::TempFolder folder { "quorval-obsidian-bench" };
    fs::path root = folder / "universe";
    std::vector<obsidian::ObsidianExportPaper> papers;
    Library()
    {
        for (int n = 0; n < kPapers; ++n) {
            auto const id = "paper-" + std::to_string(n);
            fs::create_directories(root / id);
            test::write_text(root / id / "metadata.yaml",
                "title: \"On Reading Paper " + std::to_string(n % 1200) + "\"\nauthors:\n  - \"Ferro, Lina\"\n"
                    + "  - Ana Quill\npublished: \"2017-05-01\"\ndoi: 10.1000/p" + std::to_string(n) + "\n");
            test::write_text(root / id / "tags.yaml", "tags:\n  - reading\n  - ml\n");
            test::write_text(root / id / "annotations.json",
                R"({"highlights":[{"quote":"a passage worth keeping","areas":[{"pageIndex":1,"top":10,"left":5}]}]})");
            papers.push_back({ id, "ferro2017p" + std::to_string(n) });
        }
    }
};

[[noreturn]] void export_bench_fail(std::string const& what)
{
    std::fprintf(stderr, "obsidian_export_bench: %s\n", what.c_str());
    std::exit(1);
}

void export_bench_run_quietly(std::vector<std::string> argv)
{
    std::vector<char*> arguments;
    for (auto& arg : argv)
        arguments.push_back(arg.data());
    arguments.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, arguments[0], nullptr, nullptr, arguments.data(), environ) != 0)
        export_bench_fail("cannot start " + argv[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        export_bench_fail(argv[0] + " failed");
}

} // namespace

int main(int argc, char** argv)
{
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    bench::print_load_average("obsidian_export_bench");
    Library const library;
    obsidian::NoteTextSteps const steps {};
    obsidian::NoteTextSteps one_thread {};
    one_thread.read_ahead_threads = 0;
    rt::KeyedLocks runs;
    int round = 0;
    auto const export_into_with = [&](fs::path const& vault, obsidian::NoteTextSteps const& with) {
        fs::create_directories(vault);
        return obsidian::obsidian_export_papers_run(library.root, vault.string(), "Papers", library.papers, runs, with);
    };
    auto const export_into = [&](fs::path const& vault) { return export_into_with(vault, steps); };
    auto const reference = library.folder / "reference";
    if (auto const made = export_into(reference); !made || made->created.size() != kPapers)
        export_bench_fail("the reference export did not create every note");

    auto const ours = [&] {
        auto const result = export_into(library.folder / ("vault-" + std::to_string(round++)));
        if (!result || result->created.size() != kPapers)
            export_bench_fail("the first run did not create every note");
    };
    auto const copy = [&] {
        export_bench_run_quietly({ "cp", "-r", (reference / "Papers").string(),
            (library.folder / ("copy-" + std::to_string(round++))).string() });
    };
    auto const times = bench::run_pairs(1, rounds, ours, copy);
    double const ours_ms = bench::median(times.a_ms);
    std::printf("obsidian export, first run: %.0f notes/s (median %.0f ms for %d notes)\n",
        kPapers / (ours_ms / 1000), ours_ms, kPapers);
    bench::print_pairs("export / cp -r of its notes", "export", "cp -r", times);

    auto const alone = [&] {
        auto const result = export_into_with(library.folder / ("vault-" + std::to_string(round++)), one_thread);
        if (!result || result->created.size() != kPapers)
            export_bench_fail("the one-thread run did not create every note");
    };
    auto const threads = bench::run_pairs(0, rounds, ours, alone);
    std::printf("obsidian export, first run on one thread: %.0f notes/s\n",
        kPapers / (bench::median(threads.b_ms) / 1000));
    bench::print_pairs("export reading ahead / on one thread", "ahead", "one thread", threads);

    std::vector<double> unchanged_ms;
    for (int i = 0; i < rounds; ++i) {
        bench::Stopwatch watch;
        auto const result = export_into(reference);
        unchanged_ms.push_back(watch.ms());
        if (!result || result->unchanged != kPapers || !result->created.empty() || !result->updated.empty())
            export_bench_fail("the unchanged run did not find every note unchanged");
    }
    auto const unchanged = bench::median(unchanged_ms);
    std::printf("obsidian export, unchanged run: %.0f notes/s (median %.0f ms), none written\n",
        kPapers / (unchanged / 1000), unchanged);
    return 0;
}
