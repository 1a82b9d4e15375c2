// The lossless compressor and its entry points, on PDFs built here with qpdf:
// which images it takes, its thresholds, the files it leaves alone, the checks
// of a rewrite (through PDFium), that the pixels stay the same, and how the
// entry points replace files, share their permits and log.
#include "pdf/compress.h"
#include "pdf/compress_entry.h"
#include "pdf/qpdf/compress_qpdf.h"

#include "base/log_output.h"
#include "base/runtime.h"
#include "base/sha256.h"
#include "support/shared_fixtures.h"
#include "support/temp_folder.h"

#include "pdf/qpdf/qpdf_prelude.h"
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quorval::pdf {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// ---- Building test PDFs ------------------------------------------------------

Bytes compress_test_zlib(Bytes const& data, int level = 6)
{
    // compressBound gives the largest size the result can need, so compress2 has room for any
    // input, an empty one included. `size` goes in as the capacity and comes back as the real
    // length, and the resize below depends on that.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    // EXPECT and not ASSERT, because ASSERT returns from the function without a value and so works
    // only in functions that return void. A failure marks the test and the helper still returns
    // its bytes.
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
    out.resize(size);
    return out;
}

// A smooth gradient with a little noise: what a photo's rows look like to
// deflate (no long repeats), and what PNG predictors shrink well.
Bytes noisy_gradient(std::size_t width, std::size_t height, std::size_t components, std::uint32_t seed = 7)
{
    // The C++ standard fixes the sequence of mt19937 for a given seed, so the same arguments give
    // the same pixels everywhere. The distributions of <random> have no such guarantee, which is
    // why the code below takes plain remainders. The tests that compare hashes rest on this.
    std::mt19937 random(seed);
    Bytes pixels(width * height * components);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t c = 0; c < components; ++c) {
                // In a 500 x 500 image the point x = 250, y = 100, c = 1 gives 100 + 10 + 30 =
                // 140, and the noise then adds 0 to 3. Sums over 255 wrap: with four components
                // the parts can reach 199 + 49 + 90 = 338, which becomes 82.
                auto const base = (x * 200 / width + y * 50 / height + c * 30) % 256;
                pixels[(y * width + x) * components + c] = static_cast<std::uint8_t>(base + random() % 4);
            }
        }
    }
    return pixels;
}

// One image stream as build_pdf will write it. The dictionary and the data are set apart and
// nothing compares them, so a case can make them disagree on purpose, such as one byte more than
// width, height and components call for.
struct TestImage {
    /// The stream dictionary, without Length.
    std::string dict = "/Type /XObject /Subtype /Image /Width 500 /Height 500 /ColorSpace /DeviceRGB "
                       "/BitsPerComponent 8 /Filter /FlateDecode";
    // Raw stream data, already encoded in the form that /Filter in `dict` names. build_pdf writes
    // it as it stands, including bytes after the end of the zlib stream.
    Bytes stored;
    /// Changes the dictionary after it is set from `dict` (references, odd values).
    std::function<void(QPDF&, QPDFObjectHandle&)> adjust;
};

