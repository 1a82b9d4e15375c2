// A throw-away universe folder for the README index tests.
#pragma once

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "support/text_files.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>

namespace quorval::universe::testing {

using quorval::test::read_text;

/// A folder under the test temp folder, removed with everything in it when
/// the object goes. `name` becomes the universe root's own name.
class TempUniverse {
public:
    explicit TempUniverse(std::string_view name = "universe")
        : m_root(m_base / name)
    {
        std::filesystem::create_directories(m_root);
    }
    TempUniverse(TempUniverse const&) = delete;
    TempUniverse& operator=(TempUniverse const&) = delete;

    std::filesystem::path const& root() const { return m_root; }
    std::filesystem::path path(std::string_view relative) const { return m_root / relative; }

    /// Writes a file, making its folders. A rewrite moves the modification
    /// time a second on, so stamp checks see it even on a coarse clock.
    void write(std::string_view relative, std::string_view text) const
    {
        auto const target = path(relative);
        std::filesystem::create_directories(target.parent_path());
        bool const existed = std::filesystem::exists(target);
        auto const before = existed ? std::filesystem::last_write_time(target) : std::filesystem::file_time_type();
        {
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out << text;
        }
        if (existed) {
            std::filesystem::last_write_time(target, before + std::chrono::seconds(1));
        }
    }
    void mkdir(std::string_view relative) const { std::filesystem::create_directories(path(relative)); }
    void remove(std::string_view relative) const { std::filesystem::remove_all(path(relative)); }
    std::string read(std::string_view relative) const { return read_text(path(relative)); }

private:
    quorval::test::TempFolder m_base { "readme" };
    std::filesystem::path m_root;
};

} // namespace quorval::universe::testing
