// The local document import of a generated 20 MB, 300-page PDF through
// import_local_document (checks, folder, copy, compression, title,
// metadata.yaml, attachments.json), and each of its costly steps alone on the
// same file: the copy, the lossless compression of the copy and the title
// from PDFium. The import reads no PDF text (the pipeline does that later);
// the text of all pages is timed too, for comparison with the import.
//
// The pages hold dense small text in uncompressed content streams, the kind
// of file the compressor shrinks most. Point PDFIUM_DYNAMIC_LIB_PATH at
// <build>/src/binaries/libpdfium.so when running from the build folder:
//   bench/local_import_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "base/atomic_file.h"
#include "base/keyed_lock.h"
#include "base/runtime.h"
#include "imports/local_import.h"
#include "pdf/compress_entry.h"
#include "pdf/text.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <filesystem>
#include <future>
#include <memory>
#include <string>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

constexpr int kLocalBenchPages = 300;
constexpr int kLocalBenchLines = 144;
constexpr std::size_t kLocalBenchLineChars = 400;

// About 67 KB of page content per page: 144 lines of 4-point text, 20 MB in all.
std::string local_bench_pdf()
{
    test::PdfMaker pdf;
    pdf.info.title = "Dense Retrieval with Small Encoders at Scale";
    std::string const words[] = { "network", "gradient", "the", "of", "learning", "model", "we", "show", "that",
        "data", "training", "results", "and", "loss", "for", "large", "sample", "method", "a", "in" };
    unsigned seed = 7;
    for (int p = 0; p < kLocalBenchPages; ++p) {
        auto& page = pdf.add_page();
        page.text(36, 770, 14, "Section " + std::to_string(p + 1) + ": Methods and Results");
        for (int line = 0; line < kLocalBenchLines; ++line) {
            std::string text;
            while (text.size() < kLocalBenchLineChars) {
                seed = seed * 1103515245u + 12345u;
                text += words[(seed >> 16) % std::size(words)];
                text += ' ';
            }
            page.text(36, 755 - line * 4.3, 4, text);
        }
    }
    return pdf.bytes();
}

struct LocalBenchFile {
    test::TempFolder folder { "qv-local-import-bench" };
    fs::path pdf = folder / "Dense_Retrieval-300.pdf";
    fs::path universe = folder / "universe";
    std::uintmax_t bytes = 0;

    LocalBenchFile()
    {
        test::write_text(pdf, local_bench_pdf());
        bytes = fs::file_size(pdf);
        fs::create_directories(universe);
    }
};

LocalBenchFile const& local_bench_file()
{
    static LocalBenchFile const file;
    return file;
}

void BM_LocalImportWholePdf(benchmark::State& state)
{
    auto const& file = local_bench_file();
    rt::Runtime runtime;
    auto const root = file.universe.string();
    std::uintmax_t stored = 0;
    auto const folder_locks = std::make_shared<rt::KeyedLocks>();
    for (auto _ : state) {
        imports::LocalPdfImportArgs args;
        args.local_path = file.pdf.string();
        args.parent_dir = root;
        std::promise<imports::ManualImportResult> answer;
        auto result = answer.get_future();
        imports::import_local_document(runtime, folder_locks, std::move(args),
            [&root](std::string_view candidate) { return candidate == root; },
            [&answer](imports::ManualImportResult r) { answer.set_value(std::move(r)); });
        auto const done = result.get();
        state.PauseTiming();
        if (!done.ok) {
            state.SkipWithError(done.error.value_or("import failed").c_str());
            return;
        }
        stored = fs::file_size(*done.pdf_path);
        fs::remove_all(*done.folder_path);
        state.ResumeTiming();
    }
    state.counters["source_mb"] = static_cast<double>(file.bytes) / 1e6;
    state.counters["stored_mb"] = static_cast<double>(stored) / 1e6;
}

void BM_LocalImportStepCopy(benchmark::State& state)
{
    auto const& file = local_bench_file();
    auto const target = file.folder / "copy.pdf";
    for (auto _ : state) {
        auto const copied = files::atomic_copy_file(file.pdf, target);
        if (!copied) {
            state.SkipWithError(copied.error().text().c_str());
            return;
        }
    }
    fs::remove(target);
}

void BM_LocalImportStepCompress(benchmark::State& state)
{
    auto const& file = local_bench_file();
    auto const target = file.folder / "compress.pdf";
    double saved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(file.pdf, target, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        auto const stats = pdf::compress_pdf_in_place(target);
        if (!stats) {
            state.SkipWithError(stats.error().c_str());
            return;
        }
        state.PauseTiming();
        saved = static_cast<double>(file.bytes) - static_cast<double>(fs::file_size(target));
        state.ResumeTiming();
    }
    state.counters["saved_mb"] = saved / 1e6;
    fs::remove(target);
}

void BM_LocalImportStepTitle(benchmark::State& state)
{
    auto const path = local_bench_file().pdf.string();
    for (auto _ : state) {
        auto const title = pdf::pdf_title_from_pdfium(path, std::string_view("Dense Retrieval 300"));
        if (!title) {
            state.SkipWithError(title.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(title);
    }
}

// Not part of the import: what the pipeline's text step costs on this file.
void BM_LocalImportLaterText(benchmark::State& state)
{
    auto const path = local_bench_file().pdf.string();
    for (auto _ : state) {
        auto const text = pdf::pdf_extract_text_pages(path);
        if (!text) {
            state.SkipWithError(text.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(text->data());
    }
}

} // namespace

BENCHMARK(BM_LocalImportWholePdf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LocalImportStepCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LocalImportStepCompress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LocalImportStepTitle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LocalImportLaterText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
