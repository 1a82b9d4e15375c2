// Reading the start options, reply segments and cue names of the voice commands.
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "voice/voice_options.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quorval::voice {
namespace {

// Every key, each with a value other than the record's default.
constexpr std::string_view kFullStartArgs = R"({
    "mode": "wake", "inputDevice": "USB Mic", "outputDevice": "JBL Flip 5 Speakers",
    "preferBuiltInMic": true, "echoMode": "headphones", "responsiveness": "patient",
    "bargeIn": true, "sttModel": "ggml-base.en.bin", "language": "auto",
    "wakeModel": "ggml-tiny.en.bin", "wakePhrases": ["hey quorval", "quorval"],
    "voice": "af_heart", "speed": 1.25, "ttsModel": "", "vocabulary": "Kokoro, Whisper",
    "cues": true
})";

// Parses the literal anew on each call, so a test can change its copy without touching another
// case. The value() call throws if the literal ever stops being valid JSON, which fails the test
// before any decoding is checked.
Json full_start_args()
{
    return json::parse(kFullStartArgs).value();
}

// Leaves the outcome wrapped, because half of the tests below compare the error text and not a
// value.
Result<VoiceStartArgs> read_start_args(Json const& value)
{
    return json::decode<VoiceStartArgs>(value);
}

// The added "theme" key has no field in the record, so success here also shows that unknown keys
// don't stop the reading. The rest checks the sixteen known keys one by one, each against a value
// that differs from the default, so a key that was silently skipped would show up.
TEST(VoiceStartArgs, ReadsEveryKeyAndSkipsUnknownOnes)
{
    auto value = full_start_args();
    value["theme"] = "dark";
    auto const args = read_start_args(value);
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(args->mode, VoiceSessionMode::Wake);
    EXPECT_EQ(args->input_device, "USB Mic");
    EXPECT_EQ(args->output_device, "JBL Flip 5 Speakers");
    EXPECT_TRUE(args->prefer_built_in_mic);
    EXPECT_EQ(args->echo_mode, VoiceEchoMode::Headphones);
    EXPECT_EQ(args->responsiveness, VoiceResponsiveness::Patient);
    EXPECT_TRUE(args->barge_in);
    EXPECT_EQ(args->stt_model, "ggml-base.en.bin");
    EXPECT_EQ(args->language, "auto");
    EXPECT_EQ(args->wake_model, "ggml-tiny.en.bin");
    // The list is optional, so it must be known to exist before the next line dereferences it.
    ASSERT_TRUE(args->wake_phrases.has_value());
    EXPECT_EQ(*args->wake_phrases, (std::vector<std::string> { "hey quorval", "quorval" }));
    EXPECT_EQ(args->voice, "af_heart");
    // 1.25 is exact in binary floating point, so the step from the JSON double to float loses
    // nothing and plain equality is enough.
    EXPECT_EQ(args->speed, 1.25F);
    EXPECT_EQ(args->tts_model, "");
    EXPECT_EQ(args->vocabulary, "Kokoro, Whisper");
    EXPECT_TRUE(args->cues);
}

