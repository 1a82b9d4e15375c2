// Whole operations on one PDF file: its text page by page, the evidence for
// its title, the size of its pages and an image of its first page. Each is
// one PDF scope (pdf/pdfium.h): it holds the process-wide PDF lock and a
// freshly loaded PDFium for its whole duration, so all of them block and are
// run on the blocking pool. A PDFium that cannot be loaded gives its load
// failure text unchanged; a file PDFium does not open (damaged, not a PDF,
// protected by a user password) gives "pdfium load_pdf_from_file: " and the
// description of PDFium's error.
#pragma once

#include "base/error.h"
#include "pdf/pdfium.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::pdf {

/// The text of every page in page order, each page after the first preceded
/// by "\n\n" (a page without text still adds its separator). Stops quietly at
/// the first page PDFium cannot load; a page whose text cannot be read fails
/// the whole call with "pdfium page.text(): ...".
[[nodiscard]] Result<std::string> pdf_extract_text_pages(std::string_view path,
    PdfiumSearch const& search = PdfiumSearch::from_process());

/// The document's Title property when it is a believable title that repeats
/// neither `file_name_hint` nor the Producer or Creator property; otherwise
/// the first page's largest-font text when that is believable and does not
/// repeat the hint; otherwise nothing.
[[nodiscard]] Result<std::optional<std::string>> pdf_title_from_pdfium(std::string_view path,
    std::optional<std::string_view> file_name_hint, PdfiumSearch const& search = PdfiumSearch::from_process());

/// Width and height of a page in points.
using PageSize = std::pair<double, double>;

/// The size of every page from its media box (corners in any order), or from
/// PDFium's page size when the page has none; empty for a document without
/// pages. A path that is not valid UTF-8 fails with "non-UTF8 path: {path}"
/// before the lock is taken.
[[nodiscard]] Result<std::vector<PageSize>> pdf_page_sizes(std::filesystem::path const& path,
    PdfiumSearch const& search = PdfiumSearch::from_process());

/// Where a page's content sits as a viewer shows it: the visible box (see
/// Page::visible_box) by its lower-left corner and size in points, and the
/// rotation applied on display. Coordinates that PDF tools record on a page
/// (annotation rectangles) are in the page's own unrotated space, so placing
/// them in the displayed page needs all three.
struct PageFrame {
    double left = 0;
    double bottom = 0;
    double width = 0;
    double height = 0;
    int quarter_turns = 0; ///< Clockwise, 0 to 3.

    friend bool operator==(PageFrame const&, PageFrame const&) = default;
};

/// The frame of every page in page order: the visible box, else the media
/// box (corners in any order), else PDFium's page size from the origin with
/// the rotation taken out; empty for a document without pages. Fails as
/// pdf_page_sizes does.
[[nodiscard]] Result<std::vector<PageFrame>> pdf_page_frames(std::filesystem::path const& path,
    PdfiumSearch const& search = PdfiumSearch::from_process());

/// Renders page 0 at `dpi` dots per inch and writes it to `png` as a PNG,
/// through the atomic write, so no partial file is ever left. False, with
/// nothing written, when the document has no page 0 to render. Fails with
/// "non-UTF8 path: {path}" for a PDF path that is not valid UTF-8, "pdfium
/// render page 0: ...", "png encode page 0: ..." or the system's error text
/// of the write.
[[nodiscard]] Result<bool> pdf_image_for_export(std::filesystem::path const& pdf, float dpi,
    std::filesystem::path const& png, PdfiumSearch const& search = PdfiumSearch::from_process());

} // namespace quorval::pdf
