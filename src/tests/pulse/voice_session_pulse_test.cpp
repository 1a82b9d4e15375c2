// Voice sessions through quorval-cli on a private PulseAudio: a pipe source
// "Built-in Microphone" hears espeak-ng speech (or silence), a float32
// six-channel null sink "Speakers (JBL Flip 5)" plays the replies, and the
// tiny Whisper model in a private data folder recognises every utterance as
// "Hello world".
#include "support/kokoro_test_graphs.h"
#include "support/temp_home.h"
#include "tests/pulse/private_pulse.h"
#include "tests/support/cli_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Both devices are named by the descriptions SetUp() gives its two modules, so a change to either
// name has to be made in both places. Tests pass the mode here and alter other keys on the
// returned object, as the wake test does with "wakePhrases" and "sttModel".
json voice_start_args(std::string const& mode)
{
    return json {
        { "mode", mode },
        { "inputDevice", "Built-in Microphone" },
        { "outputDevice", "Speakers (JBL Flip 5)" },
        { "preferBuiltInMic", false },
        { "echoMode", "auto" },
        { "responsiveness", "quick" },
        { "bargeIn", false },
        { "sttModel", "ggml-tiny.en.bin" },
        { "language", "en" },
        { "wakeModel", nullptr },
        { "wakePhrases", json::array({ "hello" }) },
        { "voice", "af" },
        { "speed", 1.0 },
        { "ttsModel", "model.onnx" },
        { "vocabulary", nullptr },
        { "cues", false },
    };
}