// A null counts as absent for the three optional keys, while the next test shows that a null
// device name is refused. Speed has to come through from a float, an unsigned or a signed JSON
// number.
TEST(VoiceStartArgs, AcceptsTheOptionalKeysAbsentOrNullAndAnyNumberAsSpeed)
{
    // The edits are lambdas without captures, which is what lets them convert to a plain function
    // pointer. Each gets a fresh copy of the full arguments.
    struct Case {
        char const* name;
        void (*change)(Json&);
        float speed;
        bool wake_phrases_empty_list; // Otherwise absent.
    };
    Case const cases[] = {
        { "optional keys left out",
            [](Json& v) {
                // The loop expects no wake model and no vocabulary in any row, so every row has to
                // remove or null these two, even when it is about something else.
                v.erase("wakeModel");
                v.erase("wakePhrases");
                v.erase("vocabulary");
            },
            1.25F, false },
        { "optional keys null",
            [](Json& v) {
                v["wakeModel"] = nullptr;
                v["wakePhrases"] = nullptr;
                v["vocabulary"] = nullptr;
            },
            1.25F, false },
        { "speed as an unsigned integer",
            [](Json& v) {
                // The suffix makes the library store an unsigned integer, a different number kind
                // from the -3 below and the 1.25 of the literal.
                v["speed"] = 1U;
                v.erase("wakeModel");
                v.erase("wakePhrases");
                v.erase("vocabulary");
            },
            1.0F, false },
        { "speed as a negative integer, kept unclamped",
            [](Json& v) {
                // Reading doesn't enforce a range: -3 arrives as -3.0, so a limit on the speed has
                // to be applied by whoever uses the value.
                v["speed"] = -3;
                v.erase("wakeModel");
                v.erase("wakePhrases");
                v.erase("vocabulary");
            },
            -3.0F, false },
        { "an empty phrase list stays a list",
            [](Json& v) {
                // An empty list and a missing one are different results: this must give an
                // optional that holds an empty vector, not nullopt.
                v["wakePhrases"] = Json::array();
                v.erase("wakeModel");
                v.erase("vocabulary");
            },
            1.25F, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = full_start_args();
        c.change(value);
        auto const args = read_start_args(value);
        ASSERT_TRUE(args.has_value()) << args.error();
        EXPECT_EQ(args->speed, c.speed);
        EXPECT_EQ(args->wake_model, std::nullopt);
        EXPECT_EQ(args->vocabulary, std::nullopt);
        if (c.wake_phrases_empty_list) {
            ASSERT_TRUE(args->wake_phrases.has_value());
            EXPECT_TRUE(args->wake_phrases->empty());
        } else {
            EXPECT_EQ(args->wake_phrases, std::nullopt);
        }
    }
}

// The messages are compared whole, so changing their wording, quoting or the order of the listed
// names breaks this test. Names are matched with their case: "Conversation" is refused although
// "conversation" is valid.
TEST(VoiceStartArgs, RefusesWrongTypesNamesAndKeys)
{
    struct Case {
        char const* name;
        void (*change)(Json&);
        std::string_view error;
    };
    Case const cases[] = {
        { "null device name", [](Json& v) { v["inputDevice"] = nullptr; },
            "invalid type: null, expected a string" },
        { "speed as text", [](Json& v) { v["speed"] = "1.0"; }, "invalid type: string \"1.0\", expected f32" },
        { "capitalised mode", [](Json& v) { v["mode"] = "Conversation"; },
            "unknown variant `Conversation`, expected one of `conversation`, `wake`, `meter`" },
        { "unknown mode", [](Json& v) { v["mode"] = "dictation"; },
            "unknown variant `dictation`, expected one of `conversation`, `wake`, `meter`" },
        { "unknown echo mode", [](Json& v) { v["echoMode"] = "earbuds"; },
            "unknown variant `earbuds`, expected one of `auto`, `headphones`, `speakers`" },
        { "unknown responsiveness", [](Json& v) { v["responsiveness"] = "slow"; },
            "unknown variant `slow`, expected one of `quick`, `balanced`, `patient`" },
        { "flag as text", [](Json& v) { v["bargeIn"] = "yes"; },
            "invalid type: string \"yes\", expected a boolean" },
        { "phrase that is not text", [](Json& v) { v["wakePhrases"] = Json::array({ "quorval", 7 }); },
            "invalid type: integer `7`, expected a string" },
        { "phrases as one text", [](Json& v) { v["wakePhrases"] = "quorval"; },
            "invalid type: string \"quorval\", expected a sequence" },
        { "required key missing", [](Json& v) { v.erase("voice"); }, "missing field `voice`" },
        { "not an object", [](Json& v) { v = "conversation"; },
            "invalid type: string \"conversation\", expected struct VoiceStartArgs" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = full_start_args();
        c.change(value);
        auto const args = read_start_args(value);
        // Stops the test before error() is called on a result that holds a value, which would be
        // undefined behaviour.
        ASSERT_FALSE(args.has_value());
        EXPECT_EQ(args.error(), c.error);
    }
}

// The parser accepts the text and has to keep the repeat visible, since it is the decoding that
// refuses it. The other fifteen keys are missing too, so the duplicate must be reported ahead of
// any missing field.
TEST(VoiceStartArgs, RefusesAKeyGivenTwice)
{
    auto const value = json::parse(R"({"mode": "meter", "mode": "wake"})").value();
    auto const args = read_start_args(value);
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error(), "duplicate field `mode`");
}

// The array form carries no names, so values are matched by position alone. The length has to be
// exactly sixteen, and too short and too long give differently worded errors.
TEST(VoiceStartArgs, ReadsTheArrayFormOfExactlySixteenValues)
{
    auto const object = full_start_args();
    Json values = Json::array();
    // Turns the object into its array form by dropping the keys. This works because the walk
    // yields the values in the order in which the record expects them. If the two orders drifted
    // apart, the checks below would meet the wrong types or values.
    for (auto const& [key, value] : object.items())
        values.push_back(value);
    ASSERT_EQ(values.size(), 16U);

    auto const args = read_start_args(values);
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(args->mode, VoiceSessionMode::Wake);
    EXPECT_EQ(args->responsiveness, VoiceResponsiveness::Patient);
    EXPECT_EQ(args->voice, "af_heart");
    EXPECT_EQ(args->speed, 1.25F);
    EXPECT_EQ(args->vocabulary, "Kokoro, Whisper");
    EXPECT_TRUE(args->cues);

    auto shorter = values;
    // Drops the last value and leaves fifteen. Unlike in the object form, the optional fields give
    // no leeway here: a short array is refused by its length.
    shorter.erase(shorter.end() - 1);
    EXPECT_EQ(read_start_args(shorter).error(), "invalid length 15, expected struct VoiceStartArgs with 16 elements");
    auto longer = values;
    // The extra value is a valid boolean, so the refusal can come from the count of seventeen
    // alone.
    longer.push_back(true);
    EXPECT_EQ(read_start_args(longer).error(), "invalid length 17, expected fewer elements in array");
}

// Outside wake mode the wait follows the responsiveness: 450, 700 or 1100 ms in conversation, and
// the same 450 for quick in meter mode. Wake mode ignores the setting, which is why quick and
// patient both give 500.
TEST(VoiceStartArgs, ClosingSilenceFollowsResponsivenessOutsideWakeMode)
{
    struct Case {
        VoiceSessionMode mode;
        VoiceResponsiveness responsiveness;
        std::uint32_t ms;
    };
    Case const cases[] = {
        { VoiceSessionMode::Conversation, VoiceResponsiveness::Quick, 450 },
        { VoiceSessionMode::Conversation, VoiceResponsiveness::Balanced, 700 },
        { VoiceSessionMode::Conversation, VoiceResponsiveness::Patient, 1100 },
        { VoiceSessionMode::Meter, VoiceResponsiveness::Quick, 450 },
        { VoiceSessionMode::Wake, VoiceResponsiveness::Quick, 500 },
        { VoiceSessionMode::Wake, VoiceResponsiveness::Patient, 500 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.responsiveness));
        EXPECT_EQ(voice_closing_silence_ms(c.mode, c.responsiveness), c.ms);
    }
}

