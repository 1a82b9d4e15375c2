/*
 * Derives the two keys of a web share from a password, seals a file, text or base64 source with
 * AES-256-GCM and uploads it, and reports file sizes. For an upload the command decodes the key,
 * web_share_source_stream opens a WebShareSealedStream over the one source given, and
 * upload_share_blob_pieces draws the sealed bytes from its fill. The stream runs once, front to
 * back, so its pieces have to be asked for in order. The upload shares its HTTP client and chunk
 * waiting through the area's WebClients slot; raw key bytes are wiped when the functions holding
 * them end.
 */
#include "commands/web/web_share.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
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
// Both bounds are themselves allowed. The fault text in web_share_key_request_fault spells the
// numbers out, so the two have to change together.
constexpr std::uint32_t kWebShareMinIterations = 100'000;
constexpr std::uint32_t kWebShareMaxIterations = 5'000'000;

// Reply of the key derivation, with the byte strings in base64url. Salt and iterations go along
// because the same password yields the same keys only with both of them.
struct WebShareKeys {
    std::string salt;
    std::uint32_t iterations = 0;
    std::string encKey;
    std::string accessKey;
};

// Exactly one field may be set. The reader accepts any mix; web_share_source_stream does the
// counting.
struct WebShareSource {
    std::optional<std::string> path;
    std::optional<std::string> text;
    std::optional<std::string> base64;
};

// encKey is base64url text, and fileId goes into the seal's associated data, so it must be the
// same again when the file is opened.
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
    // A reference, so the guard has to be declared after the string it wipes: locals are destroyed
    // in reverse order, and the string must still exist when the destructor runs.
    std::string& bytes;
    ~WebShareWipe() { crypto::wipe(bytes); }
};

// The sealed file as it is sent: the nonce, then the ciphertext of the
// source, read and sealed a piece at a time as the upload asks for it, then
// the tag. Only the piece on its way and the next are ever held.
class WebShareSealedStream {
public:
    // Prepares a stream over either an open file or `memory`; when `file` is set, `memory` is not
    // read. `path` serves only for error texts.
    static Result<WebShareSealedStream> open(std::string_view key, std::string_view file_id,
        std::optional<files::RegularFile> file, std::string path, std::string memory)
    {
        if (key.size() != crypto::kAesGcmKeySize)
            return std::unexpected(std::string("invalid key"));
        // A fresh random nonce for each stream: GCM loses its protection when two messages under
        // one key share a nonce.
        std::array<unsigned char, crypto::kAesGcmNonceSize> nonce {};
        if (!crypto::random_fill(nonce))
            return std::unexpected(std::string("no system randomness"));
        // The associated data is the prefix followed by the file id. It is authenticated but not
        // sent, so a sealed file presented under another id fails its tag check.
        std::string aad;
        aad.reserve(kWebShareFilePrefix.size() + file_id.size());
        aad += kWebShareFilePrefix;
        aad += file_id;
        std::string_view const nonce_text(reinterpret_cast<char const*>(nonce.data()), nonce.size());
        auto sealer = crypto::Aes256GcmSealer::start(key, nonce_text, aad);
        if (!sealer)
            return std::unexpected(std::string("encryption failed"));
        // Taken before `file` and `memory` are moved away below. A negative st_size counts as 0,
        // as the cast would otherwise make it a huge length.
        auto const plain_size = file ? static_cast<std::uint64_t>(std::max<off_t>(file->info.st_size, 0)) : memory.size();
        return WebShareSealedStream(std::move(*sealer), nonce, std::move(file), std::move(path), std::move(memory), plain_size);
    }

    // The upload plans its chunks from this number, so the overhead must equal nonce plus tag
    // length: too small would cut the tag off, too large would make fill fail at the end.
    std::uint64_t size() const { return m_plain_size + kWebShareFileOverhead; }

    // Fills `out` completely or fails, going on where the last call stopped. One call may cross
    // parts: with a 12-byte nonce, a first piece of 1048576 bytes holds the nonce and 1048564
    // bytes of ciphertext. After a failure `out` may hold unsealed plaintext, so the caller must
    // not send it.
    Result<void> fill(std::span<char> out)
    {
        std::size_t at = 0;
        while (at < out.size()) {
            if (m_nonce_done < m_nonce.size()) {
                auto const take = std::min(out.size() - at, m_nonce.size() - m_nonce_done);
                std::memcpy(out.data() + at, m_nonce.data() + m_nonce_done, take);
                m_nonce_done += take;
                at += take;
            } else if (m_plain_done < m_plain_size) {
                // Bounded by both the room left in `out` and the plaintext left, so the source is
                // not read beyond the size taken at the start.
                auto const take = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - at, m_plain_size - m_plain_done));
                QV_TRY(read_plain(out.subspan(at, take)));
                // Sealed in place over the plaintext just read, which spares a second buffer. The
                // pieces must reach the sealer in source order, as the tag covers all of them.
                if (!m_sealer.seal(std::span(reinterpret_cast<unsigned char*>(out.data() + at), take)))
                    return std::unexpected(std::string("encryption failed"));
                m_plain_done += take;
                at += take;
            } else {
                // The tag is computed once, after the last plaintext byte, and kept because a
                // piece may end in the middle of it. An empty source comes here straight after the
                // nonce.
                if (!m_tag) {
                    QV_TRY(check_file_ended());
                    auto tag = m_sealer.finish();
                    if (!tag)
                        return std::unexpected(std::string("encryption failed"));
                    m_tag = *tag;
                }
                // Reached when more than size() bytes are asked for. Without this, `take` would be
                // 0 and the loop would not end.
                if (m_tag_done == m_tag->size())
                    return std::unexpected(std::string("encryption failed"));
                auto const take = std::min(out.size() - at, m_tag->size() - m_tag_done);
                std::memcpy(out.data() + at, m_tag->data() + m_tag_done, take);
                m_tag_done += take;
                at += take;
            }
        }
        return {};
    }

