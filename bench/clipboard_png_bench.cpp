// The clipboard's PNG encoder on a 3840 x 2160 RGBA screen image against
// libpng called by hand at zlib level 1 with its default filter choice, in
// the same run. After Google Benchmark's own figures, the summary pairs the
// two in alternating order after a warm-up and gives both medians and the
// median and range of the per-pair ratios (ours / libpng's); the aim is
// under 300 ms and at most 1.2x.
#include <benchmark/benchmark.h>

#include <png.h>

#include "base/png_image.h"

#include "pairs.h"

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace {

// Encodes one synthetic image with two PNG encoders, first as registered benchmarks and then again
// as timed pairs in main. screen_image() builds the pixels once, and both sides read that same
// buffer and produce PNG bytes in memory. libpng's output arrives piecemeal through bench_append,
// while quorval::encode_png_rgba returns its bytes or an error. The two size globals carry the
// last encoded length to the benchmark counters and to the summary line.
constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;

// A screenshot-like image: flat panels, a gradient header, text-like strokes
// and a photo-like region with noise.
std::vector<std::uint8_t> const& screen_image()
{
    // Built on the first call and kept. The callers fetch it before their timing loops, so
    // generating the pixels stays out of the measured time.
    static std::vector<std::uint8_t> const pixels = [] {
        std::vector<std::uint8_t> out(std::size_t(kWidth) * kHeight * 4);
        std::mt19937 random(53);
        std::uniform_int_distribution<int> noise(-6, 6);
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                std::uint8_t* p = out.data() + (std::size_t(y) * kWidth + x) * 4;
                int r = 245, g = 245, b = 248;
                // The order of the tests matters: the header takes the full width first, then the
                // left panel, then the noisy region, and strokes fall only on what remains.
                if (y < 120) {
                    r = 30 + int(x * 60 / kWidth);
                    g = 60;
                    b = 120 + int(y);
                } else if (x < 600) {
                    r = g = b = 230;
                } else if (x > 2600 && y > 900) {
                    double const fx = double(x) / kWidth, fy = double(y) / kHeight;
                    // Each channel takes its own draw from the seeded generator in scan order, so
                    // moving this region's bounds also shifts the noise of the pixels after it.
                    r = std::clamp(int(120 + 100 * fx) + noise(random), 0, 255);
                    g = std::clamp(int(80 + 120 * fy) + noise(random), 0, 255);
                    b = std::clamp(int(60 + 80 * fx * fy) + noise(random), 0, 255);
                } else if ((y % 28) < 14 && ((x * 7 + y * 3) % 11) < 4) {
                    // In a stroke row 4 of 11 neighbouring pixels are dark. At y = 140, x = 600
                    // sums to 4620, remainder 0, dark; x = 601 leaves 7 and stays background.
                    r = g = b = 25; // strokes of text lines
                }
                p[0] = std::uint8_t(r);
                p[1] = std::uint8_t(g);
                p[2] = std::uint8_t(b);
                p[3] = 255;
            }
        }
        return out;
    }();
    return pixels;
}

void bench_append(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

bool libpng_level_one_into(std::vector<std::uint8_t>* out, std::uint8_t const* rgba)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here with a nonzero value. Both pointers were set
    // before setjmp and are not reassigned before a jump, so they can still be freed. The output
    // may then hold part of an image.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, bench_append, nullptr);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < kHeight; ++y)
        png_write_row(png, rgba + std::size_t(y) * kWidth * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::size_t g_ours_size = 0, g_libpng_size = 0;

void BM_ClipboardPngEncode(benchmark::State& state)
{
    auto const& pixels = screen_image();
    for (auto _ : state) {
        auto png = quorval::encode_png_rgba(kWidth, kHeight, pixels);
        if (!png.has_value()) {
            state.SkipWithError(png.error().c_str());
            return;
        }
        g_ours_size = png->size();
        benchmark::DoNotOptimize(png->data());
    }
    state.counters["bytes"] = double(g_ours_size);
}
BENCHMARK(BM_ClipboardPngEncode)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LibpngLevelOne(benchmark::State& state)
{
    auto const& pixels = screen_image();
    for (auto _ : state) {
        // Starts empty in each iteration, so the vector's growth and release count in libpng's
        // time.
        std::vector<std::uint8_t> out;
        if (!libpng_level_one_into(&out, pixels.data())) {
            state.SkipWithError("libpng failed");
            return;
        }
        g_libpng_size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = double(g_libpng_size);
}
BENCHMARK(BM_LibpngLevelOne)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto const& pixels = screen_image();
    bool failed = false;
    auto const ours = [&] {
        auto png = quorval::encode_png_rgba(kWidth, kHeight, pixels);
        failed = failed || !png.has_value();
        if (png)
            g_ours_size = png->size();
        benchmark::DoNotOptimize(png);
    };
    auto const libpng = [&] {
        std::vector<std::uint8_t> out;
        // Once failed is set, the short circuit skips libpng for the remaining rounds; the check
        // after the pairs then discards the timings.
        failed = failed || !libpng_level_one_into(&out, pixels.data());
        g_libpng_size = out.size();
        benchmark::DoNotOptimize(out.data());
    };
    quorval::bench::print_load_average("clipboard_png_bench");
    auto const times = quorval::bench::run_pairs(1, 9, ours, libpng);
    // Checked before printing, so a failed run gives exit status 1 and no summary figures.
    if (failed) {
        std::fprintf(stderr, "an encoder failed\n");
        return 1;
    }
    std::printf("summary: ours %zu bytes, libpng level 1 %zu bytes\n", g_ours_size, g_libpng_size);
    quorval::bench::print_pairs("summary: ours / libpng level 1", "ours", "libpng", times, 1.2);
    return 0;
}
