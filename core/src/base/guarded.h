// A value together with the mutex that guards it. The value is reachable only
// through with(), which holds the lock for the call, so no reader can forget
// to take it and no lock is held past the closure.
#pragma once

#include <mutex>
#include <utility>

namespace quorval {

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args)
        : m_value(std::forward<Args>(args)...)
    {
    }
    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    /// Calls `f` with the value while holding the lock and returns its result.
    /// `f` must not call back into the same object.
    template <class F>
    decltype(auto) with(F&& f)
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_value);
    }
    template <class F>
    decltype(auto) with(F&& f) const
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(std::as_const(m_value));
    }

private:
    mutable std::mutex m_mutex;
    T m_value;
};

} // namespace quorval
