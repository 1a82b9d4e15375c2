// Dictation of pushed audio as a page drives it, through quorval-cli with the
// tiny Whisper model (which hears "Hello world" in any sound) installed in
// the private data folder: the channel's status sequence, the transcript,
// the warm-up only after a fresh load, the refusals and failed starts, mute,
// stop, and the pushed bodies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_record.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"
#include "voice/dictation.h"
#include "voice/whisper_cache.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

// 16 kHz audio as the page pushes it: little-endian floats, in base64.
std::string dictation_test_body(std::vector<float> const& samples)
{
    // Shifting out the low byte first gives the same bytes on any host: 1.0F has the bits
    // 0x3F800000 and becomes 00 00 80 3F.
    std::vector<std::uint8_t> bytes;
    for (float const x : samples) {
        auto const bits = std::bit_cast<std::uint32_t>(x);
        for (int b = 0; b < 4; ++b)
            bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    return encode_base64(bytes);
}

// A 440 Hz sine at 16 kHz, so 16000 samples last one second. Its RMS is the amplitude divided by
// the square root of 2, which the speech check below relies on.
std::vector<float> dictation_test_tone(std::size_t samples, float amplitude)
{
    std::vector<float> tone(samples);
    for (std::size_t i = 0; i < samples; ++i)
        tone[i] = amplitude * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 440.0 * static_cast<double>(i) / 16000.0));
    return tone;
}

// Turns each message into a short label, such as "status listening" or "final", so that a whole
// sequence can be compared at once. Partials are kept, so a test that compares the full list also
// requires that none arrived.
std::vector<std::string> dictation_test_types(std::vector<nlohmann::json> const& messages)
{
    std::vector<std::string> types;
    for (auto const& message : messages)
        types.push_back(message["type"].get<std::string>() == "status" ? "status " + message["state"].get<std::string>()
                                                                      : message["type"].get<std::string>());
    return types;
}

// Holds one CLI session on a temporary home. home is declared first, so it exists before the
// session is built and outlasts it. Both members are built before SetUp runs, so the model files
// appear only after the session object exists.
class DictationCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const models = home.data() / "com.orvantis" / "whisper-models";
        std::filesystem::create_directories(models);
        std::filesystem::copy_file(QV_TINY_WHISPER_MODEL, models / "ggml-tiny.en.bin");
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a test asks for this model.
        std::ofstream(models / "ggml-garbage.bin") << "not a ggml file at all";
    }

    // Returns the reply unchecked, so that callers can test refusals as well. Keys in extra
    // replace the defaults: { "model", "x.bin" } swaps the model and keeps the session and
    // external.
    nlohmann::json start(std::string const& session, int channel, nlohmann::json extra = nlohmann::json::object())
    {
        nlohmann::json args { { "sessionId", session }, { "model", "ggml-tiny.en.bin" }, { "external", true } };
        args.update(extra);
        return cli.request("stt_transcribe_start", { { "args", args }, { "channel", "__CHANNEL__:" + std::to_string(channel) } });
    }
    // Without a state, any message of the type matches. The state is looked up only after the type
    // fits, because indexing a const json with a missing key is undefined. Waiting doesn't consume
    // messages: a later take_channel still returns those seen here.
    bool wait_for(int channel, std::string const& type, std::string const& state = {})
    {
        return cli.wait_for_channel(channel, [&](nlohmann::json const& m) {
            return m["type"] == type && (state.empty() || m["state"] == state);
        });
    }
    // Pushes `samples` in blocks of 100 ms, a little apart, as a page would.
    void push_paced(std::vector<float> const& samples)
    {
        // 1600 samples are 100 ms at 16 kHz, and the last block may be shorter.
        // speech_then_pause() gives 28000 samples, so 17 full blocks and one of 800.
        for (std::size_t at = 0; at < samples.size(); at += 1600) {
            std::vector<float> const block(samples.begin() + static_cast<std::ptrdiff_t>(at),
                samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + 1600)));
            auto const pushed = cli.request_bytes("stt_push_audio", dictation_test_body(block));
            // Takes the id from the reply itself, so the comparison checks that there is nothing
            // in it besides the id and a null ok. A failed ASSERT leaves only this helper; the
            // calling test goes on.
            ASSERT_EQ(pushed, nlohmann::json({ { "id", pushed["id"] }, { "ok", nullptr } })) << pushed.dump();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // 0.75 s of tone, then 1 s of silence. The silence ends the utterance, so a final arrives
    // without a stop.
    static std::vector<float> speech_then_pause()
    {
        auto audio = dictation_test_tone(12000, 0.3F);
        audio.resize(audio.size() + 16000, 0.0F);
        return audio;
    }
    // Waits for done, which closes the sequence, so a take_channel afterwards sees all of it. The
    // reply alone doesn't prove that this session was stopped, since an unknown id is answered
    // with ok too.
    void stop(std::string const& session, int channel)
    {
        auto const stopped = cli.request("stt_transcribe_stop", { { "sessionId", session } });
        ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
        ASSERT_TRUE(wait_for(channel, "done"));
    }

    test::TempHome home;
    test::CliSession cli { "" };
};

