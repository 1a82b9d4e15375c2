#include "library/preview_cache.h"

#include "base/unique_fd.h"
#include "base/utf8.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval::library {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

static std::string utf8_lossy(std::string_view text)
{
    if (is_valid_utf8(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
        append_utf8(out, next_code_point(text, i));
    return out;
}

std::string preview_key(std::string_view variant, std::string_view source_path, std::uint64_t size,
    std::int64_t modified_ns)
{
    auto const path_text = utf8_lossy(source_path);
    auto const size_text = std::to_string(size);
    auto const time_text = std::to_string(modified_ns < 0 ? 0 : modified_ns);
    std::string_view const pieces[] = { "1", variant, path_text, size_text, time_text };

    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    static constexpr char kZero = '\0';
    for (auto const piece : pieces) {
        ok = ok && EVP_DigestUpdate(context, piece.data(), piece.size()) == 1
            && EVP_DigestUpdate(context, &kZero, 1) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(context, digest, &digest_size) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) {
        // SHA-256 fails only when OpenSSL cannot allocate; no key can be made then.
        std::abort();
    }
    std::string key;
    key.reserve(digest_size * 2);
    for (unsigned int i = 0; i < digest_size; ++i)
        key += fmt::format("{:02x}", digest[i]);
    return key;
}

bool is_preview_key(std::string_view key)
{
    return key.size() == 64
        && std::ranges::all_of(key, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

static std::int64_t nanoseconds(struct timespec const& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The whole entry, or nothing when it cannot be opened or read: a damaged or
// vanished entry is a miss, and the next store replaces it.
static std::optional<std::vector<std::uint8_t>> read_entry(fs::path const& entry)
{
    files::UniqueFd file(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(1 + static_cast<std::size_t>(info.st_size));
    bytes.push_back(1);
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        ssize_t const n = ::read(file.get(), buffer, sizeof buffer);
        if (n > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        } else if (n == 0) {
            return bytes;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

Result<std::vector<std::uint8_t>> preview_cache_lookup(fs::path const& folder, std::string_view source_path,
    std::string_view variant)
{
    std::string const source(source_path);
    if (source.find('\0') != std::string::npos)
        return std::unexpected(os_errno_text(EINVAL));
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0)
        return std::unexpected(os_errno_text(errno));
    auto const key = preview_key(variant, source_path, static_cast<std::uint64_t>(info.st_size),
        nanoseconds(info.st_mtim));
    auto const entry = folder / key;
    if (auto hit = read_entry(entry)) {
        // The modification time is the entry's last use, which the trim goes
        // by. Set through the path: the entry is never opened for writing.
        (void)::utimensat(AT_FDCWD, entry.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
        return std::move(*hit);
    }
    std::vector<std::uint8_t> miss;
    miss.reserve(1 + key.size());
    miss.push_back(0);
    miss.insert(miss.end(), key.begin(), key.end());
    return miss;
}

bool PreviewStoreCounter::count_store(std::uint64_t every)
{
    auto const before = m_stores.fetch_add(1, std::memory_order_relaxed);
    return every == 0 || before % every == 0;
}

static Result<void> write_entry(fs::path const& folder, std::string_view key, std::span<std::uint8_t const> bytes)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(os_error_text(ec));
    auto const now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    auto const temp = folder / fmt::format(".{}.{}.{}.tmp", key, ::getpid(), now_ns < 0 ? 0 : now_ns);
    files::UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid())
        return std::unexpected(os_errno_text(errno));
    auto fail = [&](int error) -> Result<void> {
        file.reset();
        ::unlink(temp.c_str());
        return std::unexpected(os_errno_text(error));
    };
    auto rest = bytes;
    while (!rest.empty()) {
        ssize_t const written = ::write(file.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return fail(written < 0 ? errno : EIO);
        rest = rest.subspan(static_cast<std::size_t>(written));
    }
    // Flushed before the rename, so a crash never leaves an empty file under
    // a key that a later lookup would serve as a hit.
    while (::fsync(file.get()) != 0) {
        if (errno != EINTR)
            return fail(errno);
    }
    if (int const error = file.close())
        return fail(error);
    if (::rename(temp.c_str(), (folder / std::string(key)).c_str()) != 0)
        return fail(errno);
    return {};
}

Result<void> preview_cache_store(fs::path const& folder, std::string_view key, std::span<std::uint8_t const> bytes,
    PreviewStoreCounter& counter, PreviewCacheLimits const& limits)
{
    if (!is_preview_key(key))
        return std::unexpected(os_errno_text(EINVAL));
    QV_TRY(write_entry(folder, key, bytes));
    if (counter.count_store(limits.trim_every))
        preview_cache_trim(folder, limits, Clock::now());
    return {};
}

namespace {

struct CachedEntry {
    std::int64_t modified_ns;
    std::uint64_t size;
    fs::path path;
};

} // namespace

void preview_cache_trim(fs::path const& folder, PreviewCacheLimits const& limits, Clock::time_point now)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    auto const now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::vector<CachedEntry> entries;
    std::uint64_t total = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        auto const& path = it->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        auto const modified = nanoseconds(info.st_mtim);
        if (path.filename().native().ends_with(".tmp")) {
            auto const age_seconds = (now_ns - modified) / 1'000'000'000;
            if (age_seconds > limits.stale_temp.count())
                (void)::unlink(path.c_str());
            continue;
        }
        auto const size = static_cast<std::uint64_t>(info.st_size);
        entries.push_back({ modified, size, path });
        total += size;
    }
    if (total <= limits.budget)
        return;
    std::ranges::stable_sort(entries, {}, &CachedEntry::modified_ns);
    for (auto const& entry : entries) {
        if (total <= limits.target)
            break;
        if (::unlink(entry.path.c_str()) == 0)
            total -= entry.size;
    }
}

} // namespace quorval::library
