/*
 * Turns voice events and the session record into JSON objects with a fixed key order.
 * voice_event_json picks the branch for the alternative the variant holds, begins an object with
 * its type tag and adds that event's fields; voice_event_text then writes the same object as
 * compact text. The helpers map enum values to words, floats to short decimals and an absent
 * device to null. Nothing here keeps state, so calls do not depend on each other.
 */
#include "voice/voice_events.h"

#include "base/json_write.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorval {

namespace {

// The fields are 32-bit floats and their text is the shortest that reads back
// as that float ("0.1", not "0.10000000149011612"). The value is held as the
// double of that shortest decimal, whose own shortest text has the same
// digits, so the shared writer lays it out like every other number.
Json voice_events_f32(float value)
{
    // JSON has no spelling for NaN or infinity, so both become null before any digits are made.
    if (!std::isfinite(value))
        return Json(nullptr);
    char buffer[32];
    // The shortest text of a float takes at most about 15 characters, so 32 bytes always suffice
    // and `ec` needs no check. to_chars writes no terminator, and strtod below needs one.
    auto const [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    *end = '\0';
    return Json(std::strtod(buffer, nullptr));
}

Json voice_events_device_or_null(std::optional<VoiceDevice> const& device)
{
    // An absent device keeps its key with a null value, so a reader finds the same keys either
    // way.
    return device ? voice_device_json(*device) : Json(nullptr);
}

char const* voice_events_echo_name(ResolvedEcho echo)
{
    return echo == ResolvedEcho::Speakers ? "speakers" : "headphones";
}

char const* voice_events_state_name(VoiceStatusState state)
{
    switch (state) {
    case VoiceStatusState::Loading:
        return "loading";
    case VoiceStatusState::Ready:
        return "ready";
    }
    // Reached only with a value outside the enumerators above, which is undefined behaviour; a new
    // state needs its own case first.
    std::unreachable();
}

char const* voice_events_vad_name(VoiceVadKind vad)
{
    switch (vad) {
    case VoiceVadKind::Silero:
        return "silero";
    case VoiceVadKind::Energy:
        return "energy";
    }
    std::unreachable();
}

char const* voice_events_tts_name(VoiceTtsKind tts)
{
    switch (tts) {
    case VoiceTtsKind::Kokoro:
        return "kokoro";
    case VoiceTtsKind::System:
        return "system";
    case VoiceTtsKind::None:
        return "none";
    }
    std::unreachable();
}

// The type goes in before the caller's fields, which is what puts it first in the finished object.
Json voice_events_tagged(char const* type)
{
    Json out = Json::object();
    out["type"] = type;
    return out;
}

} // namespace

Json voice_event_json(VoiceEvent const& event)
{
    // The lambda is instantiated once for each alternative, and `if constexpr` compiles only the
    // matching branch, so access to a field the alternative lacks is a build error. decay_t strips
    // the const reference; without it no is_same_v test would match.
    return std::visit(
        [](auto const& e) -> Json {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, VoiceEvent::Status>) {
                auto out = voice_events_tagged("status");
                out["state"] = voice_events_state_name(e.state);
                return out;
            } else if constexpr (std::is_same_v<E, VoiceEvent::Level>) {
                auto out = voice_events_tagged("level");
                // Assigning the float directly would widen it to double and print the extra
                // digits, hence the helper here and for `noSpeech`.
                out["mic"] = voice_events_f32(e.mic);
                out["out"] = voice_events_f32(e.out);
                return out;
            } else if constexpr (std::is_same_v<E, VoiceEvent::SpeechStart>) {
                auto out = voice_events_tagged("speechStart");
                out["duringPlayback"] = e.during_playback;
                return out;
            } else if constexpr (std::is_same_v<E, VoiceEvent::SpeechEnd>) {
                return voice_events_tagged("speechEnd");
            } else if constexpr (std::is_same_v<E, VoiceEvent::Partial>) {
                auto out = voice_events_tagged("partial");
                out["text"] = e.text;
                return out;
            } else if constexpr (std::is_same_v<E, VoiceEvent::Utterance>) {
                auto out = voice_events_tagged("utterance");
                out["text"] = e.text;
                // A whole number of milliseconds, written as an integer and so without the ".0"
                // that the float fields keep.
                out["durationMs"] = e.duration_ms;
                out["noSpeech"] = voice_events_f32(e.no_speech);
                return out;
            } else if constexpr (std::is_same_v<E, VoiceEvent::Duck>) {
                auto out = voice_events_tagged("duck");
                out["on"] = e.on;
                return out;
            } else if constexpr (std::is_same_v<E, VoiceEvent::BargeIn>) {
                return voice_events_tagged("bargeIn");
            } else if constexpr (std::is_same_v<E, VoiceEvent::SegmentStart>) {
                auto out = voice_events_tagged("segmentStart");
                out["id"] = e.id;
                return out;
            } else if constexpr (std::is_same_v<E, VoiceEvent::SegmentEnd>) {
                auto out = voice_events_tagged("segmentEnd");
                out["id"] = e.id;
                return out;
            } else if constexpr (std::is_same_v<E, VoiceEvent::SpeechDrained>) {
                return voice_events_tagged("speechDrained");
            } else if constexpr (std::is_same_v<E, VoiceEvent::Wake>) {
                auto out = voice_events_tagged("wake");
                out["transcript"] = e.transcript;
                out["rest"] = e.rest;
                return out;
            } else if constexpr (std::is_same_v<E, VoiceEvent::Devices>) {
                auto out = voice_events_tagged("devices");
                out["input"] = voice_device_json(e.input);
                out["output"] = voice_events_device_or_null(e.output);
                out["echoMode"] = voice_events_echo_name(e.echo);
                return out;
            } else if constexpr (std::is_same_v<E, VoiceEvent::Error>) {
                auto out = voice_events_tagged("error");
                out["message"] = e.message;
                out["fatal"] = e.fatal;
                return out;
            } else {
                // This branch takes whatever is left over, so the assertion stops the build when
                // an alternative is added to Kind without a branch of its own.
                static_assert(std::is_same_v<E, VoiceEvent::Stopped>);
                auto out = voice_events_tagged("stopped");
                out["reason"] = e.reason;
                return out;
            }
        },
        event.kind);
}

std::string voice_event_text(VoiceEvent const& event)
{
    return json::to_compact(voice_event_json(event));
}

Json voice_session_info_json(VoiceSessionInfo const& info)
{
    // This record answers the start call instead of travelling as an event, so it carries no type
    // key.
    Json out = Json::object();
    out["sessionId"] = info.session_id;
    out["input"] = voice_device_json(info.input);
    out["output"] = voice_events_device_or_null(info.output);
    out["echoMode"] = voice_events_echo_name(info.echo);
    out["aec"] = info.aec;
    out["vad"] = voice_events_vad_name(info.vad);
    out["tts"] = voice_events_tts_name(info.tts);
    return out;
}

} // namespace quorval