// With its default size this image is one the compressor takes: 500 x 500 is 250,000 pixels, while
// 499 x 500 is refused by the selection test. The seed changes the noise only, so two seeds give
// different files of the same shape.
TestImage rgb_image(std::size_t width = 500, std::size_t height = 500, std::uint32_t seed = 7)
{
    TestImage image;
    image.dict = "/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height "
        + std::to_string(height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode";
    image.stored = compress_test_zlib(noisy_gradient(width, height, 3, seed));
    return image;
}

// What build_pdf puts in a document. It applies the parts in a fixed order: pages with their
// images, extra objects, catalog entries, `adjust`, and last `writer_setup`. A later part can
// therefore change what an earlier one set.
struct TestPdf {
    // All images are drawn on the first page, so a document with no page texts has no images
    // either.
    std::vector<TestImage> images;
    std::vector<std::string> page_texts = { "Hello compressor" };
    /// Extra objects, each parsed in the document (may name "1 0 R" and such).
    std::vector<std::string> extra_objects;
    /// Entries added to the catalog.
    std::string catalog_extra;
    // Called once the whole document stands and before the writer is made, so it can reach the
    // trailer or add objects that cannot be written as text.
    std::function<void(QPDF&)> adjust;
    // Called after the writer's usual settings and just before writing, so it can add to them or
    // override them.
    std::function<void(QPDFWriter&)> writer_setup;
};

// The length comes from size() and not from a terminating zero, so binary text with zero bytes in
// it is copied whole. The result owns its bytes.
std::vector<std::byte> as_bytes(std::string const& text)
{
    auto const* data = reinterpret_cast<std::byte const*>(text.data());
    return { data, data + text.size() };
}

// Builds the document in memory with qpdf and returns the written file. The same spec gives the
// same bytes on each call unless it asks for something random such as encryption, and the tests of
// hashes and exact sizes need that.
std::vector<std::byte> build_pdf(TestPdf const& spec)
{
    QPDF pdf;
    pdf.emptyPDF();
    // One indirect font object serves every page. The pages refer to it by its object number,
    // which unparse() gives further down.
    auto font = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
    QPDFPageDocumentHelper pages(pdf);
    for (std::size_t p = 0; p < spec.page_texts.size(); ++p) {
        auto xobjects = QPDFObjectHandle::newDictionary();
        // The text goes into a PDF literal string without escaping, so a page text must not hold a
        // backslash or an unbalanced parenthesis.
        std::string content = "BT /F1 12 Tf 72 720 Td (" + spec.page_texts[p] + ") Tj ET\n";
        if (p == 0) {
            for (std::size_t i = 0; i < spec.images.size(); ++i) {
                auto const& image = spec.images[i];
                // newStream takes the data as raw bytes. The /Filter entry copied in below only
                // declares how they are encoded; nothing is compressed at this step.
                auto stream = pdf.newStream(std::string(image.stored.begin(), image.stored.end()));
                auto dict = stream.getDict();
                // Parsing with the document as context lets the entries name indirect objects such
                // as "1 0 R"; without it qpdf refuses references.
                auto entries = QPDFObjectHandle::parse(&pdf, "<< " + image.dict + " >>");
                for (auto const& key : entries.getKeys())
                    dict.replaceKey(key, entries.getKey(key));
                // The tag is the image's index in spec.images. Tests find an image by it before
                // and after a rewrite, so they need not assume that object numbers stay the same.
                dict.replaceKey("/QvTag", QPDFObjectHandle::newInteger(static_cast<long long>(i)));
                // Runs after the entries and the tag are in place, so it can replace any of them.
                // It receives the document because an indirect value has to be created there
                // first.
                if (image.adjust)
                    image.adjust(pdf, dict);
                auto const name = "/Im" + std::to_string(i);
                xobjects.replaceKey(name, stream);
                // q and Q keep each image's matrix to itself; without them the scales would
                // multiply from one image to the next. Each image is shifted by 10 units, so the
                // image with index 2 starts at x = 70.
                content += "q 100 0 0 100 " + std::to_string(50 + 10 * i) + " 100 cm " + name + " Do Q\n";
            }
        }
        // font.unparse() gives a reference such as "1 0 R" because the font is indirect, so the
        // pages share one font object. This too needs the document as context for the parse.
        auto resources = QPDFObjectHandle::parse(&pdf, "<< /Font << /F1 " + font.unparse() + " >> >>");
        resources.replaceKey("/XObject", xobjects);
        auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Page /MediaBox [0 0 612 792] >>"));
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents", pdf.newStream(content));
        // `false` adds the page at the end, so the pages keep the order of page_texts.
        pages.addPage(QPDFPageObjectHelper(page), false);
    }
    // Nothing refers to these objects. They reach the file only because the writer below is told
    // to keep unreferenced objects.
    for (auto const& object : spec.extra_objects)
        pdf.makeIndirectObject(QPDFObjectHandle::parse(&pdf, object));
    // The entries are put into the existing catalog one by one, so /Type and /Pages stay unless
    // the spec names them.
    if (!spec.catalog_extra.empty()) {
        auto root = pdf.getRoot();
        auto entries = QPDFObjectHandle::parse(&pdf, "<< " + spec.catalog_extra + " >>");
        for (auto const& key : entries.getKeys())
            root.replaceKey(key, entries.getKey(key));
    }
    if (spec.adjust)
        spec.adjust(pdf);
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // The stored image bytes must reach the file unchanged, padding and broken data included. In
    // its other modes qpdf may decode or re-encode streams, which would spoil the tests that count
    // stored bytes.
    writer.setStreamDataMode(qpdf_s_preserve);
    // By default qpdf writes only what can be reached from the trailer, and spec.extra_objects
    // would vanish.
    writer.setPreserveUnreferencedObjects(true);
    // qpdf otherwise makes the file's /ID from the time among other things. Two builds of one spec
    // would then differ, and so would any hash that depends on the input.
    writer.setStaticID(true);
    if (spec.writer_setup)
        spec.writer_setup(writer);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    // The bytes are copied out, since the writer's buffer is released when this function returns.
    auto const* data = reinterpret_cast<std::byte const*>(buffer->getBuffer());
    return { data, data + buffer->getSize() };
}

// qpdf reads from the caller's buffer and does not copy it, so `bytes` must stay alive and
// unchanged for as long as the returned document is in use.
std::unique_ptr<QPDF> open_test_pdf(std::vector<std::byte> const& bytes)
{
    auto pdf = std::make_unique<QPDF>();
    // Keeps qpdf's warnings about odd files off the error stream. Input that it cannot recover
    // still throws.
    pdf->setSuppressWarnings(true);
    pdf->processMemoryFile("test", reinterpret_cast<char const*>(bytes.data()), bytes.size());
    return pdf;
}

std::string text_of(std::vector<std::byte> const& bytes)
{
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

// The image streams of a document by their QvTag.
std::map<long long, QPDFObjectHandle> tagged_images(QPDF& pdf)
{
    // A missing key reads as a null object, so streams without a tag are passed over with no
    // error. The handles belong to `pdf`, which must outlive the map.
    std::map<long long, QPDFObjectHandle> images;
    for (auto& object : pdf.getAllObjects()) {
        if (object.isStream() && object.getDict().getKey("/QvTag").isInteger())
            images.emplace(object.getDict().getKey("/QvTag").getIntValue(), object);
    }
    return images;
}

// A search that finds no library at once, whatever is installed.
PdfiumSearch missing_pdfium_search()
{
    PdfiumSearch search;
    search.program_folder = std::nullopt;
    // This attempt is the one that the errors name first. Tests expect messages that start with
    // PDFIUM_DYNAMIC_LIB_PATH= and this path, so a change here must be made there too.
    search.env_path = "/nonexistent/quorval-test/libpdfium.so";
    search.system_name = "libquorval-test-missing-pdfium.so";
    search.user_locations = {};
    return search;
}

// Replaces an existing file. The stream is closed on return, so the next step of a test reads the
// whole file.
void write_file(fs::path const& path, std::vector<std::byte> const& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty and does not fail here, so a caller learns of it
// only through a later comparison.
std::vector<std::byte> read_test_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return as_bytes(text);
}

// ---- PNG row filters --------------------------------------------------------------

TEST(PngFilter, TiesGoToTheLowerTypeOnTheFirstRow)
{
    // Zero first row: every filter gives zeros, so None (0) wins.
    Bytes zeros(2 * 3 * 2, 0);
    // Two rows of 6 bytes come back as 14 because each row gets one filter type byte in front.
    // Byte 0 is therefore the type of the first row.
    auto filtered = png_filter_image(zeros, 6, 2, 3);
    ASSERT_EQ(filtered.size(), 14u);
    EXPECT_EQ(filtered[0], 0);

    // One repeated non-zero value over two pixels: Up equals None and Paeth
    // equals Sub above the first row, and Sub scores lowest; the tie with
    // Paeth goes to Sub (1).
    Bytes repeated(6, 0x50);
    // The scores of the one row are: None and Up 6 x 80 = 480, Sub and Paeth 3 x 80 = 240, and
    // Average 240 + 3 x 40 = 360. Sub and Paeth tie at the lowest, and type 1 comes before type 4.
    filtered = png_filter_image(repeated, 6, 1, 3);
    ASSERT_EQ(filtered.size(), 7u);
    EXPECT_EQ(filtered[0], 1);
    EXPECT_EQ(Bytes(filtered.begin() + 1, filtered.end()), (Bytes { 0x50, 0x50, 0x50, 0, 0, 0 }));
}

TEST(PngFilter, ScoresBytesAsSignedValues)
{
    // Row 2 equals row 1 plus 0xFF per byte: Up leaves 0xFF everywhere (score
    // 1 each), which beats None; with unsigned scoring None would win.
    Bytes pixels = { 10, 200, 30, 9, 199, 29 };
    // Each row takes 1 + 3 bytes, so index 4 holds the type of the second row. Signed, Up scores 3
    // there and None scores 9 + 57 + 29 = 95, as 199 counts as -57. Unsigned, it would be 765
    // against 237.
    auto const filtered = png_filter_image(pixels, 3, 2, 1);
    EXPECT_EQ(filtered[4], 2);
}

TEST(PngFilter, RoundTripsEveryRowAndRejectsUnknownTypes)
{
    // The sizes stand for grey, RGB and CMYK at 8 bits a component. A width of 37 keeps the row
    // lengths 37, 111 and 148 off multiples of 16.
    for (std::size_t bpp : { 1u, 3u, 4u }) {
        SCOPED_TRACE(bpp);
        auto const pixels = noisy_gradient(37, 23, bpp);
        auto const filtered = png_filter_image(pixels, 37 * bpp, 23, bpp);
        auto const restored = png_unfilter_image(filtered, 37 * bpp, 23, bpp);
        ASSERT_TRUE(restored.has_value());
        EXPECT_EQ(*restored, pixels);
    }
    // Filter types run from 0 to 4, so the type byte 5 must be refused. The second call also asks
    // for a row of 1 + 4 bytes where the data has only 4, which must not be read past its end.
    Bytes bad = { 5, 1, 2, 3 };
    EXPECT_FALSE(png_unfilter_image(bad, 3, 1, 1).has_value());
    EXPECT_FALSE(png_unfilter_image(bad, 4, 1, 1).has_value());
}

// The row filter written out byte by byte as its rule reads, with no
// shortcuts: what the compressor's faster form must agree with exactly.
Bytes reference_png_filter(Bytes const& pixels, std::size_t row_length, std::size_t height, std::size_t bpp)
{
    Bytes out;
    // The PNG rule takes the row above the first one as all zeros.
    Bytes const zero_row(row_length, 0);
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t const* x = pixels.data() + y * row_length;
        std::uint8_t const* above = y == 0 ? zero_row.data() : x - row_length;
        Bytes rows[5];
        for (auto& row : rows)
            row.resize(row_length);
        for (std::size_t m = 0; m < row_length; ++m) {
            // a is the byte one pixel to the left, b the byte above and c the one above a; left of
            // the first pixel they are 0. With bpp 0 no byte counts as first, so a is x[m] itself
            // and Sub leaves nothing but zeros.
            int const a = m < bpp ? 0 : x[m - bpp];
            int const b = above[m];
            int const c = m < bpp ? 0 : above[m - bpp];
            // Paeth picks the neighbour nearest to a + b - c. For a = 10, b = 20, c = 12 that is
            // 18, the distances are 8, 2 and 6, and b is taken. Ties go to a, then b, then c; a
            // decoder repeats the same choice, so this order must hold exactly.
            int const p = a + b - c;
            int const pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            int const paeth = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            rows[0][m] = x[m];
            // The differences wrap modulo 256 in the cast, as PNG demands, and a decoder undoes
            // them by adding modulo 256.
            rows[1][m] = static_cast<std::uint8_t>(x[m] - a);
            rows[2][m] = static_cast<std::uint8_t>(x[m] - b);
            // The sum is taken as int, so 255 + 255 does not overflow before it is halved. The
            // halving rounds down.
            rows[3][m] = static_cast<std::uint8_t>(x[m] - (a + b) / 2);
            rows[4][m] = static_cast<std::uint8_t>(x[m] - paeth);
        }
        std::size_t best = 0;
        std::uint64_t best_score = 0;
        for (std::size_t f = 0; f < 5; ++f) {
            // The score is the sum of the absolute values of the row's bytes read as signed: 0xFF
            // counts 1 and 0x80 counts 128. A low score means many bytes near zero, which deflate
            // usually packs well.
            std::uint64_t score = 0;
            for (auto const v : rows[f])
                score += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(v))));
            // Strictly less, so that on a tie the lower filter type stays chosen. With `<=` the
            // bytes would still decode but no longer match the compressor's.
            if (f == 0 || score < best_score) {
                best = f;
                best_score = score;
            }
        }
        out.push_back(static_cast<std::uint8_t>(best));
        out.insert(out.end(), rows[best].begin(), rows[best].end());
    }
    return out;
}

TEST(PngFilter, AgreesWithTheRuleOnEveryShape)
{
    // Row lengths around the widths the filter handles at once, every pixel
    // size up to 8 (and 0), rows of noise, of near-equal values (where scores
    // tie), of runs, and of extremes (where Paeth's differences are largest).
    std::mt19937 random(11);
    // All four kinds draw on one generator, or on none for the runs, so the data depends on the
    // order of the loops below. The runs are 7 bytes long, 0xF0 for i = 0 to 6 and 0x10 for 7 to
    // 13, so they drift against most row lengths.
    auto const pattern = [&](std::size_t size, int kind) {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) {
            switch (kind) {
            case 0: data[i] = static_cast<std::uint8_t>(random()); break;
            case 1: data[i] = static_cast<std::uint8_t>(0x80 + random() % 3); break;
            case 2: data[i] = static_cast<std::uint8_t>((i / 7) % 2 ? 0x10 : 0xF0); break;
            default: data[i] = random() % 2 ? 0 : 255; break;
            }
        }
        return data;
    };
    // Some pairs have a pixel larger than the row, such as bpp 8 with a row of 1 byte. There every
    // byte belongs to the first pixel and has no left neighbour at all.
    for (std::size_t bpp : { 0u, 1u, 2u, 3u, 4u, 5u, 8u }) {
        for (std::size_t row_length : { 1u, 2u, 3u, 4u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 100u, 255u, 1023u }) {
            for (int kind = 0; kind < 4; ++kind) {
                SCOPED_TRACE(testing::Message() << "bpp " << bpp << " row " << row_length << " kind " << kind);
                // The first row is filtered against zeros and the other four against a real row
                // above, so both paths are taken for each shape.
                std::size_t const height = 5;
                auto const pixels = pattern(row_length * height, kind);
                // ASSERT ends the test at the first mismatch. There are 7 x 18 x 4 = 504
                // combinations, and one fault would otherwise be reported for many of them.
                ASSERT_EQ(png_filter_image(pixels, row_length, height, bpp),
                    reference_png_filter(pixels, row_length, height, bpp));
                // With bpp 0 a byte is subtracted from itself, so the row cannot be restored. Only
                // the agreement of the two filters is checked there.
                if (bpp == 0)
                    continue;
                // The decoder is fed with the reference's output and not the compressor's, so an
                // error shared by the fast filter and the decoder cannot hide.
                auto const restored = png_unfilter_image(reference_png_filter(pixels, row_length, height, bpp),
                    row_length, height, bpp);
                ASSERT_TRUE(restored.has_value());
                ASSERT_EQ(*restored, pixels);
            }
        }
    }
}

