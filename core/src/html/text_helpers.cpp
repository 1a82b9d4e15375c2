/*
 * Extracts text from HTML by searching and replacing character sequences, with no tree built. Both
 * html_page_title and html_to_text cut the markup away first and call decode_html_entities on what
 * remains, so a decoded "<" is never taken for the start of a tag. The functions share no state
 * and return new strings.
 */
#include "html/text_helpers.h"

#include "base/text.h"
#include "base/utf8.h"

#include <array>
#include <utility>

namespace quorval::html {

namespace {

constexpr std::size_t kTitleWindowBytes = 16384;

// Copies the text between matches and continues after each match, so a replacement is never
// searched again: "&amp;amp;" becomes "&amp;". The piece to find must not be empty, or the search
// would never advance.
std::string replace_every_html_piece(std::string_view text, std::string_view from, std::string_view to)
{
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, start)) {
        result.append(text.substr(start, found - start));
        result.append(to);
        start = found + from.size();
    }
    result.append(text.substr(start));
    return result;
}

bool is_title_cut_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string_view trim_line_end_white_space(std::string_view text)
{
    std::string_view const trimmed = trim_unicode_white_space(text);
    if (trimmed.empty()) {
        // Returned early because the subtraction below needs a trimmed view that points into text,
        // which an empty one need not do.
        return {};
    }
    // Only the end goes: leading white space of a line is kept.
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

} // namespace

std::string decode_html_entities(std::string_view text)
{
    // "&amp;" comes first, so "&amp;lt;" becomes "<": the order is part of
    // the behaviour.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEntities { {
        { "&amp;", "&" },
        { "&lt;", "<" },
        { "&gt;", ">" },
        { "&quot;", "\"" },
        { "&#39;", "'" },
        { "&apos;", "'" },
        { "&nbsp;", " " },
    } };
    std::string result(text);
    for (auto const& [entity, replacement] : kEntities) {
        if (result.find(entity) != std::string::npos) {
            result = replace_every_html_piece(result, entity, replacement);
        }
    }
    return result;
}

std::optional<std::string> html_page_title(std::string_view html)
{
    std::string_view window = html.substr(0, kTitleWindowBytes);
    if (html.size() > kTitleWindowBytes) {
        // A UTF-8 character has at most three continuation bytes; more in a
        // row are not UTF-8, and the cut then stays where it is.
        std::size_t end = kTitleWindowBytes;
        // Index end is valid because the page is longer than the window. If a three-byte character
        // starts at 16383, the byte at 16384 is a continuation byte, end moves to 16383 and the
        // character is left out whole.
        while (end > kTitleWindowBytes - 3 && is_title_cut_continuation(html[end])) {
            --end;
        }
        if (!is_title_cut_continuation(html[end])) {
            window = html.substr(0, end);
        }
    }
    // Offsets found in the lowered copy are applied to window below, so lowering must keep every
    // byte at its place.
    std::string const lower = text::ascii_lower(window);
    std::size_t const open = lower.find("<title");
    if (open == std::string::npos) {
        return std::nullopt;
    }
    // The search for ">" starts after the six characters of "<title", so attributes on the tag are
    // passed over.
    std::size_t const open_end = lower.find('>', open + 6);
    if (open_end == std::string::npos) {
        return std::nullopt;
    }
    std::size_t const start = open_end + 1;
    std::size_t const close = lower.find("</title>", start);
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::string title = decode_html_entities(trim_unicode_white_space(window.substr(start, close - start)));
    if (title.empty()) {
        return std::nullopt;
    }
    return title;
}

std::string html_to_text(std::string_view html)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kBreaks { {
        { "<br/>", "\n" },
        { "<br>", "\n" },
        { "<br />", "\n" },
        { "</p>", "\n\n" },
        { "</div>", "\n\n" },
        { "</li>", "\n" },
        { "<li>", "- " },
        { "</h1>", "\n\n" },
        { "</h2>", "\n\n" },
        { "</h3>", "\n\n" },
        { "</h4>", "\n\n" },
        { "</h5>", "\n\n" },
        { "</h6>", "\n\n" },
    } };
    // Done before the tags are stripped, since the line structure would be lost with them.
    std::string text(html);
    for (auto const& [tag, replacement] : kBreaks) {
        if (text.find(tag) != std::string::npos) {
            text = replace_every_html_piece(text, tag, replacement);
        }
    }

    std::string bare;
    bare.reserve(text.size());
    bool in_tag = false;
    for (char const c : text) {
        // A "<" that is never closed drops everything after it, and a ">" is dropped even outside
        // a tag.
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            bare.push_back(c);
        }
    }
    std::string const decoded = decode_html_entities(bare);

    std::string result;
    result.reserve(decoded.size());
    bool after_blank = false;
    std::string_view rest = decoded;
    // Runs of blank lines shrink to one. "<p>a</p><p>b</p>" arrives as "a", two breaks, "b", two
    // breaks; the second blank line at the end is skipped and the final trim removes the remaining
    // breaks, leaving a and b with one blank line between them.
    while (true) {
        std::size_t const line_end = rest.find('\n');
        std::string_view const line = trim_line_end_white_space(rest.substr(0, line_end));
        if (!line.empty()) {
            result.append(line);
            result.push_back('\n');
            after_blank = false;
        } else if (!after_blank) {
            result.push_back('\n');
            after_blank = true;
        }
        if (line_end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(line_end + 1);
    }
    return std::string(trim_unicode_white_space(result));
}

} // namespace quorval::html
