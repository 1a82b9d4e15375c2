// SHA-256 digests (OpenSSL stays in the .cpp) and the lowercase hexadecimal
// text of bytes, for ids and digests that are stored or compared as text.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorval {

using Sha256Digest = std::array<unsigned char, 32>;

/// A SHA-256 digest computed piece by piece, for bytes that are never held
/// whole (a download streamed to disk).
class Sha256Hasher {
public:
    /// Nothing only when OpenSSL cannot allocate.
    [[nodiscard]] static std::optional<Sha256Hasher> create();
    Sha256Hasher(Sha256Hasher&&) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
    ~Sha256Hasher();

    /// False when OpenSSL refused the bytes; the digest is then unusable.
    [[nodiscard]] bool update(std::string_view bytes);
    /// The digest of everything fed so far; the hasher is spent afterwards.
    [[nodiscard]] std::optional<Sha256Digest> finish();

private:
    struct Context;
    explicit Sha256Hasher(std::unique_ptr<Context> context);
    std::unique_ptr<Context> m_context;
};

/// The SHA-256 digest of `bytes`; nothing only when OpenSSL cannot allocate.
[[nodiscard]] std::optional<Sha256Digest> sha256(std::string_view bytes);

/// Appends two lowercase hexadecimal digits per byte to `out`.
void hex_encode_lower(std::span<unsigned char const> bytes, std::string& out);

/// The digest of `bytes` as 64 lowercase hexadecimal digits; nothing when
/// sha256() gives nothing.
[[nodiscard]] std::optional<std::string> sha256_hex(std::string_view bytes);

} // namespace quorval
