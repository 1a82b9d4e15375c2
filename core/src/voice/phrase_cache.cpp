#include "voice/phrase_cache.h"

#include "base/atomic_file.h"
#include "base/regular_file.h"
#include "base/sha256.h"
#include "base/utf8.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

namespace quorval::voice {

namespace fs = std::filesystem;

// Keys become file names, so only what phrase_cache_key makes is accepted:
// anything else (a path separator, "..") could name a file outside the cache.
static bool phrase_key_is_well_formed(std::string const& key)
{
    return key.size() == 64
        && std::ranges::all_of(key, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

static fs::path phrase_file(PhraseCache const& cache, std::string const& key)
{
    return cache.folder / (key + ".pcm");
}

static std::size_t count_scalar_values(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        next_code_point(text, i);
    return count;
}

std::optional<std::string> phrase_cache_key(std::string_view model_tag, std::string_view voice, float speed,
    std::string_view text)
{
    std::string_view const trimmed = trim_unicode_white_space(text);
    if (trimmed.empty() || count_scalar_values(trimmed) > kPhraseCacheMaxChars)
        return std::nullopt;
    // Three decimals: speeds that the model cannot tell apart share their phrases.
    std::string material;
    material.reserve(model_tag.size() + voice.size() + trimmed.size() + 16);
    material.append(model_tag).push_back('\0');
    material.append(voice).push_back('\0');
    material.append(fmt::format("{:.3f}", speed)).push_back('\0');
    material.append(trimmed).push_back('\0');
    auto const digest = sha256(material);
    if (!digest)
        return std::nullopt;
    std::string key;
    key.reserve(64);
    hex_encode_lower(*digest, key);
    return key;
}

static std::string floats_to_le_bytes(std::span<float const> samples)
{
    std::string bytes(samples.size() * 4, '\0');
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes.data(), samples.data(), bytes.size());
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            auto const bits = std::bit_cast<std::uint32_t>(samples[i]);
            for (std::size_t b = 0; b < 4; ++b)
                bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
        }
    }
    return bytes;
}

// Reads `count` samples straight into their buffer: a phrase is read on
// the way to the speaker, and one copy of a second of audio less is time.
static bool read_samples(int fd, std::vector<float>& samples)
{
    auto* bytes = reinterpret_cast<char*>(samples.data());
    std::size_t const wanted = samples.size() * sizeof(float);
    std::size_t got = 0;
    while (got < wanted) {
        ssize_t const n = ::read(fd, bytes + got, wanted - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    if constexpr (std::endian::native != std::endian::little) {
        for (float& sample : samples)
            sample = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(sample)));
    }
    return true;
}

std::optional<std::vector<float>> phrase_cache_get(PhraseCache const& cache, std::string const& key)
{
    if (!phrase_key_is_well_formed(key))
        return std::nullopt;
    fs::path const file = phrase_file(cache, key);
    auto opened = files::open_regular_file(file);
    if (!opened)
        return std::nullopt;
    auto const size = static_cast<std::uint64_t>(opened->info.st_size);
    if (size == 0 || size % 4 != 0) {
        std::error_code ignored;
        fs::remove(file, ignored);
        return std::nullopt;
    }
    std::vector<float> samples(size / 4);
    if (!read_samples(opened->fd.get(), samples))
        return std::nullopt; // Cut short under us: not a phrase to play.
    // The model never gives a NaN or an infinity: such a file was not written
    // here, and it would reach the speaker unchecked.
    if (!std::ranges::all_of(samples, [](float x) { return std::isfinite(x); })) {
        std::error_code ignored;
        fs::remove(file, ignored);
        return std::nullopt;
    }
    // The modification time is the time of the last use: eviction goes by
    // it. Set through the descriptor, so it marks the file that was read.
    (void)::futimens(opened->fd.get(), nullptr);
    return samples;
}

// Keeps the newest kPhraseCacheMaxFiles phrase files; temporary files of
// writes in progress are not phrases and are left alone.
static void evict_old_phrases(fs::path const& folder)
{
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return;
    std::vector<std::pair<fs::path, fs::file_time_type>> phrases;
    for (fs::directory_iterator const end; it != end; it.increment(error)) {
        if (error)
            return;
        fs::path const& path = it->path();
        if (path.extension() != ".pcm")
            continue;
        std::error_code time_error;
        auto const time = it->last_write_time(time_error);
        if (time_error)
            continue; // Gone since the listing, most likely another session's eviction.
        phrases.emplace_back(path, time);
    }
    if (phrases.size() <= kPhraseCacheMaxFiles)
        return;
    std::ranges::stable_sort(phrases, [](auto const& a, auto const& b) { return a.second > b.second; });
    for (std::size_t i = kPhraseCacheMaxFiles; i < phrases.size(); ++i)
        fs::remove(phrases[i].first, error);
}

void phrase_cache_put(PhraseCache const& cache, std::string const& key, std::span<float const> samples)
{
    if (samples.empty() || !phrase_key_is_well_formed(key))
        return;
    std::error_code error;
    fs::create_directories(cache.folder, error);
    if (error)
        return;
    // A name of this write's own: two sessions storing the same phrase at
    // once never write into one file, and the rename is what makes it appear.
    fs::path const temporary = cache.folder
        / fmt::format("{}.{}-{}.tmp", key, static_cast<long>(::getpid()), files::next_temp_sequence());
    std::string const bytes = floats_to_le_bytes(samples);
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (out) {
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.close();
            written = !out.fail();
        }
    }
    if (written) {
        fs::rename(temporary, phrase_file(cache, key), error);
        if (error)
            fs::remove(temporary, error);
    } else {
        fs::remove(temporary, error);
    }
    evict_old_phrases(cache.folder);
}

} // namespace quorval::voice
