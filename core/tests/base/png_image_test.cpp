#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/png_image.h"

namespace quorval {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct PngSpec {
    std::uint32_t width = 2;
    std::uint32_t height = 2;
    int colour = PNG_COLOR_TYPE_RGBA;
    int depth = 8;
    std::vector<Bytes> rows; // packed as the PNG stores them (16-bit big-endian)
    std::vector<png_color> palette;
    Bytes palette_alpha;
    bool interlaced = false;
};

void append_to(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// libpng's own writer, so the decoder meets files as other programs make them.
bool write_png_into(PngSpec const& spec, Bytes* out, png_bytep* rows)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append_to, nullptr);
    png_set_IHDR(png, info, spec.width, spec.height, spec.depth, spec.colour,
        spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    if (!spec.palette.empty())
        png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
    if (!spec.palette_alpha.empty())
        png_set_tRNS(png, info, spec.palette_alpha.data(), static_cast<int>(spec.palette_alpha.size()), nullptr);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

Bytes make_png(PngSpec spec)
{
    Bytes out;
    std::vector<png_bytep> rows;
    for (auto& row : spec.rows)
        rows.push_back(row.data());
    EXPECT_TRUE(write_png_into(spec, &out, rows.data()));
    return out;
}

TEST(DecodePngRgba, TurnsEveryColourTypeIntoEightBitRgba)
{
    struct Case {
        char const* name;
        PngSpec spec;
        Bytes want;
    };
    std::vector<Case> const cases = {
        { "palette with a transparent entry",
            { .colour = PNG_COLOR_TYPE_PALETTE, .depth = 8, .rows = { { 0, 1 }, { 2, 0 } },
                .palette = { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 } }, .palette_alpha = { 255, 128 } },
            { 255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 255, 0, 0, 255 } },
        { "grey, 8 bits",
            { .colour = PNG_COLOR_TYPE_GRAY, .depth = 8, .rows = { { 0, 100 }, { 200, 255 } } },
            { 0, 0, 0, 255, 100, 100, 100, 255, 200, 200, 200, 255, 255, 255, 255, 255 } },
        { "grey, 2 bits",
            { .colour = PNG_COLOR_TYPE_GRAY, .depth = 2, .rows = { { 0x10 }, { 0xb0 } } },
            { 0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255 } },
        { "grey with alpha",
            { .colour = PNG_COLOR_TYPE_GRAY_ALPHA, .depth = 8, .rows = { { 10, 0, 20, 50 }, { 30, 100, 40, 255 } } },
            { 10, 10, 10, 0, 20, 20, 20, 50, 30, 30, 30, 100, 40, 40, 40, 255 } },
        { "RGB, 16 bits",
            { .width = 1, .height = 1, .colour = PNG_COLOR_TYPE_RGB, .depth = 16,
                .rows = { { 0x12, 0x34, 0xab, 0xcd, 0xff, 0x00 } } },
            { 0x12, 0xab, 0xff, 255 } },
        { "RGBA, 16 bits",
            { .width = 1, .height = 1, .colour = PNG_COLOR_TYPE_RGBA, .depth = 16,
                .rows = { { 0x01, 0xff, 0x02, 0xff, 0x03, 0xff, 0x80, 0x01 } } },
            { 1, 2, 3, 0x80 } },
        { "RGB, 8 bits",
            { .width = 2, .height = 1, .colour = PNG_COLOR_TYPE_RGB, .depth = 8, .rows = { { 1, 2, 3, 4, 5, 6 } } },
            { 1, 2, 3, 255, 4, 5, 6, 255 } },
        { "RGBA, 8 bits",
            { .width = 1, .height = 2, .colour = PNG_COLOR_TYPE_RGBA, .depth = 8,
                .rows = { { 1, 2, 3, 4 }, { 5, 6, 7, 8 } } },
            { 1, 2, 3, 4, 5, 6, 7, 8 } },
        { "RGB, interlaced",
            { .width = 3, .height = 3, .colour = PNG_COLOR_TYPE_RGB, .depth = 8,
                .rows = { { 1, 1, 1, 2, 2, 2, 3, 3, 3 }, { 4, 4, 4, 5, 5, 5, 6, 6, 6 }, { 7, 7, 7, 8, 8, 8, 9, 9, 9 } },
                .interlaced = true },
            { 1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255, 5, 5, 5, 255, 6, 6, 6, 255, 7, 7, 7, 255, 8, 8,
                8, 255, 9, 9, 9, 255 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const file = make_png(c.spec);
        auto const decoded = decode_png_rgba(file);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->width, c.spec.width);
        EXPECT_EQ(decoded->height, c.spec.height);
        EXPECT_EQ(decoded->pixels, c.want);
    }
}

// A signature, an IHDR with a correct CRC and the head of an IDAT chunk with
// none of its data: a decoder that went on past the header would fail on the
// missing data instead, and one that allocated first would be slow.
Bytes header_only_png(std::uint32_t width, std::uint32_t height)
{
    Bytes out = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13 };
    Bytes chunk = { 'I', 'H', 'D', 'R' };
    for (auto value : { width, height })
        for (int shift = 24; shift >= 0; shift -= 8)
            chunk.push_back(static_cast<std::uint8_t>(value >> shift));
    chunk.insert(chunk.end(), { 8, 6, 0, 0, 0 });
    auto const crc = static_cast<std::uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size())));
    out.insert(out.end(), chunk.begin(), chunk.end());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(crc >> shift));
    out.insert(out.end(), { 0, 0, 0x10, 0, 'I', 'D', 'A', 'T' });
    return out;
}