TEST_F(DictationCli, PushedSpeechIsHeardAndASecondDictationSkipsTheWarmUp)
{
    auto const started = start("first", 1);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(wait_for(1, "status", "listening"));
    push_paced(speech_then_pause());
    ASSERT_TRUE(wait_for(1, "final"));
    // A wrong id leaves the dictation running.
    ASSERT_TRUE(cli.request("stt_transcribe_stop", { { "sessionId", "someone else" } }).contains("ok"));
    stop("first", 1);

    auto messages = cli.take_channel(1);
    std::vector<std::string> types;
    for (auto const& message : messages) {
        // How many partials arrive depends on timing, so they are checked for their text and left
        // out of the sequence.
        if (message["type"] == "partial")
            EXPECT_EQ(message["text"], "Hello world");
        else
            types.push_back(dictation_test_types({ message })[0]);
    }
    EXPECT_EQ(types, (std::vector<std::string> { "status loading_model", "status warming_up", "status listening",
                         "speech", "final", "done" }));
    for (auto const& message : messages) {
        if (message["type"] == "speech") {
            EXPECT_EQ(message["active"], true);
            // The tone's amplitude is 0.3, so its RMS is about 0.212; the tolerance leaves room
            // for where the measured window falls.
            EXPECT_NEAR(message["rms"].get<double>(), 0.3 / std::sqrt(2.0), 0.02);
        }
        if (message["type"] == "final") {
            EXPECT_EQ(message["text"], "Hello world");
            EXPECT_LT(message["noSpeech"].get<double>(), 0.1);
        }
    }

    // The model is cached now: no warm-up.
    ASSERT_TRUE(start("second", 2).contains("ok"));
    ASSERT_TRUE(wait_for(2, "status", "listening"));
    // No audio was pushed, so this sequence has neither speech nor final. The loading status is
    // sent even when the model is cached.
    stop("second", 2);
    EXPECT_EQ(dictation_test_types(cli.take_channel(2)),
        (std::vector<std::string> { "status loading_model", "status listening", "done" }));
}

// Covers both ends of a dictation: sound pushed before listening leaves no trace, and speech that
// is still going on at the stop is not lost.
TEST_F(DictationCli, AudioBeforeListeningIsDroppedAndAStopTranscribesTheSpeechUnderWay)
{
    ASSERT_TRUE(start("s", 1).contains("ok"));
    // The model is still loading: this loud second is not heard.
    auto const early = cli.request_bytes("stt_push_audio", dictation_test_body(dictation_test_tone(16000, 0.3F)));
    // The push is accepted although its audio is dropped, so a page gets no error for sending too
    // early.
    ASSERT_TRUE(early.contains("ok")) << early.dump();
    ASSERT_TRUE(wait_for(1, "status", "listening"));
    push_paced(std::vector<float>(8000, 0.0F));
    // Gives a wrongly kept early block time to show up as a speech message before the list is
    // compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(dictation_test_types(cli.take_channel(1)),
        (std::vector<std::string> { "status loading_model", "status warming_up", "status listening" }));

    // Speech with no pause after it: the stop hands it to a last recognition.
    push_paced(dictation_test_tone(9600, 0.3F));
    stop("s", 1);
    auto const messages = cli.take_channel(1);
    // Speech and a varying number of partials may come first, so only the last two messages are
    // fixed: the final, then done.
    ASSERT_GE(messages.size(), 2U);
    EXPECT_EQ(messages[messages.size() - 2]["type"], "final");
    EXPECT_EQ(messages[messages.size() - 2]["text"], "Hello world");
    EXPECT_EQ(messages.back(), nlohmann::json({ { "type", "done" } }));
}

