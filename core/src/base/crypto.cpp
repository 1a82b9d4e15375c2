/*
 * Wraps OpenSSL's EVP interface for random bytes, key derivation (PBKDF2 and HKDF, both with
 * SHA-256) and AES-256-GCM. Sizes are checked before they are narrowed to OpenSSL's int lengths,
 * and failures come back as error text, or as false from random_fill. Encryption is a sequence:
 * start() takes key, nonce and associated data, seal() encrypts pieces in place in message order,
 * and finish() yields the tag and uses up the sealer. Decryption is one call that hands out
 * plaintext only after the tag has matched.
 */
#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

namespace quorval::crypto {

namespace {

constexpr std::size_t kSha256Size = 32;

// One deleter serves both the fetched algorithm and its context, so each early return in hkdf_step
// releases whatever exists by then.
struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

unsigned char* crypto_bytes(std::string_view text)
{
    // OpenSSL's parameters are not const-qualified; it only reads them.
    return reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
}

// One HKDF step in the given mode: extract ignores `info`, expand ignores `salt`.
Result<std::string> hkdf_step(int mode, std::string_view salt, std::string_view key, std::string_view info,
    std::size_t length)
{
    std::unique_ptr<EVP_KDF, KdfFree> const kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        return std::unexpected(std::string("HKDF is not available"));
    std::unique_ptr<EVP_KDF_CTX, KdfFree> const context(EVP_KDF_CTX_new(kdf.get()));
    if (!context)
        return std::unexpected(std::string("out of memory"));
    // The parameters hold pointers to `mode`, this array and the caller's buffers, not copies, so
    // all of them must stay alive until EVP_KDF_derive returns.
    char digest[] = "SHA256";
    // Five is the most that is ever filled: mode, digest, key, then either salt or info (the mode
    // admits only one), and the end marker.
    OSSL_PARAM params[5];
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    // Length 0 makes OpenSSL measure the string itself.
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, crypto_bytes(key), key.size());
    // An empty salt or info is left out: HKDF then uses its defaults (zero
    // bytes for the salt, nothing for the info), as an empty one means.
    if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY && !salt.empty())
        params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, crypto_bytes(salt), salt.size());
    if (mode == EVP_KDF_HKDF_MODE_EXPAND_ONLY && !info.empty())
        params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, crypto_bytes(info), info.size());
    params[count] = OSSL_PARAM_construct_end();
    std::string out(length, '\0');
    if (EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1)
        return std::unexpected(std::string("HKDF failed"));
    return out;
}

} // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again. The string keeps its length and then holds zero bytes.
void wipe(std::string& secret)
{
    OPENSSL_cleanse(secret.data(), secret.size());
}

bool random_fill(std::span<unsigned char> out)
{
    if (out.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    // An empty span succeeds without asking the generator. RAND_bytes can report failure as 0 or
    // as -1, so only 1 counts as success.
    return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

Result<std::string> random_bytes(std::size_t count)
{
    std::string out(count, '\0');
    if (!random_fill({ reinterpret_cast<unsigned char*>(out.data()), out.size() }))
        return std::unexpected(std::string("the system's random source failed"));
    return out;
}

Result<std::string> pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
    std::size_t length)
{
    // The iteration count and the sizes are cast to int below; a larger value, such as
    // 3,000,000,000 iterations, would turn negative there. Zero iterations is refused too.
    if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX) || password.size() > INT_MAX
        || salt.size() > INT_MAX || length > INT_MAX)
        return std::unexpected(std::string("PBKDF2 parameters out of range"));
    std::string out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), crypto_bytes(salt),
            static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
            reinterpret_cast<unsigned char*>(out.data()))
        != 1)
        return std::unexpected(std::string("PBKDF2 failed"));
    return out;
}

// Condenses the key material into a 32-byte key, which is what hkdf_sha256_expand takes as `prk`.
Result<std::string> hkdf_sha256_extract(std::string_view salt, std::string_view key_material)
{
    return hkdf_step(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, key_material, {}, kSha256Size);
}

Result<std::string> hkdf_sha256_expand(std::string_view prk, std::string_view info, std::size_t length)
{
    // HKDF numbers its output blocks with one byte, starting at 1, so SHA-256 gives at most 255 *
    // 32 = 8160 bytes.
    if (length == 0 || length > 255 * kSha256Size)
        return std::unexpected(std::string("HKDF output length out of range"));
    return hkdf_step(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

// Takes ownership of `context`, an EVP_CIPHER_CTX. Null stands for a spent sealer, the state that
// a move or finish() leaves behind.
Aes256GcmSealer::Aes256GcmSealer(void* context)
    : m_context(context)
{
}

Aes256GcmSealer::Aes256GcmSealer(Aes256GcmSealer&& other) noexcept
    : m_context(std::exchange(other.m_context, nullptr))
{
}

Aes256GcmSealer& Aes256GcmSealer::operator=(Aes256GcmSealer&& other) noexcept
{
    // Without this check, assigning a sealer to itself would free the context and then keep the
    // pointer to it.
    if (this != &other) {
        EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(m_context));
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

Aes256GcmSealer::~Aes256GcmSealer() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(m_context)); }

// The caller must never use a nonce twice with the same key: GCM then loses both its secrecy and
// its protection against forgery.
Result<Aes256GcmSealer> Aes256GcmSealer::start(std::string_view key, std::string_view nonce, std::string_view aad)
{
    if (key.size() != kAesGcmKeySize)
        return std::unexpected(std::string("the key is not 32 bytes"));
    // EVP takes key and nonce as bare pointers without lengths, so these checks are what keep it
    // from reading past a short buffer.
    if (nonce.size() != kAesGcmNonceSize || aad.size() > INT_MAX)
        return std::unexpected(std::string("bad cipher parameters"));
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
    if (!context)
        return std::unexpected(std::string("out of memory"));
    int written = 0;
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, crypto_bytes(key), crypto_bytes(nonce)) != 1)
        return std::unexpected(std::string("the cipher could not start"));
    // A null output pointer marks the input as associated data: covered by the tag but not
    // encrypted. It has to go in before the first seal().
    if (!aad.empty()
        && EVP_EncryptUpdate(context.get(), nullptr, &written, crypto_bytes(aad), static_cast<int>(aad.size())) != 1)
        return std::unexpected(std::string("the cipher refused the associated data"));
    return Aes256GcmSealer(context.release());
}

