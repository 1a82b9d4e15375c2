/*
 * Parses minisign key and signature text into fixed-size structs and checks a file's signature
 * with OpenSSL. Both readers split the text into lines, decode base64 to an exact length, and only
 * then slice the bytes into fields. A check runs start, any number of updates, then finish, and
 * verify() is that same sequence for a file already in memory. The digest context carries state
 * between those calls, and a failed update is remembered there and reported only by finish.
 */
#include "base/minisign.h"

#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace quorval::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The trailing space counts: read_signature cuts exactly this many characters, and what remains is
// the text whose signature is checked.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kBlake2b512Size = 64;
constexpr std::string_view kNoBlake2b = "BLAKE2b-512 is not available";

// One deleter with an overload per OpenSSL type, so both kinds of unique_ptr below can share it.
struct MinisignKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The lines of a file without their "\n" or "\r\n"; a last empty line (the
// file's final line end) is not one.
std::vector<std::string_view> minisign_lines(std::string_view text)
{
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    // Trailing lines of only spaces or tabs go too, so they don't upset the callers' line counts;
    // blank lines further up stay and do count. "a\r\n\n" gives just "a".
    while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string_view::npos)
        lines.pop_back();
    return lines;
}

// The exact size check is what lets callers slice at fixed offsets afterwards. `what` names the
// item in the error text.
Result<std::string> minisign_decode_line(std::string_view line, std::string_view what, std::size_t size)
{
    auto bytes = decode_base64_strict(line);
    if (!bytes)
        return std::unexpected(fmt::format("the {} is not base64: {}", what, bytes.error()));
    if (bytes->size() != size)
        return std::unexpected(fmt::format("the {} has {} bytes, not {}", what, bytes->size(), size));
    return std::move(bytes).value();
}

// Reads N bytes without looking at the view's length, so `bytes` must hold at least N.
template <std::size_t N>
void minisign_copy(std::array<std::uint8_t, N>& out, std::string_view bytes)
{
    std::copy_n(bytes.begin(), N, reinterpret_cast<char*>(out.data()));
}

bool minisign_ed25519_ok(PublicKey const& key, std::span<std::uint8_t const> signature, std::string_view message)
{
    // The pointers free the key and context on every return path.
    std::unique_ptr<EVP_PKEY, MinisignKeyFree> const pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, MinisignKeyFree> const context(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 does its own hashing inside the algorithm and
    // takes the message in a single call.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Only 1 means a match; OpenSSL reports a mismatch or an error with other values, and both
    // become false.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
               reinterpret_cast<unsigned char const*>(message.data()), message.size())
        == 1;
}

} // namespace

std::string key_id_text(KeyId const& id)
{
    // Starts from the last byte, the most significant one: an id of 01 02 followed by six zero
    // bytes becomes 0x0201 and prints as "201". An all-zero id prints as "0".
    std::uint64_t number = 0;
    for (auto it = id.rbegin(); it != id.rend(); ++it)
        number = number << 8 | *it;
    return fmt::format("{:X}", number);
}

Result<PublicKey> read_public_key(std::string_view text)
{
    auto lines = minisign_lines(text);
    if (!lines.empty() && lines.front().starts_with(kUntrustedPrefix))
        lines.erase(lines.begin());
    // Checked after the optional comment is removed, so empty text and a comment without a key
    // both fail here.
    if (lines.size() != 1)
        return std::unexpected(std::string("a public key is one comment line and one key line"));
    // 2 + 8 + 32 = 42 bytes: algorithm tag, key id, key.
    auto const bytes = QV_TRY(minisign_decode_line(lines.front(), "public key", 2 + kKeyIdSize + kPublicKeySize));
    if (bytes.substr(0, 2) != "Ed")
        return std::unexpected(std::string("the public key is not an Ed25519 key"));
    PublicKey key;
    minisign_copy(key.key_id, std::string_view(bytes).substr(2, kKeyIdSize));
    minisign_copy(key.key, std::string_view(bytes).substr(2 + kKeyIdSize));
    return key;
}

