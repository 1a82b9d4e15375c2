/*
 * Builds an event's payload through a callback and passes it to a sink only if that succeeded. A
 * reported error and a thrown exception both end as one log entry, and the event is dropped.
 */
#include "events/event_sink.h"

#include "base/json_write.h"
#include "base/log.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace quorval::events {

static constexpr std::string_view kEventSinkLogTarget = "orvantis_core::events";

EventSink::~EventSink() = default;

// Returns nullopt on success and the error text otherwise, turning exceptions into the same form.
static std::optional<std::string> run_serializer(
    std::function<std::optional<std::string>(Json& out)> const& serialize, Json& out)
{
    try {
        return serialize(out);
    } catch (std::exception const& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("unknown exception");
    }
}

void emit_serialized_event(EventSink& sink, std::string_view name,
    std::function<std::optional<std::string>(Json& out)> const& serialize)
{
    Json payload;
    if (auto const error = run_serializer(serialize, payload)) {
        log::error(kEventSinkLogTarget, "event payload failed to serialize", { { "event", name }, { "error", *error } });
        return;
    }
    // Runs outside the try block, so an exception from the sink itself reaches the caller.
    sink.emit(std::string(name), json::with_sorted_keys(payload));
}

} // namespace quorval::events
