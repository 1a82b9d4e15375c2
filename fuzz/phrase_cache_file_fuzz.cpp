// A phrase-cache file of hostile bytes: the reader gives samples only for a
// non-empty whole number of finite little-endian floats, exactly those; any
// other file is deleted and misses, and nothing outside the cache is touched.
//
// Input: the file's bytes.
#include "fuzz_target.h"

#include "voice/phrase_cache.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One cache folder for the whole run, made on the first input and removed
// when the run ends.
struct PhraseFuzzFolder {
    std::filesystem::path path;
    PhraseFuzzFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "phrase-cache-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path = pattern;
    }
    ~PhraseFuzzFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::filesystem::path const& phrase_fuzz_folder()
{
    static PhraseFuzzFolder const folder;
    return folder.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    quorval::voice::PhraseCache const cache { phrase_fuzz_folder() };
    std::string const key(64, 'a');
    std::filesystem::path const file = cache.folder / (key + ".pcm");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }

    std::vector<float> expected;
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        std::uint32_t bits = 0;
        for (std::size_t b = 0; b < 4; ++b)
            bits |= std::uint32_t(data[i + b]) << (8 * b);
        expected.push_back(std::bit_cast<float>(bits));
    }
    bool const valid = size > 0 && size % 4 == 0
        && std::all_of(expected.begin(), expected.end(), [](float x) { return std::isfinite(x); });

    auto const samples = quorval::voice::phrase_cache_get(cache, key);
    quorval::fuzz::check(samples.has_value() == valid, "a file is read exactly when it is whole finite samples");
    if (samples) {
        quorval::fuzz::check(samples->size() == expected.size()
                && std::memcmp(samples->data(), expected.data(), expected.size() * sizeof(float)) == 0,
            "the samples are the file's floats");
        quorval::fuzz::check(std::filesystem::exists(file), "a good file stays");
    } else {
        quorval::fuzz::check(!std::filesystem::exists(file), "a bad file is deleted");
    }
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return 0;
}