/// Feeds the pipe source in real time: the words once when asked, silence
/// otherwise, until destroyed.
class PipeFeeder {
public:
    // O_RDWR lets the FIFO open at once even when nobody reads it yet; a write-only open with
    // O_NONBLOCK would fail then. The thread starts even if the open failed, and run() then skips
    // its writes, so the caller has to check open().
    explicit PipeFeeder(std::filesystem::path const& fifo)
        : m_fd(::open(fifo.c_str(), O_RDWR | O_NONBLOCK))
        , m_thread([this] { run(); })
    {
    }
    // The order matters: the flag ends run(), join() waits for it, which takes up to one 50 ms
    // sleep, and only then is the descriptor closed. Closing first could let the thread write into
    // a descriptor number that has since been reused.
    ~PipeFeeder()
    {
        m_quit.store(true);
        m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    [[nodiscard]] bool open() const { return m_fd >= 0; }
    // Replaces whatever was still being fed and starts again at its first byte. The lock makes the
    // new words and the reset offset visible to run() together, so an old offset is never applied
    // to new words. The bytes must already be in the pipe source's format, as spoken() makes them.
    void say(std::vector<char> words)
    {
        std::lock_guard lock(m_mutex);
        m_words = std::move(words);
        m_at = 0;
    }

private:
    void run()
    {
        constexpr std::size_t chunk = 8820; // 50 ms of 44.1 kHz stereo s16le
        std::vector<char> buffer(chunk);
        while (!m_quit.load()) {
            // Zeroes are silence in s16le. Clearing the buffer on each pass also pads the last,
            // partly filled chunk, which would otherwise end in the tail of the chunk before it.
            std::fill(buffer.begin(), buffer.end(), 0);
            {
                std::lock_guard lock(m_mutex);
                // Takes at most one chunk and yields 0 once the words are used up, or before any
                // were given. With 20000 bytes, the passes copy 8820, 8820 and 2360 bytes, and
                // later passes copy none and send pure silence.
                std::size_t const n = m_at < m_words.size() ? std::min(chunk, m_words.size() - m_at) : 0;
                std::copy_n(m_words.data() + m_at, n, buffer.data());
                m_at += n;
            }
            // The result is ignored on purpose: with O_NONBLOCK a full pipe makes the write fail
            // or fall short instead of blocking, so the loop keeps its pace and still notices
            // m_quit.
            if (m_fd >= 0)
                (void)!::write(m_fd, buffer.data(), buffer.size());
            std::this_thread::sleep_for(50ms);
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_quit { false };
    std::mutex m_mutex;
    std::vector<char> m_words;
    std::size_t m_at = 0;
    // Declared last so that it is initialised last: run() uses the flag, the mutex, the words and
    // the offset as soon as the thread starts, and they have to exist by then.
    std::thread m_thread;
};

class VoiceSessionOnPulse : public testing::PrivatePulseTest {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from this function, so the server is not started when a program is
        // missing. GoogleTest still calls TearDown() after a skipped SetUp().
        for (char const* program : { "espeak-ng", "sox" })
            if (!testing::pulse_program_installed(program))
                GTEST_SKIP() << program << " is not installed";
        auto const models = home.data() / "com.orvantis" / "whisper-models";
        std::filesystem::create_directories(models);
        // The model is in place before any test body runs, and so before a CliSession starts. The
        // wake test later removes and restores this same file.
        std::filesystem::copy_file(QV_TINY_WHISPER_MODEL, models / "ggml-tiny.en.bin");
        PrivatePulseTest::SetUp();
        // A skip inside the base SetUp() returns only from that function, so it has to be tested
        // here before the modules are loaded.
        if (::testing::Test::IsSkipped())
            return;
        fifo = home.root() / "mic.fifo";
        // After C++ unescaping, the last argument reads
        // "source_properties='device.description=\"Built-in Microphone\"'". The inner quotes hold
        // together a description that contains a space. The rate, sample format and channel count
        // must agree with both PipeFeeder's chunk size and the sox options in spoken().
        ASSERT_TRUE(pactl("load-module module-pipe-source source_name=mic file='" + fifo.string()
            + "' format=s16le rate=44100 channels=2 \"source_properties='device.description=\\\"Built-in "
              "Microphone\\\"'\""));
        ASSERT_TRUE(pactl("load-module module-null-sink sink_name=spk format=float32le rate=48000 channels=6 "
                          "\"sink_properties='device.description=\\\"Speakers (JBL Flip 5)\\\"'\""));
        // The module creates the FIFO, so the feeder can only open it after the module is loaded;
        // its open() does not create files.
        feeder.emplace(fifo);
        ASSERT_TRUE(feeder->open());
    }

    void TearDown() override
    {
        // Stops the writing thread before the base class takes down what reads the FIFO. After an
        // early skip the optional is still empty and this does nothing.
        feeder.reset();
        PrivatePulseTest::TearDown();
    }

    // espeak-ng's words as the pipe source's raw frames.
    std::vector<char> spoken(std::string const& words) const
    {
        auto const wav = home.root() / "words.wav";
        auto const raw = home.root() / "words.raw";
        // The words stand between single quotes in a shell command, so they must not contain an
        // apostrophe. sox turns espeak-ng's WAV into headerless 44100 Hz stereo signed 16-bit
        // samples, the very layout the pipe source was loaded with.
        std::string const command = "espeak-ng -w '" + wav.string() + "' '" + words + "' && sox '" + wav.string()
            + "' -r 44100 -c 2 -b 16 -e signed-integer -t raw '" + raw.string() + "' gain -3";
        // The commands are joined by &&, so a failure of either one gives a non-zero status. The
        // caller sees it as an empty vector and asserts that it is not empty.
        if (std::system(command.c_str()) != 0)
            return {};
        std::ifstream in(raw, std::ios::binary);
        return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    }

    // Keeps the messages' order, and expects a string "type" in each of them.
    static std::vector<std::string> kinds(std::vector<json> const& messages)
    {
        std::vector<std::string> out;
        for (auto const& m : messages)
            out.push_back(m["type"].get<std::string>());
        return out;
    }

    test::TempHome home;
    std::filesystem::path fifo;
    // Optional because the feeder can only be built once the FIFO exists, and because TearDown()
    // has to end it ahead of the other members.
    std::optional<PipeFeeder> feeder;
};

TEST_F(VoiceSessionOnPulse, MeterModeReportsLevelsUntilStopped)
{
    test::CliSession cli(environment);
    auto const started = cli.request("voice_start", { { "args", voice_start_args("meter") }, { "channel", "__CHANNEL__:3" } });
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    auto const& info = started["ok"];
    std::string const id = info["sessionId"];
    // The id has the textual form of a version 4 UUID: 36 characters in groups of 8-4-4-4-12,
    // where index 14 is the first digit of the third group and gives the version.
    EXPECT_EQ(id.size(), 36U);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(info["input"]["name"], "Built-in Microphone");
    // The arguments name an output device, but a meter session is expected to open none and to
    // report no voice engine.
    EXPECT_TRUE(info["output"].is_null());
    EXPECT_EQ(info["aec"], false);
    EXPECT_EQ(info["vad"], "energy");
    EXPECT_EQ(info["tts"], "none");
    auto const keys = std::vector<std::string> { "sessionId", "input", "output", "echoMode", "aec", "vad", "tts" };
    std::vector<std::string> order;
    for (auto const& item : info.items())
        order.push_back(item.key());
    // Compared as sets because nlohmann::json iterates an object in sorted key order, so the order
    // in which the keys were sent is not visible here.
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), std::set<std::string>(keys.begin(), keys.end()));

