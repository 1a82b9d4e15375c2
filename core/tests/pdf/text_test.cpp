/*
 * Checks the operations on whole PDF files: page text, title, page sizes and frames, and the first
 * page as a PNG. Most tests write a small document with PdfMaker into a fresh folder, call one
 * operation and compare its exact result or error text. The same failures are put to several
 * operations, because they are expected to report an open or load failure in the same words. Calls
 * without a search argument look for the library as the process does, so those tests skip when the
 * environment names none, while tests that pass a search with no library run regardless.
 */
#include "pdf/text.h"

#include "pdf/pdfium.h"
#include "support/named_pipe.h"
#include "support/pdf_maker.h"
#include "support/shared_fixtures.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <png.h>
#include "pdf/qpdf/qpdf_prelude.h"
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quorval::pdf {
namespace {

namespace fs = std::filesystem;

// Only tells whether the tests can run. The path is not handed to the operations, which find the
// library for themselves.
std::optional<fs::path> text_test_engine()
{
    char const* value = std::getenv("PDFIUM_DYNAMIC_LIB_PATH");
    if (!value || !fs::is_regular_file(value))
        return std::nullopt;
    return fs::path(value);
}

// Use it as a statement at the top of a test body, with its own semicolon: GTEST_SKIP returns from
// the function it stands in.
#define QV_TEXT_TEST_NEEDS_ENGINE()                                                                    \
    if (!text_test_engine())                                                                           \
    GTEST_SKIP() << "PDFIUM_DYNAMIC_LIB_PATH names no library: run scripts/install-deps and build"

// A document of one 200 x 100 point page per text, each text (if any) in
// 12 pt Helvetica on the left of the page.
test::PdfMaker text_test_pages(std::vector<std::string> const& texts)
{
    test::PdfMaker pdf;
    for (auto const& text : texts) {
        // The reference matters, as the text must be added to the page inside `pdf` and not to a
        // copy.
        auto& page = pdf.add_page(0, 0, 200, 100);
        if (!text.empty())
            page.text(20, 50, 12, text);
    }
    return pdf;
}

// The context expected before the kind of failure; pdfium_failure joins the two into the full
// message.
std::string const kTextTestOpenFailure = "pdfium load_pdf_from_file";

// Each test gets its own folder, so the fixed file names cannot collide between tests. Within a
// test a second write under the same name takes the place of the first.
class PdfTextTest : public ::testing::Test {
protected:
    fs::path write(test::PdfMaker const& pdf, std::string const& name = "doc.pdf")
    {
        auto const path = folder / name;
        test::write_text(path, pdf.bytes());
        return path;
    }

    // A copy of `pdf` that opens only with the user password "user".
    fs::path write_user_password_pdf(test::PdfMaker const& pdf)
    {
        // QPDF reads from this memory without copying it, so `bytes` is declared before `document`
        // and outlives it.
        auto const bytes = pdf.bytes();
        auto const path = folder / "locked.pdf";
        QPDF document;
        document.processMemoryFile("locked", bytes.data(), bytes.size());
        QPDFWriter writer(document, path.c_str());
        // Every permission is granted, so a refusal can only come from the missing user password
        // and not from a restriction on copying or printing.
        writer.setR6EncryptionParameters("user", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
        writer.write();
        return path;
    }

    test::TempFolder folder { "qv-pdf-text" };
};

// The separator stands between pages whether or not they hold text, so n pages always give n - 1
// of them and a page can be found by counting.
TEST_F(PdfTextTest, PagesAreJoinedByTwoLineFeedsEvenWithoutText)
{
    QV_TEXT_TEST_NEEDS_ENGINE();
    struct PagesCase {
        std::vector<std::string> pages;
        std::string want;
    };
    // "First", "" and "Third" give two separators in a row, which is four line feeds. Trailing
    // empty pages keep theirs. One empty page and no pages at all both give an empty text, and
    // neither is an error.
    PagesCase const cases[] = {
        { { "Only page" }, "Only page" },
        { { "First", "", "Third" }, "First\n\n\n\nThird" },
        { { "First", "", "" }, "First\n\n\n\n" },
        { { "" }, "" },
        { {}, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.pages));
        auto const text = pdf_extract_text_pages(write(text_test_pages(c.pages)).string());
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, c.want);
    }
}

// The text is read page by page without going through Page::text; real
// papers (ligatures, accents, two columns) must come out exactly as the pages'
// own texts joined.
TEST_F(PdfTextTest, TextOfRealPapersIsThePageTextsJoined)
{
    QV_TEXT_TEST_NEEDS_ENGINE();
    fs::path const fixtures = quorval::test::shared_fixture("fixtures/pdf");
    QV_NEED_SHARED_FIXTURE(fixtures);
    for (auto const* name : { "text-3pages_multicolumn.pdf", "text-117pages_GeoTopo-komprimiert.pdf" }) {
        SCOPED_TRACE(name);
        auto const path = fixtures / name;
        // A set of fixtures may lack one of the papers; the other is still checked.
        if (!fs::is_regular_file(path))
            continue;
        auto const joined = with_pdfium([&](Pdfium const& pdfium) -> Result<std::string> {
            auto const document = QV_TRY(pdfium.open_file(path));
            std::string text;
            for (unsigned index = 0; index < document.page_count(); ++index) {
                // Added before each page but the first, which is the same rule that the operation
                // under test has to follow.
                if (index > 0)
                    text += "\n\n";
                text += QV_TRY(document.page(static_cast<std::uint16_t>(index))->text());
            }
            return text;
        });
        ASSERT_TRUE(joined.has_value()) << joined.error();
        // Called after the scope above has ended, because the operation opens a scope of its own
        // and scopes take turns.
        auto const text = pdf_extract_text_pages(path.string());
        ASSERT_TRUE(text.has_value()) << text.error();
        // Rules out that the two texts agree merely because both are empty or cut short.
        EXPECT_GT(text->size(), 1000u);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole papers.
        EXPECT_TRUE(*text == *joined);
    }
}

TEST_F(PdfTextTest, FilesThatDoNotOpenFailWithTheOpenContextAndTheKind)
{
    QV_TEXT_TEST_NEEDS_ENGINE();
    auto const not_pdf = folder / "notes.pdf";
    test::write_text(not_pdf, "just some words, no PDF at all\n");
    EXPECT_EQ(pdf_extract_text_pages(not_pdf.string()).error(), pdfium_failure(kTextTestOpenFailure, PdfiumErrorKind::format));
    EXPECT_EQ(pdf_extract_text_pages((folder / "missing.pdf").string()).error(),
        pdfium_failure(kTextTestOpenFailure, PdfiumErrorKind::file));
}

// Opening a pipe for reading waits until someone opens it for writing, which nobody does here. The
// operations must therefore look at the kind of file before they open it.
TEST_F(PdfTextTest, ANamedPipeIsRefusedWithoutHoldingTheEngineForLaterCalls)
{
    QV_TEXT_TEST_NEEDS_ENGINE();
    auto const pipe = folder / "paper.pdf";
    test::make_named_pipe(pipe);
    auto const refusal = std::string(kTextTestOpenFailure) + ": the named pipe \"" + pipe.string()
        + "\" is not a regular file";
    // Every call takes the process-wide PDF lock; one stuck on the pipe would
    // hold it, and the call after it would wait too.
    auto const good = write(text_test_pages({ "after the pipe" }));
    // The time limit turns a call that hangs into a failure. The last call reads a good file and
    // shows that the refusals left the engine free.
    test::finishes_within(std::chrono::seconds(5), pipe, [&] {
        EXPECT_EQ(pdf_extract_text_pages(pipe.string()).error(), refusal);
        EXPECT_EQ(pdf_title_from_pdfium(pipe.string(), std::nullopt).error(), refusal);
        EXPECT_EQ(pdf_page_sizes(pipe).error(), refusal);
        EXPECT_EQ(pdf_extract_text_pages(good.string()).value(), "after the pipe");
    });
}

TEST_F(PdfTextTest, AUserPasswordPdfFailsEveryOperationWithThePasswordKind)
{
    QV_TEXT_TEST_NEEDS_ENGINE();
    auto pdf = text_test_pages({ "Secret words" });
    // Set before the bytes are made, so the locked file does carry a title and the title operation
    // has something it must not report.
    pdf.info.title = "A Secret Title Here";
    std::vector<fs::path> locked = { write_user_password_pdf(pdf) };
    // A real encrypted file as well, when the shared fixtures are there.
    fs::path const fixture = quorval::test::shared_fixture("fixtures/pdf/encrypted-userpw-aes256_r6-user-password.pdf");
    if (fs::is_regular_file(fixture))
        locked.push_back(fixture);
    auto const want = pdfium_failure(kTextTestOpenFailure, PdfiumErrorKind::password);
    for (auto const& path : locked) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(pdf_extract_text_pages(path.string()).error(), want);
        EXPECT_EQ(pdf_title_from_pdfium(path.string(), std::nullopt).error(), want);
        EXPECT_EQ(pdf_page_sizes(path).error(), want);
        EXPECT_EQ(pdf_page_frames(path).error(), want);
        EXPECT_EQ(pdf_image_for_export(path, 72, folder / "locked.png").error(), want);
        // The refusal has to come before the output file is created, so no empty or partial image
        // is left behind.
        EXPECT_FALSE(fs::exists(folder / "locked.png"));
    }
}

