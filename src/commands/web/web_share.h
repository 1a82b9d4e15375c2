// Password-protected web shares: the password becomes two keys (one that
// encrypts the files, one the page hands to the share service), and each file
// goes up sealed with AES-256-GCM as nonce, ciphertext and tag. The labels
// below are part of the share format: whatever opens a share derives and
// authenticates with exactly these bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorval {

class AreaSetup;

/// HKDF info of the encryption key (31 bytes) and of the access key (27).
inline constexpr std::string_view kWebShareEncryptionInfo = "quorval web share encryption v1";
inline constexpr std::string_view kWebShareAccessInfo = "quorval web share access v1";
/// Associated data of a file: this prefix (26 bytes), then its file id.
inline constexpr std::string_view kWebShareFilePrefix = "quorval web share file v1:";

/// What a sealed file adds to its plaintext: the nonce before, the tag after.
inline constexpr std::size_t kWebShareFileOverhead = 12 + 16;

struct WebShareKeyPair {
    std::string encryption_key; ///< 32 bytes
    std::string access_key;     ///< 32 bytes
};

/// Why a derivation is refused before any work: an empty password (white
/// space counts as a password), then an iteration count outside 100000 to
/// 5000000; nullopt when it may go ahead.
[[nodiscard]] std::optional<std::string> web_share_key_request_fault(std::string_view password,
    std::uint32_t iterations);

/// PBKDF2-HMAC-SHA256 of the password (32 bytes), then HKDF-SHA256 with the
/// same salt: one extract, and one expand per key under its label.
[[nodiscard]] Result<WebShareKeyPair> derive_web_share_keys(std::string_view password, std::string_view salt,
    std::uint32_t iterations);

/// The sealed file: a fresh 12-byte nonce, the plaintext encrypted where it
/// lies (a plaintext with room for 28 more bytes is only moved up), the tag.
/// "invalid key" unless `key` has 32 bytes.
[[nodiscard]] Result<std::string> encrypt_web_share_file(std::string_view key, std::string plaintext,
    std::string_view file_id);

void register_web_share_commands(AreaSetup& setup);

} // namespace quorval
