// The check of one escape in a JSON string, for the readers that walk JSON
// text themselves instead of parsing it whole. It takes what the program's
// strict JSON reader takes, so a walk that accepts a line agrees with a full
// parse of it.
#pragma once

#include <cstdint>
#include <optional>

namespace quorval::json {

/// After a backslash at `p`: where the valid escape there ends, or null. A
/// surrogate stands only in a pair, high then low, as the strict reader
/// requires. Inline: the walks call it in their innermost loops.
inline char const* escape_end(char const* p, char const* end)
{
    ++p;
    if (p >= end)
        return nullptr;
    auto const hex_unit = [&]() -> std::optional<std::uint32_t> {
        if (end - p < 4)
            return std::nullopt;
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            char const h = *p++;
            unit <<= 4;
            if (h >= '0' && h <= '9')
                unit |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                unit |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                unit |= static_cast<std::uint32_t>(h - 'A' + 10);
            else
                return std::nullopt;
        }
        return unit;
    };
    switch (*p++) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
        return p;
    case 'u': {
        auto const unit = hex_unit();
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF))
            return nullptr;
        if (*unit < 0xD800 || *unit > 0xDBFF)
            return p;
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u')
            return nullptr;
        p += 2;
        auto const low = hex_unit();
        return low && *low >= 0xDC00 && *low <= 0xDFFF ? p : nullptr;
    }
    default:
        return nullptr;
    }
}

} // namespace quorval::json
