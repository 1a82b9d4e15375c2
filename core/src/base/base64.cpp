/*
 * Turns bytes into base64 text and back, in the standard alphabet and in the URL form with '-' and
 * '_' and no padding. The URL routines are layers over the standard ones: encoding rewrites the
 * finished text, decoding maps the text back and hands it to the strict decoder. Decoding accepts
 * one spelling for each byte string, so text that decodes encodes again to itself. Errors come
 * back as messages naming the offset or length at fault.
 */
#include "base/base64.h"

#include <fmt/format.h>

#include <array>

namespace quorval {

static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode_base64(std::span<std::uint8_t const> bytes)
{
    std::string out;
    // Exact, since a partial group also takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The bytes of "Man" make 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        std::uint32_t const group = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    if (std::size_t const rest = bytes.size() - i; rest > 0) {
        // The bits no byte fills stay zero, as the strict decoder demands. The single byte 0x4D
        // gives 19 and 16, so "TQ==".
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        if (rest == 2)
            group |= std::uint32_t(bytes[i + 1]) << 8;
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string encode_base64url(std::span<std::uint8_t const> bytes)
{
    auto out = encode_base64(bytes);
    // Loses nothing: the length modulo 4 still tells how much padding there was.
    while (out.ends_with('='))
        out.pop_back();
    for (auto& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

// Gives -1 for '=' too, so callers must deal with padding first.
static int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

static std::string describe_byte(char c)
{
    // Where char is signed, bytes from 0x80 up would be negative and print wrongly.
    auto const byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f)
        return fmt::format("character '{}'", c);
    return fmt::format("byte 0x{:02X}", byte);
}

Result<std::string> decode_base64_strict(std::string_view text)
{
    // "TQ==" with a line feed after it has length 5 and is reported as byte 0x0A at offset 4.
    if (text.size() % 4 != 0) {
        // Checked after the characters, so that a stray line break is named as such.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '=' && base64_value(text[i]) < 0)
                return std::unexpected(fmt::format("invalid {} at offset {}", describe_byte(text[i]), i));
        }
        return std::unexpected(fmt::format("invalid length {}: base64 comes in groups of 4 characters, padded with '='",
            text.size()));
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t group = 0; group < text.size(); group += 4) {
        bool const last_group = group + 4 == text.size();
        std::array<int, 4> values {};
        std::size_t padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::size_t const offset = group + j;
            char const c = text[offset];
            // A third-place '=' needs a fourth, so "TQ=A" fails at offset 2.
            if (c == '=') {
                // Padding may only fill the last one or two places of the text.
                if (!last_group || j < 2 || (j == 2 && text[group + 3] != '='))
                    return std::unexpected(fmt::format("misplaced padding at offset {}", offset));
                ++padding;
                continue;
            }
            values[j] = base64_value(c);
            if (values[j] < 0)
                return std::unexpected(fmt::format("invalid {} at offset {}", describe_byte(c), offset));
        }
        out.push_back(static_cast<char>((values[0] << 2) | (values[1] >> 4)));
        if (padding == 2) {
            // "TR==" would give the same byte as "TQ==", because R is 17 and its low four bits are
            // dropped.
            if ((values[1] & 0x0f) != 0)
                return std::unexpected(fmt::format("non-canonical encoding: the {} at offset {} has bits set that the padding drops",
                    describe_byte(text[group + 1]), group + 1));
            continue;
        }
        out.push_back(static_cast<char>(((values[1] & 0x0f) << 4) | (values[2] >> 2)));
        if (padding == 1) {
            // Likewise "TWF=" is refused, while "TWE=" decodes to "Ma".
            if ((values[2] & 0x03) != 0)
                return std::unexpected(fmt::format("non-canonical encoding: the {} at offset {} has bits set that the padding drops",
                    describe_byte(text[group + 2]), group + 2));
            continue;
        }
        out.push_back(static_cast<char>(((values[2] & 0x03) << 6) | values[3]));
    }
    return out;
}

std::string encode_base64url(std::string_view bytes)
{
    // The pointer type selects the span overload; passing `bytes` itself would recurse.
    return encode_base64url({ reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size() });
}

Result<std::string> decode_base64url_unpadded(std::string_view text)
{
    // Mapped onto the standard alphabet and padded, so the strict decoder
    // judges the rest; offsets stay those of the text, since padding only
    // goes after its end.
    std::string standard;
    standard.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '=')
            return std::unexpected(fmt::format("padding is not allowed (offset {})", i));
        // '+' and '/' must be refused before the mapping, which would make them indistinguishable
        // from '-' and '_'.
        if (c == '+' || c == '/' || (c != '-' && c != '_' && base64_value(c) < 0))
            return std::unexpected(fmt::format("invalid {} at offset {}", describe_byte(c), i));
        standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    // One leftover character carries six bits, less than a byte. Past this check the loop below
    // adds at most two '='.
    if (text.size() % 4 == 1)
        return std::unexpected(fmt::format("invalid length {}: no unpadded base64url text has it", text.size()));
    while (standard.size() % 4 != 0)
        standard.push_back('=');
    return decode_base64_strict(standard);
}

} // namespace quorval