private:
    WebShareSealedStream(crypto::Aes256GcmSealer sealer, std::array<unsigned char, crypto::kAesGcmNonceSize> nonce,
        std::optional<files::RegularFile> file, std::string path, std::string memory, std::uint64_t plain_size)
        : m_sealer(std::move(sealer))
        , m_nonce(nonce)
        , m_file(std::move(file))
        , m_path(std::move(path))
        , m_memory(std::move(memory))
        , m_plain_size(plain_size)
    {
    }

    Result<void> changed() const { return std::unexpected(m_path + ": the file changed while it was read"); }

    Result<void> read_plain(std::span<char> out)
    {
        if (!m_file) {
            // m_plain_done is the read position in memory, so fill advances it only after the
            // piece is read and sealed. For a file the descriptor keeps its own position.
            std::memcpy(out.data(), m_memory.data() + m_plain_done, out.size());
            return {};
        }
        std::size_t filled = 0;
        while (filled < out.size()) {
            // read may deliver less than asked, so it is repeated until the piece is full; a call
            // interrupted by a signal is simply made again.
            auto const got = ::read(m_file->fd.get(), out.data() + filled, out.size() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::unexpected(m_path + ": " + os_errno_text(errno));
            // The end came before the size taken at opening, so the file shrank. The promised
            // length can no longer be met and the stream fails.
            if (got == 0)
                return changed();
            filled += static_cast<std::size_t>(got);
        }
        return {};
    }

    // A file that grew after its size was taken would be sent cut short.
    Result<void> check_file_ended()
    {
        if (!m_file)
            return {};
        char extra = 0;
        for (;;) {
            // Tries one byte past the expected end: for a file taken as 100 bytes, a result of 0
            // confirms the end, while 1 means it has grown and the upload must not be completed.
            auto const got = ::read(m_file->fd.get(), &extra, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::unexpected(m_path + ": " + os_errno_text(errno));
            return got == 0 ? Result<void>() : changed();
        }
    }

    crypto::Aes256GcmSealer m_sealer;
    std::array<unsigned char, crypto::kAesGcmNonceSize> m_nonce;
    std::size_t m_nonce_done = 0;
    std::optional<files::RegularFile> m_file;
    std::string m_path;
    std::string m_memory;
    std::uint64_t m_plain_size = 0;
    std::uint64_t m_plain_done = 0;
    // Empty until the sealer has finished; m_tag_done then counts how much of it has been handed
    // out.
    std::optional<crypto::GcmTag> m_tag;
    std::size_t m_tag_done = 0;
};

// The sealed stream of the one source given, or the call's failure.
Result<WebShareSealedStream> web_share_source_stream(WebShareUploadArgs const& args, std::string_view key)
{
    auto const& source = args.source;
    // Counts fields that are present, not ones with content: an empty text is a valid source and
    // gives a sealed file of nonce and tag alone.
    int const given = int(source.path.has_value()) + int(source.text.has_value()) + int(source.base64.has_value());
    if (given != 1)
        return std::unexpected(args.fileId + ": exactly one source is required");
    if (source.path) {
        auto opened = files::open_regular_file(*source.path);
        if (!opened)
            return std::unexpected(*source.path + ": " + opened.error().text());
        return WebShareSealedStream::open(key, args.fileId, std::move(*opened), *source.path, {});
    }
    if (source.text)
        return WebShareSealedStream::open(key, args.fileId, std::nullopt, {}, *source.text);
    auto decoded = decode_base64_strict(*source.base64);
    if (!decoded)
        return std::unexpected("invalid base64 for " + args.fileId + ": " + decoded.error());
    return WebShareSealedStream::open(key, args.fileId, std::nullopt, {}, std::move(*decoded));
}

Reply web_share_derive_keys(CommandCall& call)
{
    auto const password = QV_TRY(call.arg<std::string>("password"));
    auto const iterations = QV_TRY(call.arg<std::uint32_t>("iterations"));
    // Checked before the derivation, whose cost grows with the iteration count.
    if (auto fault = web_share_key_request_fault(password, iterations))
        return std::unexpected(Json(std::move(*fault)));
    // A new salt for each call, so the same password gives different keys every time.
    auto const salt = crypto::random_bytes(kWebShareSaltSize);
    if (!salt)
        return std::unexpected(Json("no system randomness"));
    auto keys = derive_web_share_keys(password, *salt, iterations);
    if (!keys)
        return std::unexpected(Json(keys.error()));
    WebShareWipe const wipe_encryption { keys->encryption_key };
    WebShareWipe const wipe_access { keys->access_key };
    // The reply is built before the wipe guards run at the end of the scope, so the encoding still
    // sees the real keys.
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
    // The source is opened before the client is fetched, so a bad source is reported without any
    // network work.
    auto stream = web_share_source_stream(args, *key);
    if (!stream)
        return std::unexpected(Json(stream.error()));
    auto const client = clients.share_http_client();
    if (!client)
        return std::unexpected(Json(client.error()));
    auto const token = std::string(trim_unicode_white_space(args.token));
    // The lambda refers to the local stream, which is fine because the upload joins its helper
    // thread before it returns. Later pieces may be sealed on that thread.
    auto const result = upload_share_blob_pieces(*client, args.url, token, stream->size(),
        [&stream](std::span<char> out) { return stream->fill(out); }, clients.chunk_wait);
    // Failures from here on, such as a refused address, an error status or a file that changed
    // midway, come back as a normal reply with ok false, not as a command error.
    return json::encode(result);
}

Reply web_share_file_sizes(CommandCall& call)
{
    auto const paths = QV_TRY(call.arg<std::vector<std::string>>("paths"));
    auto sizes = Json::array();
    for (auto const& path : paths) {
        struct stat info {};
        // One path that fails ends the whole call, without the sizes already gathered. stat
        // follows links, and a folder is not turned down but reports its own st_size.
        if (::stat(path.c_str(), &info) != 0)
            return std::unexpected(Json(path + ": " + os_errno_text(errno)));
        sizes.push_back(static_cast<std::uint64_t>(info.st_size));
    }
    return sizes;
}

} // namespace


