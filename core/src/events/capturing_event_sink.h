// An EventSink that keeps what it receives, for tests that check which
// events the core announced and their exact payloads.
#pragma once

#include "events/event_sink.h"

// The records hold payloads by value, so they need the complete type; only tests
// include this header.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::events {

struct CapturedEvent {
    std::string name;
    Json payload;
};

class CapturingEventSink final : public EventSink {
public:
    CapturingEventSink();
    ~CapturingEventSink() override;

    void emit(std::string name, Json payload) override;

    std::vector<CapturedEvent> events() const;
    /// The payloads of the events with this name, in the order they came.
    std::vector<Json> payloads(std::string_view name) const;
    /// The payloads of the events with this name as compact JSON text, keys in
    /// the order the sink received them, so tests can compare them byte for byte.
    std::vector<std::string> texts(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<CapturedEvent> m_events;
};

} // namespace quorval::events
