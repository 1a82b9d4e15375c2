// How the core announces things to the front end. The core never sees a
// window: it hands named events to an EventSink, which the application
// implements over its shell (and tests with a CapturingEventSink).
#pragma once

#include "base/json.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorval::events {

inline constexpr std::string_view kTaskUpdateEvent = "task:update";
inline constexpr std::string_view kPipelineProgressEvent = "pipeline:progress";

/// Where core events go. Shared by every task and batch that emits through
/// it and called from any thread, so implementations must be safe to call
/// concurrently. Delivery is fire-and-forget: the core never learns whether
/// an event arrived.
class EventSink {
public:
    virtual ~EventSink();
    virtual void emit(std::string name, Json payload) = 0;
};

/// Runs `serialize` on the calling thread and hands the value it wrote to
/// `sink`, its object keys sorted at every depth (readers look keys up by
/// name, so the order carries no meaning, and a fixed order keeps the text
/// reproducible). A serialiser that returns an error text or throws emits
/// nothing: one error record "event payload failed to serialize" with the
/// fields `event` and `error` is logged, and the caller carries on as if the
/// event had gone out.
void emit_serialized_event(EventSink& sink, std::string_view name,
    std::function<std::optional<std::string>(Json& out)> const& serialize);

/// Any record with a `to_json(record)` overload, found by argument-dependent
/// lookup, that gives a Json or a Result<Json>.
template <class T>
concept EventPayload = requires(T const& payload) { to_json(payload); };

/// The one way core code emits an event.
template <EventPayload T>
void emit_core_event(EventSink& sink, std::string_view name, T const& payload)
{
    emit_serialized_event(sink, name, [&payload](Json& out) -> std::optional<std::string> {
        auto value = to_json(payload);
        if constexpr (requires { value.has_value(); }) {
            if (!value.has_value())
                return std::move(value).error();
            out = std::move(*value);
        } else {
            out = std::move(value);
        }
        return std::nullopt;
    });
}

} // namespace quorval::events