TEST(ZlibDeflateBest, GivesZlibsOwnLevelNineStream)
{
    // The same bytes as zlib's one-call form at level 9, and the same again
    // on a second call.
    for (std::size_t const size : { 0u, 1u, 1000u, 300'000u }) {
        SCOPED_TRACE(size);
        // Three rows of size / 3 + 1 bytes always hold at least `size`: 1002 for 1000, and 3 for
        // 0. The next line cuts them to the exact length.
        auto const data = noisy_gradient(size / 3 + 1, 3, 1);
        Bytes const input(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
        auto const first = zlib_deflate_best(input);
        // The second call must not feel the first one, for instance through deflate state or a
        // buffer that is used again.
        auto const second = zlib_deflate_best(input);
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_EQ(*first, compress_test_zlib(input, 9));
        EXPECT_EQ(*second, *first);
    }
}

TEST(ZlibInflateExact, AcceptsOnlyTheExactLength)
{
    Bytes const data(1000, 7);
    auto const stored = compress_test_zlib(data);
    EXPECT_TRUE(zlib_inflate_exact(stored, 1000).has_value());
    // The data is 1000 bytes long. Asking for 999 must fail because output is left over, and
    // asking for 1001 because the stream ends too soon.
    EXPECT_FALSE(zlib_inflate_exact(stored, 999).has_value());
    EXPECT_FALSE(zlib_inflate_exact(stored, 1001).has_value());
    // A zlib stream ends with a checksum of four bytes, so cutting six removes it and two bytes of
    // the compressed data as well.
    Bytes truncated(stored.begin(), stored.end() - 6);
    EXPECT_FALSE(zlib_inflate_exact(truncated, 1000).has_value());
    // The low four bits of the first byte of a zlib stream name the method, and deflate is 8. 0x42
    // has 2 there, so the header is already refused.
    Bytes garbage(100, 0x42);
    EXPECT_FALSE(zlib_inflate_exact(garbage, 1000).has_value());
}

TEST(CompressThresholds, PerImageAndWholeFileBoundaries)
{
    // The two limits treat their boundary differently. An image must save more than 512 bytes, so
    // 1512 to 1000 is not enough and 1513 is. A file is taken as soon as it saves 65536, so
    // 165,536 to 100,000 is enough.
    EXPECT_FALSE(image_saving_suffices(1000, 1512));
    EXPECT_TRUE(image_saving_suffices(1000, 1513));
    EXPECT_FALSE(file_saving_suffices(100'000, 165'535));
    EXPECT_TRUE(file_saving_suffices(100'000, 165'536));
}

// ---- Selection ------------------------------------------------------------------------

struct SelectionCase {
    char const* name;
    // Receives the image that rgb_image() gives and changes it, or replaces it as a whole.
    std::function<void(TestImage&)> change;
    // Whether the compressor is expected to re-encode the image. As it is the document's only one,
    // this also decides whether there is a rewrite.
    bool reencoded;
};

// Replaces the first occurrence only. The check makes a misspelt `from` show up as a failure;
// otherwise a case could pass on an unchanged dictionary. ASSERT leaves this helper and not the
// calling test.
void replace_in_dict(TestImage& image, std::string const& from, std::string const& to)
{
    auto const at = image.dict.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    image.dict.replace(at, from.size(), to);
}

TEST(CompressSelection, TakesOnlyEightBitFlateImagesWithoutPredictor)
{
    // The strings are captured by value because the returned lambda is kept in a SelectionCase and
    // called after this call has ended.
    auto const set = [](std::string from, std::string to) {
        return [from, to](TestImage& image) { replace_in_dict(image, from, to); };
    };
    auto const add = [](std::string entries) { return [entries](TestImage& image) { image.dict += " " + entries; }; };
    // Each case departs from an image that the first case shows to be accepted, so a refusal can
    // be put down to the change it makes.
    SelectionCase const cases[] = {
        { "500x500 RGB", [](TestImage&) {}, true },
        { "499x500", [](TestImage& image) { image = rgb_image(499, 500); }, false },
        { "width 0", set("/Width 500", "/Width 0"), false },
        { "negative height", set("/Height 500", "/Height -500"), false },
        { "real width", set("/Width 500", "/Width 500.0"), false },
        { "width by reference",
            [](TestImage& image) {
                // The value 500 is right, but a width held by reference is refused. A filter held
                // by reference is accepted further down, so the two must not be resolved in the
                // same way.
                image.adjust = [](QPDF& pdf, QPDFObjectHandle& dict) {
                    dict.replaceKey("/Width", pdf.makeIndirectObject(QPDFObjectHandle::newInteger(500)));
                };
            },
            false },
        { "no filter", [](TestImage& image) { replace_in_dict(image, "/Filter /FlateDecode", ""); }, false },
        { "DCTDecode", set("/Filter /FlateDecode", "/Filter /DCTDecode"), false },
        { "Flate then DCT", set("/Filter /FlateDecode", "/Filter [/FlateDecode /DCTDecode]"), false },
        { "Predictor 1", add("/DecodeParms << /Predictor 1 >>"), false },
        { "Predictor in a parms array", add("/DecodeParms [<< /Predictor 1 >>]"), false },
        { "one-filter array with Colors", [](TestImage& image) {
              // Decode parameters do not rule an image out by themselves; /Predictor does, even
              // with the value 1. An array of a single filter counts like the plain name.
              replace_in_dict(image, "/Filter /FlateDecode", "/Filter [/FlateDecode] /DecodeParms << /Colors 3 >>");
          },
            true },
        { "filter by reference",
            [](TestImage& image) {
                image.adjust = [](QPDF& pdf, QPDFObjectHandle& dict) {
                    dict.replaceKey("/Filter", pdf.makeIndirectObject(QPDFObjectHandle::newName("/FlateDecode")));
                };
            },
            true },
        { "1 bit", set("/BitsPerComponent 8", "/BitsPerComponent 1"), false },
        { "4 bits", set("/BitsPerComponent 8", "/BitsPerComponent 4"), false },
        { "16 bits", set("/BitsPerComponent 8", "/BitsPerComponent 16"), false },
        { "image mask", add("/ImageMask true"), false },
        { "image mask false", add("/ImageMask false"), true },
        { "Indexed", set("/ColorSpace /DeviceRGB", "/ColorSpace [/Indexed /DeviceRGB 1 <000000FFFFFF>]"), false },
        { "Lab", set("/ColorSpace /DeviceRGB", "/ColorSpace [/Lab << /WhitePoint [1 1 1] >>]"), false },
        { "Separation", set("/ColorSpace /DeviceRGB", "/ColorSpace [/Separation /Spot /DeviceGray << >>]"), false },
        { "DeviceN", set("/ColorSpace /DeviceRGB", "/ColorSpace [/DeviceN [/A /B /C] /DeviceRGB << >>]"), false },
        { "array of DeviceRGB", set("/ColorSpace /DeviceRGB", "/ColorSpace [/DeviceRGB]"), false },
        { "CalRGB array", set("/ColorSpace /DeviceRGB", "/ColorSpace [/CalRGB << /WhitePoint [1 1 1] >>]"), true },
        { "ICCBased N 2",
            [](TestImage& image) {
                image.adjust = [](QPDF& pdf, QPDFObjectHandle& dict) {
                    auto profile = pdf.newStream("icc");
                    // Two components are not among the accepted counts. The data, with three bytes
                    // a pixel, would not fit them either.
                    profile.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(2));
                    dict.replaceKey("/ColorSpace",
                        QPDFObjectHandle::newArray({ QPDFObjectHandle::newName("/ICCBased"), profile }));
                };
            },
            false },
        { "ICCBased N 3",
            [](TestImage& image) {
                image.adjust = [](QPDF& pdf, QPDFObjectHandle& dict) {
                    auto profile = pdf.newStream("icc");
                    // With N 3 the image is taken although the profile's data is just the text
                    // "icc", so the choice rests on the component count and not on a readable
                    // profile.
                    profile.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(3));
                    dict.replaceKey("/ColorSpace",
                        QPDFObjectHandle::newArray({ QPDFObjectHandle::newName("/ICCBased"), profile }));
                };
            },
            true },
        { "Type other than XObject", set("/Type /XObject", "/Type /Foo"), false },
        { "data in an outside file", add("/F (image.bin)"), false },
        { "no colour space", [](TestImage& image) { replace_in_dict(image, "/ColorSpace /DeviceRGB", ""); }, false },
        { "one byte more", [](TestImage& image) {
              // 500 x 500 x 3 is 750,000 bytes, and here the stream unpacks to 750,001. The data
              // is valid zlib, so only the comparison of lengths can refuse it.
              auto pixels = noisy_gradient(500, 500, 3);
              pixels.push_back(1);
              image.stored = compress_test_zlib(pixels);
          },
            false },
        { "one byte less", [](TestImage& image) {
              // 749,999 bytes, one too few to fill the last row.
              auto pixels = noisy_gradient(500, 500, 3);
              pixels.pop_back();
              image.stored = compress_test_zlib(pixels);
          },
            false },
        { "not zlib data", [](TestImage& image) { image.stored.assign(700'000, 0x42); }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TestPdf spec;
        spec.images.push_back(rgb_image());
        c.change(spec.images[0]);
        auto const input = build_pdf(spec);
        // The result has two levels. The outer one holds an error when the compression failed; the
        // inner one is empty when the file is left as it is. A refused image is no error, so the
        // outer level must hold a value in every case here.
        auto const result = compress_pdf_bytes(input);
        ASSERT_TRUE(result.has_value()) << result.error();
        if (!c.reencoded) {
            EXPECT_FALSE(result->has_value());
            continue;
        }
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->stats.images, 1u);
        EXPECT_EQ((*result)->stats.original_size, input.size());
        // new_size must describe the very bytes that are returned, not an estimate made before
        // saving.
        EXPECT_EQ((*result)->stats.new_size, (*result)->bytes.size());
        auto output = open_test_pdf((*result)->bytes);
        auto image = tagged_images(*output).at(0);
        auto dict = image.getDict();
        // A filter that came as an array or by reference is written back as the plain name.
        EXPECT_EQ(dict.getKey("/Filter").unparse(), "/FlateDecode");
        // qpdf writes dictionary keys in sorted order, so this text does not depend on the order
        // in which they were set. Predictor 15 means that each row names its own PNG filter in its
        // first byte. The parameters replace the old ones whole.
        EXPECT_EQ(dict.getKey("/DecodeParms").unparse(), "<< /BitsPerComponent 8 /Colors 3 /Columns 500 /Predictor 15 >>");
    }
}

TEST(CompressPixels, EveryImageDecodesToTheSamePixels)
{
    TestPdf spec;
    spec.images.push_back(rgb_image(600, 500, 1));
    TestImage gray;
    // This dictionary has no /Type, which PDF allows to be left out of an image. It is still
    // taken, whereas a /Type other than /XObject is refused.
    gray.dict = "/Subtype /Image /Width 700 /Height 400 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode";
    gray.stored = compress_test_zlib(noisy_gradient(700, 400, 1, 2));
    spec.images.push_back(gray);
    TestImage cmyk;
    cmyk.dict = "/Subtype /Image /Width 501 /Height 503 /ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /FlateDecode";
    cmyk.stored = compress_test_zlib(noisy_gradient(501, 503, 4, 3));
    spec.images.push_back(cmyk);
    TestImage small = rgb_image(100, 100, 4); // Too few pixels: stays as stored.
    spec.images.push_back(small);
    auto const input = build_pdf(spec);

    auto const result = compress_pdf_bytes(input);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    // Four images go in. The first three, with 300,000, 280,000 and 252,003 pixels, are
    // re-encoded.
    EXPECT_EQ((*result)->stats.images, 3u);

    // Both documents read from `input` and `result`, which stay alive to the end of the test.
    auto before = open_test_pdf(input);
    auto after = open_test_pdf((*result)->bytes);
    auto before_images = tagged_images(*before);
    auto after_images = tagged_images(*after);
    ASSERT_EQ(before_images.size(), 4u);
    ASSERT_EQ(after_images.size(), 4u);
    for (auto& [tag, image] : before_images) {
        SCOPED_TRACE(tag);
        // qpdf's own decoder undoes deflate and the predictor on both sides, so the comparison
        // does not lean on the compressor's code for unfiltering.
        auto const want = image.getStreamData(qpdf_dl_generalized);
        auto const got = after_images.at(tag).getStreamData(qpdf_dl_generalized);
        // The sizes are asserted first, because the memcmp below reads want->getSize() bytes from
        // both buffers.
        ASSERT_EQ(got->getSize(), want->getSize());
        EXPECT_EQ(std::memcmp(got->getBuffer(), want->getBuffer(), want->getSize()), 0);
    }
    // Tag 3 is the small image. Raw data is the stream before decoding, so an equal size speaks
    // for the stored form having been kept.
    EXPECT_EQ(after_images.at(3).getRawStreamData()->getSize(), small.stored.size());
}

std::string sha256_of(std::vector<std::byte> const& bytes)
{
    return sha256_hex({ reinterpret_cast<char const*>(bytes.data()), bytes.size() }).value_or("");
}

// Flat panels, one-pixel rules and short dark strokes: a screenshot's rows,
// where deflate meets long repeats and the filters tie often.
Bytes screenshot_pixels(std::size_t width, std::size_t height, std::size_t components, std::uint32_t seed)
{
    std::mt19937 random(seed);
    // Everything not painted below stays at 245, the light background.
    Bytes pixels(width * height * components, 245);
    // Each component is 5 above the one before, so 228 becomes 228, 233, 238. The largest value
    // set is 228 + 15 = 243 with four components, so nothing wraps.
    auto const set = [&](std::size_t x, std::size_t y, std::uint8_t value) {
        for (std::size_t c = 0; c < components; ++c)
            pixels[(y * width + x) * components + c] = static_cast<std::uint8_t>(value + 5 * c);
    };
    // A dark bar covers the top 30 rows and a panel the left fifth, followed by a rule one pixel
    // wide. At width 803 the panel is x = 0 to 159 and the rule x = 160.
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            if (y < 30)
                set(x, y, 40);
            else if (x < width / 5)
                set(x, y, 228);
            else if (x == width / 5)
                set(x, y, 200);
        }
    }
    // Rows of strokes begin at 50 and repeat every 19. A stroke reaches line + 10 at most, so
    // `line + 12 < height` keeps all of them inside the image.
    for (std::size_t line = 50; line + 12 < height; line += 19) {
        for (std::size_t x = width / 5 + 10; x + 10 < width; x += 2 + random() % 5) {
            auto const ink = static_cast<std::uint8_t>(20 + random() % 100);
            // The end of the stroke is drawn anew at each test of the loop condition. Drawing it
            // once before the loop would look the same but shift every later random number, and
            // with them the pixels and the hash fixed below.
            for (std::size_t y = line + random() % 3; y < line + 9 + random() % 3; ++y)
                set(x, y, ink);
        }
    }
    return pixels;
}

