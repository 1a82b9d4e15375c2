/*
 * Escapes text for HTML in one pass over its bytes, adding to what the caller's string already
 * holds.
 */
#include "base/html.h"

namespace quorval::html {

void append_escaped(std::string& out, std::string_view text, Escape escape)
{
    // In Text mode both quote characters pass through unchanged, so a<"b" gives a&lt;"b".
    bool const quotes = escape == Escape::TextAndQuotes;
    for (char const c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += quotes ? "&quot;" : "\"";
            break;
        case '\'':
            out += quotes ? "&#39;" : "'";
            break;
        default:
            out += c;
        }
    }
}

} // namespace quorval::html
