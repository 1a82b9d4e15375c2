// Plain text out of HTML fragments without parsing them: tags are literal
// character sequences here, so these work on pieces of pages and on notes
// that are not whole documents, and they never fail. All work on UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorval::html {

/// Replaces, in this order and one pass each, "&amp;" "&lt;" "&gt;" "&quot;"
/// "&#39;" "&apos;" "&nbsp;" (the last by an ordinary space). No other
/// entity is touched, and "&amp;lt;" ends up as "<".
[[nodiscard]] std::string decode_html_entities(std::string_view text);

/// The text of the first title element within the first 16384 bytes
/// (cut before a character that straddles that point), trimmed, then
/// decoded by `decode_html_entities`. None when there is no complete title
/// element in that window, or its text is empty.
[[nodiscard]] std::optional<std::string> html_page_title(std::string_view html);

/// Readable plain text of a rich-text note: line breaks for the lower-case
/// br, p, div, li and h1-h6 tags, "- " before list items, every tag dropped,
/// entities decoded, trailing white space of lines removed, paragraphs
/// separated by exactly one blank line, no white space at either end.
[[nodiscard]] std::string html_to_text(std::string_view html);

} // namespace quorval::html
