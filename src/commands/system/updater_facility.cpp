/*
 * Carries an update from the manifest to a replaced AppImage in separate steps. check() turns a
 * newer manifest into an UpdateRelease that also records the endpoint it came from. download()
 * chooses the key from that endpoint and the installer's address, gathers the body in memory while
 * its digest is computed, and returns the bytes only once their signature holds. install() tests
 * just the AppImage mark, so its caller must pass bytes whose signature was already checked.
 * restart_appimage() then executes the same $APPIMAGE path, which by then names the new file.
 */
#include "commands/system/updater_facility.h"

#include "base/base64.h"
#include "base/minisign.h"
#include "base/url.h"
#include "base/utf8.h"
#include "commands/system/updater_manifest.h"
#include "fetch/crossref.h"
#include "net/http_client.h"
#include "net/url_checks.h"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quorval {

namespace {

constexpr std::string_view kUpdaterAppImageVariable = "APPIMAGE";

std::string updater_errno_text(int error)
{
    return std::strerror(error);
}

// An address that does not parse or has no host counts as elsewhere, which makes updater_key_for
// keep the built-in key.
bool updater_on_this_computer(std::string_view address)
{
    auto const url = Url::parse(address);
    return url && url->host && net::is_loopback_host(*url->host);
}

std::string updater_status_text(int status)
{
    return "Download request failed with status: " + fetch::http_status_text(status);
}

// Writes all of `bytes` to `fd`; false with errno set when it cannot.
bool updater_write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // write may take fewer bytes than it was given, so the view shrinks by what was taken: 10
        // bytes with 4 written leaves 6 for the next turn. A call interrupted by a signal is
        // simply repeated.
        auto const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// An installer this large is hashed on a thread of its own while it arrives.
constexpr std::uint64_t kUpdaterHashBehindBytes = std::uint64_t(8) << 20;
// Reads this large take a loopback or fast link's bytes in a few hundred
// system calls rather than thousands.
constexpr std::size_t kUpdaterReceiveBuffer = std::size_t(1) << 20;

// Feeds the installer to the signature check on a thread of its own while
// the transfer goes on, so that the digest and the network share the wait
// instead of adding up. It reads only bytes the receiving side has
// published, from storage reserved whole before the first one; a piece that
// would move that storage (a body longer than announced) stops the thread
// first, and the receiving side hashes the rest itself. The thread is
// always joined before the bytes or the check are touched again.
class UpdaterHashBehind {
public:
    // The thread starts in the initialiser list and keeps a reference and a bare pointer, so the
    // check and the storage must both outlive this object.
    UpdaterHashBehind(minisign::FileCheck& check, char const* bytes)
        : m_check(check)
        , m_bytes(bytes)
        , m_thread([this] { run(); })
    {
    }
    UpdaterHashBehind(UpdaterHashBehind const&) = delete;
    UpdaterHashBehind& operator=(UpdaterHashBehind const&) = delete;
    ~UpdaterHashBehind() { stop(); }

    /// The first `size` bytes are in place.
    void publish(std::size_t size)
    {
        {
            // The bytes are appended before the size is raised under the lock, so a thread that
            // reads the new size also sees those bytes.
            std::lock_guard const lock(m_mutex);
            m_published = size;
        }
        m_wake.notify_one();
    }

    /// Hashes what is published and joins the thread.
    void stop()
    {
        // Makes a second call harmless: the destructor calls stop() even when it has run before,
        // and joining twice would throw.
        if (!m_thread.joinable())
            return;
        {
            // Set under the lock, or the flag could change between the thread's test and its
            // sleep; the wake-up would be lost and join() would wait forever.
            std::lock_guard const lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    bool running() const { return m_thread.joinable(); }

private:
    void run()
    {
        std::size_t hashed = 0;
        for (;;) {
            std::size_t upto = 0;
            bool stopping = false;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_published > hashed || m_stopping; });
                upto = m_published;
                stopping = m_stopping;
            }
            // Hashing runs outside the lock, so publish() never waits for it. Sizes published
            // meanwhile merge: with 3 MiB hashed and 5 MiB published, the next update takes 2 MiB
            // from offset 3 MiB. The loop heeds the stop flag only when nothing is left, so stop()
            // returns with all published bytes hashed.
            if (upto > hashed) {
                m_check.update(std::string_view(m_bytes + hashed, upto - hashed));
                hashed = upto;
                continue;
            }
            if (stopping)
                return;
        }
    }