Result<void> Aes256GcmSealer::seal(std::span<unsigned char> piece)
{
    auto* const context = static_cast<EVP_CIPHER_CTX*>(m_context);
    if (context == nullptr)
        return std::unexpected(std::string("the cipher is spent"));
    // EVP's lengths are ints: a large piece goes through in parts.
    constexpr std::size_t kPart = std::size_t { 1 } << 30;
    // A piece of 2.5 GiB goes through as 1 GiB, 1 GiB and 0.5 GiB. The context carries the cipher
    // state on, so the split does not change the ciphertext or the tag. If a part fails, those
    // before it are already encrypted in place.
    for (std::size_t at = 0; at < piece.size(); at += kPart) {
        auto const part = std::min(kPart, piece.size() - at);
        int written = 0;
        // GCM puts out as many bytes as it takes in, so a different count is treated as a failure.
        if (EVP_EncryptUpdate(context, piece.data() + at, &written, piece.data() + at, static_cast<int>(part)) != 1
            || static_cast<std::size_t>(written) != part)
            return std::unexpected(std::string("the cipher failed"));
    }
    return {};
}

Result<GcmTag> Aes256GcmSealer::finish()
{
    // The context leaves the sealer before anything can fail, so even a failed finish() spends it:
    // later calls to seal() or finish() get an error.
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> const context(static_cast<EVP_CIPHER_CTX*>(std::exchange(m_context, nullptr)));
    if (!context)
        return std::unexpected(std::string("the cipher is spent"));
    int written = 0;
    if (EVP_EncryptFinal_ex(context.get(), nullptr, &written) != 1)
        return std::unexpected(std::string("the cipher failed"));
    GcmTag tag {};
    // The tag exists only once EVP_EncryptFinal_ex has run.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
        return std::unexpected(std::string("the cipher gave no tag"));
    return tag;
}

// `data` keeps its length and becomes the ciphertext; the tag comes back separately, and
// aes256_gcm_open needs both.
Result<GcmTag> aes256_gcm_seal_in_place(std::string_view key, std::string_view nonce, std::string_view aad,
    std::span<unsigned char> data)
{
    auto sealer = QV_TRY(Aes256GcmSealer::start(key, nonce, aad));
    QV_TRY(sealer.seal(data));
    return sealer.finish();
}

Result<std::string> aes256_gcm_open(std::string_view key, std::string_view nonce, std::string_view aad,
    std::string_view ciphertext, std::span<unsigned char const> tag)
{
    if (key.size() != kAesGcmKeySize)
        return std::unexpected(std::string("the key is not 32 bytes"));
    // The ciphertext is decrypted in a single call, hence its INT_MAX limit.
    if (nonce.size() != kAesGcmNonceSize || tag.size() != kAesGcmTagSize || aad.size() > INT_MAX
        || ciphertext.size() > INT_MAX)
        return std::unexpected(std::string("bad cipher parameters"));
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> const context(EVP_CIPHER_CTX_new());
    if (!context)
        return std::unexpected(std::string("out of memory"));
    std::string out(ciphertext.size(), '\0');
    int written = 0;
    auto* const plain = reinterpret_cast<unsigned char*>(out.data());
    // The steps run in this order and stop at the first failure. The expected tag must be set
    // before EVP_DecryptFinal_ex, which does the comparison.
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, crypto_bytes(key), crypto_bytes(nonce)) != 1
        || (!aad.empty()
            && EVP_DecryptUpdate(context.get(), nullptr, &written, crypto_bytes(aad), static_cast<int>(aad.size())) != 1)
        || EVP_DecryptUpdate(context.get(), plain, &written, crypto_bytes(ciphertext), static_cast<int>(ciphertext.size()))
            != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
               const_cast<unsigned char*>(tag.data()))
            != 1)
        return std::unexpected(std::string("the cipher failed"));
    // Until this succeeds, `out` holds unverified plaintext, so a mismatch returns only the error.
    // A wrong key, nonce or associated data ends here just as altered ciphertext does.
    if (EVP_DecryptFinal_ex(context.get(), plain + written, &written) != 1)
        return std::unexpected(std::string("the tag does not match"));
    return out;
}

} // namespace quorval::crypto
