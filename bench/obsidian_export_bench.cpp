// The Obsidian export of 5,000 papers (metadata.yaml, tags.yaml and a small
// annotations.json each) into a vault: the first run, which creates every
// note, and a second run with nothing changed, which reads and merges every
// note and must write none (the counter `written` says how many it wrote).
// Items are papers, so items per second are notes per second.
#include <benchmark/benchmark.h>

#include "base/keyed_lock.h"
#include "obsidian_export/export_names.h"
#include "obsidian_export/export_run.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <filesystem>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

constexpr int kPapers = 5000;

obsidian::NoteTextSteps const& steps()
{
    static obsidian::NoteTextSteps const real {};
    return real;
}

// The table the program's services keep; one run at a time, as there.
rt::KeyedLocks& runs()
{
    static rt::KeyedLocks table;
    return table;
}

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

Library& library()
{
    static Library kept;
    return kept;
}

void count_papers(benchmark::State& state, std::size_t written)
{
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPapers);
    state.counters["written"] = static_cast<double>(written);
}

void BM_ObsidianExportFirstRun(benchmark::State& state)
{
    auto& lib = library();
    auto const vault = lib.folder / "vault-first";
    std::size_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(vault);
        fs::create_directories(vault);
        state.ResumeTiming();
        auto const result = obsidian::obsidian_export_papers_run(lib.root, vault.string(), "Papers", lib.papers, runs(), steps());
        if (!result || result->created.size() != kPapers) {
            state.SkipWithError("the first run did not create every note");
            return;
        }
        written = result->created.size() + result->updated.size();
    }
    count_papers(state, written);
}
BENCHMARK(BM_ObsidianExportFirstRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ObsidianExportUnchangedRun(benchmark::State& state)
{
    auto& lib = library();
    auto const vault = lib.folder / "vault-again";
    fs::remove_all(vault);
    fs::create_directories(vault);
    if (!obsidian::obsidian_export_papers_run(lib.root, vault.string(), "Papers", lib.papers, runs(), steps())) {
        state.SkipWithError("the first run failed");
        return;
    }
    std::size_t written = 0;
    for (auto _ : state) {
        auto const result = obsidian::obsidian_export_papers_run(lib.root, vault.string(), "Papers", lib.papers, runs(), steps());
        if (!result || result->unchanged != kPapers) {
            state.SkipWithError("the second run did not find every note unchanged");
            return;
        }
        written = result->created.size() + result->updated.size();
    }
    count_papers(state, written);
}
BENCHMARK(BM_ObsidianExportUnchangedRun)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
