// A private temporary folder for one test, shared by both test trees.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorval::test {

/// A fresh folder (mode 0700, made with mkdtemp under the system's temporary
/// folder or under `base`), removed with everything in it when the object
/// goes. Permissions are restored first, so a test that locked a folder leaves
/// nothing behind.
class TempFolder {
public:
    explicit TempFolder(std::string_view prefix = "quorval",
        std::filesystem::path const& base = std::filesystem::temp_directory_path())
    {
        std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort(); // No temporary folder: no test here can run.
        m_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(m_path,
                 std::filesystem::directory_options::skip_permission_denied, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                    std::filesystem::perm_options::add, ignored);
        }
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view relative) const { return m_path / relative; }

private:
    std::filesystem::path m_path;
};

} // namespace quorval::test