// The rewrites the compressor gave before its re-encoding was made faster:
// the output is fixed byte for byte, so any change of these hashes is a
// change of behaviour. A generated document of photo-like and screenshot-like
// images in every colour space taken, widths that are no multiple of 16, one
// image too small to take and two whose saving is too small; and the shared
// PDF fixtures where present.
TEST(CompressRewrite, GivesTheSameBytesAsBefore)
{
    TestPdf spec;
    // The six images bring the tag order 0 to 5. Their sizes, seeds and order all go into the
    // input, so a change to any of them changes the fixed hash.
    spec.images.push_back(rgb_image(640, 480, 21));
    TestImage gray;
    gray.dict = "/Subtype /Image /Width 803 /Height 400 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode";
    gray.stored = compress_test_zlib(screenshot_pixels(803, 400, 1, 22));
    spec.images.push_back(gray);
    TestImage cmyk;
    cmyk.dict = "/Subtype /Image /Width 501 /Height 503 /ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /FlateDecode";
    cmyk.stored = compress_test_zlib(noisy_gradient(501, 503, 4, 23));
    spec.images.push_back(cmyk);
    TestImage screen;
    screen.dict = "/Subtype /Image /Width 613 /Height 457 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode";
    // Stored at level 9 already: its re-encoding saves too little and is dropped.
    screen.stored = compress_test_zlib(screenshot_pixels(613, 457, 3, 24), 9);
    spec.images.push_back(screen);
    spec.images.push_back(rgb_image(100, 100, 25)); // Too few pixels.
    TestImage noise; // Pure noise: no filter saves 513 bytes on it.
    noise.dict = "/Subtype /Image /Width 500 /Height 500 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode";
    {
        std::mt19937 random(26);
        Bytes pixels(500 * 500);
        for (auto& v : pixels)
            v = static_cast<std::uint8_t>(random());
        noise.stored = compress_test_zlib(pixels);
    }
    spec.images.push_back(noise);
    auto const input = build_pdf(spec);
    auto const result = compress_pdf_bytes(input);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    // Counts the RGB, grey and CMYK images. The count is checked next to the hash so that a
    // failure tells a changed selection from changed bytes.
    EXPECT_EQ((*result)->stats.images, 3u);
    // The hash covers the output of zlib too, so a zlib that packs the same data differently can
    // change it although the compressor's own code is the same.
    EXPECT_EQ(sha256_of((*result)->bytes), "a90c3753b5b7609f56751e59d1f4ee16cfc4caed9e428a92b463c2e4a87d2067");

    // A fixture's rewrite is seen as saved, before the whole-file threshold,
    // so that one whose saving is too small still fixes its bytes.
    struct FixtureCase {
        char const* name;
        char const* saved_sha256; ///< Empty: nothing was re-encoded, so nothing saved.
        bool taken;
    };
    // The second entry has a hash but is not taken: it was re-encoded and saved, and then its gain
    // fell short of the limit for the whole file. The others never reach the saving step.
    FixtureCase const fixtures[] = {
        { "flate-image_cmyk-image.pdf", "", false },
        { "info-title_example.pdf", "fef611f0c2e82cfc12d67ec4cc494578181a27094b169ef5ee718ff16edeeb64", false },
        { "text-117pages_GeoTopo-komprimiert.pdf", "", false },
        { "text-3pages_multicolumn.pdf", "", false },
        { "info-title_metadata.pdf", "", false },
        { "signed_signed-once.pdf", "", false },
    };
    fs::path const folder = quorval::test::shared_fixture("fixtures/pdf");
    for (auto const& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        // A fixture that is not there is passed over, so the test then says nothing about it and
        // still succeeds.
        if (!fs::exists(folder / fixture.name))
            continue;
        // Stays empty unless after_save runs, which is what an empty hash in the table stands for.
        std::string saved;
        CompressOptions options;
        options.after_save = [&](std::vector<std::byte>& bytes) { saved = sha256_of(bytes); };
        auto const compressed = compress_pdf_bytes(read_test_file(folder / fixture.name), options);
        ASSERT_TRUE(compressed.has_value()) << compressed.error();
        // The hash comes first and the outcome second. Together they show whether a change lies in
        // the saved bytes or in the decision about them.
        EXPECT_EQ(saved, fixture.saved_sha256);
        EXPECT_EQ(compressed->has_value(), fixture.taken);
    }
}

