#include "universe/readme_text.h"

#include "base/text.h"
#include "base/utf8.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace quorval::universe {

namespace {

bool is_white_space(UChar32 c)
{
    return c >= 0 && u_isUWhiteSpace(c);
}

} // namespace

std::string_view trim_white_space_end(std::string_view text)
{
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_white_space(static_cast<UChar32>(next_code_point(text, i)))) {
            end = i;
        }
    }
    return text.substr(0, end);
}

std::string_view last_word(std::string_view text)
{
    std::size_t word_start = 0;
    std::size_t word_end = 0;
    bool in_word = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t const start = i;
        if (is_white_space(static_cast<UChar32>(next_code_point(text, i)))) {
            in_word = false;
            continue;
        }
        if (!in_word) {
            word_start = start;
            in_word = true;
        }
        word_end = i;
    }
    return text.substr(word_start, word_end - word_start);
}

std::strong_ordering compare_names_ci(std::string_view a, std::string_view b)
{
    if (auto const folded = text::unicode_lower(a).compare(text::unicode_lower(b)); folded != 0) {
        return folded < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    auto const exact = a.compare(b);
    if (exact == 0) {
        return std::strong_ordering::equal;
    }
    return exact < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
}

std::string utf8_lossy(std::string_view text)
{
    if (is_valid_utf8(text)) {
        return std::string(text);
    }
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad_length = 0;
        std::size_t const length = utf8_sequence_length(text, i, bad_length);
        if (length == 0) {
            append_utf8(out, U'\uFFFD');
            i += std::max<std::size_t>(bad_length, 1);
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

} // namespace quorval::universe