// The document is a good one, so the load failure is the only thing that can go wrong. Each
// operation must pass on the text of pdfium_load_status without adding context.
TEST_F(PdfTextTest, WithoutAnEngineEveryOperationGivesTheLoadFailure)
{
    PdfiumSearch nowhere;
    nowhere.program_folder = folder.path() / "program";
    nowhere.system_name = "libquorval-text-test-no-pdfium.so";
    auto const failure = pdfium_load_status(nowhere);
    ASSERT_TRUE(failure.has_value());
    ASSERT_TRUE(failure->starts_with("PDFium binary not found.")) << *failure;

    auto const path = write(text_test_pages({ "Words" }));
    EXPECT_EQ(pdf_extract_text_pages(path.string(), nowhere).error(), *failure);
    EXPECT_EQ(pdf_title_from_pdfium(path.string(), std::nullopt, nowhere).error(), *failure);
    EXPECT_EQ(pdf_page_sizes(path, nowhere).error(), *failure);
    EXPECT_EQ(pdf_image_for_export(path, 200, folder / "out.png", nowhere).error(), *failure);
    EXPECT_FALSE(fs::exists(folder / "out.png"));
}

TEST_F(PdfTextTest, PageSizesComeFromTheMediaBoxInAnyCornerOrder)
{
    QV_TEXT_TEST_NEEDS_ENGINE();
    test::PdfMaker pdf;
    pdf.add_page();                            // US Letter.
    pdf.add_page(612, 792, 0, 0);              // Reversed corners.
    // The size is the distance between the corners: 400 - 100 = 300 wide and 600 - 200 = 400 high,
    // wherever the box lies.
    pdf.add_page(100, 200, 400, 600);          // Not at the origin.
    pdf.add_page(595.28, 0, 0, 841.89).text(10, 10, 12, "A4 with its x reversed");
    auto const sizes = pdf_page_sizes(write(pdf));
    ASSERT_TRUE(sizes.has_value()) << sizes.error();
    ASSERT_EQ(sizes->size(), 4u);
    EXPECT_EQ((*sizes)[0], PageSize(612, 792));
    EXPECT_EQ((*sizes)[1], PageSize(612, 792));
    EXPECT_EQ((*sizes)[2], PageSize(300, 400));
    // Sizes with fractions are compared with a tolerance, as 595.28 and 841.89 have no exact
    // binary form.
    EXPECT_NEAR((*sizes)[3].first, 595.28, 1e-3);
    EXPECT_NEAR((*sizes)[3].second, 841.89, 1e-3);

    // A document without pages is a valid input and gives an empty list, not an error.
    auto const none = pdf_page_sizes(write(test::PdfMaker {}, "empty.pdf"));
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->empty());
}

