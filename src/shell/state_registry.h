// Typed managed state: one shared object per type, registered once at start-up
// and looked up by type by commands and handlers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace quorval::shell {

/// The name a state type is registered under; types opt in with
/// `static constexpr std::string_view kStateName = "FreshWindows";`.
template <class T>
constexpr std::string_view state_type_name()
{
    return T::kStateName;
}

[[noreturn]] void state_registry_fatal(std::string const& message);

class StateRegistry {
public:
    template <class T>
    void add(std::shared_ptr<T> value)
    {
        std::lock_guard lock(m_mutex);
        auto [it, inserted] = m_states.try_emplace(std::type_index(typeid(T)), std::move(value));
        if (!inserted)
            state_registry_fatal("state already managed for " + std::string(state_type_name<T>()));
    }

    template <class T>
    T* find() const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        return it == m_states.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    template <class T>
    T& get() const
    {
        if (auto* found = find<T>())
            return *found;
        state_registry_fatal("state() called before manage() for " + std::string(state_type_name<T>()));
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

} // namespace quorval::shell