TEST_F(DictationCli, MutedAudioIsDiscarded)
{
    ASSERT_TRUE(start("s", 1).contains("ok"));
    ASSERT_TRUE(wait_for(1, "status", "listening"));
    ASSERT_TRUE(cli.request("stt_set_muted", { { "muted", true } }).contains("ok"));
    // The same audio yields speech and a final in the first test. Here the pushes are still
    // answered with ok, but nothing is heard.
    push_paced(speech_then_pause());
    stop("s", 1);
    EXPECT_EQ(dictation_test_types(cli.take_channel(1)),
        (std::vector<std::string> { "status loading_model", "status warming_up", "status listening", "done" }));
}

TEST_F(DictationCli, OneDictationAtATimeAndBadArgumentsAreRefusedBeforeItStarts)
{
    ASSERT_TRUE(start("first", 1).contains("ok"));
    // Sent without waiting for the first to listen: a dictation holds the slot from the moment its
    // start is answered, even while the model loads.
    auto const second = start("second", 2);
    EXPECT_EQ(second["error"], "Already recording - stop the current dictation first.") << second.dump();
    ASSERT_TRUE(wait_for(1, "status", "listening"));
    stop("first", 1);
    // The refusal is only in the reply; the refused start sends nothing on its channel.
    EXPECT_TRUE(cli.take_channel(2).empty());

    struct Refusal {
        nlohmann::json extra;
        std::string reply;
    };
    // A rate of 0 decodes and is refused by a later check with its own message, while -1 already
    // fails when the arguments are read. The language string is given a length of 3 to cover "en"
    // and the control character.
    std::vector<Refusal> const refusals = {
        { { { "inputSampleRate", 0 } }, "The pushed audio's sample rate must be above 0." },
        { { { "language", std::string("en\x01", 3) } }, "The recognition language can't contain control characters." },
        { { { "inputSampleRate", -1 } }, "invalid args `args` for command `stt_transcribe_start`" },
    };
    for (auto const& refusal : refusals) {
        auto const refused = start("bad", 3, refusal.extra);
        ASSERT_TRUE(refused.contains("error")) << refused.dump();
        // Compares only the beginning, because the argument error goes on with details after this
        // prefix.
        EXPECT_TRUE(refused["error"].get<std::string>().starts_with(refusal.reply)) << refused.dump();
    }
    // Nothing started: a new dictation may begin, and channel 3 heard nothing.
    ASSERT_TRUE(start("after", 4).contains("ok"));
    // Stops without waiting for listening, so a stop during the loading must also lead to done.
    stop("after", 4);
    EXPECT_TRUE(cli.take_channel(3).empty());
}

// A model problem doesn't refuse the start: the reply is ok, and the error arrives on the channel,
// followed by done.
TEST_F(DictationCli, ModelsThatCannotBeLoadedEndWithTheirErrorThenDone)
{
    struct Case {
        std::string model;
        std::string error;
    };
    // The last two names are refused for their form, although the model they hint at is installed:
    // one steps out of the models folder, the other lacks the .bin ending.
    std::vector<Case> const cases = {
        { "ggml-missing.bin", "Voice model 'ggml-missing.bin' isn't downloaded. Get it in Settings \u2192 Voice & audio." },
        { "ggml-garbage.bin", "Failed to load voice model 'ggml-garbage.bin': Failed to create a new whisper context." },
        { "../ggml-tiny.en.bin", "Invalid model filename." },
        { "ggml-tiny.en", "Invalid model filename." },
    };
    int channel = 10;
    for (auto const& c : cases) {
        // A fresh channel for each case, from 11 on, keeps the messages apart. The session id can
        // be reused because the previous dictation has already sent done, so each start also shows
        // that a failed one gave up the slot.
        ++channel;
        auto const started = start("s", channel, { { "model", c.model } });
        ASSERT_TRUE(started.contains("ok")) << c.model << ": " << started.dump();
        ASSERT_TRUE(wait_for(channel, "done")) << c.model;
        // Compares whole messages, so a warming_up or listening status after the failure would
        // fail the test.
        EXPECT_EQ(cli.take_channel(channel),
            (std::vector<nlohmann::json> { { { "type", "status" }, { "state", "loading_model" } },
                { { "type", "error" }, { "message", c.error } }, { { "type", "done" } } }))
            << c.model;
    }
}