// A frame holds the left and bottom edge, the width and height, and the number of clockwise
// quarter turns from 0 to 3.
TEST_F(PdfTextTest, PageFramesGiveTheVisibleBoxAndTheRotation)
{
    QV_TEXT_TEST_NEEDS_ENGINE();
    test::PdfMaker pdf;
    pdf.add_page();                     // US Letter, upright.
    pdf.add_page(612, 792, 0, 0);       // Reversed corners.
    pdf.add_page(100, 200, 400, 600);   // Not at the origin.
    // The crop box decides what is visible: 550 - 50 = 500 wide and 700 - 60 = 640 high, starting
    // at (50, 60).
    pdf.add_page().crop_box = std::array<double, 4> { 50, 60, 550, 700 };
    pdf.add_page().crop_box = std::array<double, 4> { -100, -100, 300, 900 }; // Cut to the media box.
    pdf.add_page().rotate = 90;
    pdf.add_page().rotate = -90;        // Counter-clockwise: three quarter turns clockwise.
    // More than a full turn is reduced: 540 - 360 = 180 degrees, which is 2 quarter turns.
    pdf.add_page().rotate = 540;
    auto const frames = pdf_page_frames(write(pdf));
    ASSERT_TRUE(frames.has_value()) << frames.error();
    // Width and height are those of the box before it is turned: the page rotated by 90 degrees
    // still gives 612 x 792, and a caller has to swap them for display.
    std::vector<PageFrame> const want = {
        { 0, 0, 612, 792, 0 },
        { 0, 0, 612, 792, 0 },
        { 100, 200, 300, 400, 0 },
        { 50, 60, 500, 640, 0 },
        { 0, 0, 300, 792, 0 },
        { 0, 0, 612, 792, 1 },
        { 0, 0, 612, 792, 3 },
        { 0, 0, 612, 792, 2 },
    };
    EXPECT_EQ(*frames, want);

    auto const none = pdf_page_frames(write(test::PdfMaker {}, "empty.pdf"));
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->empty());
}

