// SHA-256 digests (OpenSSL stays in the .cpp) and the lowercase hexadecimal
// text of bytes, for ids and digests that are stored or compared as text.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorval {

using Sha256Digest = std::array<unsigned char, 32>;

/// The SHA-256 digest of `bytes`; nothing only when OpenSSL cannot allocate.
[[nodiscard]] std::optional<Sha256Digest> sha256(std::string_view bytes);

/// Appends two lowercase hexadecimal digits per byte to `out`.
void hex_encode_lower(std::span<unsigned char const> bytes, std::string& out);

/// The digest of `bytes` as 64 lowercase hexadecimal digits; nothing when
/// sha256() gives nothing.
[[nodiscard]] std::optional<std::string> sha256_hex(std::string_view bytes);

} // namespace quorval