    // Taken before the wait for the first level, so the measured span also covers the time until
    // that report arrives.
    auto const first_level = std::chrono::steady_clock::now();
    ASSERT_TRUE(cli.wait_for_channel(3, [](json const& m) { return m["type"] == "level"; }, 10s));
    // Leaves the meter running long enough to gather about twenty reports, which the rate check
    // below needs.
    std::this_thread::sleep_for(1s);
    // The other commands reach the session, and find nothing for an unknown id.
    for (auto const& target : { id, std::string("no-such-session") }) {
        EXPECT_TRUE(cli.request("voice_set_listening", { { "sessionId", target }, { "on", false } })["ok"].is_null());
        EXPECT_TRUE(cli.request("voice_cue", { { "sessionId", target }, { "cue", "done" } })["ok"].is_null());
        EXPECT_TRUE(cli.request("voice_speak", { { "sessionId", target }, { "segments", json::array({ { { "id", "a" }, { "text", "Hi." } } }) } })["ok"].is_null());
        EXPECT_TRUE(cli.request("voice_end_speech", { { "sessionId", target } })["ok"].is_null());
        EXPECT_TRUE(cli.request("voice_stop_speech", { { "sessionId", target } })["ok"].is_null());
        EXPECT_TRUE(cli.request("voice_set_vocabulary", { { "sessionId", target }, { "text", "quorval" } })["ok"].is_null());
    }
    EXPECT_TRUE(cli.request("voice_stop", { { "sessionId", "no-such-session" } })["ok"].is_null());
    EXPECT_TRUE(cli.request("voice_stop", { { "sessionId", id } })["ok"].is_null());
    ASSERT_TRUE(cli.wait_for_channel(3, [](json const& m) { return m["type"] == "stopped"; }, 10s));
    auto const elapsed = std::chrono::steady_clock::now() - first_level;
    // A second stop of the same session is as harmless.
    EXPECT_TRUE(cli.request("voice_stop", { { "sessionId", id } })["ok"].is_null());

    // Read after "stopped" has arrived, so the list reaches the session's last message and front()
    // and back() are its two ends.
    auto const messages = cli.take_channel(3);
    auto const types = kinds(messages);
    ASSERT_GE(types.size(), 3U);
    EXPECT_EQ(messages.front(), json({ { "type", "status" }, { "state", "ready" } }));
    EXPECT_EQ(messages.back(), json({ { "type", "stopped" }, { "reason", "stopped" } }));
    auto const levels = std::count(types.begin(), types.end(), "level");
    // Counts one level report for each 50 ms. If 1500 ms passed, 30 are expected, and the checks
    // accept 30 * 7 / 10 = 21 up to 30 * 13 / 10 + 2 = 41, which leaves room for scheduling
    // delays.
    auto const expected = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 50;
    EXPECT_GE(levels, expected * 7 / 10) << levels << " level reports in " << expected * 50 << " ms";
    EXPECT_LE(levels, expected * 13 / 10 + 2);
    for (auto const& m : messages)
        if (m["type"] == "level")
            EXPECT_EQ(m["out"], 0.0);
}

