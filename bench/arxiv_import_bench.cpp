// One arXiv import end to end against a loopback arXiv: the record fetch, the
// duplicate checks on a fresh universe index, the new folder and its
// `metadata.yaml`, the download of a 2 MB PDF, its lossless compression (with
// the PDFium check of the rewrite) and `attachments.json`. The arXiv limiter
// is handed a zero spacing, so its five-second wait is not measured; every
// iteration removes the folder it made. Times are wall-clock.
//
// Point PDFIUM_DYNAMIC_LIB_PATH at <build>/src/binaries/libpdfium.so so the
// compressor's check runs as it does in the program.
#include <benchmark/benchmark.h>

#include "base/keyed_lock.h"
#include "base/runtime.h"
#include "fetch/arxiv_limiter.h"
#include "net/service_urls.h"
#include "imports/arxiv_import.h"
#include "support/fake_http_server.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kArxivBenchPdfBytes = 2 * 1024 * 1024;

// Pages of body text with uncompressed content streams until the file
// reaches 2 MB, as producers that never compress write them.
std::string arxiv_bench_pdf()
{
    test::PdfMaker pdf;
    std::string bytes;
    int pages = 0;
    while (bytes.size() < kArxivBenchPdfBytes) {
        for (int more = 0; more < 20; ++more, ++pages) {
            auto& page = pdf.add_page();
            page.text(72, 760, 14, "Section " + std::to_string(pages + 1));
            for (int line = 0; line < 56; ++line) {
                page.text(72, 740 - 12 * line, 10,
                    "The engine might act upon other things besides number, were objects found whose mutual "
                    + std::to_string(line));
            }
        }
        bytes = pdf.bytes();
    }
    return bytes;
}

std::string arxiv_bench_feed()
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">
  <entry>
    <id>http://arxiv.org/abs/2301.00001v1</id>
    <title>Sketch of the Analytical Engine Invented by Charles Babbage</title>
    <published>1843-01-01T00:00:00Z</published>
    <summary>Notes by the translator.</summary>
    <author><name>Ada Lovelace</name></author>
    <author><name>Luigi Menabrea</name></author>
    <arxiv:primary_category term="cs.GL" scheme="http://arxiv.org/schemas/atom"/>
    <category term="cs.GL" scheme="http://arxiv.org/schemas/atom"/>
  </entry>
</feed>
)";
}

void BM_ArxivImport(benchmark::State& state)
{
    auto const pdf = arxiv_bench_pdf();
    quorval::testing::FakeHttpServer server;
    server.serve("/api/query", arxiv_bench_feed(), "application/atom+xml");
    server.serve("/pdf/2301.00001.pdf", pdf, "application/pdf");
    net::ServiceUrls urls;
    urls.set(net::Service::Arxiv, server.base_url());
    urls.set(net::Service::ArxivExport, server.base_url());
    rt::Runtime runtime;
    fetch::ArxivRateLimiter unpaced { std::chrono::seconds(0) };
    test::TempFolder temp;
    auto const universe = temp / "Universe";
    fs::create_directories(universe);
    imports::ImportServices const services { .runtime = &runtime, .urls = &urls,
        .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };
    fetch::ArxivPacing const pacing { unpaced, runtime.clock() };

    std::uintmax_t stored = 0;
    for (auto _ : state) {
        auto const result = imports::arxiv_import_run("2301.00001", universe, services, pacing);
        if (!result.ok) {
            state.SkipWithError(result.error.value_or("failed").c_str());
            break;
        }
        state.PauseTiming();
        stored = fs::file_size(*result.pdf_path);
        fs::remove_all(*result.folder_path);
        state.ResumeTiming();
    }
    state.counters["pdf_bytes"] = double(pdf.size());
    state.counters["stored_bytes"] = double(stored);
}

} // namespace

BENCHMARK(BM_ArxivImport)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
