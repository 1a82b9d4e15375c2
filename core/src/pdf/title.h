// Whether a text is a believable paper title, and the title read off a PDF's
// first page when its Title property is not: the text set in the largest type
// in the upper part of the page. Nothing here reports errors or logs; a text
// that does not pass, or a page PDFium cannot read, simply gives no title.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorval::pdf {

class Document;

/// The candidate trimmed, without a leading "Microsoft Word - ", with its
/// white space collapsed and one trailing file extension (".pdf", ".docx", ...)
/// dropped; nothing when what is left is shorter than 4 or longer than 300
/// characters, less than half letters, has no word of two letters, is a
/// placeholder ("Untitled", "Document", ...), or has the same alnum_lower_key
/// as `hint` or as any present, non-empty entry of `names`.
[[nodiscard]] std::optional<std::string> clean_pdf_title_candidate(std::string_view candidate,
    std::optional<std::string_view> hint, std::span<std::optional<std::string> const> names);

/// The letters and numbers of `text`, each lower-cased by its full Unicode
/// mapping on its own; everything else dropped. Texts with equal keys name
/// the same thing.
[[nodiscard]] std::string alnum_lower_key(std::string_view text);

/// The text of the first page drawn at 92 % or more of the largest effective
/// font size (font size times the vertical scale of the text matrix) among the
/// characters centred in the upper 45 % of the page, runs that are not
/// adjacent joined by a space and white space collapsed. Nothing for a
/// document without pages, a first page without such text, or a failure.
/// Must run inside the PDF scope that opened `document`.
[[nodiscard]] std::optional<std::string> pdf_largest_font_title(Document const& document);

} // namespace quorval::pdf