TEST(CompressThresholds, ImageSavingOfExactly512BytesIsNotEnough)
{
    // The second image is flat: its re-encoded size N is known in advance, and
    // bytes after the end of its zlib stream make the stored length N + 512
    // or N + 513 without changing its pixels.
    std::size_t const width = 500, height = 500;
    Bytes const flat(width * height * 3, 0x40);
    // N is computed here with the same filter and deflate functions that the tests above cover, so
    // the limit is hit exactly whatever size zlib gives.
    auto const reencoded = zlib_deflate_best(png_filter_image(flat, width * 3, height, 3));
    ASSERT_TRUE(reencoded.has_value());
    for (std::size_t const extra : { 512u, 513u }) {
        SCOPED_TRACE(extra);
        TestPdf spec;
        // This image saves enough for the whole file to pass its own limit. Without it a flat
        // image that is left alone would leave no rewrite whose count could be read.
        spec.images.push_back(rgb_image());
        TestImage image = rgb_image();
        image.stored = compress_test_zlib(flat);
        // The resize below must only lengthen the data. If the stored stream were already longer
        // than N + extra, it would be cut and the image refused for another reason.
        ASSERT_LE(image.stored.size(), reencoded->size() + extra);
        image.stored.resize(reencoded->size() + extra, 0xAA);
        spec.images.push_back(image);
        auto const result = compress_pdf_bytes(build_pdf(spec));
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_TRUE(result->has_value());
        // The saving of the second image is exactly `extra`: at 512 only the first image is
        // counted, at 513 both are.
        EXPECT_EQ((*result)->stats.images, extra == 512 ? 1u : 2u);
    }
}

TEST(CompressThresholds, WholeFileSavingMustReach65536Bytes)
{
    // A modest saving from one image; bytes after its zlib stream enlarge the
    // input without changing the rewrite, whose size after_save reports.
    auto const spec_with_padding = [](std::size_t padding) {
        TestPdf spec;
        TestImage image;
        image.dict = "/Subtype /Image /Width 500 /Height 500 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                     "/Filter /FlateDecode";
        // Of the 500 rows only the first 60 hold noise, 30,000 bytes in all, so predictors gain
        // something on this image but much less than 65536 bytes.
        Bytes pixels(500 * 500, 0x30);
        auto const noisy = noisy_gradient(500, 60, 1);
        std::copy(noisy.begin(), noisy.end(), pixels.begin());
        image.stored = compress_test_zlib(pixels);
        image.stored.resize(image.stored.size() + padding, 0xAA);
        spec.images.push_back(image);
        return build_pdf(spec);
    };
    std::size_t rewrite_size = 0;
    CompressOptions options;
    // The hook runs on every compression that saves a rewrite, also when the whole-file limit then
    // turns it down. That is how the size is known for a file that is not taken.
    options.after_save = [&](std::vector<std::byte>& saved) { rewrite_size = saved.size(); };
    auto const plain = spec_with_padding(0);
    ASSERT_TRUE(compress_pdf_bytes(plain, options).has_value());
    ASSERT_GT(rewrite_size, 0u);
    // Guards the subtraction below, which is unsigned and would wrap to a huge padding if the
    // plain file were already past the limit.
    ASSERT_LT(plain.size(), rewrite_size + 65536) << "the image saves too much for this test";

    // Adding padding can lengthen the file by more than the padding itself, since numbers such as
    // /Length may gain a digit. If the file is one byte too long, the difference in the loop wraps
    // to the largest value and adding it lowers the padding by 1. Unsigned arithmetic makes this
    // well defined.
    std::size_t padding = rewrite_size + 65536 - plain.size();
    for (int attempt = 0; attempt < 3 && spec_with_padding(padding).size() != rewrite_size + 65536; ++attempt)
        padding += rewrite_size + 65536 - spec_with_padding(padding).size();
    auto const exact = spec_with_padding(padding);
    // One byte less of padding could in principle also drop a digit somewhere, so the sizes of
    // both files are asserted before they are used.
    auto const one_short = spec_with_padding(padding - 1);
    ASSERT_EQ(exact.size(), rewrite_size + 65536);
    ASSERT_EQ(one_short.size(), rewrite_size + 65535);

    auto const taken = compress_pdf_bytes(exact, options);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    ASSERT_TRUE(taken->has_value());
    // The saving is exactly 65536, and it is counted against the whole input file with its
    // padding.
    EXPECT_EQ((*taken)->stats.new_size + 65536, (*taken)->stats.original_size);
    auto const refused = compress_pdf_bytes(one_short, options);
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_FALSE(refused->has_value());
}

// ---- Files left alone -----------------------------------------------------------------

TEST(CompressLeftAlone, EncryptedFiles)
{
    // With an empty user password qpdf can open the file without asking; with "secret" it cannot.
    // Both must come out as a file left alone, and the second one not as a parse error.
    for (char const* user_password : { "", "secret" }) {
        SCOPED_TRACE(user_password);
        TestPdf spec;
        spec.images.push_back(rgb_image());
        spec.writer_setup = [&](QPDFWriter& writer) {
            // Every permission is granted, so it is the encryption itself that leaves the file
            // alone and not a right that was withheld.
            writer.setR6EncryptionParameters(user_password, "owner", true, true, true, true, true, true,
                qpdf_r3p_full, true);
        };
        auto const result = compress_pdf_bytes(build_pdf(spec));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_FALSE(result->has_value());
    }
}

