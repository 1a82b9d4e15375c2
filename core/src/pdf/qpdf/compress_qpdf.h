// The parts of the lossless compressor that work on qpdf's object model and
// on the image streams, built into the qpdf module rather than the core. The
// core reaches them only through the module's entry point (compress_abi.h);
// tests and the fuzz target that link the module call these directly.
//
// qpdf's headers stay out of this one: the selection helpers take qpdf's
// types declared forward, for callers that include qpdf themselves.
#pragma once

#include "base/error.h"
#include "pdf/qpdf/compress_abi.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class QPDF;
class QPDFObjectHandle;

namespace quorval::pdf {

/// Colour components of a ColorSpace value: 1, 3 or 4, or nothing for the
/// spaces the compressor leaves alone (Indexed, Lab, Separation, ...).
[[nodiscard]] QV_QPDF_MODULE_EXPORT std::optional<std::uint8_t> image_color_components(QPDFObjectHandle color_space);
/// Filter is FlateDecode, or an array of exactly that one filter.
[[nodiscard]] QV_QPDF_MODULE_EXPORT bool has_flate_filter_only(QPDFObjectHandle stream_dict);
/// DecodeParms (or one dictionary of a DecodeParms array) has a Predictor entry.
[[nodiscard]] QV_QPDF_MODULE_EXPORT bool has_predictor_parms(QPDFObjectHandle stream_dict);
/// Objects other than cross-reference streams, object streams and the
/// linearization dictionary.
[[nodiscard]] QV_QPDF_MODULE_EXPORT std::uint64_t count_content_objects(QPDF& document);

/// A zlib stream of `data` at level 9; fails with "pdf compress: deflate failed: " and the cause.
[[nodiscard]] QV_QPDF_MODULE_EXPORT Result<std::vector<std::uint8_t>> zlib_deflate_best(
    std::span<std::uint8_t const> data);

/// The decoded bytes of a zlib stream when they are exactly `expected_size`
/// bytes long; nothing on an inflate error or any other length. Reads at most
/// expected_size + 1 decoded bytes.
[[nodiscard]] QV_QPDF_MODULE_EXPORT std::optional<std::vector<std::uint8_t>> zlib_inflate_exact(
    std::span<std::uint8_t const> stored, std::uint64_t expected_size);

/// Each row of `pixels` (rows of `row_length` bytes, `bpp` bytes per pixel)
/// as a PNG filter type byte and the row filtered by the type with the lowest
/// sum of absolute signed bytes; ties go to the lower type.
[[nodiscard]] QV_QPDF_MODULE_EXPORT std::vector<std::uint8_t> png_filter_image(std::span<std::uint8_t const> pixels,
                                                                               std::size_t row_length,
                                                                               std::size_t height, std::size_t bpp);
/// The reverse of png_filter_image; nothing when the length does not fit or a
/// type byte is above 4.
[[nodiscard]] QV_QPDF_MODULE_EXPORT std::optional<std::vector<std::uint8_t>> png_unfilter_image(
    std::span<std::uint8_t const> filtered, std::size_t row_length, std::size_t height, std::size_t bpp);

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

} // namespace quorval::pdf
