// The lossless compressor against `qpdf --recompress-flate
// --compression-level=9 --object-streams=generate` on the same generated PDF: four large 8-bit RGB
// images stored with FlateDecode and no predictor, two photo-like (smooth
// gradients with sensor noise) and two screenshot-like (flat panels, thin
// rules and dense text-like strokes), as producers that never set a predictor
// write them. Both rewrites are timed in the same run: after Google
// Benchmark's own figures, the summary pairs them in alternating order after
// a warm-up pair and gives the size ratio and the median and range of the
// per-pair wall-time and CPU-time ratios (ours / qpdf's); CPU time counts
// every thread of ours and the whole qpdf child process. Ours includes the PDFium check of the
// rewrite, found through PDFIUM_DYNAMIC_LIB_PATH (the pinned copy in the
// user's cache when unset).
#include <benchmark/benchmark.h>

#include "pdf/compress.h"

#include "pdf/qpdf/qpdf_prelude.h"
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include <sys/resource.h>
#include <unistd.h>

#include "base/sha256.h"

#include "pairs.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace quorval;

namespace {

namespace fs = std::filesystem;

// Pixels lie row by row without padding, three bytes each, so pixel (x, y) starts at (y * width +
// x) * 3. The vector's size must stay width * height * 3, because the PDF's /Width and /Height
// come from the other two fields.
struct BenchImage {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> pixels; // RGB
};

// Each channel is a slow gradient with a gentle wave, plus normal noise of standard deviation 2.
// Neighbouring pixels are then close but seldom equal, which gives Flate without a predictor few
// long matches. A seed gives the same picture on every run of one build; std::normal_distribution
// may draw other values with another standard library.
BenchImage photo_like(std::size_t width, std::size_t height, std::uint32_t seed)
{
    BenchImage image { width, height, std::vector<std::uint8_t>(width * height * 3) };
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 2.0);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            double const fx = double(x) / double(width);
            double const fy = double(y) / double(height);
            // At the top left corner (fx and fy both 0) this gives 120, 110 and 60.
            double const base[3] = {
                120 + 90 * fx - 40 * fy + 20 * std::sin(fx * 9 + fy * 3),
                80 + 60 * fy + 30 * std::cos(fx * 5),
                60 + 120 * fx * fy + 25 * std::sin(fy * 7),
            };
            for (int c = 0; c < 3; ++c) {
                // The clamp has to come before the cast, since converting a double outside the
                // byte's range is undefined. The cast then drops the fraction: 121.9 becomes 121.
                double const v = base[c] + noise(random);
                image.pixels[(y * width + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return image;
}

// Starts from a light background of 245 in all channels and paints over it, so later fills cover
// earlier ones. The flat areas repeat exactly from row to row, and the random strokes break that
// up.
BenchImage screenshot_like(std::size_t width, std::size_t height, std::uint32_t seed)
{
    BenchImage image { width, height, std::vector<std::uint8_t>(width * height * 3, 245) };
    std::mt19937 random(seed);
    // Clips the rectangle at the right and bottom edges, so a fill reaching past the picture
    // writes nothing outside the vector.
    auto const fill = [&](std::size_t x0, std::size_t y0, std::size_t w, std::size_t h, std::uint8_t r, std::uint8_t g,
                          std::uint8_t b) {
        for (std::size_t y = y0; y < std::min(height, y0 + h); ++y) {
            for (std::size_t x = x0; x < std::min(width, x0 + w); ++x) {
                auto* p = &image.pixels[(y * width + x) * 3];
                p[0] = r;
                p[1] = g;
                p[2] = b;
            }
        }
    };
    fill(0, 0, width, 48, 40, 44, 52);                 // Title bar.
    fill(0, 48, 260, height - 48, 230, 233, 238);      // Side panel.
    fill(260, 48, 1, height - 48, 200, 200, 205);      // Rule.
    // Lines of "text": short dark strokes of glyph height with anti-aliased edges.
    for (std::size_t line_y = 80; line_y + 14 < height; line_y += 22) {
        // The step of 22 makes line_y % 3 run through 2, 0, 1 (80, 102, 124), so one line in three
        // falls in the side panel, from 20 to 240, and the others in the main area with a ragged
        // right edge.
        std::size_t x = line_y % 3 == 0 ? 20 : 290;
        std::size_t const end = x < 260 ? 240 : width - 40 - random() % 300;
        // A glyph is 4 to 9 columns wide, so its last column is at most x + 8. The test therefore
        // keeps each stroke left of end.
        while (x + 8 < end) {
            std::size_t const glyph = 4 + random() % 6;
            for (std::size_t gx = 0; gx < glyph; ++gx) {
                // Every column draws its own top, bottom and ink, giving strokes 7 to 13 pixels
                // high with uneven ends. The lowest bottom is line_y + 13, which the outer loop's
                // condition keeps inside the picture; ink is at most 119, so adding 10 for blue
                // cannot overflow.
                std::size_t const top = line_y + random() % 4;
                std::size_t const bottom = line_y + 10 + random() % 4;
                std::uint8_t const ink = static_cast<std::uint8_t>(30 + random() % 90);
                fill(x + gx, top, 1, bottom - top, ink, ink, static_cast<std::uint8_t>(ink + 10));
            }
            // Two blank columns part the glyphs, and about one gap in seven is widened to eight
            // like a space between words.
            x += glyph + 2 + (random() % 7 == 0 ? 6 : 0);
        }
    }
    return image;
}

// Compresses at level 6, the level zlib itself uses by default, so the input has the usual room
// left for a recompression at level 9.
std::string zlib_default(std::vector<std::uint8_t> const& data)
{
    // compressBound gives the largest size the output can take. compress2 then overwrites size
    // with the bytes really written, and the resize below cuts the unused tail off.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(size);
    return out;
}

std::string build_bench_pdf()
{
    // Uncompressed, the four pictures come to 5,760,000, 3,240,000, 6,220,800 and 3,888,000 bytes,
    // about 19.1 MB together.
    std::vector<BenchImage> images;
    images.push_back(photo_like(1600, 1200, 1));
    images.push_back(photo_like(1200, 900, 2));
    images.push_back(screenshot_like(1920, 1080, 3));
    images.push_back(screenshot_like(1440, 900, 4));
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper pages(pdf);
    auto font = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
    for (std::size_t i = 0; i < images.size(); ++i) {
        auto const& image = images[i];
        // The bytes handed over are already deflated. The /Filter entry set below is what tells a
        // reader to inflate them; without it they would be taken for raw samples.
        auto stream = pdf.newStream(zlib_default(image.pixels));
        stream.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
        stream.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
        stream.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(static_cast<long long>(image.width)));
        stream.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(static_cast<long long>(image.height)));
        stream.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
        stream.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
        stream.getDict().replaceKey("/Filter", QPDFObjectHandle::newName("/FlateDecode"));
        // Each page gets its own resource dictionary, so the name /Im0 can stand for a different
        // picture on every page, while the one font object is shared.
        auto resources = QPDFObjectHandle::parse("<< /XObject << >> /Font << >> >>");
        resources.getKey("/XObject").replaceKey("/Im0", stream);
        resources.getKey("/Font").replaceKey("/F1", font);
        auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents",
            pdf.newStream("BT /F1 14 Tf 72 740 Td (Figure " + std::to_string(i + 1)
                + ") Tj ET\nq 468 0 0 351 72 300 cm /Im0 Do Q\n"));
        pages.addPage(QPDFPageObjectHelper(page), false);
    }
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // Preserve keeps stream data as given: the pictures stay at level 6 and the page contents stay
    // uncompressed, so both compressors start from the same unimproved file.
    writer.setStreamDataMode(qpdf_s_preserve);
    // A fixed document ID instead of one that changes with each run keeps the input bytes, and so
    // the printed hash of our output, comparable between runs.
    writer.setStaticID(true);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    // Copies the bytes into the string, because the writer's buffer goes away at the end of this
    // function.
    return { reinterpret_cast<char const*>(buffer->getBuffer()), buffer->getSize() };
}