TEST_F(VoiceSessionOnPulse, WakeModeHearsItsPhraseAndRefusesWhatCannotRun)
{
    test::CliSession cli(environment);
    auto args = voice_start_args("wake");
    // The explicit length keeps the NUL inside the phrase; built from the literal alone, the
    // string would end after "hel". Such a phrase has to be refused with an error.
    args["wakePhrases"] = json::array({ std::string("hel\0lo", 6) });
    auto const refused = cli.request("voice_start", { { "args", args }, { "channel", "__CHANNEL__:4" } });
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    args["wakePhrases"] = json::array({ "hello" });
    args["sttModel"] = "ggml-medium.bin";
    // The tiny model has to go too: as the later start shows, a session that asks for the absent
    // medium model still starts while the tiny one is installed. Only with neither there does the
    // error appear.
    std::filesystem::remove(home.data() / "com.orvantis" / "whisper-models" / "ggml-tiny.en.bin");
    auto const missing = cli.request("voice_start", { { "args", args }, { "channel", "__CHANNEL__:4" } });
    EXPECT_EQ(missing["error"], "Speech recognition isn't set up yet: the voice model 'ggml-medium.bin' isn't downloaded.");
    std::filesystem::copy_file(QV_TINY_WHISPER_MODEL, home.data() / "com.orvantis" / "whisper-models" / "ggml-tiny.en.bin");

    // The arguments still ask for "ggml-medium.bin", which was never installed, and the start is
    // nevertheless expected to succeed with the restored tiny model.
    auto const started = cli.request("voice_start", { { "args", args }, { "channel", "__CHANNEL__:5" } });
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_TRUE(started["ok"]["output"].is_null());
    // The feeder plays the words only once, so the test waits until the session is ready; words
    // fed earlier could be missed.
    ASSERT_TRUE(cli.wait_for_channel(5, [](json const& m) { return m["type"] == "status" && m["state"] == "ready"; }, 20s));
    auto words = spoken("hello world");
    ASSERT_FALSE(words.empty());
    feeder->say(std::move(words));
    ASSERT_TRUE(cli.wait_for_channel(5, [](json const& m) { return m["type"] == "wake"; }, 20s));
    ASSERT_TRUE(cli.request("voice_stop", { { "sessionId", started["ok"]["sessionId"] } }).contains("ok"));
    ASSERT_TRUE(cli.wait_for_channel(5, [](json const& m) { return m["type"] == "stopped"; }, 10s));

    auto const messages = cli.take_channel(5);
    auto const types = kinds(messages);
    EXPECT_EQ(types.front(), "status");
    EXPECT_EQ(messages.back(), json({ { "type", "stopped" }, { "reason", "stopped" } }));
    EXPECT_EQ(std::count(types.begin(), types.end(), "level"), 0);
    // The recogniser returns "Hello world" and the phrase is "hello", so the match ignores case
    // and "rest" holds what follows the phrase, "world".
    for (auto const& m : messages)
        if (m["type"] == "wake")
            EXPECT_EQ(m, json({ { "type", "wake" }, { "transcript", "Hello world" }, { "rest", "world" } }));
}

