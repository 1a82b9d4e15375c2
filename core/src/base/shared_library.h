// A system library opened on first use instead of at the program's start.
// Libraries that only a few commands need (the sound server's client, the
// speech synthesizer, the echo canceller) and that bring long chains of
// their own dependencies are kept out of the program's link, so a command
// that never plays a sound does not pay the loader for them at every start.
#pragma once

#include "base/error.h"

#include <atomic>
#include <mutex>
#include <string>

namespace quorval {

class SharedLibrary {
public:
    /// Opens `soname` ("libpulse.so.0") through the system loader, binding
    /// every symbol now: a library that lacks one of its own dependencies
    /// fails here with the loader's reason, not at a first call later. The
    /// library stays loaded for the rest of the process (some start threads
    /// or leave exit handlers behind), so the addresses it gives never dangle.
    [[nodiscard]] static Result<SharedLibrary> open(std::string const& soname);

    /// The address of `name`, or the loader's reason it is not there.
    [[nodiscard]] Result<void*> symbol(char const* name) const;

    /// Binds `slot` to the function `name`, typed as the library's header
    /// declares it (`decltype(&::pa_context_new)`).
    template <class Fn>
    [[nodiscard]] Result<void> bind(Fn& slot, char const* name) const
    {
        auto address = symbol(name);
        if (!address)
            return std::unexpected(std::move(address).error());
        slot = reinterpret_cast<Fn>(*address);
        return {};
    }

    [[nodiscard]] std::string const& soname() const { return m_soname; }

private:
    SharedLibrary(void* handle, std::string soname)
        : m_handle(handle)
        , m_soname(std::move(soname))
    {
    }

    void* m_handle = nullptr;
    std::string m_soname;
};

/// For a library whose functions are named once, in an X-macro list
/// (`#define QV_CURL_ENTRY_POINTS(X) X(curl_easy_init) X(curl_easy_cleanup)`):
/// `QV_LIBRARY_SLOTS(list)` inside a struct declares a pointer for each,
/// typed as the library's header declares the function, and
/// `QV_LIBRARY_BINDER(binder, Api, list)` defines the binder that
/// LibraryFunctions<Api> takes, which binds each by its own name and stops at
/// the first the library lacks.
#define QV_LIBRARY_SLOT(name) decltype(&::name) name = nullptr;
#define QV_LIBRARY_SLOTS(entry_points) entry_points(QV_LIBRARY_SLOT)
#define QV_LIBRARY_BIND_ONE(name) QV_TRY(library.bind(api.name, #name));
#define QV_LIBRARY_BINDER(binder, Api, entry_points) \
    Result<void> binder(SharedLibrary const& library, Api& api) \
    { \
        entry_points(QV_LIBRARY_BIND_ONE) \
        return {}; \
    }

/// The functions a file uses from one library, bound together on first use
/// and kept for the rest of the process; `Api` is a struct of function
/// pointers and `bind` fills it from the opened library. A failure is not
/// kept: a library installed later is found by the next call. Declared at
/// namespace scope, it is ready before any code runs.
template <class Api>
class LibraryFunctions {
public:
    using Binder = Result<void> (*)(SharedLibrary const& library, Api& api);
    /// Names the file to open when it is known only at run time (a module of
    /// ours beside the program), or says why there is none.
    using Locator = Result<std::string> (*)();

    constexpr LibraryFunctions(char const* soname, Binder bind)
        : m_soname(soname)
        , m_bind(bind)
    {
    }
    /// `locate` is asked at each load until one succeeds.
    constexpr LibraryFunctions(Locator locate, Binder bind)
        : m_locate(locate)
        , m_bind(bind)
    {
    }

    /// The bound functions, opening the library first if no call has yet.
    [[nodiscard]] Result<Api const*> load()
    {
        if (Api const* api = m_api.load(std::memory_order_acquire))
            return api;
        std::lock_guard const hold(m_loading);
        if (Api const* api = m_api.load(std::memory_order_acquire))
            return api;
        auto const file = m_locate != nullptr ? QV_TRY(m_locate()) : std::string(m_soname);
        auto const library = QV_TRY(SharedLibrary::open(file));
        Api bound {};
        QV_TRY(m_bind(library, bound));
        m_table = bound;
        m_api.store(&m_table, std::memory_order_release);
        return &m_table;
    }

    /// The functions, for code that only runs once `load` has succeeded.
    [[nodiscard]] Api const& operator*() const { return *m_api.load(std::memory_order_acquire); }

private:
    char const* m_soname = nullptr;
    Locator m_locate = nullptr;
    Binder m_bind;
    std::mutex m_loading;
    std::atomic<Api const*> m_api { nullptr };
    Api m_table {};
};

} // namespace quorval
