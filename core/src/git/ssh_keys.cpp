#include "git/ssh_keys.h"

#include "base/base64.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "git/credentials.h"
#include "platform/credential_store.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace quorval::json {

template <>
struct Record<git::StoredSshKey> {
    using A = git::StoredSshKey;
    static constexpr auto description = describe<A>("StoredSshKey", ArrayForm::Allowed,
        field("public", &A::public_key), field("private", &A::private_key));
};

} // namespace quorval::json

namespace quorval::git {

namespace {

constexpr std::string_view kEd25519KeyType = "ssh-ed25519";
constexpr std::string_view kPrivateKeyBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kPrivateKeyEnd = "-----END OPENSSH PRIVATE KEY-----\n";
constexpr std::size_t kPrivateKeyLineWidth = 70;
// The "none" cipher pads the private section to OpenSSH's default block size.
constexpr std::size_t kPrivateSectionBlock = 8;

// Bytes that held private key material: overwritten before they are freed.
class WipedBytes {
public:
    WipedBytes() = default;
    WipedBytes(WipedBytes const&) = delete;
    WipedBytes& operator=(WipedBytes const&) = delete;
    ~WipedBytes() { wipe(); }

    std::string& text() { return m_bytes; }
    void wipe()
    {
        if (!m_bytes.empty())
            OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
    }

private:
    std::string m_bytes;
};

struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

} // namespace

// The SSH wire encoding (RFC 4251): big-endian lengths before byte strings.
static void put_ssh_u32(std::string& out, std::uint32_t value)
{
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

static void put_ssh_string(std::string& out, std::string_view bytes)
{
    put_ssh_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}

static std::string_view as_chars(std::span<unsigned char const> bytes)
{
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

static std::string base64_of(std::string_view bytes)
{
    return encode_base64(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
}

static std::string ed25519_public_blob(std::span<unsigned char const, 32> public_key)
{
    std::string blob;
    put_ssh_string(blob, kEd25519KeyType);
    put_ssh_string(blob, as_chars(public_key));
    return blob;
}

static std::string openssl_failure_text()
{
    auto const code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "the crypto library gave no reason";
    std::array<char, 256> text {};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

// OpenSSH's "openssh-key-v1" container, unencrypted, armoured as OpenSSH
// writes it.
static Result<std::string> openssh_private_key_text(std::span<unsigned char const, 32> public_key,
    std::span<unsigned char const, 32> seed)
{
    std::uint32_t check = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1)
        return std::unexpected(openssl_failure_text());

    WipedBytes section;
    put_ssh_u32(section.text(), check);
    put_ssh_u32(section.text(), check);
    put_ssh_string(section.text(), kEd25519KeyType);
    put_ssh_string(section.text(), as_chars(public_key));
    WipedBytes secret;
    secret.text().append(as_chars(seed));
    secret.text().append(as_chars(public_key));
    put_ssh_string(section.text(), secret.text());
    put_ssh_string(section.text(), ""); // Comment.
    for (char pad = 1; section.text().size() % kPrivateSectionBlock != 0; ++pad)
        section.text().push_back(pad);

    WipedBytes container;
    container.text().append("openssh-key-v1");
    container.text().push_back('\0');
    put_ssh_string(container.text(), "none"); // Cipher.
    put_ssh_string(container.text(), "none"); // Key derivation.
    put_ssh_string(container.text(), "");     // Key derivation options.
    put_ssh_u32(container.text(), 1);
    put_ssh_string(container.text(), ed25519_public_blob(public_key));
    put_ssh_string(container.text(), section.text());

    WipedBytes encoded;
    encoded.text() = base64_of(container.text());
    std::string text(kPrivateKeyBegin);
    for (std::size_t at = 0; at < encoded.text().size(); at += kPrivateKeyLineWidth) {
        text.append(std::string_view(encoded.text()).substr(at, kPrivateKeyLineWidth));
        text.push_back('\n');
    }
    text.append(kPrivateKeyEnd);
    return text;
}

Result<StoredSshKey> generate_ed25519_key_pair()
{
    auto const failed = [](std::string const& why) { return std::unexpected("key generation failed: " + why); };
    std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1)
        return failed(openssl_failure_text());
    EVP_PKEY* raw_key = nullptr;
    if (EVP_PKEY_keygen(context.get(), &raw_key) != 1)
        return failed(openssl_failure_text());
    std::unique_ptr<EVP_PKEY, EvpPkeyFree> key(raw_key);

    std::array<unsigned char, 32> public_key {};
    std::array<unsigned char, 32> seed {};
    std::size_t public_length = public_key.size();
    std::size_t seed_length = seed.size();
    bool const extracted = EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &public_length) == 1
        && EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &seed_length) == 1 && public_length == 32
        && seed_length == 32;
    if (!extracted) {
        OPENSSL_cleanse(seed.data(), seed.size());
        return failed(openssl_failure_text());
    }

    auto private_text = openssh_private_key_text(public_key, seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!private_text)
        return std::unexpected("serialize private key: " + private_text.error());
    auto public_line = std::string(kEd25519KeyType) + " " + base64_of(ed25519_public_blob(public_key));
    return StoredSshKey { std::move(public_line), std::move(*private_text) };
}

std::optional<std::string> ssh_public_key_fingerprint(std::string_view public_line)
{
    auto const space = public_line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    auto const blob_text = public_line.substr(space + 1, public_line.find(' ', space + 1) - space - 1);
    auto const blob = decode_base64_strict(blob_text);
    if (!blob)
        return std::nullopt;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<unsigned char const*>(blob->data()), blob->size(), digest.data());
    auto text = base64_of(as_chars(digest));
    while (text.ends_with('='))
        text.pop_back();
    return "SHA256:" + text;
}

std::string ssh_key_entry(std::string_view normalized_host)
{
    return "ssh:" + std::string(normalized_host);
}

Result<std::string> generate_ssh_key(platform::CredentialStore& store, std::string_view host)
{
    auto const name = credential_host(host);
    if (!name)
        return std::unexpected(std::string("invalid host"));
    auto pair = QV_TRY(generate_ed25519_key_pair());
    WipedBytes value;
    value.text() = json::to_compact(json::encode(pair));
    OPENSSL_cleanse(pair.private_key.data(), pair.private_key.size());
    QV_TRY(platform::git_keychain_set(store, ssh_key_entry(*name), value.text()));
    return std::move(pair.public_key);
}

std::optional<std::string> ssh_public_key(platform::CredentialStore& store, std::string_view host)
{
    auto const name = credential_host(host);
    if (!name)
        return std::nullopt;
    auto const text = platform::git_keychain_get(store, ssh_key_entry(*name));
    if (!text)
        return std::nullopt;
    auto const parsed = json::parse(*text);
    if (!parsed)
        return std::nullopt;
    auto pair = json::decode<StoredSshKey>(*parsed);
    if (!pair || pair->private_key.empty())
        return std::nullopt;
    return std::move(pair->public_key);
}

bool has_ssh_key(platform::CredentialStore& store, std::string_view host)
{
    auto const name = credential_host(host);
    return name && platform::git_keychain_get(store, ssh_key_entry(*name)).has_value();
}

Result<void> delete_ssh_key(platform::CredentialStore& store, std::string_view host)
{
    auto const name = credential_host(host);
    if (!name)
        return std::unexpected(std::string("invalid host"));
    return platform::git_keychain_delete(store, ssh_key_entry(*name));
}

} // namespace quorval::git