// The input exists twice, as bytes for our compressor and as a file for qpdf. The sizes and the
// hash are those of the latest successful rewrite; a size of 0 means that none has succeeded yet.
struct Fixture {
    fs::path folder;
    fs::path input;
    std::string bytes;
    std::uint64_t ours_size = 0;
    std::uint64_t qpdf_size = 0;
    std::string ours_sha256;
};

// One rewrite's wall and processor time; failed when it did not rewrite.
struct RewriteCost {
    double seconds = 0;
    double cpu_seconds = 0;
    bool failed = false;
};

double process_cpu_seconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// User and system time of the children waited for so far.
double children_cpu_seconds()
{
    // The total grows only when a child has been waited for, so a caller takes the difference of
    // two readings around a finished child.
    rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto const seconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Built at the first call and shared by both benchmarks and the summary, so the slow generation
// runs once, outside the timed loops. The folder stays until main removes it.
Fixture& fixture()
{
    static Fixture made = [] {
        Fixture f;
        f.folder = fs::temp_directory_path() / ("quorval-compress-bench-" + std::to_string(::getpid()));
        fs::create_directories(f.folder);
        f.input = f.folder / "input.pdf";
        f.bytes = build_bench_pdf();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before qpdf opens it.
        std::ofstream(f.input, std::ios::binary) << f.bytes;
        return f;
    }();
    return made;
}

// Times the compression alone: both clocks are read before the result is examined, and the hashing
// happens afterwards. On failure it fills error and leaves the fixture's size and hash as they
// were.
RewriteCost our_rewrite(Fixture& f, std::string& error)
{
    auto const input = std::as_bytes(std::span(f.bytes.data(), f.bytes.size()));
    auto const start = std::chrono::steady_clock::now();
    auto const cpu_start = process_cpu_seconds();
    auto result = pdf::compress_pdf_bytes(input);
    RewriteCost cost { .cpu_seconds = process_cpu_seconds() - cpu_start };
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Two different failures: an error from the compressor, or a successful call that produced no
    // rewritten file and so has no error text of its own.
    if (!result || !*result) {
        error = result ? "no rewrite" : result.error();
        cost.failed = true;
        return cost;
    }
    f.ours_size = (*result)->stats.new_size;
    auto const& bytes = (*result)->bytes;
    f.ours_sha256 = sha256_hex({ reinterpret_cast<char const*>(bytes.data()), bytes.size() }).value_or("");
    benchmark::DoNotOptimize(result);
    return cost;
}

// std::system returns after the shell has waited for qpdf, so the child time taken around it
// includes both. The cost of starting the shell and the process is part of qpdf's figures.
RewriteCost qpdf_rewrite(Fixture& f)
{
    auto const output = f.folder / "qpdf.pdf";
    std::string const command = "qpdf --recompress-flate --compression-level=9 --object-streams=generate '" + f.input.string() + "' '"
        + output.string() + "'";
    auto const start = std::chrono::steady_clock::now();
    auto const cpu_start = children_cpu_seconds();
    int const status = std::system(command.c_str());
    RewriteCost cost { .cpu_seconds = children_cpu_seconds() - cpu_start };
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Any non-zero status counts as failed, including qpdf's exit code 3 for a file written with
    // warnings.
    cost.failed = status != 0;
    if (!cost.failed)
        f.qpdf_size = fs::file_size(output);
    return cost;
}

void BM_OurCompressor(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        std::string error;
        if (our_rewrite(f, error).failed) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.counters["input_bytes"] = static_cast<double>(f.bytes.size());
    state.counters["output_bytes"] = static_cast<double>(f.ours_size);
}

void BM_QpdfRecompressFlate(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        if (qpdf_rewrite(f).failed) {
            state.SkipWithError("qpdf failed");
            return;
        }
    }
    state.counters["input_bytes"] = static_cast<double>(f.bytes.size());
    state.counters["output_bytes"] = static_cast<double>(f.qpdf_size);
}

