// Read-aloud playback through quorval-cli on a private PulseAudio server: a
// six-channel float sink at 48 kHz is listed and played on, chunks report
// their start and end in order, a second session cuts the first off, and
// unloading the sink during playback reaches the channel as an error.
#include "support/kokoro_test_graphs.h"
#include "support/temp_home.h"
#include "tests/pulse/private_pulse.h"
#include "tests/support/cli_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace quorval {
namespace {

// Plays synthesised speech through quorval-cli into a null sink and checks the messages each
// playback session sends on its channel. SetUp starts the private server, installs the test voice
// and makes the sink the default. A test opens a session, queues text by sequence number, waits
// for "closed" and then reads the messages collected on the way.
class PlaybackOnPulse : public testing::PrivatePulseTest {
protected:
    void SetUp() override
    {
        PrivatePulseTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be looked for here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The generated graph speaks 100 samples a phoneme at the voice's level.
        if (auto const why = test::install_kokoro_test_voice(home.data() / "com.orvantis" / "kokoro-tts", "af", 0.1F);
            !why.empty())
            GTEST_SKIP() << why;
        null_sink("jbl", "Speakers (JBL Flip 5)", "float32le", 48000, 6);
        // Being the default lets this sink stand in when a test names a missing device or none.
        ASSERT_TRUE(pactl("set-default-sink jbl"));
    }

    // A null device asks for the default output. The number after __CHANNEL__ is the one that
    // closed() and messages() take.
    nlohmann::json open(std::string const& id, nlohmann::json device, int channel)
    {
        return cli().request("tts_play_open", { { "args", { { "sessionId", id }, { "device", std::move(device) } } },
                                                  { "channel", "__CHANNEL__:" + std::to_string(channel) } });
    }
    // On success "ok" holds the length of the queued sound in seconds, and 0 when there was
    // nothing to say.
    nlohmann::json synth(std::string const& id, int seq, std::string const& text)
    {
        return cli().request("tts_play_synth",
            { { "args",
                { { "sessionId", id }, { "seq", seq }, { "text", text }, { "voice", "af" },
                    { "model", "model.onnx" } } } });
    }
    // Both tests expect "closed" as a channel's last message, so waiting for it first means
    // messages() sees the complete list.
    bool closed(int channel)
    {
        return cli().wait_for_channel(channel, [](nlohmann::json const& m) { return m["type"] == "closed"; },
            std::chrono::seconds(30));
    }
    /// The channel's messages, "chunk_start 1" and the like.
    std::vector<std::string> messages(int channel)
    {
        std::vector<std::string> out;
        for (auto const& m : cli().take_channel(channel)) {
            auto text = m["type"].get<std::string>();
            // A chunk_start with seq 1 becomes "chunk_start 1", and an error carrying a message
            // becomes "error: " followed by that text.
            if (m.contains("seq"))
                text += " " + std::to_string(m["seq"].get<int>());
            if (m.contains("message"))
                text += ": " + m["message"].get<std::string>();
            out.push_back(text);
        }
        return out;
    }
    test::CliSession& cli()
    {
        // The session starts at the first call, not with the fixture, because the environment is
        // filled in only during SetUp.
        if (!m_cli)
            m_cli.emplace(environment);
        return *m_cli;
    }

    test::TempHome home;

private:
    // Declared after home and so destroyed before it; TearDown has stopped the sound server by
    // then.
    std::optional<test::CliSession> m_cli;
};

TEST_F(PlaybackOnPulse, ChunksPlayInOrderOnTheDefaultSinkWhenTheNamedOneIsMissing)
{
    auto const listed = cli().request("tts_list_output_devices", nullptr);
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_NE(std::find(listed["ok"].begin(), listed["ok"].end(),
                  nlohmann::json({ { "name", "Speakers (JBL Flip 5)" }, { "label", "Speakers (JBL Flip 5)" },
                      { "isDefault", true } })),
        listed["ok"].end())
        << listed.dump();

    auto const opened = open("r1", "  Kitchen Radio ", 3);
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    // The warning quotes the name without the spaces it was sent with, and the session opens all
    // the same at the default sink's rate.
    EXPECT_EQ(opened["ok"], nlohmann::json({ { "sampleRate", 48000 },
                                { "warning", "\u201CKitchen Radio\u201D isn't connected. Using the system default output." } }));

    for (int seq : { 1, 2 }) {
        auto const queued = synth("r1", seq, "Hello there.");
        ASSERT_TRUE(queued.contains("ok")) << queued.dump();
        // Some whole number of samples at the sink's rate.
        double const samples = queued["ok"].get<double>() * 48000.0;
        EXPECT_GT(samples, 0.0);
        EXPECT_NEAR(samples, std::round(samples), 1e-6);
    }
    // A text with nothing to say queues nothing.
    auto const silent = synth("r1", 9, " ");
    ASSERT_TRUE(silent.contains("ok")) << silent.dump();
    EXPECT_EQ(silent["ok"], 0);

    // Ending the session lets the queued chunks finish: both play to their end before "drained"
    // and "closed". The silent text with seq 9 leaves no message at all.
    ASSERT_TRUE(cli().request("tts_play_end", { { "sessionId", "r1" } }).contains("ok"));
    ASSERT_TRUE(closed(3));
    EXPECT_EQ(messages(3),
        (std::vector<std::string> {
            "chunk_start 1", "chunk_end 1", "chunk_start 2", "chunk_end 2", "drained", "closed" }));
    // A closed session keeps refusing text with this error.
    auto const late = synth("r1", 3, "Too late.");
    EXPECT_EQ(late["error"], "The playback session has ended.") << late.dump();
}

TEST_F(PlaybackOnPulse, ASecondSessionCutsTheFirstOffAndAnUnpluggedSinkEndsPlayback)
{
    auto const first = open("a", "Speakers (JBL Flip 5)", 1);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(first["ok"], nlohmann::json({ { "sampleRate", 48000 }, { "warning", nullptr } }));
    // Opening the second session is enough to end the first, which had nothing queued and so
    // reports "closed" without "drained".
    auto const second = open("b", nullptr, 2);
    ASSERT_TRUE(second.contains("ok")) << second.dump();
    ASSERT_TRUE(closed(1));
    EXPECT_EQ(messages(1), std::vector<std::string> { "closed" });
    EXPECT_EQ(synth("a", 1, "Hello.")["error"], "The playback session has ended.");

    // The longest text the engine speaks: 512 ids, two seconds of sound.
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += "A sentence long enough to be playing when the speaker goes away. ";
    auto const queued = synth("b", 1, text);
    ASSERT_TRUE(queued.contains("ok")) << queued.dump();
    // Waiting for the start puts the unloading inside the playback, where the list below needs it.
    ASSERT_TRUE(cli().wait_for_channel(2, [](nlohmann::json const& m) { return m["type"] == "chunk_start"; }));
    // Unloading by module name removes every null sink, and this fixture has loaded just the one.
    ASSERT_TRUE(pactl("unload-module module-null-sink"));
    ASSERT_TRUE(closed(2));
    // The cut-off chunk gets no chunk_end, and the error takes the place of "drained".
    EXPECT_EQ(messages(2),
        (std::vector<std::string> { "chunk_start 1", "error: The audio output device was disconnected.", "closed" }));
}

} // namespace
} // namespace quorval
