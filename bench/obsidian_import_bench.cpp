// The Obsidian vault import of a generated vault: 5,000 notes of 2 to 20 KB
// in 50 folders, with wikilinks, callouts, math, comments and fenced code,
// and 500 attachments, each embedded by one note. A full-mode import with
// every switch on (copies included) and a kept-syntax import are each paired
// in the same run with `cp -r` of the vault into a fresh folder, which
// creates as many files of about the same sizes and flushes nothing: after a
// warm-up the two alternate, and what is printed is the import's notes per
// second, both sides' medians and the median and range of the per-pair
// ratios, with the load average at the start. Each mode is then paired the
// same way with the import done all on one thread, which shows what reading
// and converting ahead on the other cores gives.
//
// Each round imports into a universe of its own, and the universes go only
// at the end: deleting thousands of files just before the next round makes
// the file system hunt past their freed inodes, which times the bench, not
// the import.
//
//   obsidian_import_bench [rounds=5]
#include "note_import/obsidian_import.h"
#include "pairs.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

using namespace quorval;
using namespace quorval::note_import;
namespace fs = std::filesystem;

constexpr int kNotes = 5'000;
constexpr int kAttachments = 500;

[[noreturn]] void import_bench_fail(std::string const& what)
{
    std::fprintf(stderr, "obsidian_import_bench: %s\n", what.c_str());
    std::exit(1);
}

fs::path make_bench_folder()
{
    std::string pattern = (fs::temp_directory_path() / "quorval-obsidian-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        import_bench_fail("no temporary folder");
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
}

void import_bench_copy(fs::path const& from, fs::path const& to)
{
    std::string cp = "cp", recursive = "-r", source = from.string(), target = to.string();
    char* arguments[] = { cp.data(), recursive.data(), source.data(), target.data(), nullptr };
    pid_t child = 0;
    if (::posix_spawnp(&child, "cp", nullptr, nullptr, arguments, environ) != 0)
        import_bench_fail("cannot start cp");
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        import_bench_fail("cp failed");
}

void pair_with_copy(fs::path const& base, char const* what, bool kept, int rounds, int& round)
{
    ObsidianImportOptions options { true, true, true, true, false, kept };
    ObsidianImportHooks hooks;
    hooks.send_progress = [](ImportProgress const&) { };
    hooks.cancel_requested = [] { return false; };
    hooks.set_task_progress = [](std::uint64_t, std::uint64_t) { };
    hooks.set_task_message = [](std::string const&) { };
    hooks.now = [] { return std::chrono::steady_clock::now(); };
    auto const ours = [&] {
        fs::path const root = base / ("universe-" + std::to_string(round++));
        fs::create_directories(root);
        auto const summary
            = obsidian_import_run(1, { (base / "Vault").string(), root.string(), std::nullopt, options }, {}, hooks);
        if (!summary || summary->imported_notes != kNotes)
            import_bench_fail(std::string(what) + ": the import did not write every note");
    };
    auto const copy = [&] { import_bench_copy(base / "Vault", base / ("copy-" + std::to_string(round++))); };
    auto const times = bench::run_pairs(1, rounds, ours, copy);
    double const ours_ms = bench::median(times.a_ms);
    std::printf("obsidian import, %s: %.0f notes/s (median %.0f ms for %d notes)\n", what, kNotes / (ours_ms / 1000),
        ours_ms, kNotes);
    bench::print_pairs((std::string("import (") + what + ") / cp -r of the vault").c_str(), "import", "cp -r", times);

    ObsidianImportHooks one_thread = hooks;
    one_thread.read_ahead_threads = 0;
    auto const alone = [&] {
        fs::path const root = base / ("universe-" + std::to_string(round++));
        fs::create_directories(root);
        auto const summary
            = obsidian_import_run(1, { (base / "Vault").string(), root.string(), std::nullopt, options }, {}, one_thread);
        if (!summary || summary->imported_notes != kNotes)
            import_bench_fail(std::string(what) + ": the one-thread import did not write every note");
    };
    auto const threads = bench::run_pairs(0, rounds, ours, alone);
    std::printf("obsidian import, %s on one thread: %.0f notes/s\n", what, kNotes / (bench::median(threads.b_ms) / 1000));
    bench::print_pairs((std::string("import (") + what + ") reading ahead / on one thread").c_str(), "ahead",
        "one thread", threads);
}

} // namespace

int main(int argc, char** argv)
{
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    bench::print_load_average("obsidian_import_bench");
    fs::path const base = make_bench_folder();
    int round = 0;
    pair_with_copy(base, "full", false, rounds, round);
    pair_with_copy(base, "kept syntax", true, rounds, round);
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