TEST_F(VoiceSessionOnPulse, AConversationHearsAnUtteranceSpeaksItsReplyAndIsReplacedByTheNext)
{
    // An empty string means that the voice was installed; otherwise the text says why it could not
    // be and becomes the skip message. The voice is put in place before the CliSession starts.
    if (auto const why = test::install_kokoro_test_voice(home.data() / "com.orvantis" / "kokoro-tts", "af", 0.1F);
        !why.empty())
        GTEST_SKIP() << why;
    test::CliSession cli(environment);
    auto args = voice_start_args("conversation");
    auto const started = cli.request("voice_start", { { "args", args }, { "channel", "__CHANNEL__:5" } });
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    auto const& info = started["ok"];
    EXPECT_EQ(info["output"]["name"], "Speakers (JBL Flip 5)");
    // The request said "auto"; for this output the session has to settle on "speakers" and turn
    // echo cancellation on.
    EXPECT_EQ(info["echoMode"], "speakers");
    EXPECT_EQ(info["aec"], true);
    EXPECT_EQ(info["tts"], "kokoro");
    std::string const id = info["sessionId"];
    ASSERT_TRUE(cli.wait_for_channel(5, [](json const& m) { return m["type"] == "status" && m["state"] == "ready"; }, 20s));

    auto words = spoken("hello world");
    ASSERT_FALSE(words.empty());
    feeder->say(std::move(words));
    ASSERT_TRUE(cli.wait_for_channel(5, [](json const& m) { return m["type"] == "utterance"; }, 20s));

    auto const segments = json::array({ { { "id", "first" }, { "text", "Sure." } }, { { "id", "second" }, { "text", "Here it is." } } });
    ASSERT_TRUE(cli.request("voice_speak", { { "sessionId", id }, { "segments", segments } }).contains("ok"));
    // Marks the end of the reply. The wait for "speechDrained" comes after it, once both segments
    // have been handed over.
    ASSERT_TRUE(cli.request("voice_end_speech", { { "sessionId", id } }).contains("ok"));
    ASSERT_TRUE(cli.wait_for_channel(5, [](json const& m) { return m["type"] == "speechDrained"; }, 20s));

    // A second conversation replaces the first, which gives up its microphone.
    auto const next = cli.request("voice_start", { { "args", args }, { "channel", "__CHANNEL__:6" } });
    ASSERT_TRUE(next.contains("ok")) << next.dump();
    // The first session is never stopped by the test: its "stopped" message on channel 5 has to
    // come from the second start alone.
    ASSERT_TRUE(cli.wait_for_channel(5, [](json const& m) { return m["type"] == "stopped"; }, 10s));
    ASSERT_TRUE(cli.request("voice_stop", { { "sessionId", next["ok"]["sessionId"] } }).contains("ok"));
    ASSERT_TRUE(cli.wait_for_channel(6, [](json const& m) { return m["type"] == "stopped"; }, 10s));

    std::vector<std::string> story;
    for (auto const& m : cli.take_channel(5)) {
        std::string const type = m["type"];
        // These messages depend on timing or repeat, so they are left out; what remains can be
        // compared as one exact sequence.
        if (type == "level" || type == "partial" || type == "status" || type == "devices")
            continue;
        if (type == "utterance")
            EXPECT_EQ(m["text"], "Hello world");
        // Adds the id or, failing that, the reason to the type.
        // {"type":"segmentStart","id":"first"} becomes "segmentStart first", and the final message
        // becomes "stopped replaced".
        story.push_back(m.contains("id") ? type + " " + m["id"].get<std::string>()
                : m.contains("reason")     ? type + " " + m["reason"].get<std::string>()
                                           : type);
    }
    // Checks order as well as content: the first segment ends before the second starts, the drain
    // follows both, and the reason tells a replaced session from one ended by voice_stop, which
    // says "stopped".
    EXPECT_EQ(story,
        (std::vector<std::string> { "speechStart", "speechEnd", "utterance", "segmentStart first", "segmentEnd first",
            "segmentStart second", "segmentEnd second", "speechDrained", "stopped replaced" }));
    auto const last = cli.take_channel(6);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), json({ { "type", "stopped" }, { "reason", "stopped" } }));

    // Prewarm answers at once, whatever its threads then achieve.
    EXPECT_TRUE(cli.request("voice_prewarm", { { "args", { { "sttModel", "ggml-tiny.en.bin" }, { "voice", "af" }, { "ttsModel", " " } } } })["ok"].is_null());
    // Names that cannot be used, a model path that climbs out of its folder and a voice called
    // "none", are not reported to the caller.
    EXPECT_TRUE(cli.request("voice_prewarm", { { "args", { { "sttModel", "../x.bin" }, { "voice", "none" }, { "ttsModel", "" } } } })["ok"].is_null());
    // Arguments that hold nothing but an empty "sttModel" must be answered with an error instead.
    EXPECT_TRUE(cli.request("voice_prewarm", { { "args", { { "sttModel", "" } } } }).contains("error"));
}

} // namespace
} // namespace quorval
