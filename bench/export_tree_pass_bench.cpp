// The export's document-tree pass on a generated 300-page thesis in Markdown
// (about 100,000 words: 12 chapters of 8 sections with display equations,
// labels and references to them, links to papers, images, code blocks and
// tables). The real Pandoc reads it into its JSON tree once (wall clock;
// the bench says so and stops when pandoc is missing); then the tree's text
// is parsed and passed, three times from the text, reporting the best and
// the median of each. Memory: the heap the parsed tree holds, the most the
// heap grows above that during the pass (the pass works in place, so this
// stays far below the tree), and the process's peak resident size
// (getrusage) before and after.
//
// Run: build-rel/bench/export_tree_pass_bench [pandoc program]
#include "export/tree_pass.h"

#include "base/child_process.h"

#include <nlohmann/json.hpp>

#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <system_error>
#include <vector>

using namespace quorval;
using namespace quorval::exporting;
namespace fs = std::filesystem;

// Every allocation through operator new is counted, so the bench can say
// exactly how much heap the tree holds and how much more the pass needs.
static std::atomic<std::size_t> g_bench_live { 0 };
static std::atomic<std::size_t> g_bench_peak { 0 };

static void* bench_allocate(std::size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    auto const live = g_bench_live.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
    auto peak = g_bench_peak.load();
    while (live > peak && !g_bench_peak.compare_exchange_weak(peak, live)) { }
    return block;
}

static void bench_release(void* block) noexcept
{
    if (block == nullptr)
        return;
    g_bench_live.fetch_sub(malloc_usable_size(block));
    std::free(block);
}

void* operator new(std::size_t size) { return bench_allocate(size); }
void* operator new[](std::size_t size) { return bench_allocate(size); }
void operator delete(void* block) noexcept { bench_release(block); }
void operator delete[](void* block) noexcept { bench_release(block); }
void operator delete(void* block, std::size_t) noexcept { bench_release(block); }
void operator delete[](void* block, std::size_t) noexcept { bench_release(block); }

