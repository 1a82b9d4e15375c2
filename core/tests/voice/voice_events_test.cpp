// The JSON text of the voice session's channel messages and of the voice_start answer.
#include <gtest/gtest.h>

#include "base/json_write.h"
#include "voice/voice_events.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <string_view>

namespace quorval {
namespace {

// The last field is optional: false is written as false, while the microphone's nullopt is written
// as null.
VoiceDevice bluetooth_speaker()
{
    return { "JBL Flip 5 Speakers", "JBL Flip 5 Speakers", true, DeviceTransport::Bluetooth, false };
}

// The quotes in the name make each message that carries this device test string escaping too.
VoiceDevice built_in_mic()
{
    return { "Built-in \"Mic\"", "Built-in \"Mic\"", false, DeviceTransport::BuiltIn, std::nullopt };
}

// Adjacent literals join into one string. These texts mirror the two device helpers above, so a
// change to a helper's value needs the same change here.
constexpr std::string_view kSpeakerJson = R"({"name":"JBL Flip 5 Speakers","label":"JBL Flip 5 Speakers",)"
                                          R"("isDefault":true,"transport":"bluetooth","headphones":false})";
// In a raw literal the backslashes are real characters, which is how the escaped quotes look in
// the JSON itself.
constexpr std::string_view kMicJson = R"({"name":"Built-in \"Mic\"","label":"Built-in \"Mic\"",)"
                                      R"("isDefault":false,"transport":"builtIn","headphones":null})";

TEST(VoiceEvent, EveryTypeIsWrittenTypeFirstInFieldOrder)
{
    // JSON has no number for NaN or infinity, so the messages must carry null in their place.
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        VoiceEvent event;
        // An owning string, because some expected texts are joined at run time from the device
        // constants; a view would dangle.
        std::string want;
    };
    // Widened to double, 0.1F would print as 0.10000000149011612, so floats must be formatted as
    // floats. 4294967295 is the largest 32-bit unsigned value and would turn negative in a signed
    // 32-bit field. The newline in the partial is a real one in the input, but a backslash and an
    // n in the raw expected text. An absent output device is written as null and its key is kept.
    Case const cases[] = {
        { { VoiceEvent::Status { VoiceStatusState::Loading } }, R"({"type":"status","state":"loading"})" },
        { { VoiceEvent::Status { VoiceStatusState::Ready } }, R"({"type":"status","state":"ready"})" },
        { { VoiceEvent::Level { 0.0F, 1.0F } }, R"({"type":"level","mic":0.0,"out":1.0})" },
        // The shortest text of the float, not of its double.
        { { VoiceEvent::Level { 0.1F, 0.3333333F } }, R"({"type":"level","mic":0.1,"out":0.3333333})" },
        { { VoiceEvent::Level { kNan, -kInf } }, R"({"type":"level","mic":null,"out":null})" },
        { { VoiceEvent::Level { 1e-7F, 3e-3F } }, R"({"type":"level","mic":1e-7,"out":0.003})" },
        { { VoiceEvent::SpeechStart { true } }, R"({"type":"speechStart","duringPlayback":true})" },
        { { VoiceEvent::SpeechEnd {} }, R"({"type":"speechEnd"})" },
        { { VoiceEvent::Partial { "" } }, R"({"type":"partial","text":""})" },
        { { VoiceEvent::Partial { "say \"hi\"\n" } }, R"({"type":"partial","text":"say \"hi\"\n"})" },
        { { VoiceEvent::Utterance { "Hello there.", 4294967295U, 0.25F } },
            R"({"type":"utterance","text":"Hello there.","durationMs":4294967295,"noSpeech":0.25})" },
        { { VoiceEvent::Utterance { "x", 0, kInf } }, R"({"type":"utterance","text":"x","durationMs":0,"noSpeech":null})" },
        { { VoiceEvent::Duck { false } }, R"({"type":"duck","on":false})" },
        { { VoiceEvent::BargeIn {} }, R"({"type":"bargeIn"})" },
        { { VoiceEvent::SegmentStart { "seg-1" } }, R"({"type":"segmentStart","id":"seg-1"})" },
        { { VoiceEvent::SegmentEnd { "seg-1" } }, R"({"type":"segmentEnd","id":"seg-1"})" },
        { { VoiceEvent::SpeechDrained {} }, R"({"type":"speechDrained"})" },
        { { VoiceEvent::Wake { "Quorval, open notes", "open notes" } },
            R"({"type":"wake","transcript":"Quorval, open notes","rest":"open notes"})" },
        { { VoiceEvent::Devices { built_in_mic(), bluetooth_speaker(), ResolvedEcho::Speakers } },
            R"({"type":"devices","input":)" + std::string(kMicJson) + R"(,"output":)" + std::string(kSpeakerJson)
                + R"(,"echoMode":"speakers"})" },
        { { VoiceEvent::Devices { built_in_mic(), std::nullopt, ResolvedEcho::Headphones } },
            R"({"type":"devices","input":)" + std::string(kMicJson) + R"(,"output":null,"echoMode":"headphones"})" },
        { { VoiceEvent::Error { "The microphone was disconnected.", true } },
            R"({"type":"error","message":"The microphone was disconnected.","fatal":true})" },
        { { VoiceEvent::Stopped { "replaced" } }, R"({"type":"stopped","reason":"replaced"})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        // Compares the exact text, so key order, number spelling and the lack of spaces are all
        // part of the check.
        EXPECT_EQ(voice_event_text(c.event), c.want);
    }
}

TEST(VoiceSessionInfo, IsWrittenInItsKeyOrderWithNullForNoSpeaker)
{
    struct Case {
        VoiceSessionInfo info;
        std::string want;
    };
    // A missing speaker gives a null output but does not settle the echo mode: the first case
    // pairs it with headphones and the last with speakers. The fields are filled by position, so
    // reordering the members of VoiceSessionInfo would break these rows or change their meaning.
    Case const cases[] = {
        { { "a1b2", built_in_mic(), std::nullopt, ResolvedEcho::Headphones, false, VoiceVadKind::Energy,
              VoiceTtsKind::None },
            R"({"sessionId":"a1b2","input":)" + std::string(kMicJson)
                + R"(,"output":null,"echoMode":"headphones","aec":false,"vad":"energy","tts":"none"})" },
        { { "c3d4", built_in_mic(), bluetooth_speaker(), ResolvedEcho::Speakers, true, VoiceVadKind::Silero,
              VoiceTtsKind::Kokoro },
            R"({"sessionId":"c3d4","input":)" + std::string(kMicJson) + R"(,"output":)" + std::string(kSpeakerJson)
                + R"(,"echoMode":"speakers","aec":true,"vad":"silero","tts":"kokoro"})" },
        { { "e5", built_in_mic(), std::nullopt, ResolvedEcho::Speakers, false, VoiceVadKind::Energy,
              VoiceTtsKind::System },
            R"({"sessionId":"e5","input":)" + std::string(kMicJson)
                + R"(,"output":null,"echoMode":"speakers","aec":false,"vad":"energy","tts":"system"})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        // The function returns a JSON value, not text, so it is written out compactly first; this
        // way the order of its keys is checked as well.
        EXPECT_EQ(json::to_compact(voice_session_info_json(c.info)), c.want);
    }
}

} // namespace
} // namespace quorval
