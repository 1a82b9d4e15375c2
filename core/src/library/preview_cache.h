// The page-preview cache: images the front end rendered of documents, kept in
// one flat folder of the user's data and shared by every window and universe.
// An entry is named by a key derived from the source file's path, size and
// modification time and the front end's variant, so a changed file never hits
// an old preview. Entries appear only by rename, so a reader sees a whole
// entry or none. The bytes are never interpreted.
#pragma once

#include "base/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::library {

/// The cache folder's name inside the application's local data folder.
inline constexpr std::string_view kPreviewFolderName = "page-previews";

/// When and how far the cache is trimmed.
struct PreviewCacheLimits {
    std::uint64_t budget = 256ull << 20; ///< A trim starts above this many bytes of entries.
    std::uint64_t target = 192ull << 20; ///< and removes entries until at most this many remain.
    std::uint64_t trim_every = 32;       ///< Stores 1, 1 + n, 1 + 2n, ... trim.
    std::chrono::seconds stale_temp { 3600 }; ///< Older temporary files are leftovers.
};

/// 64 lower-case hexadecimal characters: the SHA-256 of "1", the variant,
/// the path (lossy UTF-8), the size and the modification time in nanoseconds
/// since 1970 (0 before), each followed by a zero byte.
[[nodiscard]] std::string preview_key(std::string_view variant, std::string_view source_path, std::uint64_t size,
    std::int64_t modified_ns);

/// Whether `key` is exactly 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_preview_key(std::string_view key);

/// The answer for a source file: the byte 1 and the cached image on a hit
/// (whose modification time then becomes now, the entry's last use), else
/// the byte 0 and the key in ASCII. Fails with the system's text when the
/// source's metadata (links followed) cannot be read.
[[nodiscard]] Result<std::vector<std::uint8_t>> preview_cache_lookup(std::filesystem::path const& folder,
    std::string_view source_path, std::string_view variant);

/// Counts successful stores, so one store in `trim_every` trims. One per
/// process in the program.
class PreviewStoreCounter {
public:
    /// Counts a store; true when the count before it was a multiple of `every`.
    bool count_store(std::uint64_t every);

private:
    std::atomic<std::uint64_t> m_stores { 0 };
};

/// Writes `bytes` as the entry `key` (a valid key) through a temporary file
/// ".<key>.<pid>.<ns>.tmp", creating the folder; then counts the store and
/// trims when the counter says so. Fails with the system's text.
[[nodiscard]] Result<void> preview_cache_store(std::filesystem::path const& folder, std::string_view key,
    std::span<std::uint8_t const> bytes, PreviewStoreCounter& counter, PreviewCacheLimits const& limits = {});

/// Deletes temporary files older than `limits.stale_temp` and, when the
/// entries hold more than `limits.budget` bytes, the least recently used ones
/// until at most `limits.target` remain. Folders and links are left alone;
/// nothing is reported.
void preview_cache_trim(std::filesystem::path const& folder, PreviewCacheLimits const& limits,
    std::chrono::system_clock::time_point now);

} // namespace quorval::library
