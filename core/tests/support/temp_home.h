// A temporary home for one test: XDG folders point into it while it lives.
#pragma once

#include "support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorval::test {

class TempHome {
public:
    TempHome()
    {
        for (auto const& [variable, folder] : kFolders) {
            std::filesystem::create_directories(m_root / folder);
            ::setenv(variable, (m_root / folder).c_str(), 1);
        }
        // A private runtime folder keeps the program under test from handing
        // its launch to another running copy of the program.
        std::filesystem::permissions(m_root / "run", std::filesystem::perms::owner_all);
    }
    TempHome(TempHome const&) = delete;
    TempHome& operator=(TempHome const&) = delete;

    std::filesystem::path const& root() const { return m_root; }
    std::filesystem::path data() const { return m_root / "data"; }
    std::filesystem::path config() const { return m_root / "config"; }

private:
    static constexpr std::pair<char const*, char const*> kFolders[] = {
        { "XDG_DATA_HOME", "data" },
        { "XDG_CONFIG_HOME", "config" },
        { "XDG_CACHE_HOME", "cache" },
        { "HOME", "home" },
        { "XDG_RUNTIME_DIR", "run" },
    };
    TempFolder m_folder { "quorval-test" };
    std::filesystem::path m_root = m_folder.path();
};

} // namespace quorval::test