TEST(DecodePngRgba, RefusesWhatIsNotAWholePng)
{
    auto const good = make_png({ .width = 16, .height = 16, .colour = PNG_COLOR_TYPE_RGB, .depth = 8,
        .rows = std::vector<Bytes>(16, Bytes(48, 7)) });
    Bytes corrupt = good;
    corrupt[20] ^= 0x01; // inside IHDR: its CRC no longer matches
    struct Case {
        char const* name;
        Bytes bytes;
        std::string want; // empty: any text of libpng's
    };
    std::vector<Case> const cases = {
        { "empty", {}, "The data is not a PNG file." },
        { "a JPEG file", { 0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01 },
            "The data is not a PNG file." },
        { "the signature alone", Bytes(good.begin(), good.begin() + 8), "The PNG data ends early." },
        { "cut inside the image data", Bytes(good.begin(), good.begin() + static_cast<long>(good.size()) - 20), "" },
        { "a damaged header", corrupt, "" },
        { "a header past the limit", header_only_png(100000, 100000),
            "The image is 100000x100000 pixels: decoding it would need more than 512 MiB." },
        // One row past the limit: the product is what counts, not each side.
        { "just past the limit", header_only_png(16384, 8193),
            "The image is 16384x8193 pixels: decoding it would need more than 512 MiB." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const started = std::chrono::steady_clock::now();
        auto const decoded = decode_png_rgba(c.bytes);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
        ASSERT_FALSE(decoded.has_value());
        if (c.want.empty())
            EXPECT_FALSE(decoded.error().empty());
        else
            EXPECT_EQ(decoded.error(), c.want);
    }
}

TEST(EncodePngRgba, WritesEightBitRgbaThatDecodesToTheSamePixels)
{
    std::uint32_t const width = 37, height = 5;
    Bytes pixels(std::size_t(width) * height * 4);
    std::uint32_t state = 12345;
    for (auto& byte : pixels) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    auto const file = encode_png_rgba(width, height, pixels);
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_GT(file->size(), 26u);
    EXPECT_EQ((*file)[24], 8) << "bit depth";
    EXPECT_EQ((*file)[25], PNG_COLOR_TYPE_RGBA) << "colour type";
    auto const decoded = decode_png_rgba(*file);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, width);
    EXPECT_EQ(decoded->height, height);
    EXPECT_EQ(decoded->pixels, pixels);
}

TEST(EncodePngRgba, RefusesPixelsThatDoNotFitTheSize)
{
    Bytes const pixels(12);
    auto const short_of = encode_png_rgba(2, 2, pixels);
    ASSERT_FALSE(short_of.has_value());
    EXPECT_EQ(short_of.error(), "12 bytes are not the pixels of a 2x2 RGBA image.");
    auto const empty = encode_png_rgba(0, 0, {});
    ASSERT_FALSE(empty.has_value());
    EXPECT_FALSE(empty.error().empty());
}

} // namespace
} // namespace quorval
