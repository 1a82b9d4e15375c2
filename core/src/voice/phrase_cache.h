// Short reply phrases kept on disk so that a phrase heard again ("Sure.",
// "One moment.") plays without a model run. Files are named by a SHA-256 key
// of the model file's name and size, the voice, the speed and the trimmed
// text; at most 48 are kept, the least recently used going first. Every
// failure is a miss or leaves the cache as it was: the cache never makes a
// synthesis fail.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::voice {

/// Phrases longer than this, in Unicode scalar values after trimming, are
/// never cached.
inline constexpr std::size_t kPhraseCacheMaxChars = 64;
/// Files with the extension "pcm" kept after an eviction.
inline constexpr std::size_t kPhraseCacheMaxFiles = 48;

/// A folder of "<key>.pcm" files: 32-bit little-endian floats, mono, 24 kHz.
/// Created on the first write.
struct PhraseCache {
    std::filesystem::path folder;
};

/// 64 lower-case hexadecimal digits, or none for a text that is empty or
/// longer than kPhraseCacheMaxChars once trimmed.
[[nodiscard]] std::optional<std::string> phrase_cache_key(std::string_view model_tag, std::string_view voice,
    float speed, std::string_view text);

/// The phrase's samples, marking the file used now; none on a miss, and for
/// a key phrase_cache_key cannot give. A file whose length is not a whole
/// number of samples, or that holds a sample that is not finite, is deleted.
[[nodiscard]] std::optional<std::vector<float>> phrase_cache_get(PhraseCache const& cache, std::string const& key);

/// Stores the samples under `key` (written to "<key>.<unique>.tmp", then
/// renamed into place), then keeps only the newest kPhraseCacheMaxFiles.
/// Nothing for no samples or a key phrase_cache_key cannot give.
void phrase_cache_put(PhraseCache const& cache, std::string const& key, std::span<float const> samples);

} // namespace quorval::voice
