// The messages of a dictation on the channel of its `stt_transcribe_start`
// call. Each is one JSON object whose first key is `type`, then the kind's
// fields in a fixed order.
#pragma once

#include "base/json.h"

#include <functional>
#include <string>
#include <variant>

namespace quorval::voice {

struct SttEvent {
    /// "loading_model", then "warming_up" after a fresh load, then "listening".
    struct Status {
        std::string state;
    };
    /// The running transcript of the segment in progress.
    struct Partial {
        std::string text;
        float rms = 0.0F;
        float no_speech = 0.0F;
    };
    /// The transcript of a finished segment.
    struct Final {
        std::string text;
        float rms = 0.0F;
        float no_speech = 0.0F;
    };
    /// Speech has gone on for 300 ms in the current segment.
    struct Speech {
        bool active = true;
        float rms = 0.0F;
    };
    /// A sentence for the user; the dictation ends.
    struct Error {
        std::string message;
    };
    /// Always the last message of a dictation.
    struct Done {};

    using Kind = std::variant<Status, Partial, Final, Speech, Error, Done>;
    Kind kind;
};

/// `type` first, then the fields in their order (`noSpeech` for
/// no_speech). A float is written in the shortest form that reads back as
/// the same 32-bit float, a whole one with ".0"; a value that is not finite
/// is null.
[[nodiscard]] Json stt_event_json(SttEvent const& event);

/// The compact text of stt_event_json, as the channel carries it.
[[nodiscard]] std::string stt_event_text(SttEvent const& event);

/// Where a dictation's messages go, in the order they are produced. A send
/// that fails (the front end went away) is the sink's to ignore.
using SttEventSink = std::function<void(SttEvent const&)>;

} // namespace quorval::voice
