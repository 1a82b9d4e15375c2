// PNG files to and from 8-bit RGBA pixels, for images that cross the system
// clipboard. libpng stays in the .cpp.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace quorval {

/// Pixels as 8-bit RGBA, row after row, 4 bytes a pixel.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

/// The most a decode may allocate for its pixels; a header that asks for more
/// is refused before any row exists.
inline constexpr std::uint64_t kPngDecodeLimitBytes = std::uint64_t(512) << 20;

/// A PNG file of `rgba` (exactly width x height x 4 bytes) as 8-bit RGBA,
/// written with a fast compression level: clipboard images are large and
/// short-lived, so time matters more than size. Fails with libpng's text.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_png_rgba(
    std::uint32_t width, std::uint32_t height, std::span<std::uint8_t const> rgba);

/// The image of a PNG file (nothing else is recognised) as 8-bit RGBA:
/// palette, grey and 16-bit images are expanded, an image without alpha
/// becomes opaque. Fails with a sentence or libpng's text, and refuses an
/// image needing more than kPngDecodeLimitBytes.
[[nodiscard]] Result<RgbaImage> decode_png_rgba(std::span<std::uint8_t const> bytes);

} // namespace quorval
