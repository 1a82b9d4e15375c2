// The dictation's channel messages, byte for byte: key order, float text,
// escapes and the null of a number that is not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "voice/dictation_events.h"

namespace quorval::voice {
namespace {

// Builds one event of each kind, some with awkward text or numbers, and compares the JSON from
// stt_event_text with an exact string, so a changed key order or number format fails.
TEST(SttEventText, WritesEachKindInItsKeyOrder)
{
    struct Case {
        SttEvent event;
        std::string_view want;
    };
    Case const cases[] = {
        { { SttEvent::Status { "loading_model" } }, R"({"type":"status","state":"loading_model"})" },
        { { SttEvent::Speech { true, 0.25F } }, R"({"type":"speech","active":true,"rms":0.25})" },
        { { SttEvent::Final { "Hello world", 0.1F, 1.0F } },
            R"({"type":"final","text":"Hello world","rms":0.1,"noSpeech":1.0})" },
        { { SttEvent::Partial { "He said \"hi\"\n\t\x01", 0.012F, 0.0F } },
            R"({"type":"partial","text":"He said \"hi\"\n\t\u0001","rms":0.012,"noSpeech":0.0})" },
        { { SttEvent::Final { "caf\u00E9 \u266A", 3.0F, 0.33333334F } },
            "{\"type\":\"final\",\"text\":\"caf\u00E9 \u266A\",\"rms\":3.0,\"noSpeech\":0.33333334}" },
        { { SttEvent::Partial { "x", std::numeric_limits<float>::infinity(), std::nanf("") } },
            R"({"type":"partial","text":"x","rms":null,"noSpeech":null})" },
        { { SttEvent::Error { "No microphone was found." } },
            R"({"type":"error","message":"No microphone was found."})" },
        { { SttEvent::Done {} }, R"({"type":"done"})" },
    };
    for (auto const& c : cases) {
        // The expected text names the failing case in the test's output.
        SCOPED_TRACE(c.want);
        EXPECT_EQ(stt_event_text(c.event), c.want);
    }
}

} // namespace
} // namespace quorval::voice
