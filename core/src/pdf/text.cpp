#include "pdf/text.h"

#include "base/atomic_file.h"
#include "base/utf8.h"
#include "pdf/pdfium_api.h"
#include "pdf/title.h"

#include <fmt/core.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorval::pdf {

// The path for a message: bytes that are not UTF-8 become U+FFFD.
static std::string lossy_pdf_path_text(std::filesystem::path const& path)
{
    std::string_view const bytes = path.native();
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();)
        append_utf8(out, next_code_point(bytes, i));
    return out;
}

static std::string non_utf8_path_error(std::filesystem::path const& path)
{
    return "non-UTF8 path: " + lossy_pdf_path_text(path);
}

// The title chooser of the metadata sources, which is the candidate check
// itself: the names are the properties a usable title must not repeat.
static std::optional<std::string> choose_pdf_title(std::string_view candidate, std::optional<std::string_view> file_name,
    std::span<std::optional<std::string> const> further)
{
    return clean_pdf_title_candidate(candidate, file_name, further);
}

namespace {

// Reads the text of one page after another into one growing text. It does
// what Page::text does, minus its costs per page: the text goes straight into
// the result instead of through a string of its own, the UTF-16 buffer is
// kept from page to page, and PDFium is asked for the bounded text once
// instead of once for its length and once more for the text, each of which
// gathers the whole page's text again.
class PageTextAppender {
public:
    Result<void> append(Page const& page, std::string& out)
    {
        auto const& api = page.api();
        FPDF_TEXTPAGE const text_page = api.FPDFText_LoadPage(static_cast<FPDF_PAGE>(page.handle()));
        if (text_page == nullptr)
            return std::unexpected(pdfium_failure("pdfium page.text()", PdfiumErrorKind::unknown));
        double const right = page.width();
        double const top = page.height();
        // Each character adds at most three units (itself or a space, and a
        // line break before it). A full buffer means the guess may have cut
        // the text, and the exact length is asked for after all.
        int const guess = std::max(api.FPDFText_CountChars(text_page), 0) * 3 + 16;
        int got = read(api, text_page, right, top, guess);
        if (got >= guess) {
            int const length = api.FPDFText_GetBoundedText(text_page, 0, top, right, 0, nullptr, 0);
            got = read(api, text_page, right, top, std::max(length, 0));
        }
        append_utf16_as_utf8(out, std::span<std::uint16_t const>(m_units.data(), static_cast<std::size_t>(std::max(got, 0))));
        api.FPDFText_ClosePage(text_page);
        return {};
    }

private:
    int read(PdfiumApi const& api, FPDF_TEXTPAGE text_page, double right, double top, int length)
    {
        // One unit more than asked for: some versions write a terminator.
        if (m_units.size() < static_cast<std::size_t>(length) + 1)
            m_units.resize(static_cast<std::size_t>(length) + 1);
        int got = std::clamp(api.FPDFText_GetBoundedText(text_page, 0, top, right, 0, m_units.data(), length), 0, length);
        // Given room, PDFium copies the text's terminator too and counts it;
        // the text itself never holds a NUL.
        if (got > 0 && m_units[static_cast<std::size_t>(got) - 1] == 0)
            --got;
        return got;
    }

    std::vector<unsigned short> m_units;
};

} // namespace

Result<std::string> pdf_extract_text_pages(std::string_view path, PdfiumSearch const& search)
{
    return with_pdfium(search, [&](Pdfium const& pdfium) -> Result<std::string> {
        auto const document = QV_TRY(pdfium.open_file(std::filesystem::path(path)));
        std::string text;
        PageTextAppender appender;
        for (unsigned index = 0, count = document.page_count(); index < count; ++index) {
            auto const page = document.page(static_cast<std::uint16_t>(index));
            if (!page)
                break;
            if (index > 0)
                text += "\n\n";
            QV_TRY(appender.append(*page, text));
        }
        return text;
    });
}

Result<std::optional<std::string>> pdf_title_from_pdfium(std::string_view path,
    std::optional<std::string_view> file_name_hint, PdfiumSearch const& search)
{
    return with_pdfium(search, [&](Pdfium const& pdfium) -> Result<std::optional<std::string>> {
        auto const document = QV_TRY(pdfium.open_file(std::filesystem::path(path)));
        std::optional<std::string> const names[] = { document.meta_text("Producer"), document.meta_text("Creator") };
        if (auto const title = document.meta_text("Title")) {
            if (auto chosen = choose_pdf_title(*title, file_name_hint, names))
                return chosen;
        }
        // The properties say who made the file, not what is on its first
        // page, so the page's own text is compared with the hint alone.
        auto const largest = pdf_largest_font_title(document);
        if (!largest)
            return std::nullopt;
        return choose_pdf_title(*largest, file_name_hint, {});
    });
}