// A segment can come as an object, where unknown keys such as "lang" are skipped, or as a pair
// read by position with the id first. Both fields are required in either form.
TEST(VoiceSegment, ReadsObjectsAndPairsAndNeedsBothKeys)
{
    struct Case {
        char const* text;
        std::string_view error; // Empty: reads as id "s1", text "Hello.".
    };
    Case const cases[] = {
        { R"({"id": "s1", "text": "Hello."})", "" },
        { R"({"id": "s1", "text": "Hello.", "lang": "en"})", "" },
        { R"(["s1", "Hello."])", "" },
        { R"({"text": "Hello."})", "missing field `id`" },
        { R"({"id": "s1"})", "missing field `text`" },
        { R"({"id": 1, "text": "Hello."})", "invalid type: integer `1`, expected a string" },
        { R"(["s1"])", "invalid length 1, expected struct VoiceSegment with 2 elements" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // The value() call applies to the parsing, which should succeed for all rows. Errors of
        // the decoding stay in the result and are compared below.
        auto const segment = json::decode<VoiceSegment>(json::parse(c.text).value());
        if (!c.error.empty()) {
            ASSERT_FALSE(segment.has_value());
            EXPECT_EQ(segment.error(), c.error);
            continue;
        }
        ASSERT_TRUE(segment.has_value()) << segment.error();
        EXPECT_EQ(segment->id, "s1");
        EXPECT_EQ(segment->text, "Hello.");
    }
}

// The numbers are written out and not taken from the enumerators, so reordering the enum fails
// here. Matching is case-sensitive, so "Error" is as unknown as "chime".
TEST(VoiceCue, FiveNamesWithTheirNumbers)
{
    struct Case {
        char const* name;
        int number; // -1: refused.
    };
    Case const cases[] = {
        { "listening", 0 },
        { "thinking", 1 },
        { "done", 2 },
        { "error", 3 },
        { "wake", 4 },
        { "Error", -1 },
        { "chime", -1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Wraps the bare name as a JSON string, the form in which a cue is decoded.
        auto const cue = json::decode<VoiceCue>(Json(c.name));
        if (c.number < 0) {
            ASSERT_FALSE(cue.has_value());
            EXPECT_EQ(cue.error(),
                "unknown variant `" + std::string(c.name)
                    + "`, expected one of `listening`, `thinking`, `done`, `error`, `wake`");
            continue;
        }
        ASSERT_TRUE(cue.has_value()) << cue.error();
        EXPECT_EQ(static_cast<int>(*cue), c.number);
    }
}

} // namespace
} // namespace quorval::voice
