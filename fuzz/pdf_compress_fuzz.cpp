// The lossless compressor on hostile bytes, and its PNG row filters.
// Properties: the compressor returns (an error, nothing or a rewrite) without
// a fault, a rewrite is smaller than its input by at least 65536 bytes and
// reports its sizes truly; any rows filtered with png_filter_image come back
// unchanged through png_unfilter_image, and unfiltering arbitrary bytes never
// faults. Verification never reaches a real PDFium here: the search names no
// library, so a candidate rewrite ends in the load failure, quickly.
#include "fuzz_target.h"

#include "pdf/compress.h"
#include "pdf/qpdf/compress_qpdf.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using namespace quorval;

static pdf::CompressOptions const& compress_fuzz_options()
{
    static pdf::CompressOptions const options = [] {
        pdf::CompressOptions made;
        pdf::PdfiumSearch search;
        search.env_path = "/nonexistent/quorval-fuzz/libpdfium.so";
        search.system_name = "libquorval-fuzz-no-pdfium.so";
        made.pdfium_search = search;
        return made;
    }();
    return options;
}

static void check_png_round_trip(std::span<std::uint8_t const> bytes)
{
    if (bytes.size() < 2)
        return;
    std::size_t const bpp = 1 + bytes[0] % 4;
    std::size_t const pixels_per_row = 1 + bytes[1] % 64;
    std::size_t const row_length = bpp * pixels_per_row;
    auto const body = bytes.subspan(2);
    std::size_t const height = body.size() / row_length;
    auto const pixels = body.first(height * row_length);
    auto const filtered = pdf::png_filter_image(pixels, row_length, height, bpp);
    fuzz::check(filtered.size() == (row_length + 1) * height, "filtered rows have a type byte each");
    auto const restored = pdf::png_unfilter_image(filtered, row_length, height, bpp);
    fuzz::check(restored.has_value(), "filtered rows unfilter");
    fuzz::check(std::equal(restored->begin(), restored->end(), pixels.begin(), pixels.end()),
        "filtered rows unfilter to the same pixels");
    // The same bytes read as filtered rows: any type byte above 4 refuses them.
    std::size_t const rows = body.size() / (row_length + 1);
    (void)pdf::png_unfilter_image(body.first(rows * (row_length + 1)), row_length, rows, bpp);
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<std::uint8_t const> const bytes(data, size);
    check_png_round_trip(bytes);
    auto const input = std::as_bytes(bytes);
    auto const result = pdf::compress_pdf_bytes(input, compress_fuzz_options());
    if (result && *result) {
        auto const& rewrite = **result;
        fuzz::check(rewrite.stats.original_size == size, "original size is the input's length");
        fuzz::check(rewrite.stats.new_size == rewrite.bytes.size(), "new size is the rewrite's length");
        fuzz::check(rewrite.stats.new_size + 65536 <= size, "a rewrite saves at least 65536 bytes");
        fuzz::check(rewrite.stats.images >= 1, "a rewrite re-encoded an image");
    }
    return 0;
}