    minisign::FileCheck& m_check;
    char const* m_bytes;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::size_t m_published = 0;
    bool m_stopping = false;
    // Must stay the last member: members are initialised in declaration order, and run() uses the
    // mutex, the condition and the flags at once.
    std::thread m_thread;
};

} // namespace

bool has_appimage_mark(std::string_view head)
{
    // Three bytes from offset 8 need at least 11 bytes; a shorter head is simply unmarked.
    return head.size() >= 11 && head.substr(8, 3) == std::string_view("AI\x02", 3);
}

std::string updater_key_for(UpdaterSettings const& settings, std::string_view endpoint, std::string_view installer_url)
{
    // Both addresses must be local: a local manifest that points to an installer elsewhere is
    // still checked with the built-in key. An empty variable counts as unset.
    if (settings.env && updater_on_this_computer(endpoint) && updater_on_this_computer(installer_url)) {
        if (auto const key = settings.env(kUpdaterPubkeyVariable); key && !key->empty())
            return *key;
    }
    return settings.pubkey;
}

Result<std::string> decode_base64_text(std::string_view text, std::string_view what)
{
    // This undoes the outer base64 around a whole minisign text file; the base64 lines inside that
    // file are left to the minisign readers.
    auto bytes = decode_base64_strict(text);
    if (!bytes)
        return std::unexpected(fmt::format("invalid {} base64: {}", what, bytes.error()));
    if (!is_valid_utf8(*bytes))
        return std::unexpected(fmt::format("invalid {} utf8: the decoded bytes are not UTF-8", what));
    return std::move(bytes).value();
}

// Everything of the check that comes before the installer's bytes: the key
// and the signature read, and the check started, so that a prehashed
// signature's digest can take the bytes as they arrive.
static Result<minisign::FileCheck> start_installer_check(std::string_view signature, std::string_view pubkey)
{
    if (pubkey.empty())
        return std::unexpected(std::string("bad updater pubkey: no update signing key is built into this program"));
    auto const key_text = QV_TRY(decode_base64_text(pubkey, "pubkey"));
    auto const key = minisign::read_public_key(key_text);
    if (!key)
        return std::unexpected("bad updater pubkey: " + key.error());
    auto const signature_text = QV_TRY(decode_base64_text(signature, "signature"));
    auto const read = minisign::read_signature(signature_text);
    if (!read)
        return std::unexpected("bad update signature: " + read.error());
    auto check = minisign::FileCheck::start(*key, *read);
    if (!check)
        return std::unexpected("installer signature verification failed: " + check.error());
    return check;
}

static Result<void> finish_installer_check(minisign::FileCheck& check, std::string_view bytes)
{
    // The whole file is passed even though update() has seen it, because a signature for which
    // needs_whole_file() is true cannot be checked from the running digest.
    if (auto verified = check.finish(bytes); !verified)
        return std::unexpected("installer signature verification failed: " + verified.error());
    return {};
}

Result<void> verify_installer_signature(std::string_view bytes, std::string_view signature, std::string_view pubkey)
{
    auto check = QV_TRY(start_installer_check(signature, pubkey));
    check.update(bytes);
    return finish_installer_check(check, bytes);
}

Result<void> LinuxUpdater::check_endpoint(std::string_view endpoint)
{
    if (!net::may_carry_secret(endpoint, net::LocalNetwork::No))
        return std::unexpected(fmt::format(
            "an update server must be reached over https (plain http only on this computer): {}", url_for_log(endpoint)));
    return {};
}

Result<LinuxUpdater> LinuxUpdater::build(UpdaterSettings settings, std::string endpoint, std::function<void()> before_exit)
{
    // The parsed value is dropped; the call only refuses a running version that could not be
    // compared, so check() can rely on it later.
    QV_TRY(SemVer::parse(settings.current_version));
    return LinuxUpdater(std::move(settings), std::move(endpoint), std::move(before_exit));
}

