/*
 * Builds the match expression in one pass over the UTF-8 text, cutting it at each code point that
 * is neither letter nor number and copying the words between unchanged.
 */
#include "db/fts_query.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quorval::db {

namespace {

bool is_query_word_char(UChar32 c)
{
    if (c < 0) {
        return false; // Bytes that are not UTF-8 separate words.
    }
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
        return true;
    }
    switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<std::string> build_fts_match_query(std::string_view text, std::string_view joiner)
{
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());

    std::string query;
    std::int32_t word_start = -1;
    std::int32_t word_chars = 0;
    // Closes the run that ends before byte word_end, if one is open. word_chars counts code
    // points, not bytes, so a lone "é" is dropped although it takes two bytes.
    auto end_word = [&](std::int32_t word_end) {
        if (word_start >= 0 && word_chars >= 2) {
            if (!query.empty()) {
                query.append(joiner);
            }
            query.push_back('"');
            // A word holds only letters and numbers, so there is no quote in it to escape.
            query.append(text.substr(static_cast<std::size_t>(word_start), static_cast<std::size_t>(word_end - word_start)));
            query.push_back('"');
        }
        word_start = -1;
        word_chars = 0;
    };

    std::int32_t i = 0;
    while (i < length) {
        std::int32_t const start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (!is_query_word_char(c)) {
            // U8_NEXT has already moved i past the separator, so the word ends at start.
            end_word(start);
            continue;
        }
        if (word_start < 0) {
            word_start = start;
        }
        ++word_chars;
    }
    end_word(length);

    if (query.empty()) {
        return std::nullopt;
    }
    // The star lands on the last word kept: "graph n" gives "graph"*, as the one-letter n was
    // dropped.
    query.push_back('*');
    return query;
}

} // namespace quorval::db
