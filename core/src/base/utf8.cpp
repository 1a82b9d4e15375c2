#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#include <algorithm>

namespace quorval {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t& bad_length)
{
    auto const byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char const lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        bad_length = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) {
            break;
        }
        unsigned char const c = byte(i + k);
        unsigned char const lo = k == 1 ? low : 0x80;
        unsigned char const hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            break;
        }
    }
    if (k == need + 1) {
        return need + 1;
    }
    bad_length = k;
    return 0;
}

bool is_valid_utf8(std::string_view s)
{
    std::size_t i = 0;
    std::size_t bad = 0;
    while (i < s.size()) {
        // Runs of ASCII, most of any note or name, are passed over eight
        // bytes at a time: none of them has its high bit set.
        while (i + 8 <= s.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, s.data() + i, 8);
            if ((word & 0x8080808080808080ull) != 0)
                break;
            i += 8;
        }
        if (i >= s.size())
            break;
        std::size_t const n = utf8_sequence_length(s, i, bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

char32_t decode_utf8_sequence(std::string_view s, std::size_t i, std::size_t length)
{
    auto const byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (length) {
    case 1:
        return byte(0);
    case 2:
        return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
        return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
        return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

char32_t next_code_point(std::string_view s, std::size_t& i)
{
    std::size_t bad = 0;
    std::size_t const length = utf8_sequence_length(s, i, bad);
    if (length == 0) {
        i += bad > 0 ? bad : 1;
        return U'\uFFFD';
    }
    char32_t const c = decode_utf8_sequence(s, i, length);
    i += length;
    return c;
}

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

bool utf8_is_ascii_space(unsigned char byte)
{
    return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
}

// The length of the white space character that ends `text`, or 0. Beside
// ASCII these are the two-byte U+0085 and U+00A0 and the three-byte U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. A valid
// sequence found from the end is the one a reading from the start finds,
// since its lead byte can never continue the sequence before it.
std::size_t utf8_trailing_space(std::string_view text)
{
    auto const byte = [&](std::size_t from_end) { return static_cast<unsigned char>(text[text.size() - from_end]); };
    if (text.empty()) {
        return 0;
    }
    if (byte(1) < 0x80) {
        return utf8_is_ascii_space(byte(1)) ? 1 : 0;
    }
    if (text.size() >= 2 && byte(2) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) {
        return 2;
    }
    if (text.size() >= 3) {
        unsigned const a = byte(3);
        unsigned const b = byte(2);
        unsigned const c = byte(1);
        bool const space = (a == 0xE1 && b == 0x9A && c == 0x80)
            || (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF))
            || (a == 0xE2 && b == 0x81 && c == 0x9F) || (a == 0xE3 && b == 0x80 && c == 0x80);
        return space ? 3 : 0;
    }
    return 0;
}

} // namespace

// Only the two ends are read: callers trim many pieces of long texts.
std::string_view trim_unicode_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto const lead = static_cast<unsigned char>(text[begin]);
        if (lead < 0x80) {
            if (!utf8_is_ascii_space(lead)) {
                break;
            }
            ++begin;
            continue;
        }
        std::size_t next = begin;
        if (!is_unicode_white_space(next_code_point(text, next))) {
            break;
        }
        begin = next;
    }
    text.remove_prefix(begin);
    while (std::size_t const space = utf8_trailing_space(text)) {
        text.remove_suffix(space);
    }
    return text;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t word_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad_length = 0;
        std::size_t const length = utf8_sequence_length(text, i, bad_length);
        if (length == 0) {
            i += bad_length;
            continue;
        }
        if (is_unicode_white_space(decode_utf8_sequence(text, i, length))) {
            if (i > word_start)
                words.push_back(text.substr(word_start, i - word_start));
            word_start = i + length;
        }
        i += length;
    }
    if (text.size() > word_start)
        words.push_back(text.substr(word_start));
    return words;
}

std::string collapse_unicode_white_space(std::string_view text)
{
    // One pass rather than split and join: most texts are ASCII, whose runs
    // are copied whole without decoding.
    auto const ascii_space = [](unsigned char byte) { return byte == ' ' || (byte >= 0x09 && byte <= 0x0D); };
    std::string result;
    result.reserve(text.size());
    bool pending_space = false;
    std::size_t i = 0;
    while (i < text.size()) {
        auto const start = i;
        auto const byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (ascii_space(byte)) {
                ++i;
                pending_space = !result.empty();
                continue;
            }
            while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80
                && !ascii_space(static_cast<unsigned char>(text[i])))
                ++i;
        } else {
            std::size_t bad_length = 0;
            std::size_t const length = utf8_sequence_length(text, i, bad_length);
            if (length == 0) {
                i += bad_length; // Bytes that are not UTF-8 stay in their word.
            } else if (is_unicode_white_space(decode_utf8_sequence(text, i, length))) {
                i += length;
                pending_space = !result.empty();
                continue;
            } else {
                i += length;
            }
        }
        if (pending_space) {
            result.push_back(' ');
            pending_space = false;
        }
        result.append(text.substr(start, i - start));
    }
    return result;
}

void append_utf16_as_utf8(std::string& out, std::span<std::uint16_t const> units)
{
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t const unit = units[i];
        if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00
            && units[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            append_utf8(out, U'\uFFFD');
        } else {
            append_utf8(out, unit);
        }
    }
}

std::string utf8_lossy(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();)
        append_utf8(text, next_code_point(bytes, i));
    return text;
}

std::string_view first_code_points(std::string_view s, std::size_t count)
{
    std::size_t end = 0;
    for (std::size_t taken = 0; taken < count && end < s.size(); ++taken)
        (void)next_code_point(s, end);
    return s.substr(0, end);
}

} // namespace quorval
