#include "base/sha256.h"

#include <openssl/evp.h>

#include <utility>

namespace quorval {

std::optional<Sha256Digest> sha256(std::string_view bytes)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Sha256Digest digest {};
    unsigned int size = 0;
    bool const ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1
        && EVP_DigestUpdate(context, bytes.data(), bytes.size()) == 1
        && EVP_DigestFinal_ex(context, digest.data(), &size) == 1 && size == digest.size();
    EVP_MD_CTX_free(context);
    if (!ok)
        return std::nullopt;
    return digest;
}

struct Sha256Hasher::Context {
    EVP_MD_CTX* evp = nullptr;
    bool ok = true;
    ~Context() { EVP_MD_CTX_free(evp); }
};

Sha256Hasher::Sha256Hasher(std::unique_ptr<Context> context)
    : m_context(std::move(context))
{
}
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

std::optional<Sha256Hasher> Sha256Hasher::create()
{
    auto context = std::make_unique<Context>();
    context->evp = EVP_MD_CTX_new();
    if (context->evp == nullptr || EVP_DigestInit_ex(context->evp, EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    return Sha256Hasher(std::move(context));
}

bool Sha256Hasher::update(std::string_view bytes)
{
    if (!m_context || !m_context->ok)
        return false;
    m_context->ok = EVP_DigestUpdate(m_context->evp, bytes.data(), bytes.size()) == 1;
    return m_context->ok;
}

std::optional<Sha256Digest> Sha256Hasher::finish()
{
    if (!m_context || !m_context->ok)
        return std::nullopt;
    Sha256Digest digest {};
    unsigned int size = 0;
    bool const ok = EVP_DigestFinal_ex(m_context->evp, digest.data(), &size) == 1 && size == digest.size();
    m_context.reset();
    if (!ok)
        return std::nullopt;
    return digest;
}

void hex_encode_lower(std::span<unsigned char const> bytes, std::string& out)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (unsigned char const byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0f]);
    }
}

std::optional<std::string> sha256_hex(std::string_view bytes)
{
    auto const digest = sha256(bytes);
    if (!digest)
        return std::nullopt;
    std::string text;
    hex_encode_lower(*digest, text);
    return text;
}

} // namespace quorval