Result<std::optional<UpdateRelease>> LinuxUpdater::check() const
{
    // build() does not test the address, so it is tested here before each request.
    QV_TRY(check_endpoint(m_endpoint));
    net::HttpClientOptions options;
    options.user_agent = std::string(kUpdaterUserAgent);
    options.timeout = kUpdateCheckLimit;
    auto const client = net::HttpClient::create(options);
    if (!client)
        return std::unexpected(client.error());
    net::HttpRequest request;
    request.url = m_endpoint;
    request.headers = { { "Accept", "application/json" } };
    request.redirect_schemes = net::RedirectSchemes::HttpsOnly;
    request.max_body_bytes = 1024 * 1024;
    auto const response = client->send(request);
    if (!response)
        return std::unexpected(fmt::format("could not fetch {}: {}", url_for_log(m_endpoint), response.error().message));
    // Must come before the body is read: 204 is itself a success status, and its missing body
    // would otherwise be reported as bad JSON.
    if (response->status == 204)
        return std::optional<UpdateRelease> {};
    if (!response->is_success())
        return std::unexpected(fmt::format("the update server answered {}", fetch::http_status_text(response->status)));
    auto const manifest = QV_TRY(read_update_manifest(response->body));
    auto const offered = QV_TRY(SemVer::parse(manifest.version));
    auto const running = QV_TRY(SemVer::parse(m_settings.current_version));
    // With 1.4.0 running, an offer of 1.4.0, 1.4.0-rc.1 or 1.3.9 gives nothing, while 1.4.1 goes
    // on.
    if (!(offered > running))
        return std::optional<UpdateRelease> {};
    UpdateRelease release;
    release.version = manifest.version;
    release.current_version = m_settings.current_version;
    release.notes = manifest.notes;
    release.date = manifest.date;
    release.download_url = manifest.url;
    release.signature = manifest.signature;
    release.endpoint = m_endpoint;
    return std::optional<UpdateRelease>(std::move(release));
}

Result<std::string> LinuxUpdater::download(UpdateRelease const& release, UpdateChunk const& on_chunk) const
{
    // This address comes from the manifest, not from the endpoint, so passing check_endpoint says
    // nothing about it.
    if (!net::may_carry_secret(release.download_url, net::LocalNetwork::No))
        return std::unexpected(fmt::format("an installer must be downloaded over https (plain http only on this computer): {}",
            url_for_log(release.download_url)));
    auto const key = updater_key_for(m_settings, release.endpoint, release.download_url);
    if (key.empty())
        return std::unexpected(std::string("no update signing key is built into this program"));
    net::HttpClientOptions options;
    options.user_agent = std::string(kUpdaterUserAgent);
    // A large installer on a slow link may rightly take long, so there is no overall limit; the
    // low-speed limit below ends a stalled transfer instead.
    options.timeout = net::kNoHttpTimeout;
    options.connect_timeout = net::kDefaultConnectTimeout;
    auto const client = net::HttpClient::create(options);
    if (!client)
        return std::unexpected(client.error());
    net::HttpRequest request;
    request.url = release.download_url;
    request.headers = { { "Accept", "application/octet-stream" } };
    // The signature covers the file as it is stored, so the body must reach the digest without any
    // content decoding.
    request.decoding = net::ContentDecoding::Off;
    request.redirect_schemes = net::RedirectSchemes::HttpsOnly;
    request.max_body_bytes = kUpdateMaxBytes;
    request.receive_buffer_bytes = kUpdaterReceiveBuffer;
    request.low_speed = net::LowSpeedLimit { kUpdateSpeedFloor, kUpdateSpeedWindow };
    // Started before the first byte, so that the digest takes each piece
    // while it is fresh; a key or signature that cannot be read still fails
    // only once the body is in, with the same sentence as before.
    auto check = start_installer_check(release.signature, key);
    std::optional<int> refused;
    std::optional<std::uint64_t> total;
    std::string bytes;
    // Declared after `check` and `bytes` so that it is destroyed first; its thread is joined while
    // both still exist, on every way out.
    std::optional<UpdaterHashBehind> hash_behind;
    request.on_head = [&](net::HttpResponseHead const& head) {
        // The body of an error answer must not be gathered as an installer, so the transfer ends
        // here and the status is kept for the message.
        if (!head.is_success()) {
            refused = head.status;
            return false;
        }
        total = head.content_length;
        // Only an announced size within the limit is reserved, so a false header cannot claim more
        // memory than that. An announced 50 MiB gets the thread; 3 MiB, or no announced size, is
        // hashed piece by piece in on_body.
        if (total && *total <= kUpdateMaxBytes) {
            bytes.reserve(static_cast<std::size_t>(*total));
            if (check && !check->needs_whole_file() && *total >= kUpdaterHashBehindBytes)
                hash_behind.emplace(*check, bytes.data());
        }
        return true;
    };
    request.on_body = [&](std::string_view piece) {
        // Compares with the room left: at capacity 100 and size 90, a piece of 11 would move the
        // storage. The reset has to precede the append; it finishes the published bytes, so
        // check->update below carries on at exactly the next one.
        if (hash_behind && piece.size() > bytes.capacity() - bytes.size())
            hash_behind.reset();
        bytes.append(piece);
        if (hash_behind)
            hash_behind->publish(bytes.size());
        else if (check)
            check->update(piece);
        if (on_chunk)
            on_chunk(piece.size(), total);
        return true;
    };
    auto const response = client->send(request);
    // Drains and joins the thread before the check is finished or the bytes are returned.
    hash_behind.reset();
    // Looked at before the response, because the refusal came from on_head and its status says
    // more than the result of a stopped transfer.
    if (refused)
        return std::unexpected(updater_status_text(*refused));
    if (!response) {
        if (response.error().kind == net::HttpErrorKind::TooLarge)
            return std::unexpected(fmt::format("the installer is larger than {} bytes", kUpdateMaxBytes));
        return std::unexpected(response.error().message);
    }
    if (!check)
        return std::unexpected(std::move(check).error());
    QV_TRY(finish_installer_check(*check, bytes));
    return bytes;
}