TEST_F(PdfTextTest, PathsThatAreNotUtf8AreRefusedBeforeTheEngine)
{
    // No engine needed: the path is refused before PDFium is looked for.
    PdfiumSearch nowhere;
    nowhere.system_name = "libquorval-text-test-no-pdfium.so";
    auto const path = folder / "bad-\xff-name.pdf";
    // The message must itself be valid text, so the byte ff is shown as the replacement character
    // U+FFFD.
    auto const want = "non-UTF8 path: " + (folder / "bad-\uFFFD-name.pdf").string();
    EXPECT_EQ(pdf_page_sizes(path, nowhere).error(), want);
    EXPECT_EQ(pdf_image_for_export(path, 200, folder / "out.png", nowhere).error(), want);
}

// The PNG at `path` decoded to 8-bit RGBA.
struct TextTestDecoded {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    std::vector<unsigned char> pixels;

    // Rows are stored from the top without padding, four bytes a pixel. In an image 400 wide,
    // (390, 10) is pixel 4390 and starts at byte 17560. There is no range check, so x and y must
    // lie inside the image.
    unsigned char const* at(png_uint_32 x, png_uint_32 y) const { return &pixels[(y * width + x) * 4]; }
};

std::optional<TextTestDecoded> text_test_decode_png(fs::path const& path)
{
    png_image image {};
    // libpng refuses the structure unless the version is set before the first call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return std::nullopt;
    // Has to stand between the two read calls: the first fills in the file's own format, and
    // PNG_IMAGE_SIZE below works out the buffer from the one set here.
    image.format = PNG_FORMAT_RGBA;
    TextTestDecoded decoded { image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image)) };
    // A row stride of 0 means rows packed without gaps, which is the layout that at() relies on.
    if (!png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return decoded;
}

TEST_F(PdfTextTest, TheFirstPageIsWrittenAsAPngAtTheResolutionAsked)
{
    QV_TEXT_TEST_NEEDS_ENGINE();
    test::PdfMaker pdf;
    // A 200 x 100 point page whose lower-left quarter is covered by heavy type.
    pdf.add_page(0, 0, 200, 100).text(0, 5, 60, "MMMM");
    pdf.add_page(0, 0, 50, 50).text(10, 10, 12, "Second page");
    auto const path = write(pdf);
    auto const png = folder / "page.png";
    // The export must replace a file that already exists, and the decoding below would fail on
    // this text.
    test::write_text(png, "an older file in the way");

    // 144 dpi is two pixels for each point of 1/72 inch, so the page of 200 x 100 points becomes
    // 400 x 200 pixels. The second page has another size, which would show if the wrong page were
    // drawn.
    auto const written = pdf_image_for_export(path, 144, png);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_TRUE(*written);
    auto const image = text_test_decode_png(png);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 400u); // 200 points at 144 dpi.
    EXPECT_EQ(image->height, 200u);
    // The top right corner is white paper, the glyphs of the type dark.
    auto const* paper = image->at(390, 10);
    EXPECT_EQ(std::vector<int>(paper, paper + 4), (std::vector<int> { 255, 255, 255, 255 }));
    int dark = 0;
    // Rows 120 to 199 and columns 0 to 199 are the lowest 40 points of the left half, where the
    // type stands. Of these 16000 pixels more than 1000 must be dark, which leaves room for
    // differences in glyph shapes.
    for (png_uint_32 y = 120; y < 200; ++y) {
        for (png_uint_32 x = 0; x < 200; ++x)
            dark += image->at(x, y)[0] < 64 ? 1 : 0;
    }
    EXPECT_GT(dark, 1000);
    // Only the image is left in the folder: no temporary file of the write.
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder.path()))
        names.push_back(entry.path().filename().string());
    // A directory lists its entries in no fixed order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "doc.pdf", "page.png" }));
}

// Nothing to draw counts as success with the value false, which lets a caller tell it from a
// failed export.
TEST_F(PdfTextTest, ADocumentWithoutPagesWritesNoImage)
{
    QV_TEXT_TEST_NEEDS_ENGINE();
    auto const png = folder / "page.png";
    auto const written = pdf_image_for_export(write(test::PdfMaker {}), 200, png);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_FALSE(*written);
    EXPECT_FALSE(fs::exists(png));
}

TEST_F(PdfTextTest, AnImageThatCannotBeWrittenGivesTheSystemsError)
{
    QV_TEXT_TEST_NEEDS_ENGINE();
    // The document is good and the parent folder of the image is missing. The export must not
    // create that folder, and it passes on the system's error text.
    auto const written = pdf_image_for_export(write(text_test_pages({ "Words" })), 72, folder / "no-folder" / "page.png");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace quorval::pdf
