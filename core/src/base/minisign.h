// Readers of minisign public-key and signature files and the check of a file
// against them, over OpenSSL 3's Ed25519 and BLAKE2b-512 (which stay in the
// .cpp). Both of minisign's algorithms are accepted: "ED" signs the file's
// BLAKE2b-512 digest, the legacy "Ed" the file itself. A signature holds
// only when its key id is the key's, the file matches and the trusted
// comment's own signature matches too. A file that arrives in pieces is
// checked as it arrives (FileCheck), so it need not be read a second time.
// Errors are short texts for the caller's sentence.
#pragma once

#include "base/error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorval::minisign {

inline constexpr std::size_t kKeyIdSize = 8;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using KeyId = std::array<std::uint8_t, kKeyIdSize>;

struct PublicKey {
    KeyId key_id {};
    std::array<std::uint8_t, kPublicKeySize> key {};
};

enum class Algorithm : std::uint8_t {
    Legacy,    // "Ed": the file itself is signed.
    Prehashed, // "ED": its BLAKE2b-512 digest is signed.
};

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId key_id {};
    std::array<std::uint8_t, kSignatureSize> signature {};
    /// The text after "trusted comment: ", without the line end.
    std::string trusted_comment;
    /// Signs `signature` followed by `trusted_comment`.
    std::array<std::uint8_t, kSignatureSize> global_signature {};
};

/// A public key file as minisign writes it (an "untrusted comment:" line,
/// then the key's base64 line), or the key line alone. Lines may end in
/// "\r\n"; blank lines after the key are ignored.
[[nodiscard]] Result<PublicKey> read_public_key(std::string_view text);

/// A signature file: the "untrusted comment:" line, the signature's base64
/// line, the "trusted comment:" line and the base64 line of its signature.
[[nodiscard]] Result<Signature> read_signature(std::string_view text);

/// Whether `signature` is `key`'s signature of `file`, trusted comment included.
[[nodiscard]] Result<void> verify(PublicKey const& key, Signature const& signature, std::string_view file);

/// The same check with the file handed over piece by piece, in order, as it
/// arrives. A prehashed signature's digest takes each piece as it comes, so
/// the whole file is never gone over again; a legacy signature signs the file
/// itself, which Ed25519 takes only whole, so its finish() reads the whole
/// file once, at the end. The errors are verify()'s, in the same order.
class FileCheck {
public:
    /// Fails when the signature was made with another key, or BLAKE2b-512
    /// cannot be started.
    [[nodiscard]] static Result<FileCheck> start(PublicKey const& key, Signature const& signature);
    FileCheck(FileCheck&& other) noexcept;
    FileCheck& operator=(FileCheck&& other) noexcept;
    ~FileCheck();

    /// True for a legacy signature: finish() then needs the whole file.
    [[nodiscard]] bool needs_whole_file() const;
    /// The next piece of the file; a legacy signature keeps nothing of it.
    void update(std::string_view piece);
    /// Whether the pieces given (for a legacy signature: `whole_file`,
    /// which a prehashed one ignores) are the signed file, trusted comment
    /// included. Called once; the check is spent afterwards.
    [[nodiscard]] Result<void> finish(std::string_view whole_file = {});

private:
    struct Digest;
    FileCheck(PublicKey const& key, Signature const& signature, std::unique_ptr<Digest> digest);
    PublicKey m_key;
    Signature m_signature;
    std::unique_ptr<Digest> m_digest; // Null for a legacy signature.
};

/// A key id as minisign prints it: the id read as a little-endian number, in
/// upper-case hexadecimal digits without leading zeros.
[[nodiscard]] std::string key_id_text(KeyId const& id);

} // namespace quorval::minisign
