#include "base/shared_library.h"

#include <dlfcn.h>

namespace quorval {

Result<SharedLibrary> SharedLibrary::open(std::string const& soname)
{
    ::dlerror();
    // RTLD_LOCAL: the library's symbols stay out of the global scope, so
    // nothing loaded later binds to them by accident.
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        char const* reason = ::dlerror();
        return std::unexpected(reason != nullptr ? std::string(reason) : soname + ": cannot be loaded");
    }
    return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::symbol(char const* name) const
{
    ::dlerror();
    void* address = ::dlsym(m_handle, name);
    if (char const* reason = ::dlerror(); reason != nullptr)
        return std::unexpected(std::string(reason));
    if (address == nullptr)
        return std::unexpected(m_soname + ": " + name + " is null");
    return address;
}

} // namespace quorval
