#include "base/sha256.h"

#include <openssl/evp.h>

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
