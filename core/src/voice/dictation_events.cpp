/*
 * Converts dictation events to JSON and then to compact text. A visitor picks the object layout by
 * the event's kind at compile time, starting from a shared helper that writes the type tag and
 * passing float fields through another that keeps their decimals short.
 */
#include "voice/dictation_events.h"

#include "base/json_write.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

namespace quorval::voice {

namespace {

// A 32-bit float is held as the double of its own shortest decimal ("0.1",
// not "0.10000000149011612"); that double's shortest text has the same
// digits, so the shared writer lays it out like every other number.
Json stt_events_f32(float value)
{
    if (!std::isfinite(value))
        return Json(nullptr);
    char buffer[32];
    // to_chars writes no terminator, so one byte is held back for the one strtod needs. The
    // shortest text of a finite float is far below 31 characters, which is why the error code can
    // be dropped.
    auto const [end, ec] = std::to_chars(buffer, buffer + sizeof buffer - 1, value);
    (void)ec;
    *end = '\0';
    return Json(std::strtod(buffer, nullptr));
}

Json stt_events_tagged(char const* type)
{
    // The tag goes in before the caller adds its fields, which is what puts it first in the
    // object.
    Json out = Json::object();
    out["type"] = type;
    return out;
}

} // namespace

Json stt_event_json(SttEvent const& event)
{
    return std::visit(
        [](auto const& kind) -> Json {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, SttEvent::Status>) {
                auto out = stt_events_tagged("status");
                out["state"] = kind.state;
                return out;
            } else if constexpr (std::is_same_v<K, SttEvent::Partial> || std::is_same_v<K, SttEvent::Final>) {
                auto out = stt_events_tagged(std::is_same_v<K, SttEvent::Partial> ? "partial" : "final");
                out["text"] = kind.text;
                out["rms"] = stt_events_f32(kind.rms);
                out["noSpeech"] = stt_events_f32(kind.no_speech);
                return out;
            } else if constexpr (std::is_same_v<K, SttEvent::Speech>) {
                auto out = stt_events_tagged("speech");
                out["active"] = kind.active;
                out["rms"] = stt_events_f32(kind.rms);
                return out;
            } else if constexpr (std::is_same_v<K, SttEvent::Error>) {
                auto out = stt_events_tagged("error");
                out["message"] = kind.message;
                return out;
            } else {
                // A kind added to the variant without a branch of its own stops the build here
                // instead of being sent as "done".
                static_assert(std::is_same_v<K, SttEvent::Done>);
                return stt_events_tagged("done");
            }
        },
        event.kind);
}

std::string stt_event_text(SttEvent const& event) { return json::to_compact(stt_event_json(event)); }

} // namespace quorval::voice
