/*
 * Turns an author string or identifier as written into a form that can be compared byte for byte.
 * A name is split into family and given parts, which keep their spelling, and the key is built
 * from their folded text. Text is walked by code point, not by byte, and folding maps one code
 * point to one, so "ß" adds a single "s" to a key. Identifiers are trimmed, cut to their last path
 * segment and checked for shape; a failed check gives no value.
 */
#include "db/names.h"

#include "base/utf8.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorval::db {

namespace {

bool is_name_space(char32_t c)
{
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Returns views into `text`, so they last only as long as its storage. `word_start` is npos
// between words, and a run of white space closes one word and opens none: "J.  Smith" gives "J."
// and "Smith".
std::vector<std::string_view> split_name_words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t word_start = std::string_view::npos;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t const start = i;
        bool const space = is_name_space(next_code_point(text, i));
        if (space && word_start != std::string_view::npos) {
            words.push_back(text.substr(word_start, start - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = start;
        }
    }
    if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start));
    }
    return words;
}

std::string fold_name(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        append_utf8(out, fold_name_char(next_code_point(text, i)));
    }
    return out;
}

// An initial is a letter of any script. Digits, dots and hyphens before it
// ("3rd", "-J.") are skipped so that decorated given names still key alike.
std::optional<char32_t> first_name_letter(std::string_view given)
{
    std::size_t i = 0;
    while (i < given.size()) {
        char32_t const c = next_code_point(given, i);
        bool const ascii_letter = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
        // 0xAA is the first alphabetic code point above ASCII, so the property lookup is skipped
        // below it. "3rd" gives 'r' and "42" gives nothing.
        if (ascii_letter || (c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC))) {
            return c;
        }
    }
    return std::nullopt;
}

std::optional<std::string> non_empty_name(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    return std::string(text);
}

// The segment after the last slash, once trailing slashes are gone, so that
// "https://host/path/ID/" and "ID" give the same text.
std::string_view last_path_segment(std::string_view text)
{
    // Trailing slashes go first, or "ID/" would give an empty segment.
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    if (auto const slash = text.rfind('/'); slash != std::string_view::npos) {
        text.remove_prefix(slash + 1);
    }
    return text;
}

} // namespace

char32_t fold_name_char(char32_t c)
{
    // Lower-casing first lets the table list lower-case letters only: É (0xC9) becomes 0xE9 and
    // then 'e'.
    auto const lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    switch (lower) {
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: case 0xE5:
    case 0x101: case 0x103: case 0x105:
        return U'a';
    case 0xE7: case 0x107: case 0x10D:
        return U'c';
    case 0xE8: case 0xE9: case 0xEA: case 0xEB:
    case 0x113: case 0x119: case 0x11B:
        return U'e';
    case 0xEC: case 0xED: case 0xEE: case 0xEF:
    case 0x12B:
        return U'i';
    case 0xF1: case 0x144:
        return U'n';
    case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6:
    case 0xF8: case 0x14D: case 0x151:
        return U'o';
    case 0x159:
        return U'r';
    case 0xDF: case 0x15B: case 0x15F: case 0x161:
        return U's';
    case 0x165:
        return U't';
    case 0xF9: case 0xFA: case 0xFB: case 0xFC:
    case 0x16B: case 0x16F: case 0x171:
        return U'u';
    case 0xFD: case 0xFF:
        return U'y';
    case 0x17A: case 0x17C: case 0x17E:
        return U'z';
    default:
        return lower;
    }
}

PersonName split_person_name(std::string_view author)
{
    std::string_view const trimmed = trim_unicode_white_space(author);
    if (trimmed.empty()) {
        return {};
    }

    PersonName name;
    if (auto const comma = trimmed.find(','); comma != std::string_view::npos) {
        name.family_name = non_empty_name(trim_unicode_white_space(trimmed.substr(0, comma)));
        name.given_names = non_empty_name(trim_unicode_white_space(trimmed.substr(comma + 1)));
    } else {
        auto const words = split_name_words(trimmed);
        // Relies on `trimmed` holding a character that is not white space, so that `words` is not
        // empty. A single word such as "Plato" becomes the family name and leaves the given names
        // absent.
        name.family_name = std::string(words.back());
        std::string given;
        for (std::size_t w = 0; w + 1 < words.size(); ++w) {
            if (!given.empty()) {
                given.push_back(' ');
            }
            given.append(words[w]);
        }
        name.given_names = non_empty_name(given);
    }

    std::string family_key = fold_name(name.family_name.value_or(std::string()));
    // Nothing stood before the comma: ",John" gets the key ",john", with no bar added.
    if (family_key.empty()) {
        name.name_key = fold_name(trimmed);
        return name;
    }
    name.name_key = std::move(family_key);
    // The bar stays even when no initial follows, so "Plato" gives "plato|" and stays apart from
    // "Plato, A.", which gives "plato|a".
    name.name_key.push_back('|');
    if (name.given_names) {
        if (auto const letter = first_name_letter(*name.given_names)) {
            append_utf8(name.name_key, fold_name_char(*letter));
        }
    }
    return name;
}

std::optional<std::string> normalize_orcid(std::string_view text)
{
    // The inner trim lets a slash followed by spaces count as trailing; the outer one removes
    // spaces next to the last slash.
    std::string_view const bare = trim_unicode_white_space(last_path_segment(trim_unicode_white_space(text)));
    std::string upper;
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(bare.data(), static_cast<std::int32_t>(bare.size())));
    // The root locale keeps the result independent of the user's language settings.
    unicode.toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    // 16 characters and 3 hyphens make 19 bytes, measured after upper-casing because that can
    // change the length of non-ASCII text.
    if (upper.size() != 19 || std::count(upper.begin(), upper.end(), '-') != 3) {
        return std::nullopt;
    }
    return upper;
}

std::optional<std::string> normalize_openalex_author_id(std::string_view text)
{
    std::string_view const id = last_path_segment(trim_unicode_white_space(text));
    // The length test comes first because front() needs a non-empty view. It also refuses a bare
    // "A", which all_of would accept over an empty range.
    if (id.size() < 2 || id.front() != 'A'
        || !std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::string(id);
}

} // namespace quorval::db
