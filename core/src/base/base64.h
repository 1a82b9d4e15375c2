// Base64 with the standard alphabet and '=' padding, for bytes that travel
// inside JSON text, and base64url without padding (RFC 4648 section 5), for
// bytes that go back to a page or into a URL.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorval {

[[nodiscard]] std::string encode_base64(std::span<std::uint8_t const> bytes);

/// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding, for
/// bytes that travel inside addresses.
[[nodiscard]] std::string encode_base64url(std::span<std::uint8_t const> bytes);

/// The bytes of canonical base64 text: groups of four characters, padding
/// only at the end, no white space, no bits set that the padding drops. The
/// error names the first fault and its offset ("invalid character '*' at
/// offset 3").
[[nodiscard]] Result<std::string> decode_base64_strict(std::string_view text);

/// encode_base64url of the bytes of a string.
[[nodiscard]] std::string encode_base64url(std::string_view bytes);

/// The bytes of canonical unpadded base64url text: only the URL-safe
/// alphabet (a '=' is refused, as are '+' and '/'), a length that is not
/// one more than a multiple of four, no bits set past the last byte.
[[nodiscard]] Result<std::string> decode_base64url_unpadded(std::string_view text);

} // namespace quorval
