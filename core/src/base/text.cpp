#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace quorval::text {

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = ascii_lower(c);
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // volatile keeps the compiler from ending the loop at the first
    // difference.
    unsigned char volatile difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string unicode_lower(std::string_view text)
{
    // ASCII maps to ASCII under full lower-casing and needs no context rules,
    // which spares ICU for the common case of plain names.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return ascii_lower(text);
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string_view trim_ascii_space(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    auto const first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text, std::int64_t min, std::int64_t max)
{
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would take a second sign or leading space; neither is a number here.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (magnitude > kLargest + (negative ? 1 : 0))
        return std::nullopt;
    auto const value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

} // namespace quorval::text
