// The lossless PDF compressor: 8-bit Flate images stored without a predictor
// are run through PNG row predictors and deflated again at level 9; nothing
// else of the document changes its content. The rewrite is returned only when
// it saves enough and passes every check, the last one through PDFium.
//
// qpdf's headers stay out of this one: callers of the compressor see bytes
// and sizes; the selection helpers that take qpdf objects are declared with
// qpdf's types forward, for tests and the fuzz target that include qpdf.
#pragma once

#include "base/error.h"
#include "pdf/pdfium.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QPDF;
class QPDFObjectHandle;

namespace quorval::pdf {

/// The sizes of one compression.
struct CompressStats {
    std::uint64_t original_size = 0;
    std::uint64_t new_size = 0;
    std::uint64_t images = 0; ///< Image streams re-encoded, at least 1.

    friend bool operator==(CompressStats const&, CompressStats const&) = default;
};

struct CompressedPdf {
    std::vector<std::byte> bytes;
    CompressStats stats;
};

/// What the compressor and its entry points take besides the bytes; the
/// defaults are those of the program.
struct CompressOptions {
    /// Where the verification looks for PDFium; nothing: this process's search.
    std::optional<PdfiumSearch> pdfium_search;
    /// For tests: sees (and may change) the saved rewrite before it is checked.
    std::function<void(std::vector<std::byte>&)> after_save;
    /// For tests: runs in compress_pdf_in_place between the two file stamps.
    std::function<void()> before_second_stamp;
};

/// Nothing when the file is left alone: encrypted, signed, no qualifying
/// image, or too small a saving. An error never carries partial output; a
/// PDFium that cannot be loaded fails with its load failure. Blocking; safe
/// to call from several threads on different inputs.
[[nodiscard]] Result<std::optional<CompressedPdf>> compress_pdf_bytes(std::span<std::byte const> input,
                                                                      CompressOptions const& options = {});

/// Colour components of a ColorSpace value: 1, 3 or 4, or nothing for the
/// spaces the compressor leaves alone (Indexed, Lab, Separation, ...).
[[nodiscard]] std::optional<std::uint8_t> image_color_components(QPDFObjectHandle color_space);
/// Filter is FlateDecode, or an array of exactly that one filter.
[[nodiscard]] bool has_flate_filter_only(QPDFObjectHandle stream_dict);
/// DecodeParms (or one dictionary of a DecodeParms array) has a Predictor entry.
[[nodiscard]] bool has_predictor_parms(QPDFObjectHandle stream_dict);
/// Objects other than cross-reference streams, object streams and the
/// linearization dictionary.
[[nodiscard]] std::uint64_t count_content_objects(QPDF& document);

/// A zlib stream of `data` at level 9; fails with "pdf compress: deflate failed: " and the cause.
[[nodiscard]] Result<std::vector<std::uint8_t>> zlib_deflate_best(std::span<std::uint8_t const> data);

/// The decoded bytes of a zlib stream when they are exactly `expected_size`
/// bytes long; nothing on an inflate error or any other length. Reads at most
/// expected_size + 1 decoded bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> zlib_inflate_exact(std::span<std::uint8_t const> stored,
                                                                          std::uint64_t expected_size);

/// Each row of `pixels` (rows of `row_length` bytes, `bpp` bytes per pixel)
/// as a PNG filter type byte and the row filtered by the type with the lowest
/// sum of absolute signed bytes; ties go to the lower type.
[[nodiscard]] std::vector<std::uint8_t> png_filter_image(std::span<std::uint8_t const> pixels, std::size_t row_length,
                                                         std::size_t height, std::size_t bpp);
/// The reverse of png_filter_image; nothing when the length does not fit or a
/// type byte is above 4.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> png_unfilter_image(std::span<std::uint8_t const> filtered,
                                                                          std::size_t row_length, std::size_t height,
                                                                          std::size_t bpp);

/// A re-encoded image replaces the stored one only when it saves more than 512 bytes.
[[nodiscard]] constexpr bool image_saving_suffices(std::uint64_t new_length, std::uint64_t stored_length)
{
    return new_length + 512 < stored_length;
}
/// A rewrite is kept only when it is at least 65536 bytes shorter than its input.
[[nodiscard]] constexpr bool file_saving_suffices(std::uint64_t rewrite_length, std::uint64_t input_length)
{
    return rewrite_length + 65536 <= input_length;
}

/// The last check of a rewrite, inside one PDF scope: PDFium opens it, finds
/// `page_count` pages, and reads the same first-page text as in `input`
/// (when PDFium can open the input at all).
[[nodiscard]] Result<void> verify_pdf_rewrite(std::span<std::byte const> rewrite, std::span<std::byte const> input,
                                              std::size_t page_count, CompressOptions const& options = {});

/// The text of page 0; empty when there is none or it cannot be read.
[[nodiscard]] std::string first_page_text(Document const& document);

} // namespace quorval::pdf