// Three fixed iterations keep the run short. Google Benchmark's CPU column covers the calling
// thread, not worker threads or the qpdf child, so compare processor time through the summary's
// own figures.
BENCHMARK(BM_OurCompressor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QpdfRecompressFlate)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    // A value set by the user wins. The variable has to be in place before the first benchmark
    // runs, as the compressor's check looks PDFium up through it.
    if (std::getenv("PDFIUM_DYNAMIC_LIB_PATH") == nullptr) {
        if (char const* home = std::getenv("HOME")) {
            auto const cached = fs::path(home) / ".cache/quorval/pdfium-0.0.15/libpdfium.so";
            if (fs::exists(cached))
                ::setenv("PDFIUM_DYNAMIC_LIB_PATH", cached.c_str(), 1);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& f = fixture();
    std::string error;
    bench::print_load_average("pdf_compress_bench");
    // One warm-up pair, then five pairs. The a side is ours and the b side qpdf's, so each ratio
    // below is ours divided by qpdf's and a value under 1 favours ours.
    auto const costs = bench::run_sample_pairs(1, 5, [&] { return our_rewrite(f, error); }, [&] { return qpdf_rewrite(f); });
    bool const failed = std::ranges::any_of(costs.a, [](RewriteCost const& c) { return c.failed; })
        || std::ranges::any_of(costs.b, [](RewriteCost const& c) { return c.failed; });
    // The size checks also keep the size ratio from dividing by zero.
    if (!failed && f.ours_size > 0 && f.qpdf_size > 0) {
        auto const wall = [](RewriteCost const& c) { return c.seconds; };
        auto const cpu = [](RewriteCost const& c) { return c.cpu_seconds; };
        using Pairs = bench::SamplePairs<RewriteCost>;
        std::printf("input %llu bytes; ours %llu bytes in %.3f s (cpu %.3f s); qpdf %llu bytes in %.3f s (cpu %.3f s)\n",
            static_cast<unsigned long long>(f.bytes.size()), static_cast<unsigned long long>(f.ours_size),
            bench::median(Pairs::figures(costs.a, wall)), bench::median(Pairs::figures(costs.a, cpu)),
            static_cast<unsigned long long>(f.qpdf_size), bench::median(Pairs::figures(costs.b, wall)),
            bench::median(Pairs::figures(costs.b, cpu)));
        std::printf("size ratio (ours / qpdf) %.3f\n", double(f.ours_size) / double(f.qpdf_size));
        bench::print_ratios("time ratio (ours / qpdf)", costs.ratios(wall));
        bench::print_ratios("cpu ratio (ours / qpdf)", costs.ratios(cpu));
        std::printf("ours sha256 %s\n", f.ours_sha256.c_str());
    } else {
        // Only our_rewrite writes to error, so an empty text is reported as qpdf's failure.
        std::fprintf(stderr, "a rewrite failed: %s\n", error.empty() ? "qpdf" : error.c_str());
    }
    // The error code overload keeps a failed removal from throwing after the results are printed.
    std::error_code ignored;
    fs::remove_all(f.folder, ignored);
    return 0;
}
