/*
 * Converts between tightly packed 8-bit RGBA pixels and PNG files held in memory, using libpng
 * with callbacks in place of a file. The two public functions own the libpng structs and a
 * PngImageIo, which carries the output vector or input position to the callbacks and the error
 * text back. Helpers that arm setjmp do the libpng work and return false on failure. Decoding
 * takes two of them, so that the size is known and checked before the pixels are allocated.
 */
#include "base/png_image.h"

#include <png.h>

#include <fmt/format.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quorval {

namespace {

// libpng reports an error by jumping back to the setjmp of the call in
// progress. Each setjmp sits in a function of its own whose frames, down to
// any callback, hold only trivially destructible values, so the jump skips no
// destructor; the message is copied here and becomes the caller's error text.
struct PngImageIo {
    char error[256] = {};
    // Tells a refusal by size from a libpng error, as both make the header step return false and
    // only the latter fills `error`.
    bool too_large = false;
    // Encoding.
    std::vector<std::uint8_t>* out = nullptr;
    // Decoding.
    std::uint8_t const* in = nullptr;
    std::size_t in_size = 0;
    std::size_t in_pos = 0;
};

[[noreturn]] void png_image_on_error(png_structp png, png_const_charp message)
{
    // This is the PngImageIo given when the struct was created. Messages over 255 characters are
    // cut to fit.
    auto* io = static_cast<PngImageIo*>(png_get_error_ptr(png));
    std::snprintf(io->error, sizeof io->error, "%s", message != nullptr ? message : "libpng failed");
    png_longjmp(png, 1);
}

void png_image_on_warning(png_structp, png_const_charp) { }

// Turns an allocation failure into a return value, because a C++ exception must not travel through
// libpng's C frames. The caller raises png_error once the catch block has been left.
bool png_image_append(std::vector<std::uint8_t>& out, png_bytep data, png_size_t length) noexcept
{
    try {
        out.insert(out.end(), data, data + length);
        return true;
    } catch (...) {
        return false;
    }
}

void png_image_write(png_structp png, png_bytep data, png_size_t length)
{
    auto* io = static_cast<PngImageIo*>(png_get_io_ptr(png));
    if (!png_image_append(*io->out, data, length))
        png_error(png, "Out of memory for the PNG file.");
}

void png_image_flush(png_structp) { }

void png_image_read(png_structp png, png_bytep data, png_size_t length)
{
    auto* io = static_cast<PngImageIo*>(png_get_io_ptr(png));
    // in_pos never passes in_size, so the subtraction cannot wrap, whereas in_pos + length might.
    if (length > io->in_size - io->in_pos)
        png_error(png, "The PNG data ends early.");
    std::memcpy(data, io->in + io->in_pos, length);
    io->in_pos += length;
}

bool png_image_encode_rows(png_structp png, png_infop info, PngImageIo* io, std::uint32_t width,
    std::uint32_t height, std::uint8_t const* rgba)
{
    // setjmp returns 0 when armed and 1 when png_image_on_error jumps back here, with the message
    // already in io->error.
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, io, png_image_write, png_image_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // zlib's fastest level with the one cheap filter that still helps
    // photographs and screenshots alike; libpng's adaptive filter choice
    // tries all five per row.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    // Compressed data is gathered in 256 KiB pieces, which means fewer calls of png_image_write.
    png_set_compression_buffer_size(png, 1 << 18);
    png_write_info(png, info);
    std::size_t const stride = std::size_t(width) * 4;
    for (std::uint32_t y = 0; y < height; ++y)
        png_write_row(png, rgba + std::size_t(y) * stride);
    png_write_end(png, info);
    return true;
}

bool png_image_read_header(png_structp png, png_infop info, PngImageIo* io, std::uint32_t* width,
    std::uint32_t* height, int* passes)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_read_fn(png, io, png_image_read);
    // The byte limit below decides what is too large, not libpng's default
    // of a million pixels a side.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    *width = png_get_image_width(png, info);
    *height = png_get_image_height(png, info);
    // Even the largest sides fit 64 bits: (2^31 - 1)^2 * 4 is just below 2^64, so a huge header
    // cannot wrap round to a small size.
    if (std::uint64_t(*width) * std::uint64_t(*height) * 4 > kPngDecodeLimitBytes) {
        io->too_large = true;
        return false;
    }
    // The file's own colour type, read before the conversions below. Whatever it is, they must end
    // in four bytes per pixel: expand turns palettes into RGB, small grey depths into 8 bits and
    // tRNS into alpha, and strip_16 halves 16-bit samples.
    int const colour = png_get_color_type(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0)
        png_set_gray_to_rgb(png);
    // Adds opaque alpha only where neither the colour type nor a tRNS chunk supplies one; expand
    // has already made a channel from the latter.
    if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && png_get_valid(png, info, PNG_INFO_tRNS) == 0)
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    *passes = png_set_interlace_handling(png);
    // Applies the conversions to the info struct, so that png_get_rowbytes below reports the
    // converted row.
    png_read_update_info(png, info);
    // png_image_read_rows steps by width * 4, so a longer row would run past the pixel buffer. A
    // 10 pixel wide image must give 40 bytes.
    if (png_get_rowbytes(png, info) != std::size_t(*width) * 4)
        png_error(png, "The PNG rows do not convert to 8-bit RGBA.");
    return true;
}

