#include "commands/web/web_share.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "areas/area_setup.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/json_record.h"
#include "base/regular_file.h"
#include "base/utf8.h"
#include "commands/web/share_transfer.h"
#include "dispatch/dispatcher.h"

namespace quorval {

namespace {

constexpr std::size_t kWebShareSaltSize = 16;
constexpr std::size_t kWebShareKeySize = 32;
constexpr std::uint32_t kWebShareMinIterations = 100'000;
constexpr std::uint32_t kWebShareMaxIterations = 5'000'000;

struct WebShareKeys {
    std::string salt;
    std::uint32_t iterations = 0;
    std::string encKey;
    std::string accessKey;
};

struct WebShareSource {
    std::optional<std::string> path;
    std::optional<std::string> text;
    std::optional<std::string> base64;
};

struct WebShareUploadArgs {
    std::string url;
    WebShareSource source;
    std::string encKey;
    std::string token;
    std::string fileId;
};

} // namespace

namespace json {

template <>
struct Record<WebShareKeys> {
    static constexpr auto description = describe<WebShareKeys>("WebShareKeys", ArrayForm::Refused,
        field("salt", &WebShareKeys::salt), field("iterations", &WebShareKeys::iterations),
        field("encKey", &WebShareKeys::encKey), field("accessKey", &WebShareKeys::accessKey));
};

template <>
struct Record<WebShareSource> {
    static constexpr auto description = describe<WebShareSource>("WebShareSource", ArrayForm::Allowed,
        field("path", &WebShareSource::path), field("text", &WebShareSource::text),
        field("base64", &WebShareSource::base64));
};

template <>
struct Record<WebShareUploadArgs> {
    static constexpr auto description = describe<WebShareUploadArgs>("WebShareUploadArgs", ArrayForm::Allowed,
        field("url", &WebShareUploadArgs::url), field("source", &WebShareUploadArgs::source),
        field("encKey", &WebShareUploadArgs::encKey), field("token", &WebShareUploadArgs::token),
        field("fileId", &WebShareUploadArgs::fileId));
};

} // namespace json

namespace {

// Zeroes key material once it is no longer needed, however the call ends.
struct WebShareWipe {
    std::string& bytes;
    ~WebShareWipe() { crypto::wipe(bytes); }
};

// The whole file, read in behind room for the nonce and with room for the
// tag after it, so sealing it moves no byte.
Result<std::string> web_share_read_source(std::string const& path)
{
    auto const fail = [&path](std::string const& reason) -> Result<std::string> {
        return std::unexpected(path + ": " + reason);
    };
    auto opened = files::open_regular_file(path);
    if (!opened)
        return fail(opened.error().text());
    auto const expected = static_cast<std::size_t>(std::max<off_t>(opened->info.st_size, 0));
    std::string bytes;
    bytes.reserve(expected + kWebShareFileOverhead);
    bytes.resize(crypto::kAesGcmNonceSize + expected);
    std::size_t filled = crypto::kAesGcmNonceSize;
    char extra[64 * 1024];
    for (;;) {
        // Once the size fstat gave is filled, further bytes (a file that grew
        // meanwhile) are read aside, so the end is found without growing the
        // buffer past the room kept for sealing.
        bool const aside = filled == bytes.size();
        auto const got = aside ? ::read(opened->fd.get(), extra, sizeof extra)
                               : ::read(opened->fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(os_errno_text(errno));
        if (got == 0)
            break;
        if (aside)
            bytes.append(extra, static_cast<std::size_t>(got));
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

// The plaintext of the one source given behind room for the nonce, or the
// call's failure.
Result<std::string> web_share_source_bytes(WebShareUploadArgs const& args)
{
    auto const& source = args.source;
    int const given = int(source.path.has_value()) + int(source.text.has_value()) + int(source.base64.has_value());
    if (given != 1)
        return std::unexpected(args.fileId + ": exactly one source is required");
    if (source.path)
        return web_share_read_source(*source.path);
    std::string bytes;
    if (source.text) {
        bytes.reserve(source.text->size() + kWebShareFileOverhead);
        bytes.assign(crypto::kAesGcmNonceSize, '\0');
        bytes += *source.text;
        return bytes;
    }
    auto decoded = decode_base64_strict(*source.base64);
    if (!decoded)
        return std::unexpected("invalid base64 for " + args.fileId + ": " + decoded.error());
    bytes.reserve(decoded->size() + kWebShareFileOverhead);
    bytes.assign(crypto::kAesGcmNonceSize, '\0');
    bytes += *decoded;
    return bytes;
}

// Seals `buffer`, which holds room for the nonce and then the plaintext,
// where it lies: the nonce goes into the room, the tag after the ciphertext.
Result<std::string> web_share_seal(std::string_view key, std::string buffer, std::string_view file_id)
{
    if (key.size() != crypto::kAesGcmKeySize)
        return std::unexpected(std::string("invalid key"));
    auto* const room = reinterpret_cast<unsigned char*>(buffer.data());
    std::span<unsigned char> const nonce(room, crypto::kAesGcmNonceSize);
    if (!crypto::random_fill(nonce))
        return std::unexpected(std::string("no system randomness"));
    std::string aad;
    aad.reserve(kWebShareFilePrefix.size() + file_id.size());
    aad += kWebShareFilePrefix;
    aad += file_id;
    std::span<unsigned char> const body(
        room + nonce.size(), buffer.size() - nonce.size());
    auto const tag = crypto::aes256_gcm_seal_in_place(
        key, std::string_view(buffer.data(), nonce.size()), aad, body);
    if (!tag)
        return std::unexpected(std::string("encryption failed"));
    buffer.append(reinterpret_cast<char const*>(tag->data()), tag->size());
    return buffer;
}

Reply web_share_derive_keys(CommandCall& call)
{
    auto const password = QV_TRY(call.arg<std::string>("password"));
    auto const iterations = QV_TRY(call.arg<std::uint32_t>("iterations"));
    if (auto fault = web_share_key_request_fault(password, iterations))
        return std::unexpected(Json(std::move(*fault)));
    auto const salt = crypto::random_bytes(kWebShareSaltSize);
    if (!salt)
        return std::unexpected(Json("no system randomness"));
    auto keys = derive_web_share_keys(password, *salt, iterations);
    if (!keys)
        return std::unexpected(Json(keys.error()));
    WebShareWipe const wipe_encryption { keys->encryption_key };
    WebShareWipe const wipe_access { keys->access_key };
    return json::encode(WebShareKeys { .salt = encode_base64url(*salt),
        .iterations = iterations,
        .encKey = encode_base64url(keys->encryption_key),
        .accessKey = encode_base64url(keys->access_key) });
}

Reply web_share_upload_file(WebClients& clients, CommandCall& call)
{
    auto args = QV_TRY(call.arg<WebShareUploadArgs>("args"));
    auto key = decode_base64url_unpadded(trim_unicode_white_space(args.encKey));
    if (!key)
        return std::unexpected(Json("invalid encryption key"));
    WebShareWipe const wipe_key { *key };
    auto plaintext = web_share_source_bytes(args);
    if (!plaintext)
        return std::unexpected(Json(plaintext.error()));
    auto sealed = web_share_seal(*key, std::move(*plaintext), args.fileId);
    if (!sealed)
        return std::unexpected(Json(sealed.error()));
    auto const client = clients.share_http_client();
    if (!client)
        return std::unexpected(Json(client.error()));
    auto const token = std::string(trim_unicode_white_space(args.token));
    auto const result = upload_share_blob(*client, args.url, token, *sealed, clients.chunk_wait);
    return json::encode(result);
}

Reply web_share_file_sizes(CommandCall& call)
{
    auto const paths = QV_TRY(call.arg<std::vector<std::string>>("paths"));
    auto sizes = Json::array();
    for (auto const& path : paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return std::unexpected(Json(path + ": " + os_errno_text(errno)));
        sizes.push_back(static_cast<std::uint64_t>(info.st_size));
    }
    return sizes;
}

} // namespace


std::optional<std::string> web_share_key_request_fault(std::string_view password, std::uint32_t iterations)
{
    if (password.empty())
        return "A password is required.";
    if (iterations < kWebShareMinIterations || iterations > kWebShareMaxIterations)
        return "iterations must be between 100000 and 5000000";
    return std::nullopt;
}

Result<WebShareKeyPair> derive_web_share_keys(std::string_view password, std::string_view salt, std::uint32_t iterations)
{
    auto master = QV_TRY(crypto::pbkdf2_hmac_sha256(password, salt, iterations, kWebShareKeySize));
    WebShareWipe const wipe_master { master };
    auto prk = QV_TRY(crypto::hkdf_sha256_extract(salt, master));
    WebShareWipe const wipe_prk { prk };
    WebShareKeyPair keys;
    keys.encryption_key = QV_TRY(crypto::hkdf_sha256_expand(prk, kWebShareEncryptionInfo, kWebShareKeySize));
    keys.access_key = QV_TRY(crypto::hkdf_sha256_expand(prk, kWebShareAccessInfo, kWebShareKeySize));
    return keys;
}

Result<std::string> encrypt_web_share_file(std::string_view key, std::string plaintext, std::string_view file_id)
{
    if (key.size() != crypto::kAesGcmKeySize)
        return std::unexpected(std::string("invalid key"));
    // Within the buffer's capacity the insert only moves the bytes up.
    plaintext.reserve(plaintext.size() + kWebShareFileOverhead);
    plaintext.insert(0, crypto::kAesGcmNonceSize, '\0');
    return web_share_seal(key, std::move(plaintext), file_id);
}

void register_web_share_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto clients = setup.state<WebClients>();
    dispatcher.set_handler(CommandId::web_share_derive_keys, web_share_derive_keys);
    dispatcher.set_handler(CommandId::web_share_upload_file,
        [clients](CommandCall& call) { return web_share_upload_file(*clients, call); });
    dispatcher.set_handler(CommandId::web_share_file_sizes, web_share_file_sizes);
}

} // namespace quorval
