// The text of a generated 300-page PDF through PDFium (pdf_extract_text_pages,
// including the scope's library load, initialisation, shutdown and unload)
// against the pdftotext program on the same file, and one empty PDF scope on
// its own. Times are wall-clock: pdftotext runs as a child process, started
// and waited for inside each iteration.
//
// The engine is found as the program finds it; from the build folder, point
// PDFIUM_DYNAMIC_LIB_PATH at <build>/src/binaries/libpdfium.so. After Google
// Benchmark's figures, pdf_extract_text_pages and pdftotext run as a warm-up
// pair and 9 pairs in alternating order: the medians and the median and
// range of the per-pair ratios, the figure to quote on a busy machine.
#include <benchmark/benchmark.h>

#include "pairs.h"

#include "pdf/pdfium.h"
#include "pdf/text.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

using namespace quorval;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr int kBenchPages = 300;

// Pages of a typical two-column-free paper: a heading and 56 lines of about
// 90 characters of 10 pt body text each.
std::string bench_text_pdf()
{
    test::PdfMaker pdf;
    std::string const words[] = { "network", "gradient", "the", "of", "learning", "model", "we", "show", "that",
        "data", "training", "results", "and", "loss", "for", "large", "sample", "method", "a", "in" };
    unsigned seed = 1;
    for (int p = 0; p < kBenchPages; ++p) {
        auto& page = pdf.add_page();
        page.text(72, 740, 14, "Section " + std::to_string(p + 1) + ": Methods and Results");
        for (int line = 0; line < 56; ++line) {
            std::string text;
            while (text.size() < 90) {
                seed = seed * 1103515245u + 12345u;
                text += words[(seed >> 16) % std::size(words)];
                text += ' ';
            }
            page.text(72, 715 - line * 11.5, 10, text);
        }
    }
    return pdf.bytes();
}

struct BenchFile {
    test::TempFolder folder { "qv-pdf-text-bench" };
    fs::path pdf = folder / "paper-300.pdf";

    BenchFile() { test::write_text(pdf, bench_text_pdf()); }
};

BenchFile const& bench_file()
{
    static BenchFile const file;
    return file;
}

void BM_PdfiumTextPages(benchmark::State& state)
{
    auto const path = bench_file().pdf.string();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = pdf::pdf_extract_text_pages(path);
        if (!text) {
            state.SkipWithError(text.error().c_str());
            return;
        }
        bytes = text->size();
        benchmark::DoNotOptimize(text->data());
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
    state.counters["pages"] = kBenchPages;
}

// The same pages through the access layer's Page::text, one string per page
// and the bounded text asked for twice: what pdf_extract_text_pages saves.
void BM_PdfiumPageTextCalls(benchmark::State& state)
{
    auto const path = bench_file().pdf;
    for (auto _ : state) {
        auto text = pdf::with_pdfium([&](pdf::Pdfium const& pdfium) -> Result<std::string> {
            auto const document = QV_TRY(pdfium.open_file(path));
            std::string all;
            for (unsigned index = 0; index < document.page_count(); ++index) {
                auto const page = document.page(static_cast<std::uint16_t>(index));
                if (index > 0)
                    all += "\n\n";
                all += QV_TRY(page->text());
            }
            return all;
        });
        if (!text) {
            state.SkipWithError(text.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(text->data());
    }
}

// One run of pdftotext on the file: the child's processor time in
// milliseconds, or why it did not run.
std::expected<double, std::string> run_pdftotext(std::string const& path, std::string const& out)
{
    char const* argv[] = { "pdftotext", "-enc", "UTF-8", path.c_str(), out.c_str(), nullptr };
    pid_t child = 0;
    if (posix_spawnp(&child, "pdftotext", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return std::unexpected(std::string("pdftotext could not be started (poppler-utils)"));
    int status = 0;
    rusage usage {};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(std::string("pdftotext failed"));
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void BM_PdftotextProgram(benchmark::State& state)
{
    auto const path = bench_file().pdf.string();
    auto const out = (bench_file().folder / "pdftotext.txt").string();
    // The child's own processor time, which a busy machine disturbs less than
    // the wall time; compare it with the CPU column of the PDFium cases.
    double child_cpu_ms = 0;
    for (auto _ : state) {
        auto const ran = run_pdftotext(path, out);
        if (!ran) {
            state.SkipWithError(ran.error().c_str());
            return;
        }
        child_cpu_ms += *ran;
    }
    state.counters["child_cpu_ms"] = benchmark::Counter(child_cpu_ms, benchmark::Counter::kAvgIterations);
    std::error_code ignored;
    state.counters["text_bytes"] = static_cast<double>(fs::file_size(out, ignored));
    state.counters["pages"] = kBenchPages;
}

// Search, load, bind, FPDF_InitLibrary, FPDF_DestroyLibrary, unload: the
// fixed cost every PDF operation pays.
void BM_PdfiumEmptyScope(benchmark::State& state)
{
    auto const search = pdf::PdfiumSearch::from_process();
    for (auto _ : state) {
        auto scope = pdf::run_pdfium_scope(search, [](pdf::Pdfium const&) {});
        if (!scope) {
            state.SkipWithError(scope.error().c_str());
            return;
        }
    }
}

} // namespace

BENCHMARK(BM_PdfiumTextPages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PdfiumPageTextCalls)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PdftotextProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PdfiumEmptyScope)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::print_load_average("pdf_text_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto const path = bench_file().pdf.string();
    auto const out = (bench_file().folder / "pdftotext.txt").string();
    std::string failure;
    auto const times = bench::run_pairs(1, 9,
        [&] {
            auto text = pdf::pdf_extract_text_pages(path);
            if (!text)
                failure = text.error();
            benchmark::DoNotOptimize(text);
        },
        [&] {
            if (auto const ran = run_pdftotext(path, out); !ran)
                failure = ran.error();
        });
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    bench::print_pairs("300 pages: pdf_extract_text_pages / pdftotext", "PDFium", "pdftotext", times);
    return 0;
}