Result<void> LinuxUpdater::install(std::string const& bytes) const
{
    namespace fs = std::filesystem;
    auto const image = m_settings.env ? m_settings.env(kUpdaterAppImageVariable) : std::nullopt;
    if (!image || image->empty())
        return std::unexpected(std::string(kNotAnAppImage));
    {
        // APPIMAGE could name any file, so it must be a regular file with the mark before anything
        // is written. A failed open leaves `marked` false and gives the same sentence.
        int const fd = ::open(image->c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        char head[11] = {};
        bool const marked = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
            && ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)
            && has_appimage_mark(std::string_view(head, sizeof head));
        if (fd >= 0)
            ::close(fd);
        if (!marked)
            return std::unexpected(std::string(kNotAnAppImage));
    }
    if (!has_appimage_mark(bytes))
        return std::unexpected(std::string("the downloaded installer is not an AppImage"));
    // The new image is written beside the old one and renamed over it, so
    // the path names a whole image at every moment.
    fs::path const target(*image);
    // For /opt/App.AppImage this gives /opt/.App.AppImage.update-XXXXXX, whose six X's mkostemp
    // fills in place. It has to be the same folder, as rename does not cross file systems.
    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    int const fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(fmt::format("cannot write beside {}: {}", target.string(), updater_errno_text(errno)));
    // fsync comes before the rename, or a crash could leave the path naming an image whose data
    // never reached the disk. mkostemp creates the file for its owner alone and not executable,
    // hence the mode.
    bool const written = updater_write_all(fd, bytes) && ::fsync(fd) == 0 && ::fchmod(fd, 0755) == 0;
    // Saved at once, since close may overwrite errno.
    int const write_error = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("cannot write the new image: {}", updater_errno_text(written ? errno : write_error)));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int const error = errno;
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("cannot replace {}: {}", target.string(), updater_errno_text(error)));
    }
    // Makes the rename itself durable. Its result is ignored because the new image is already in
    // place.
    if (int const folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    if (m_before_exit)
        m_before_exit();
    return {};
}

std::string restart_appimage(EnvLookup const& env, std::vector<std::string> const& args)
{
    auto const image = env ? env(kUpdaterAppImageVariable) : std::nullopt;
    if (!image || image->empty())
        return std::string(kNotAnAppImage);
    // The pointers borrow from `image` and `args`, which live until execv replaces the process.
    // The path goes first as argv[0], and execv needs the closing null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(image->c_str()));
    for (auto const& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(image->c_str(), argv.data());
    return updater_errno_text(errno);
}

} // namespace quorval