namespace {

constexpr int kChapters = 12;
constexpr int kSections = 8;
constexpr int kParagraphsPerSection = 9;
constexpr int kWordsPerParagraph = 116;
constexpr int kPapers = 400;
constexpr int kFigureFiles = 40;

using BenchClock = std::chrono::steady_clock;

double bench_seconds_since(BenchClock::time_point start)
{
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

long bench_peak_rss_kib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double bench_mib(std::size_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

std::string bench_thesis(int& words)
{
    static char const* const kWords[] = { "the", "model", "converges", "under", "mild", "assumptions", "on",
        "gradient", "noise", "and", "we", "observe", "that", "variance", "decreases", "with", "batch", "size",
        "while", "generalisation", "improves", "for", "deeper", "networks", "trained", "longer", "in", "practice" };
    unsigned seed = 12345;
    auto next_word = [&] {
        seed = seed * 1103515245u + 12345u;
        ++words;
        return kWords[(seed >> 16) % std::size(kWords)];
    };
    std::string text = "---\ntitle: A Study of Training Dynamics\nauthor: A. Student\nbibliography: refs.bib\n---\n\n";
    int equation = 0;
    int figure = 0;
    for (int chapter = 1; chapter <= kChapters; ++chapter) {
        text += "# Chapter " + std::to_string(chapter) + " {#ch" + std::to_string(chapter) + "}\n\n";
        for (int section = 1; section <= kSections; ++section) {
            text += "## Section " + std::to_string(chapter) + "." + std::to_string(section) + "\n\n";
            for (int paragraph = 0; paragraph < kParagraphsPerSection; ++paragraph) {
                for (int word = 0; word < kWordsPerParagraph; ++word) {
                    text += next_word();
                    text += word % 17 == 16 ? ". " : " ";
                    if (word == 40) {
                        int const paper = (chapter * 131 + section * 17 + paragraph) % kPapers;
                        text += "as [Author " + std::to_string(paper) + "](ov://paper/2401." + std::to_string(10000 + paper)
                            + "/annotations) shows ";
                    }
                    if (word == 70 && equation > 0) {
                        auto const label = "eq:" + std::to_string(equation);
                        text += "by [](#" + label + "){reference-type=\"eqref\" reference=\"" + label + "\"} and \\eqref{"
                            + label + "} ";
                    }
                    if (word == 90 && paragraph % 3 == 0)
                        text += "(see [the note](notes/n" + std::to_string(paragraph) + ".md), [[Glossary]] and [Chapter 1](#ch1)) ";
                }
                text += "\n\n";
                if (paragraph % 2 == 1) {
                    ++equation;
                    text += "$$\\mathcal{L}_{" + std::to_string(equation) + "}(\\theta) = \\sum_{i=1}^{n} \\ell(f_\\theta(x_i), y_i) \\label{eq:"
                        + std::to_string(equation) + "}$$\n\n";
                }
                if (paragraph == 4) {
                    ++figure;
                    text += "![Figure " + std::to_string(figure) + ": loss curves](figures/fig-"
                        + std::to_string(figure % (kFigureFiles + 5)) + "){width=80%}\n\n";
                }
                if (paragraph == 6)
                    text += "```{.python .numberLines}\nfor step in range(100):\n    loss = train(step)\n    log(loss)\n```\n\n";
                if (paragraph == 8) {
                    text += "| Run | Loss | Accuracy |\n|-----|------|----------|\n";
                    for (int row = 0; row < 6; ++row)
                        text += "| " + std::to_string(row) + " | 0." + std::to_string(300 + row) + " | 0." + std::to_string(900 + row) + " |\n";
                    text += "\n";
                }
            }
            text += "```math\n\\nabla_\\theta \\mathcal{L} = 0\n```\n\n";
        }
    }
    return text;
}

std::string bench_read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

struct BenchRun {
    double parse = 0;
    double pass = 0;
};

} // namespace

int main(int argc, char** argv)
{
    std::string const pandoc = argc > 1 ? argv[1] : "pandoc";
    std::string pattern = (fs::temp_directory_path() / "quorval-tree-pass-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path const folder = pattern;
    fs::create_directories(folder / "figures");
    fs::create_directories(folder / "staging");
    for (int i = 0; i < kFigureFiles; ++i)
        std::ofstream(folder / "figures" / ("fig-" + std::to_string(i) + ".png"), std::ios::binary) << "png";
    std::ofstream(folder / "refs.bib") << "@article{a, title={A}}\n";

    int words = 0;
    auto const markdown = bench_thesis(words);
    std::ofstream(folder / "thesis.md", std::ios::binary) << markdown;
    std::printf("thesis: %d words, %.2f MiB of Markdown\n", words, bench_mib(markdown.size()));

    // The installed Pandoc may predate the highlight and wiki-link extensions
    // of the export's own reader; the bench only needs the tree's shape.
    auto const tree_path = folder / "tree.json";
    auto const started = BenchClock::now();
    auto const child = spawn_quiet({ pandoc, "-f", "markdown-citations", "-t", "json", "-o", tree_path.string(),
                                       (folder / "thesis.md").string() },
        SearchPath::Yes, OwnProcessGroup::No);
    int status = 0;
    if (!child || ::waitpid(*child, &status, 0) != *child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("pandoc (%s) is not available or failed: nothing to measure\n", pandoc.c_str());
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return 0;
    }
    double const pandoc_read = bench_seconds_since(started);
    std::printf("pandoc -f markdown -t json: %.3f s wall\n", pandoc_read);

    TreePassContext context;
    for (int paper = 0; paper < kPapers; paper += 2) // Half the papers have keys: the rest are unlinked.
        context.cite_keys.emplace("2401." + std::to_string(10000 + paper), "key" + std::to_string(paper));
    context.work_dir = folder;
    context.staging_dir = folder / "staging";
    context.format = ExportFormat::Docx;
    context.convert_pdf_figures = true;

    std::vector<BenchRun> runs;
    std::size_t tree_bytes = 0;
    std::size_t pass_extra = 0;
    long rss_before = 0;
    long rss_after_parse = 0;
    long rss_after_pass = 0;
    TreePassResult last;
    for (int round = 0; round < 3; ++round) {
        auto text = bench_read(tree_path);
        if (round == 0) {
            std::printf("tree as JSON text: %.2f MiB\n", bench_mib(text.size()));
            rss_before = bench_peak_rss_kib();
        }
        BenchRun run;
        auto const live_before_parse = g_bench_live.load();
        auto clock = BenchClock::now();
        auto document = Json::parse(text);
        run.parse = bench_seconds_since(clock);
        tree_bytes = g_bench_live.load() - live_before_parse;
        text = std::string();
        if (round == 0)
            rss_after_parse = bench_peak_rss_kib();

        auto const live_before_pass = g_bench_live.load();
        g_bench_peak.store(live_before_pass);
        clock = BenchClock::now();
        last = pandoc_tree_pass(document, context);
        run.pass = bench_seconds_since(clock);
        pass_extra = g_bench_peak.load() - live_before_pass;
        if (round == 0)
            rss_after_pass = bench_peak_rss_kib();
        runs.push_back(run);
    }

    auto report = [&](char const* what, double BenchRun::*field) {
        std::vector<double> times;
        for (auto const& run : runs)
            times.push_back(run.*field);
        std::sort(times.begin(), times.end());
        std::printf("%-20s best %.3f s, median %.3f s\n", what, times.front(), times[times.size() / 2]);
    };
    report("parse (nlohmann):", &BenchRun::parse);
    report("tree pass:", &BenchRun::pass);
    std::printf("tree in memory: %.1f MiB of heap\n", bench_mib(tree_bytes));
    std::printf("heap growth during the pass: %.2f MiB at most (%.1f%% of the tree)\n", bench_mib(pass_extra),
        100.0 * static_cast<double>(pass_extra) / static_cast<double>(std::max<std::size_t>(tree_bytes, 1)));
    std::printf("peak RSS: %.1f MiB before parse, %.1f MiB after parse, %.1f MiB after the pass\n", rss_before / 1024.0,
        rss_after_parse / 1024.0, rss_after_pass / 1024.0);
    std::printf("pass result: %llu citations, %zu warnings, %zu bibliographies\n",
        static_cast<unsigned long long>(last.citation_count), last.warnings.size(), last.bibliographies.size());

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