TEST(CompressLeftAlone, SignedFilesInEveryForm)
{
    struct SignedCase {
        char const* name;
        // These objects are added without anything referring to them, so a signature must be found
        // by looking through the objects and not only by following the form's fields.
        std::vector<std::string> objects;
        std::string catalog;
        bool signed_file;
    };
    // The three cases marked false are near misses: a form with SigFlags 0, a /ByteRange without
    // /Contents, and a signature field without a value. None of them is a signature yet, and the
    // file must still be compressed.
    SignedCase const cases[] = {
        { "signature dictionary", { "<< /Type /Sig /Filter /Adobe.PPKLite >>" }, "", true },
        { "document time-stamp", { "<< /Type /DocTimeStamp >>" }, "", true },
        { "form with SigFlags", {}, "/AcroForm << /Fields [] /SigFlags 3 >>", true },
        { "form with SigFlags 0", {}, "/AcroForm << /Fields [] /SigFlags 0 >>", false },
        { "byte range and contents", { "<< /ByteRange [0 10 20 30] /Contents <00> >>" }, "", true },
        { "byte range alone", { "<< /ByteRange [0 10 20 30] >>" }, "", false },
        { "signature field with a value", { "<< /FT /Sig /T (s) /V << /Filter /Adobe.PPKLite >> >>" }, "", true },
        { "empty signature field", { "<< /FT /Sig /T (s) >>" }, "", false },
        { "signature nested in an array", { "[1 << /Type /Sig >>]" }, "", true },
        { "signature stream dictionary", { "<< /Type /Sig >> stream\nendstream" }, "", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TestPdf spec;
        spec.images.push_back(rgb_image());
        spec.catalog_extra = c.catalog;
        for (auto const& object : c.objects) {
            // qpdf's parse() reads plain objects but no streams, so the text of this case serves
            // only as a mark. The stream itself is made in the document through `adjust`.
            if (object.ends_with("endstream")) {
                spec.adjust = [](QPDF& pdf) {
                    pdf.newStream("sig").getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Sig"));
                };
            } else {
                spec.extra_objects.push_back(object);
            }
        }
        auto const result = compress_pdf_bytes(build_pdf(spec));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(!result->has_value(), c.signed_file);
    }
}

// ---- The rewrite ----------------------------------------------------------------------

// The section that the file's startxref leads to: "xref" for a table, or
// the dictionary of a cross-reference stream.
std::string last_xref_section(std::string const& pdf)
{
    // The last startxref counts, as a file may hold several. The number begins 10 characters on,
    // after "startxref" and its newline, and stoull stops at the end of the digits.
    auto const at = pdf.rfind("startxref\n");
    auto const offset = std::stoull(pdf.substr(at + 10));
    // For a cross-reference stream the text ends at the keyword "stream", just after the
    // dictionary. After a table no such word follows, so find gives npos and substr runs to the
    // end of the file.
    return pdf.substr(offset, pdf.find("stream", offset) - offset);
}

TEST(CompressRewrite, ObjectStreamsComeBackAsPlainObjects)
{
    TestPdf spec;
    spec.images.push_back(rgb_image());
    spec.extra_objects = { "<< /Unreferenced true >>", "[1 2 3]" };
    spec.page_texts = { "First page", "Second page" };
    // Trailer entries other than Size move into the new stream's dictionary.
    spec.adjust = [](QPDF& pdf) {
        // The string holds an escaped parenthesis, a nested pair and ">>", and the dictionary a
        // /Size of its own. Code that searched the trailer for ">>" or /Size as plain text would
        // cut the value short or take the wrong number.
        pdf.getTrailer().replaceKey("/QvExtra", QPDFObjectHandle::parse("<< /Size 3 /Note (a \\) (b) >> c) >>"));
    };
    // Object streams can be indexed only by a cross-reference stream, so this setting gives the
    // input both.
    spec.writer_setup = [](QPDFWriter& writer) { writer.setObjectStreamMode(qpdf_o_generate); };
    auto const input = build_pdf(spec);
    // Makes sure that the input has what the test is about. Otherwise the checks on the output
    // below would pass without showing anything.
    ASSERT_NE(text_of(input).find("/ObjStm"), std::string::npos);
    ASSERT_NE(last_xref_section(text_of(input)).find("/XRef"), std::string::npos);
    auto source = open_test_pdf(input);
    // Taken from the input before compressing. The same count must come out of the rewrite
    // although the object streams are gone from it.
    auto const source_count = count_content_objects(*source);

    auto const result = compress_pdf_bytes(input);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    auto const output = text_of((*result)->bytes);
    EXPECT_EQ(output.find("/ObjStm"), std::string::npos);
    // A dropped container must not stay behind as an empty object with the value null.
    EXPECT_EQ(output.find("null\nendobj"), std::string::npos);
    EXPECT_TRUE(output.starts_with("%PDF-" + source->getPDFVersion() + "\n"));
    // The source's cross-reference stream is replaced by a new one.
    auto const section = last_xref_section(output);
    EXPECT_NE(section.find("/Type /XRef"), std::string::npos) << section;
    // Counts every cross-reference stream in the file, not only the one startxref leads to, so an
    // old one left in the body would be noticed.
    std::size_t xref_streams = 0;
    for (auto at = output.find("/Type /XRef"); at != std::string::npos; at = output.find("/Type /XRef", at + 1))
        ++xref_streams;
    EXPECT_EQ(xref_streams, 1u);
    auto rewritten = open_test_pdf((*result)->bytes);
    EXPECT_EQ(count_content_objects(*rewritten), source_count);
    EXPECT_EQ(rewritten->getAllPages().size(), 2u);
    EXPECT_TRUE(rewritten->getRoot().getKey("/Pages").isDictionary());
    auto trailer = rewritten->getTrailer();
    // The same value as was put in: qpdf sorts the keys and escapes every parenthesis when it
    // writes a string.
    EXPECT_EQ(trailer.getKey("/QvExtra").unparse(), "<< /Note (a \\) \\(b\\) >> c) /Size 3 >>");
    // In a PDF the trailer's /Size is the highest object number plus one. A reader may ignore
    // objects beyond it, so too small a value would lose them.
    EXPECT_EQ(trailer.getKey("/Size").getIntValue(), static_cast<long long>(rewritten->getObjectCount()) + 1);
}

TEST(CompressRewrite, CrossReferenceTableStaysATable)
{
    TestPdf spec;
    spec.images.push_back(rgb_image());
    spec.extra_objects = { "<< /Unreferenced true >>" };
    auto const input = build_pdf(spec);
    auto const result = compress_pdf_bytes(input);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    auto const output = text_of((*result)->bytes);
    // The kind of cross-reference follows the input: a table here, a stream in the test before.
    EXPECT_TRUE(last_xref_section(output).starts_with("xref\n"));
    EXPECT_EQ(output.find("/XRef"), std::string::npos);
    EXPECT_NE(output.find("/Unreferenced true"), std::string::npos);
}

TEST(CompressRewrite, LinearizedFileLosesOnlyItsLinearization)
{
    TestPdf spec;
    spec.images.push_back(rgb_image());
    spec.page_texts = { "One", "Two", "Three" };
    spec.writer_setup = [](QPDFWriter& writer) { writer.setLinearization(true); };
    auto const input = build_pdf(spec);
    // Checks the premise first, so that its absence from the output below means something.
    ASSERT_NE(text_of(input).find("/Linearized"), std::string::npos);
    auto const result = compress_pdf_bytes(input);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(text_of((*result)->bytes).find("/Linearized"), std::string::npos);
    EXPECT_EQ(open_test_pdf((*result)->bytes)->getAllPages().size(), 3u);
}

TEST(CompressRewrite, ChecksOfTheSavedFileFailWithTheirMessages)
{
    TestPdf spec;
    spec.images.push_back(rgb_image());
    spec.page_texts = { "First", "Second" };
    spec.extra_objects = { "<< /Unreferenced true >>" };
    auto const input = build_pdf(spec);
    // Makes an after_save hook that saves the finished rewrite once more with one change, so each
    // later check can be brought to fail on a file that is otherwise valid.
    auto const rewrite_with = [](std::function<void(QPDF&, QPDFWriter&)> change) {
        return [change](std::vector<std::byte>& saved) {
            // This document reads from `saved`, so `saved` may be replaced only after
            // writer.write() is done; the assign at the end relies on that.
            auto pdf = open_test_pdf(saved);
            QPDFWriter writer(*pdf);
            writer.setOutputMemory();
            writer.setStreamDataMode(qpdf_s_preserve);
            // The change sees the document and the writer before anything is written, and can act
            // on either.
            change(*pdf, writer);
            writer.write();
            auto buffer = writer.getBufferSharedPointer();
            auto const* data = reinterpret_cast<std::byte const*>(buffer->getBuffer());
            saved.assign(data, data + buffer->getSize());
        };
    };
    struct CheckCase {
        char const* name;
        std::function<void(std::vector<std::byte>&)> after_save;
        std::string error_prefix;
    };
    // Each case gets past the checks before it and fails at its own. When the checks change their
    // order, these cases are the ones to look at.
    CheckCase const cases[] = {
        { "unreadable", [](std::vector<std::byte>& saved) { saved = as_bytes("not a PDF at all"); },
            "pdf compress: output failed to reparse: " },
        { "page removed", rewrite_with([](QPDF& pdf, QPDFWriter& writer) {
              QPDFPageDocumentHelper pages(pdf);
              pages.removePage(pages.getAllPages().back());
              // The removed page stays in the file as an unreferenced object. Without this setting
              // the extra object of the spec would go too, and the object count would be wrong as
              // well as the page count.
              writer.setPreserveUnreferencedObjects(true);
          }),
            "pdf compress: output page count changed" },
        { "unreferenced object dropped", rewrite_with([](QPDF&, QPDFWriter&) {}), "pdf compress: output lost objects" },
        { "header PDFium cannot read",
            [](std::vector<std::byte>& saved) {
                // The new header is as long as the old one, so no offset moves. qpdf still reads
                // such a file, as the error expected from PDFium shows, so only the check through
                // PDFium can catch it.
                auto const header = as_bytes("%QVF-");
                std::copy(header.begin(), header.end(), saved.begin());
            },
            "pdf compress: pdfium rejected the rewrite: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CompressOptions options;
        options.after_save = c.after_save;
        auto const result = compress_pdf_bytes(input, options);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
        // A prefix that ends in ": " is followed by a library's own words, which are left open.
        // The other messages are compared whole.
        if (!c.error_prefix.ends_with(": ")) {
            EXPECT_EQ(result.error(), c.error_prefix);
        }
    }
}

TEST(CompressRewrite, ParseFailureAndMissingPdfium)
{
    auto const not_pdf = as_bytes("hello, this is not a PDF");
    auto const parsed = compress_pdf_bytes(not_pdf);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().starts_with("pdf compress: parse failed: ")) << parsed.error();

    TestPdf spec;
    spec.images.push_back(rgb_image());
    CompressOptions options;
    // Without PDFium the rewrite cannot be checked, and that is an error. It must not come back as
    // an unchecked rewrite or as a file left alone.
    options.pdfium_search = missing_pdfium_search();
    auto const result = compress_pdf_bytes(build_pdf(spec), options);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("PDFIUM_DYNAMIC_LIB_PATH=/nonexistent/quorval-test/libpdfium.so failed: "))
        << result.error();
}