bool png_image_read_rows(png_structp png, png_infop info, std::uint8_t* pixels, std::uint32_t width,
    std::uint32_t height, int passes)
{
    // Arms a new jump target, since the one set in png_image_read_header died when that function
    // returned.
    if (setjmp(png_jmpbuf(png)))
        return false;
    std::size_t const stride = std::size_t(width) * 4;
    // An interlaced image is read once per pass into the same rows, which
    // libpng fills in step by step.
    for (int pass = 0; pass < passes; ++pass)
        for (std::uint32_t y = 0; y < height; ++y)
            png_read_row(png, pixels + std::size_t(y) * stride, nullptr);
    // Reads on to the end chunk, so a file cut off after its last row still fails.
    png_read_end(png, info);
    return true;
}

struct PngWriteStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Runs in the public function's frame, which the jump never skips, so the structs are freed on
    // errors too. It also copes with a struct that was never created.
    ~PngWriteStructs() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

struct PngReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReadStructs() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

} // namespace

Result<std::vector<std::uint8_t>> encode_png_rgba(
    std::uint32_t width, std::uint32_t height, std::span<std::uint8_t const> rgba)
{
    // A 2x3 image needs exactly 24 bytes; the row loop relies on this, as it does not check the
    // span again.
    if (std::uint64_t(width) * std::uint64_t(height) * 4 != rgba.size())
        return std::unexpected(
            fmt::format("{} bytes are not the pixels of a {}x{} RGBA image.", rgba.size(), width, height));
    std::vector<std::uint8_t> out;
    // Level 1 typically shrinks screen images several times over.
    out.reserve(rgba.size() / 4 + 1024);
    PngImageIo io;
    io.out = &out;
    PngWriteStructs structs;
    structs.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, png_image_on_error, png_image_on_warning);
    if (structs.png != nullptr)
        structs.info = png_create_info_struct(structs.png);
    if (structs.info == nullptr)
        return std::unexpected(std::string("libpng could not start."));
    if (!png_image_encode_rows(structs.png, structs.info, &io, width, height, rgba.data()))
        return std::unexpected(std::string(io.error));
    return out;
}

Result<RgbaImage> decode_png_rgba(std::span<std::uint8_t const> bytes)
{
    // The length is tested first because png_sig_cmp looks at 8 bytes. The signature is not
    // consumed: in_pos stays 0 and libpng reads it again.
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0)
        return std::unexpected(std::string("The data is not a PNG file."));
    PngImageIo io;
    io.in = bytes.data();
    io.in_size = bytes.size();
    PngReadStructs structs;
    structs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, png_image_on_error, png_image_on_warning);
    if (structs.png != nullptr)
        structs.info = png_create_info_struct(structs.png);
    if (structs.info == nullptr)
        return std::unexpected(std::string("libpng could not start."));
    RgbaImage image;
    int passes = 1;
    if (!png_image_read_header(structs.png, structs.info, &io, &image.width, &image.height, &passes)) {
        if (io.too_large)
            return std::unexpected(fmt::format(
                "The image is {}x{} pixels: decoding it would need more than 512 MiB.", image.width, image.height));
        return std::unexpected(std::string(io.error));
    }
    try {
        // The header step has already held this product to the decode limit.
        image.pixels.resize(std::size_t(image.width) * image.height * 4);
    } catch (std::bad_alloc const&) {
        return std::unexpected(std::string("Out of memory for the image's pixels."));
    }
    if (!png_image_read_rows(structs.png, structs.info, image.pixels.data(), image.width, image.height, passes))
        return std::unexpected(std::string(io.error));
    return image;
}

} // namespace quorval
