/*
 * Stores each emitted event in a vector, in order of arrival, and answers queries by name. One
 * mutex guards the vector, and the queries return copies, so results stay valid while other
 * threads emit or clear.
 */
#include "events/capturing_event_sink.h"

#include "base/json_write.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval::events {

CapturingEventSink::CapturingEventSink() = default;
CapturingEventSink::~CapturingEventSink() = default;

void CapturingEventSink::emit(std::string name, Json payload)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back(CapturedEvent { std::move(name), std::move(payload) });
}

std::vector<CapturedEvent> CapturingEventSink::events() const
{
    std::lock_guard lock(m_mutex);
    // The copy is made before the lock is released.
    return m_events;
}

std::vector<Json> CapturingEventSink::payloads(std::string_view name) const
{
    std::vector<Json> out;
    std::lock_guard lock(m_mutex);
    for (auto const& event : m_events) {
        if (event.name == name)
            out.push_back(event.payload);
    }
    return out;
}

std::vector<std::string> CapturingEventSink::texts(std::string_view name) const
{
    std::vector<std::string> out;
    // No lock is taken here: payloads() locks the same non-recursive mutex, so holding it would
    // deadlock. Converting to text then works on the copies and does not hold up emitters.
    for (auto const& payload : payloads(name))
        out.push_back(json::to_compact(payload));
    return out;
}

std::size_t CapturingEventSink::count(std::string_view name) const
{
    std::size_t n = 0;
    std::lock_guard lock(m_mutex);
    for (auto const& event : m_events) {
        if (event.name == name)
            ++n;
    }
    return n;
}

void CapturingEventSink::clear()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

} // namespace quorval::events