// ---- Verification through PDFium ----------------------------------------------------------

TEST(VerifyPdfRewrite, ComparesOpeningPageCountAndFirstPageText)
{
    auto const pdf_with = [](std::vector<std::string> texts) {
        TestPdf spec;
        spec.page_texts = std::move(texts);
        return build_pdf(spec);
    };
    auto const input = pdf_with({ "Alpha", "Beta" });
    // The arguments are the rewrite, the input it came from and the page count the rewrite must
    // have.
    EXPECT_TRUE(verify_pdf_rewrite(pdf_with({ "Alpha", "Beta" }), input, 2).has_value());
    // Only page 0 is compared.
    EXPECT_TRUE(verify_pdf_rewrite(pdf_with({ "Alpha", "Gamma" }), input, 2).has_value());
    EXPECT_EQ(verify_pdf_rewrite(pdf_with({ "Omega", "Beta" }), input, 2).error(),
        "pdf compress: first-page text changed");
    // The first page reads the same in both, so the count is the only thing wrong here.
    EXPECT_EQ(verify_pdf_rewrite(pdf_with({ "Alpha" }), input, 2).error(), "pdf compress: pdfium page count changed");
    auto const rejected = verify_pdf_rewrite(as_bytes("%PDF-1.4\ngarbage"), input, 2);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_TRUE(rejected.error().starts_with("pdf compress: pdfium rejected the rewrite: ")) << rejected.error();
    // An input PDFium cannot open passes the text check.
    EXPECT_TRUE(verify_pdf_rewrite(pdf_with({ "Alpha" }), as_bytes("junk"), 1).has_value());
    // No pages at all: both texts are empty.
    EXPECT_TRUE(verify_pdf_rewrite(pdf_with({}), pdf_with({}), 0).has_value());
}

// ---- Entry points ---------------------------------------------------------------------------

std::vector<std::byte> compressible_pdf(std::uint32_t seed = 7)
{
    // One photo-like image saves enough to pass both limits, so the tests below can count on a
    // rewrite. Different seeds give different files.
    TestPdf spec;
    spec.images.push_back(rgb_image(500, 500, seed));
    return build_pdf(spec);
}

TEST(CompressInPlace, ReplacesTheFileWithTheRewrite)
{
    test::TempFolder folder;
    auto const path = folder / "paper.pdf";
    auto const input = compressible_pdf();
    write_file(path, input);
    auto const result = compress_pdf_in_place(path);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->original_size, input.size());
    EXPECT_EQ(fs::file_size(path), (*result)->new_size);
    // A second run finds nothing more to gain.
    auto const again = compress_pdf_in_place(path);
    // The image now carries a /Predictor, which the selection refuses, so a repeated run leaves
    // the file alone.
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(again->has_value());

    // A file that cannot be examined is an error, with its path and the system's reason in the
    // message.
    auto const missing = compress_pdf_in_place(folder / "missing.pdf");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "pdf compress: stat " + (folder / "missing.pdf").string()
            + ": No such file or directory (os error 2)");
}

// A sparse file of `size` bytes: a small PDF at the start, zeros, and a
// trailer at the end that points back to the PDF's cross-reference table,
// so that reading it is quick and parsing it finds a valid document.
void make_sparse_pdf(fs::path const& path, std::uint64_t size)
{
    auto const pdf = text_of(build_pdf(TestPdf {}));
    // The small PDF's own startxref holds the offset of its table. The offset stays valid because
    // the PDF lies at the start of the larger file.
    auto const at = pdf.rfind("startxref\n");
    ASSERT_NE(at, std::string::npos);
    auto const offset = std::stoull(pdf.substr(at + 10));
    std::string const tail = "\nstartxref\n" + std::to_string(offset) + "\n%%EOF\n";
    // O_TRUNC matters because the caller makes both sizes under one name: what the first round
    // left at the end would otherwise remain in the second.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, pdf.data(), pdf.size()), static_cast<ssize_t>(pdf.size()));
    // Writing far past the end leaves a hole that reads as zeros and, where the file system
    // supports it, takes no room on the disk.
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
        static_cast<ssize_t>(tail.size()));
    ::close(fd);
    ASSERT_EQ(fs::file_size(path), size);
}

TEST(CompressInPlace, SkipsFilesAboveTheCap)
{
    test::TempFolder folder;
    // Exactly at the cap the file is still read, and one byte more is skipped. Both end with an
    // empty result, as the small PDF has no image, so only the log tells them apart.
    for (std::uint64_t const size : { kMaxStoredPdfBytes, kMaxStoredPdfBytes + 1 }) {
        SCOPED_TRACE(size);
        auto const path = folder / "big.pdf";
        make_sparse_pdf(path, size);
        // A new capture for each round, so events of one size are not counted for the other.
        log::ScopedCapture capture;
        auto const result = compress_pdf_in_place(path);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_FALSE(result->has_value());
        auto const skipped = capture.sink().find("pdf compress: file too large; skipping", "orvantis_core::pdf::compress");
        if (size == kMaxStoredPdfBytes) {
            EXPECT_TRUE(skipped.empty());
            continue;
        }
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].level, log::Level::Debug);
        EXPECT_EQ(*skipped[0].field("path"), path.string());
        // The file size is logged in bytes: the cap of 536,870,912, which is 512 x 1024 x 1024,
        // plus one.
        EXPECT_EQ(*skipped[0].field("bytes"), "536870913");
    }
}

TEST(CompressInPlace, KeepsAFileChangedWhileCompressing)
{
    test::TempFolder folder;
    auto const path = folder / "paper.pdf";
    write_file(path, compressible_pdf());
    CompressOptions options;
    // Runs after the compression and before the file is examined for the second time, which is
    // when another program's write must be noticed.
    options.before_second_stamp = [&] {
        // The temporary stream is closed at the end of the statement, so the longer file is in
        // place before the second look at it.
        std::ofstream(path, std::ios::app) << "\n% appended by another writer\n";
    };
    // Read before the compression starts, so this is the file as first written. The hook's text is
    // added to its size in the last check.
    auto const changed = read_test_file(path);
    log::ScopedCapture capture;
    auto const result = compress_pdf_in_place(path, options);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->has_value());
    auto const events = capture.sink().find("pdf compress: file changed underneath us; keeping the newer copy",
        "orvantis_core::pdf::compress");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(*events[0].field("path"), path.string());
    // The file has its old length plus the appended text, so the rewrite, made from the older
    // content, has not replaced it.
    EXPECT_EQ(read_test_file(path).size(), changed.size() + std::strlen("\n% appended by another writer\n"));
}

TEST(CompressOnImport, ReturnsTheRewriteOrTheInputAndLogs)
{
    auto const input = compressible_pdf();
    {
        log::ScopedCapture capture;
        // This entry point has no error to return. It always gives back bytes to store, and
        // `stats` says whether they are a rewrite.
        auto const imported = compress_pdf_on_import(input);
        ASSERT_TRUE(imported.stats.has_value());
        EXPECT_LT(imported.bytes.size(), input.size());
        auto const shrank = capture.sink().find("pdf compress: shrank on import", "orvantis_core::pdf::compress");
        ASSERT_EQ(shrank.size(), 1u);
        EXPECT_EQ(shrank[0].level, log::Level::Info);
        EXPECT_EQ(*shrank[0].field("original"), std::to_string(input.size()));
        EXPECT_EQ(*shrank[0].field("new"), std::to_string(imported.bytes.size()));
        EXPECT_EQ(*shrank[0].field("images"), "1");
    }
    {
        log::ScopedCapture capture;
        CompressOptions options;
        options.pdfium_search = missing_pdfium_search();
        auto const imported = compress_pdf_on_import(input, options);
        EXPECT_FALSE(imported.stats.has_value());
        // The failure reaches the caller only through the log at Debug level; the import goes on
        // with exactly the bytes it was given.
        EXPECT_EQ(imported.bytes, input);
        auto const skipped = capture.sink().find("pdf compress: skipped", "orvantis_core::pdf::compress");
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].level, log::Level::Debug);
        EXPECT_TRUE(skipped[0].field("error")->starts_with("PDFIUM_DYNAMIC_LIB_PATH="));
    }
}

TEST(CompressPermits, ServesWaitersInArrivalOrder)
{
    CompressPermits permits(1);
    std::vector<int> order;
    // acquire calls back at once when a permit is free and otherwise keeps the callback. Here 0
    // runs straight away while 1 and 2 wait.
    permits.acquire([&] { order.push_back(0); });
    permits.acquire([&] { order.push_back(1); });
    permits.acquire([&] { order.push_back(2); });
    EXPECT_EQ(order, (std::vector<int> { 0 }));
    // The permit passes directly to the longest waiter, whose callback runs inside release().
    permits.release();
    EXPECT_EQ(order, (std::vector<int> { 0, 1 }));
    // One release for each of the three callbacks that got the permit. The last finds nobody
    // waiting, so the permit becomes available again.
    permits.release();
    permits.release();
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2 }));
    EXPECT_EQ(permits.available(), 1u);

    // The number given is held between 1 and 2: 0 still allows one job, as nothing could run
    // otherwise, and 16 allows no more than 2.
    EXPECT_EQ(rt::default_heavy_job_count(0), 1u);
    EXPECT_EQ(rt::default_heavy_job_count(1), 1u);
    EXPECT_EQ(rt::default_heavy_job_count(2), 2u);
    EXPECT_EQ(rt::default_heavy_job_count(16), 2u);
}

