// The Obsidian vault import of a generated vault: 5,000 notes of 2 to 20 KB
// in 50 folders, with wikilinks, callouts, math, comments and fenced code,
// and 500 attachments, each embedded by one note. Reports notes per second
// for a full-mode import with every switch on (copies included) and for a
// kept-syntax import.
#include "note_import/obsidian_import.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace {

using namespace quorval::note_import;
namespace fs = std::filesystem;

constexpr int kNotes = 5'000;
constexpr int kAttachments = 500;

fs::path const& bench_folder()
{
    static fs::path const folder = [] {
        std::string pattern = (fs::temp_directory_path() / "quorval-obsidian-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        static std::string const made = pattern;
        // The generated vault is large; it goes with the process.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(made, ignored);
        });
        fs::path const vault = fs::path(pattern) / "Vault";
        std::mt19937 random(11);
        for (int i = 0; i < kAttachments; ++i) {
            fs::create_directories(vault / "assets");
            std::ofstream(vault / "assets" / ("figure " + std::to_string(i) + ".png")) << std::string(4096, 'p');
        }
        std::string const filler = "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
        for (int i = 0; i < kNotes; ++i) {
            fs::path const folder = vault / ("topic " + std::to_string(i % 50));
            fs::create_directories(folder);
            std::string text = "---\ntitle: Note " + std::to_string(i) + "\n---\n# Note\n";
            // Every attachment is embedded by one note, as figures are in a
            // real vault; each embed is one copy into that note's _assets.
            if (i % (kNotes / kAttachments) == 0)
                text += "![[figure " + std::to_string(i / (kNotes / kAttachments)) + ".png|Figure]]\n";
            std::size_t const size = 2'048 + random() % 18'432;
            while (text.size() < size) {
                text += filler;
                switch (random() % 8) {
                case 0: text += "[[Note " + std::to_string(random() % kNotes) + "#Section|see]] "; break;
                case 1: text += "**bold** and `code` "; break;
                case 2: text += "\n> [!note] Remember\n> this ^b" + std::to_string(i) + "\n"; break;
                case 3: text += "\n$$\nx^2 + y^2\n$$\n"; break;
                case 4: text += "%%private%% "; break;
                case 5: text += "\n```\n[[not a link]]\n```\n"; break;
                default: text += "\n";
                }
            }
            std::ofstream(folder / ("Note " + std::to_string(i) + ".md")) << text;
        }
        return fs::path(pattern);
    }();
    return folder;
}

void run_import(benchmark::State& state, bool kept)
{
    fs::path const base = bench_folder();
    ObsidianImportOptions options { true, true, true, true, false, kept };
    ObsidianImportHooks hooks;
    hooks.send_progress = [](ImportProgress const&) { };
    hooks.cancel_requested = [] { return false; };
    hooks.set_task_progress = [](std::uint64_t, std::uint64_t) { };
    hooks.set_task_message = [](std::string const&) { };
    hooks.now = [] { return std::chrono::steady_clock::now(); };
    int round = 0;
    for (auto _ : state) {
        fs::path const root = base / ("universe " + std::to_string(kept) + "-" + std::to_string(round++));
        fs::create_directories(root);
        auto const summary
            = obsidian_import_run(1, { (base / "Vault").string(), root.string(), std::nullopt, options }, {}, hooks);
        if (!summary || summary->imported_notes != kNotes)
            state.SkipWithError("import failed");
        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
    }
    state.counters["notes_per_second"] = benchmark::Counter(kNotes, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ObsidianImportFull(benchmark::State& state) { run_import(state, false); }
void BM_ObsidianImportKeptSyntax(benchmark::State& state) { run_import(state, true); }

BENCHMARK(BM_ObsidianImportFull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ObsidianImportKeptSyntax)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
