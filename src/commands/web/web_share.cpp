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

// The whole file, read into a buffer with room for the nonce and the tag, so
// sealing it needs no second copy.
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
    bytes.resize(expected);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // The file grew since fstat: take what is there now.
            bytes.resize(bytes.size() + 64 * 1024);
        }
        auto const got = ::read(opened->fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(os_errno_text(errno));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

// The plaintext of the one source given, or the call's failure.
Result<std::string> web_share_source_bytes(WebShareUploadArgs const& args)
{
    auto const& source = args.source;
    int const given = int(source.path.has_value()) + int(source.text.has_value()) + int(source.base64.has_value());
    if (given != 1)
        return std::unexpected(args.fileId + ": exactly one source is required");
    if (source.path)
        return web_share_read_source(*source.path);
    if (source.text) {
        std::string bytes;
        bytes.reserve(source.text->size() + kWebShareFileOverhead);
        bytes += *source.text;
        return bytes;
    }
    auto decoded = decode_base64_strict(*source.base64);
    if (!decoded)
        return std::unexpected("invalid base64 for " + args.fileId + ": " + decoded.error());
    return std::move(*decoded);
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
    auto sealed = encrypt_web_share_file(*key, std::move(*plaintext), args.fileId);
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
    auto const nonce = crypto::random_bytes(crypto::kAesGcmNonceSize);
    if (!nonce)
        return std::unexpected(std::string("no system randomness"));
    std::string aad;
    aad.reserve(kWebShareFilePrefix.size() + file_id.size());
    aad += kWebShareFilePrefix;
    aad += file_id;
    // Within the buffer's capacity the insert only moves the bytes up.
    auto sealed = std::move(plaintext);
    sealed.reserve(sealed.size() + kWebShareFileOverhead);
    sealed.insert(0, *nonce);
    std::span<unsigned char> const body(
        reinterpret_cast<unsigned char*>(sealed.data()) + nonce->size(), sealed.size() - nonce->size());
    auto const tag = crypto::aes256_gcm_seal_in_place(key, *nonce, aad, body);
    if (!tag)
        return std::unexpected(std::string("encryption failed"));
    sealed.append(reinterpret_cast<char const*>(tag->data()), tag->size());
    return sealed;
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
