// Whole small files for tests: read them back, write fixtures in place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace quorval::test {

/// The file's bytes; empty when it cannot be read.
inline std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

/// Writes the bytes, making the folders first.
inline void write_text(std::filesystem::path const& path, std::string_view text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

/// A file of `size` filler bytes, for tests that count sizes.
inline void write_bytes(std::filesystem::path const& path, std::size_t size)
{
    write_text(path, std::string(size, 'x'));
}

} // namespace quorval::test