Result<Signature> read_signature(std::string_view text)
{
    auto const lines = minisign_lines(text);
    if (lines.size() != 4)
        return std::unexpected(fmt::format("a signature file has 4 lines, this one {}", lines.size()));
    if (!lines[0].starts_with(kUntrustedPrefix))
        return std::unexpected(std::string("the first line is not an untrusted comment"));
    if (!lines[2].starts_with(kTrustedPrefix))
        return std::unexpected(std::string("the third line is not a trusted comment"));
    // 2 + 8 + 64 = 74 bytes, laid out like the key: tag, key id, signature.
    auto const bytes = QV_TRY(minisign_decode_line(lines[1], "signature", 2 + kKeyIdSize + kSignatureSize));
    Signature signature;
    auto const algorithm = bytes.substr(0, 2);
    if (algorithm == "ED")
        signature.algorithm = Algorithm::Prehashed;
    else if (algorithm == "Ed")
        signature.algorithm = Algorithm::Legacy;
    else
        return std::unexpected(std::string("the signature's algorithm is neither Ed nor ED"));
    minisign_copy(signature.key_id, std::string_view(bytes).substr(2, kKeyIdSize));
    minisign_copy(signature.signature, std::string_view(bytes).substr(2 + kKeyIdSize));
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto const global = QV_TRY(minisign_decode_line(lines[3], "trusted comment's signature", kSignatureSize));
    minisign_copy(signature.global_signature, global);
    return signature;
}

// Lives in the .cpp so that the header needs no OpenSSL types.
struct FileCheck::Digest {
    std::unique_ptr<EVP_MD_CTX, MinisignKeyFree> context;
    bool failed = false;
};

FileCheck::FileCheck(PublicKey const& key, Signature const& signature, std::unique_ptr<Digest> digest)
    : m_key(key)
    , m_signature(signature)
    , m_digest(std::move(digest))
{
}

// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// Digest.
FileCheck::FileCheck(FileCheck&& other) noexcept = default;
FileCheck& FileCheck::operator=(FileCheck&& other) noexcept = default;
FileCheck::~FileCheck() = default;

Result<FileCheck> FileCheck::start(PublicKey const& key, Signature const& signature)
{
    // Compared first, so a wrong key is reported with both ids instead of as a mismatch after the
    // whole file has been read.
    if (signature.key_id != key.key_id)
        return std::unexpected(fmt::format("the signature was made with key {}, not with key {}",
            key_id_text(signature.key_id), key_id_text(key.key_id)));
    std::unique_ptr<Digest> digest;
    if (signature.algorithm == Algorithm::Prehashed) {
        digest = std::make_unique<Digest>();
        digest->context.reset(EVP_MD_CTX_new());
        if (!digest->context || EVP_DigestInit_ex(digest->context.get(), EVP_blake2b512(), nullptr) != 1)
            return std::unexpected(std::string(kNoBlake2b));
    }
    return FileCheck(key, signature, std::move(digest));
}

bool FileCheck::needs_whole_file() const
{
    return m_signature.algorithm == Algorithm::Legacy;
}

void FileCheck::update(std::string_view piece)
{
    // After one failure the later pieces are skipped, since a digest with a gap would be
    // meaningless.
    if (m_digest && !m_digest->failed && !piece.empty())
        m_digest->failed = EVP_DigestUpdate(m_digest->context.get(), piece.data(), piece.size()) != 1;
}

Result<void> FileCheck::finish(std::string_view whole_file)
{
    // Declared outside the branch because `message` may view it until the signature check below.
    std::string digest;
    std::string_view message = whole_file;
    if (m_signature.algorithm == Algorithm::Prehashed) {
        // Also the outcome of a second finish() on a prehashed check, as the first one resets
        // m_digest.
        if (!m_digest || m_digest->failed)
            return std::unexpected(std::string(kNoBlake2b));
        digest.assign(kBlake2b512Size, '\0');
        unsigned int length = 0;
        bool const done
            = EVP_DigestFinal_ex(m_digest->context.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) == 1;
        m_digest.reset();
        if (!done || length != kBlake2b512Size)
            return std::unexpected(std::string(kNoBlake2b));
        message = digest;
    }
    if (!minisign_ed25519_ok(m_key, m_signature.signature, message))
        return std::unexpected(std::string("the signature does not match the file"));
    // Built with an explicit length, since the raw signature may contain zero bytes. The comment
    // follows directly, with no separator.
    std::string signed_comment(reinterpret_cast<char const*>(m_signature.signature.data()), m_signature.signature.size());
    signed_comment += m_signature.trusted_comment;
    if (!minisign_ed25519_ok(m_key, m_signature.global_signature, signed_comment))
        return std::unexpected(std::string("the trusted comment's signature does not match"));
    return {};
}

Result<void> verify(PublicKey const& key, Signature const& signature, std::string_view file)
{
    auto check = QV_TRY(FileCheck::start(key, signature));
    // The file goes to both calls because each algorithm uses just one: the prehashed digest takes
    // it here, the legacy check in finish().
    check.update(file);
    return check.finish(file);
}

} // namespace quorval::minisign