// An empty optional means the request is acceptable; otherwise the text goes to the caller as the
// command's error.
std::optional<std::string> web_share_key_request_fault(std::string_view password, std::uint32_t iterations)
{
    if (password.empty())
        return "A password is required.";
    if (iterations < kWebShareMinIterations || iterations > kWebShareMaxIterations)
        return "iterations must be between 100000 and 5000000";
    return std::nullopt;
}

// PBKDF2 stretches the password into a master key, HKDF extract turns that into prk, and two
// expansions yield the keys. The same inputs always give the same keys, so altering a step, a size
// or an info string gives other keys for the same password. The limits on password and iterations
// are not checked here; the command does that first.
Result<WebShareKeyPair> derive_web_share_keys(std::string_view password, std::string_view salt, std::uint32_t iterations)
{
    auto master = QV_TRY(crypto::pbkdf2_hmac_sha256(password, salt, iterations, kWebShareKeySize));
    WebShareWipe const wipe_master { master };
    auto prk = QV_TRY(crypto::hkdf_sha256_extract(salt, master));
    WebShareWipe const wipe_prk { prk };
    WebShareKeyPair keys;
    // Only the info string sets the two expansions apart; with equal ones both keys would be
    // identical.
    keys.encryption_key = QV_TRY(crypto::hkdf_sha256_expand(prk, kWebShareEncryptionInfo, kWebShareKeySize));
    keys.access_key = QV_TRY(crypto::hkdf_sha256_expand(prk, kWebShareAccessInfo, kWebShareKeySize));
    return keys;
}

// The in-memory form of the upload's sealing: it uses the same stream, so the layout is the same
// nonce, ciphertext and tag.
Result<std::string> encrypt_web_share_file(std::string_view key, std::string plaintext, std::string_view file_id)
{
    auto stream = QV_TRY(WebShareSealedStream::open(key, file_id, std::nullopt, {}, std::move(plaintext)));
    // Sized in advance because fill writes into the span it is given and does not grow it; a
    // single call then covers the whole stream.
    std::string sealed(stream.size(), '\0');
    QV_TRY(stream.fill(sealed));
    return sealed;
}

void register_web_share_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto clients = setup.state<WebClients>();
    dispatcher.set_handler(CommandId::web_share_derive_keys, web_share_derive_keys);
    // Only the upload needs the shared clients, so it is wrapped in a lambda holding the slot; the
    // other two commands are bound as plain functions.
    dispatcher.set_handler(CommandId::web_share_upload_file,
        [clients](CommandCall& call) { return web_share_upload_file(*clients, call); });
    dispatcher.set_handler(CommandId::web_share_file_sizes, web_share_file_sizes);
}

} // namespace quorval