Result<std::vector<PageSize>> pdf_page_sizes(std::filesystem::path const& path, PdfiumSearch const& search)
{
    if (!is_valid_utf8(path.native()))
        return std::unexpected(non_utf8_path_error(path));
    std::vector<PageSize> sizes;
    QV_TRY(with_pdfium(search, [&](Pdfium const& pdfium) -> Result<void> {
        auto const document = QV_TRY(pdfium.open_file(path));
        sizes.reserve(document.page_count());
        for (unsigned index = 0, count = document.page_count(); index < count; ++index) {
            auto const page = document.page(static_cast<std::uint16_t>(index));
            if (!page)
                break;
            if (auto const box = page->media_box())
                sizes.emplace_back(std::fabs(box->right - box->left), std::fabs(box->top - box->bottom));
            else
                sizes.emplace_back(page->width(), page->height());
        }
        return {};
    }));
    return sizes;
}

Result<std::vector<PageFrame>> pdf_page_frames(std::filesystem::path const& path, PdfiumSearch const& search)
{
    if (!is_valid_utf8(path.native()))
        return std::unexpected(non_utf8_path_error(path));
    std::vector<PageFrame> frames;
    QV_TRY(with_pdfium(search, [&](Pdfium const& pdfium) -> Result<void> {
        auto const document = QV_TRY(pdfium.open_file(path));
        frames.reserve(document.page_count());
        for (unsigned index = 0, count = document.page_count(); index < count; ++index) {
            auto const page = document.page(static_cast<std::uint16_t>(index));
            if (!page)
                break;
            PageFrame frame;
            frame.quarter_turns = page->quarter_turns();
            auto box = page->visible_box();
            if (!box)
                box = page->media_box();
            if (box) {
                frame.left = std::min(box->left, box->right);
                frame.bottom = std::min(box->bottom, box->top);
                frame.width = std::fabs(box->right - box->left);
                frame.height = std::fabs(box->top - box->bottom);
            } else {
                // PDFium's page size is the displayed one: a quarter turn swaps it.
                bool const turned = frame.quarter_turns % 2 == 1;
                frame.width = turned ? page->height() : page->width();
                frame.height = turned ? page->width() : page->height();
            }
            frames.push_back(frame);
        }
        return {};
    }));
    return frames;
}

// The image as PNG bytes, through libpng's simplified writer, which reports
// failures in the image's message instead of through setjmp.
static Result<std::vector<std::byte>> encode_rgba_png(RgbaImage const& image)
{
    auto const row_bytes = static_cast<std::size_t>(image.width) * 4;
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() < row_bytes * static_cast<std::size_t>(image.height))
        return std::unexpected(fmt::format("bitmap of {}x{} pixels holds {} bytes", image.width, image.height,
            image.pixels.size()));
    png_image png {};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
    std::vector<std::byte> bytes(size);
    if (!png_image_write_to_memory(&png, bytes.data(), &size, /*convert_to_8_bit=*/0, image.pixels.data(),
            /*row_stride=*/0, /*colormap=*/nullptr)) {
        std::string message = png.message;
        png_image_free(&png);
        return std::unexpected(std::move(message));
    }
    bytes.resize(size);
    return bytes;
}

Result<bool> pdf_image_for_export(std::filesystem::path const& pdf, float dpi, std::filesystem::path const& png,
    PdfiumSearch const& search)
{
    if (!is_valid_utf8(pdf.native()))
        return std::unexpected(non_utf8_path_error(pdf));
    constexpr unsigned kExportPage = 0;
    auto const rendered = QV_TRY(with_pdfium(search, [&](Pdfium const& pdfium) -> Result<std::optional<RgbaImage>> {
        auto const document = QV_TRY(pdfium.open_file(pdf));
        auto const page = document.page(kExportPage);
        if (!page)
            return std::nullopt;
        float const scale = dpi / 72.0f;
        auto image = page->render(scale, scale);
        if (!image)
            return std::unexpected(fmt::format("pdfium render page {}: {}", kExportPage, image.error()));
        return std::optional<RgbaImage>(std::move(*image));
    }));
    if (!rendered)
        return false;
    // The bitmap is ours once rendered: encoding and writing it outside the
    // scope keeps the process-wide PDF lock only as long as PDFium is in use.
    auto encoded = encode_rgba_png(*rendered);
    if (!encoded)
        return std::unexpected(fmt::format("png encode page {}: {}", kExportPage, encoded.error()));
    auto written = files::atomic_write_blocking(png, std::span<std::byte const>(*encoded));
    if (!written)
        return std::unexpected(written.error().text());
    return true;
}

} // namespace quorval::pdf
