// Whole small files for tests: read them back, write fixtures in place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

/// Every regular file below `root`, by path relative to it, with its bytes;
/// empty when `root` is not a folder.
inline std::map<std::string, std::string> read_tree(std::filesystem::path const& root)
{
    std::map<std::string, std::string> files;
    if (!std::filesystem::is_directory(root))
        return files;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), root).generic_string()] = read_text(entry.path());
    }
    return files;
}

/// The names of the folder's entries, sorted.
inline std::vector<std::string> entry_names(std::filesystem::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace quorval::test
