// The few primitives that sealed data needs, over OpenSSL 3 (which stays in
// the .cpp): the system's random bytes, PBKDF2 and HKDF with SHA-256, and
// AES-256-GCM with associated data. Bytes travel as std::string; errors are
// short texts for the caller to put into its own sentence.
#pragma once

#include "base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorval::crypto {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

using GcmTag = std::array<unsigned char, kAesGcmTagSize>;

/// Overwrites `secret` with zeros in a way the compiler keeps.
void wipe(std::string& secret);

/// Fills `out` from the system's random source; false when it fails.
[[nodiscard]] bool random_fill(std::span<unsigned char> out);
/// `count` bytes from the system's random source.
[[nodiscard]] Result<std::string> random_bytes(std::size_t count);

/// PBKDF2 with HMAC-SHA-256: `length` bytes from `password`, `salt` and
/// `iterations` (at least 1).
[[nodiscard]] Result<std::string> pbkdf2_hmac_sha256(std::string_view password, std::string_view salt,
    std::uint32_t iterations, std::size_t length);

/// HKDF-Extract with SHA-256: the 32-byte pseudorandom key of `key_material`
/// under `salt` (an empty salt stands for 32 zero bytes).
[[nodiscard]] Result<std::string> hkdf_sha256_extract(std::string_view salt, std::string_view key_material);

/// HKDF-Expand with SHA-256: `length` bytes (at most 8160) of the
/// pseudorandom key `prk` for `info`.
[[nodiscard]] Result<std::string> hkdf_sha256_expand(std::string_view prk, std::string_view info, std::size_t length);

/// AES-256-GCM over data that comes in pieces: each piece is encrypted in
/// place as it comes, and the tag vouches for all of them in order.
class Aes256GcmSealer {
public:
    /// A sealer under the 32-byte `key`, the 12-byte `nonce` and the
    /// associated data `aad`.
    [[nodiscard]] static Result<Aes256GcmSealer> start(std::string_view key, std::string_view nonce, std::string_view aad);
    Aes256GcmSealer(Aes256GcmSealer&& other) noexcept;
    Aes256GcmSealer& operator=(Aes256GcmSealer&& other) noexcept;
    ~Aes256GcmSealer();

    /// Encrypts the next piece where it lies.
    [[nodiscard]] Result<void> seal(std::span<unsigned char> piece);
    /// The tag, once the last piece is sealed; the sealer is spent then.
    [[nodiscard]] Result<GcmTag> finish();

private:
    explicit Aes256GcmSealer(void* context);
    void* m_context = nullptr;
};

/// Encrypts `data` in place with AES-256-GCM under the 32-byte `key`, the
/// 12-byte `nonce` and the associated data `aad`; the tag is the result.
[[nodiscard]] Result<GcmTag> aes256_gcm_seal_in_place(std::string_view key, std::string_view nonce,
    std::string_view aad, std::span<unsigned char> data);

/// The plaintext of `ciphertext`, or an error when the tag does not vouch
/// for it under this key, nonce and associated data.
[[nodiscard]] Result<std::string> aes256_gcm_open(std::string_view key, std::string_view nonce, std::string_view aad,
    std::string_view ciphertext, std::span<unsigned char const> tag);

} // namespace quorval::crypto