// Says which permits hold a run back: ones made for it, or those the runtime keeps for heavy jobs.
enum class Limit { Own, Runtimes };

// Runs in-place compressions of `files` through compress_pdf_file_async, under
// permits of their own or the runtime's, and returns the most that were
// between their two stamps at once.
int most_at_once(unsigned permit_count, std::size_t files, Limit limit = Limit::Own)
{
    test::TempFolder folder;
    // When the run has permits of its own, the runtime allows 64, so that its limit cannot be the
    // one that shows in the result.
    rt::Runtime runtime(rt::Runtime::Options { .heavy_jobs = limit == Limit::Runtimes ? permit_count : 64 });
    CompressPermits own(permit_count);
    auto& permits = limit == Limit::Own ? own : runtime.heavy_job_permits();
    std::atomic<int> running { 0 };
    std::atomic<int> most { 0 };
    CompressOptions options;
    options.before_second_stamp = [&] {
        int const now = ++running;
        int seen = most.load();
        // Raises `most` to `now` unless it is already as high. A failed exchange loads the current
        // value into `seen`, so the loop ends once another thread has stored a larger one and the
        // maximum is not lost.
        while (now > seen && !most.compare_exchange_weak(seen, now)) { }
        // Holds each job long enough for others to come in beside it. Without the pause a limit
        // that did not work could go unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        --running;
    };
    std::vector<std::future<Result<std::optional<CompressStats>>>> results;
    for (std::size_t i = 0; i < files; ++i) {
        auto const path = folder / ("paper" + std::to_string(i) + ".pdf");
        write_file(path, compressible_pdf(static_cast<std::uint32_t>(i)));
        // The callback owns a share of the promise, which thus lives until the result is set. It
        // also lets the lambda be copied, which a captured std::promise would not.
        auto promise = std::make_shared<std::promise<Result<std::optional<CompressStats>>>>();
        results.push_back(promise->get_future());
        // A null pointer for the permits makes the function use the runtime's.
        compress_pdf_file_async(runtime, path,
            [promise](Result<std::optional<CompressStats>> result) { promise->set_value(std::move(result)); },
            limit == Limit::Own ? &own : nullptr, options);
    }
    for (auto& result : results) {
        // Waits for each job, so the hook, which refers to local variables here, has finished for
        // all of them before they go away.
        auto const value = result.get();
        EXPECT_TRUE(value.has_value() && value->has_value()) << (value ? "" : value.error());
    }
    // Read without waiting any further, so each permit has to be given back before the result is
    // delivered.
    EXPECT_EQ(permits.available(), permit_count);
    return most.load();
}

TEST(CompressFileAsync, OnePermitRunsOneCompressionAtATime)
{
    // With one permit the highest count is exactly 1. With two, jobs may overlap but need not on a
    // busy machine, so only the upper bound is checked.
    EXPECT_EQ(most_at_once(1, 3), 1);
    EXPECT_LE(most_at_once(2, 3), 2);
    EXPECT_EQ(most_at_once(1, 3, Limit::Runtimes), 1) << "without permits of their own, the runtime's limit holds";
}

TEST(CompressFileAsync, ReportsTheLoadFailureAndALostWorker)
{
    test::TempFolder folder;
    auto const path = folder / "paper.pdf";
    auto const input = compressible_pdf();
    write_file(path, input);
    CompressPermits permits(1);
    CompressOptions options;
    options.pdfium_search = missing_pdfium_search();
    {
        rt::Runtime runtime;
        // Local and captured by reference, which holds because get() below waits for the callback
        // before the scope ends.
        std::promise<Result<std::optional<CompressStats>>> promise;
        compress_pdf_file_async(runtime, path,
            [&](Result<std::optional<CompressStats>> result) { promise.set_value(std::move(result)); }, &permits,
            options);
        auto const result = promise.get_future().get();
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with("PDFIUM_DYNAMIC_LIB_PATH=")) << result.error();
        // An error must leave the stored file as it was, byte for byte.
        EXPECT_EQ(read_test_file(path), input);
    }
    {
        rt::Runtime runtime;
        // Shut down beforehand, so the work cannot run. The callback must come all the same, since
        // get() would otherwise wait for good.
        runtime.shutdown();
        std::promise<Result<std::optional<CompressStats>>> promise;
        compress_pdf_file_async(runtime, path,
            [&](Result<std::optional<CompressStats>> result) { promise.set_value(std::move(result)); }, &permits);
        auto const result = promise.get_future().get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "pdf compress: worker panicked: background task failed");
        // The job never ran, yet its permit is back. A lost permit would block every later
        // compression under the same limit.
        EXPECT_EQ(permits.available(), 1u);
    }
}

TEST(CompressDownloaded, StoresTheRewriteOrTheBytesAsDownloaded)
{
    test::TempFolder folder;
    rt::Runtime runtime;
    CompressPermits permits(1);
    auto const input = compressible_pdf();
    // Makes the asynchronous call wait for its result, so that each case below reads like a plain
    // function call.
    auto const store = [&](fs::path const& path, CompressOptions options) {
        std::promise<Result<void>> promise;
        compress_downloaded_pdf(runtime, input, path, [&](Result<void> result) { promise.set_value(std::move(result)); },
            &permits, std::move(options));
        return promise.get_future().get();
    };
    auto const compressed = store(folder / "a.pdf", {});
    ASSERT_TRUE(compressed.has_value()) << compressed.error();
    EXPECT_LT(fs::file_size(folder / "a.pdf"), input.size());

    CompressOptions no_engine;
    no_engine.pdfium_search = missing_pdfium_search();
    // Being unable to compress is not a failure of the download: the bytes are stored as they came
    // and the result is a success.
    auto const unchanged = store(folder / "b.pdf", no_engine);
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error();
    EXPECT_EQ(read_test_file(folder / "b.pdf"), input);

    // The folder does not exist, so neither the rewrite nor the original can be stored. This is an
    // error the caller gets, and the permit is still returned.
    auto const failed = store(folder / "missing-folder" / "c.pdf", {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(permits.available(), 1u);
}

// ---- The qpdf module ----------------------------------------------------------------------

// A module that is missing, of an older version or no library at all fails
// the compression with the reason and writes nothing; the same search finds
// the module once it is there, so a failure is not kept.
TEST(CompressModule, FailsWithTheReasonUntilTheModuleIsThere)
{
    test::TempFolder folder;
    // The module has the same file name in every case, so each case needs a folder of its own.
    for (auto const* name : { "missing", "older", "not-a-library" })
        fs::create_directories(folder / name);
    auto const missing = folder / "missing" / "libquorval_pdf_qpdf.so";
    auto const older = folder / "older" / "libquorval_pdf_qpdf.so";
    // A link gives the other module the expected name without copying it.
    fs::create_symlink(QV_OLD_COMPRESS_MODULE_PATH, older);
    auto const not_library = folder / "not-a-library" / "libquorval_pdf_qpdf.so";
    // The file exists but is no library, so the loader itself must refuse it, and its wording
    // differs between systems.
    write_file(not_library, as_bytes("not a shared library"));
    auto const stored = folder / "paper.pdf";
    auto const input = compressible_pdf();
    write_file(stored, input);

    struct ModuleCase {
        fs::path file;
        std::string error; ///< Ends in ": " when only the start is fixed (the loader's own words follow).
    };
    std::string const prefix = "pdf compress: the qpdf module cannot be loaded: ";
    ModuleCase const cases[] = {
        { missing, prefix + "libquorval_pdf_qpdf.so was not found (looked for " + missing.string() + ")" },
        { older,
            prefix + older.string() + " is a module of another version (it has no quorval_pdf_qpdf_compress_v1)" },
        { not_library, prefix + not_library.string() + ": " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file.string());
        CompressOptions options;
        // The search names this one file only, so a module found elsewhere cannot hide the
        // failure.
        options.module_search = CompressModuleSearch { { c.file } };
        auto const result = compress_pdf_bytes(input, options);
        ASSERT_FALSE(result.has_value());
        if (c.error.ends_with(": "))
            EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        else
            EXPECT_EQ(result.error(), c.error);
        auto const in_place = compress_pdf_in_place(stored, options);
        ASSERT_FALSE(in_place.has_value());
        // Both entry points report the same reason, and the in-place one ends before it touches
        // the file.
        EXPECT_EQ(in_place.error(), result.error());
        EXPECT_EQ(read_test_file(stored), input);
    }

    // Has to come after the loop, whose first case needs this path to be absent. The link then
    // fills the very path that failed before.
    fs::create_symlink(QV_COMPRESS_MODULE_PATH, missing);
    CompressOptions options;
    options.module_search = CompressModuleSearch { { missing } };
    auto const found = compress_pdf_bytes(input, options);
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    // Compressed once more with the usual search. The bytes must be equal, as the way the module
    // was found may not affect its output.
    auto const usual = compress_pdf_bytes(input);
    ASSERT_TRUE(usual.has_value() && usual->has_value());
    EXPECT_EQ((*found)->bytes, (*usual)->bytes);
}

} // namespace
} // namespace quorval::pdf