TEST_F(DictationCli, PushedBodiesAreRawBytesWithTrailingBytesIgnored)
{
    ASSERT_TRUE(start("s", 1).contains("ok"));
    ASSERT_TRUE(wait_for(1, "status", "listening"));
    // Seven bytes hold one float and three spare bytes; three bytes hold no float at all. Both are
    // answered with a null ok.
    for (std::string const body : { "AAAAAAAAAA==" /* 7 bytes */, "AAAA" /* 3 bytes */ }) {
        auto const pushed = cli.request_bytes("stt_push_audio", body);
        EXPECT_TRUE(pushed.contains("ok") && pushed["ok"].is_null()) << pushed.dump();
    }
    // Samples sent as JSON arguments are refused, and the dictation that is running can still be
    // stopped afterwards.
    auto const json = cli.request("stt_push_audio", { { "samples", { 0.5 } } });
    EXPECT_EQ(json["error"], "stt_push_audio expects raw audio bytes") << json.dump();
    stop("s", 1);
}

TEST_F(DictationCli, WarmingLoadsTheModelSoTheDictationFindsItCached)
{
    // The command answers with a null ok for a missing model and for an invalid name as well, so a
    // caller can't learn from the reply whether warming worked.
    for (std::string const model : { "ggml-missing.bin", "../x.bin", "ggml-tiny.en.bin" }) {
        auto const warmed = cli.request("stt_warm_model", { { "model", model } });
        EXPECT_TRUE(warmed.contains("ok") && warmed["ok"].is_null()) << warmed.dump();
    }
    // The warm-up runs on its own thread; a fresh load and one run take well
    // under a second on the tiny model.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(start("s", 1).contains("ok"));
    ASSERT_TRUE(wait_for(1, "status", "listening"));
    stop("s", 1);
    // The missing warming_up status is the proof that the model was already cached.
    EXPECT_EQ(dictation_test_types(cli.take_channel(1)),
        (std::vector<std::string> { "status loading_model", "status listening", "done" }));
}

