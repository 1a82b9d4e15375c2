/*
 * Builds UUID text from sixteen bytes that come either from the kernel's random source or from a
 * SHA-1 digest. Both routes end in one formatter, which stamps the version and variant bits and
 * writes the hex groups.
 */
#include "base/uuid.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace quorval {

static std::string uuid_text(std::array<unsigned char, 16> bytes, unsigned version)
{
    // The version replaces the high four bits of byte 6: 0xff becomes 0x4f for version 4.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | (version << 4));
    // The top two bits become 10, so the digit after the third hyphen is 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0f];
    }
    return text;
}

std::string uuid_v4_text(std::array<unsigned char, 16> bytes)
{
    return uuid_text(bytes, 4);
}

std::string uuid_v5(std::array<unsigned char, 16> const& name_space, std::string_view name)
{
    std::string input(reinterpret_cast<char const*>(name_space.data()), name_space.size());
    input += name;
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<unsigned char const*>(input.data()), input.size(), digest);
    std::array<unsigned char, 16> bytes {};
    // The digest has 20 bytes; its last four are dropped.
    std::copy_n(digest, bytes.size(), bytes.begin());
    return uuid_text(bytes, 5);
}

std::optional<std::string> random_uuid_v4()
{
    std::array<unsigned char, 16> bytes {};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // A read may return fewer bytes than asked for, so the next one continues at `filled`.
        auto const got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    return uuid_v4_text(bytes);
}

} // namespace quorval
