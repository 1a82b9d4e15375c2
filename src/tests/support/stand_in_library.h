// A folder of libraries that stand in for the ones the program opens on first
// use: each is a link, under the name the program asks for, to the C library,
// which loads but has none of the entry points wanted. First on the program's
// LD_LIBRARY_PATH, it shows what a command answers when its library is the
// wrong one or is missing, without taking the real one off the machine.
#pragma once

#include "support/temp_folder.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>

#include <filesystem>
#include <initializer_list>
#include <string>

namespace quorval::test {

class StandInLibraries {
public:
    explicit StandInLibraries(std::initializer_list<char const*> sonames)
    {
        // Found through a function no sanitizer intercepts, so the address
        // is the C library's own and not a wrapper in the program.
        Dl_info info {};
        if (::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &info) == 0 || info.dli_fname == nullptr)
            return;
        for (char const* soname : sonames) {
            std::error_code failed;
            std::filesystem::create_symlink(info.dli_fname, m_folder.path() / soname, failed);
            if (failed)
                return;
        }
        m_ready = true;
    }

    /// False when the folder could not be made; the test should fail then.
    [[nodiscard]] bool ready() const { return m_ready; }

    /// "LD_LIBRARY_PATH='<folder>'", for the start of the program's environment.
    [[nodiscard]] std::string environment() const { return "LD_LIBRARY_PATH='" + m_folder.path().string() + "'"; }

private:
    TempFolder m_folder { "quorval-stand-in" };
    bool m_ready = false;
};

} // namespace quorval::test