// Decodes the start arguments directly, without a CLI session. An array gives the values in the
// order sessionId, model, language, device, external, inputSampleRate; only the first two are
// required.
TEST(DictationStartArgs, ReadAnObjectOrTwoToSixValuesInKeyOrder)
{
    struct Case {
        char const* json;
        char const* error; ///< Empty when the arguments read.
        std::optional<std::string> language;
        std::optional<std::string> device;
        bool external = false;
        std::optional<std::uint32_t> rate;
    };
    // Unknown keys are ignored, and null reads like a missing value. The language keeps its spaces
    // here, since trimming belongs to resolve_dictation_language. 4294967296 is 2 to the power 32,
    // one more than a 32-bit rate can hold.
    std::vector<Case> const cases = {
        { R"({"sessionId":"s","model":"m.bin","other":1})", "", {}, {}, false, {} },
        { R"({"sessionId":"s","model":"m.bin","language":" de ","device":null,"external":true,"inputSampleRate":48000})",
            "", " de ", {}, true, 48000 },
        { R"(["s","m.bin"])", "", {}, {}, false, {} },
        { R"(["s","m.bin","auto","Mic",true,44100])", "", "auto", "Mic", true, 44100 },
        { R"(["s","m.bin",null,null,true,44100,1])", "invalid length 7", {}, {}, false, {} },
        { R"(["s"])", "invalid length 1", {}, {}, false, {} },
        { R"({"model":"m.bin"})", "missing field `sessionId`", {}, {}, false, {} },
        { R"({"sessionId":"s","sessionId":"t","model":"m.bin"})", "duplicate field `sessionId`", {}, {}, false, {} },
        { R"({"sessionId":"s","model":"m.bin","inputSampleRate":4294967296})", "invalid value", {}, {}, false, {} },
        { R"({"sessionId":"s","model":"m.bin","external":"yes"})", "invalid type", {}, {}, false, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto const parsed = json::parse(c.json);
        // Each text must parse, the one with the repeated sessionId included, so the errors
        // expected below come from the decoding.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        auto const args = json::decode<voice::SttStartArgs>(*parsed);
        if (*c.error != '\0') {
            ASSERT_FALSE(args.has_value());
            EXPECT_TRUE(args.error().starts_with(c.error)) << args.error();
            continue;
        }
        ASSERT_TRUE(args.has_value()) << args.error();
        EXPECT_EQ(args->session_id, "s");
        EXPECT_EQ(args->model, "m.bin");
        EXPECT_EQ(args->language, c.language);
        EXPECT_EQ(args->device, c.device);
        EXPECT_EQ(args->external, c.external);
        EXPECT_EQ(args->input_sample_rate, c.rate);
    }
}

// Checks the language handed to recognition. A missing or blank one becomes "en"; "auto" survives
// only with a multilingual model and otherwise becomes "en" too.
TEST(DictationLanguage, IsTrimmedWithEnglishForNoneAndDetectionOnlyForAMultilingualModel)
{
    struct Case {
        std::optional<std::string> given;
        bool multilingual;
        std::string resolved;
    };
    // Trimming covers Unicode spaces such as U+3000 and U+00A0, not just ASCII ones. "AUTO" passes
    // through unchanged because the comparison is case-sensitive, and "de" is kept even for an
    // English-only model.
    std::vector<Case> const cases = {
        { std::nullopt, true, "en" },
        { " \t\u3000", true, "en" },
        { "auto", true, "auto" },
        { " auto ", true, "auto" },
        { "auto", false, "en" },
        { "AUTO", true, "AUTO" },
        { "\u00a0de\n", false, "de" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(resolve_dictation_language(c.given, c.multilingual), c.resolved)
            << c.given.value_or("(none)") << (c.multilingual ? " multilingual" : " English-only");
}

TEST(DictationPushedAudio, DecodesLittleEndianFloatsAndIgnoresTrailingBytes)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::vector<float> samples;
    };
    // Four bytes make a sample, low byte first: 00 00 80 3F is 0x3F800000, which is 1.0. In the
    // fourth case 00 00 00 BF gives -0.5 and the three bytes left over are dropped. These values
    // are exact in binary, so comparing them with == is sound.
    std::vector<Case> const cases = {
        { {}, {} },
        { { 0x00, 0x00, 0x80 }, {} },
        { { 0x00, 0x00, 0x80, 0x3F }, { 1.0F } },
        { { 0x00, 0x00, 0x00, 0xBF, 0x00, 0x00, 0x80 }, { -0.5F } },
        { { 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0x40 }, { 0.25F, 2.0F } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(voice::decode_pushed_audio(c.bytes), c.samples) << c.bytes.size() << " bytes";
}

// The model cache's sweeper and warm-up read only the engine's flag, so the
// flag must follow the slot: set with a dictation that starts, left alone by a
// refused start or an end meant for another dictation, cleared when it ends.
TEST(DictationSlotFlag, FollowsTheDictationThatRuns)
{
    DictationSlot slot;
    SttEngine engine;
    auto const dictation = [](std::string id) {
        auto record = std::make_shared<ActiveDictation>();
        record->session_id = std::move(id);
        return record;
    };
    // Builds the predicate that tells end_dictation which dictation is meant. The id is moved into
    // the inner lambda, which therefore owns it after this call returns.
    auto const session = [](std::string id) {
        return [id = std::move(id)](ActiveDictation const& running) { return running.session_id == id; };
    };
    auto const first = dictation("one");
    auto const second = dictation("two");

    ASSERT_TRUE(begin_dictation(slot, engine, first));
    EXPECT_TRUE(engine.dictating);
    EXPECT_FALSE(begin_dictation(slot, engine, second));
    // The refused begin must not replace the record in the slot.
    EXPECT_EQ(slot.dictation, first);

    // A null result means that nothing was ended, either because the predicate didn't match or, as
    // further down, because the slot was empty. On a match the caller gets the record that was
    // removed.
    EXPECT_EQ(end_dictation(slot, engine, session("two")), nullptr);
    EXPECT_TRUE(engine.dictating) << "an end meant for another dictation cleared the flag";
    EXPECT_EQ(end_dictation(slot, engine, session("one")), first);
    EXPECT_FALSE(engine.dictating);
    EXPECT_EQ(slot.dictation, nullptr);
    EXPECT_EQ(end_dictation(slot, engine, session("one")), nullptr);

    // The record refused earlier can start now, so neither the refusal nor the end leaves anything
    // behind that blocks the slot.
    ASSERT_TRUE(begin_dictation(slot, engine, second));
    EXPECT_TRUE(engine.dictating);
}

} // namespace
} // namespace quorval
