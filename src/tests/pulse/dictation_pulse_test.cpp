// Dictation from a microphone: quorval-cli opens a pipe source of a private
// PulseAudio server, which hears espeak-ng saying a few words (converted by
// sox to the source's 44.1 kHz stereo), and the tiny Whisper model in a
// private data folder transcribes the segment.
#include "support/temp_home.h"
#include "tests/support/cli_session.h"
#include "tests/pulse/private_pulse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

// Feeds synthesised speech into a virtual microphone and follows the transcription messages that
// quorval-cli sends on a channel. SetUp puts the model in place and then starts the private sound
// server; the test loads a pipe source, waits until the session listens, and lets a thread write
// the audio into the source's fifo. The thread goes on with silence after the words, so that the
// segment can end and its final text arrive before the session is stopped.
class DictationOnPulse : public testing::PrivatePulseTest {
protected:
    void SetUp() override
    {
        // A skip returns from SetUp at once, so no server is started. TearDown still runs and
        // finds no pid to stop.
        for (char const* program : { "espeak-ng", "sox" })
            if (!testing::pulse_program_installed(program))
                GTEST_SKIP() << program << " is not installed";
        auto const models = home.data() / "com.orvantis" / "whisper-models";
        std::filesystem::create_directories(models);
        // The file name must be the one the test passes as "model".
        std::filesystem::copy_file(QV_TINY_WHISPER_MODEL, models / "ggml-tiny.en.bin");
        PrivatePulseTest::SetUp();
    }

    // espeak-ng's words as the pipe source's raw frames, 44.1 kHz stereo s16le.
    std::vector<char> spoken_words() const
    {
        auto const wav = home.root() / "words.wav";
        auto const raw = home.root() / "words.raw";
        // The && runs sox only after espeak-ng has succeeded. Either failure gives an empty
        // vector, which the caller has to check.
        std::string const command = "espeak-ng -w '" + wav.string() + "' 'hello there this is a dictation' && sox '"
            + wav.string() + "' -r 44100 -c 2 -b 16 -e signed-integer -t raw '" + raw.string() + "' gain -3";
        if (std::system(command.c_str()) != 0)
            return {};
        std::ifstream in(raw, std::ios::binary);
        return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    }

    test::TempHome home;
};

TEST_F(DictationOnPulse, TheNamedMicrophoneHearsSpokenWords)
{
    auto const fifo = home.root() / "mic.fifo";
    // Format, rate and channels must match what spoken_words() produces, or the source would read
    // the bytes as different sound.
    ASSERT_TRUE(pactl("load-module module-pipe-source source_name=mic file='" + fifo.string()
        + "' format=s16le rate=44100 channels=2 \"source_properties='device.description=\\\"Desk Microphone\\\"'\""));
    auto const words = spoken_words();
    ASSERT_FALSE(words.empty()) << "espeak-ng or sox failed";

    test::CliSession cli(environment);
    auto const listed = cli.request("stt_list_input_devices", nullptr);
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    bool found = false;
    // isDefault is copied from the device itself, so either value passes, while the name, the
    // label and the set of keys must match exactly.
    for (auto const& device : listed["ok"])
        found = found || device == nlohmann::json({ { "name", "Desk Microphone" }, { "label", "Desk Microphone" },
                                       { "isDefault", device["isDefault"] } });
    EXPECT_TRUE(found) << listed.dump();

    // The name is found with its white space trimmed.
    auto const started = cli.request("stt_transcribe_start",
        { { "args", { { "sessionId", "mic" }, { "model", "ggml-tiny.en.bin" }, { "device", "  Desk Microphone " } } },
            { "channel", "__CHANNEL__:5" } });
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(cli.wait_for_channel(5, [](nlohmann::json const& m) { return m["state"] == "listening"; }));

    // The words in real time, then silence until the segment has ended.
    int const writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    std::atomic<bool> quiet { false };
    std::thread feeder([&] {
        // 44100 frames a second at 4 bytes a frame are 176400 bytes, and a twentieth of that is
        // 8820.
        constexpr std::size_t chunk = 8820; // 50 ms
        std::vector<char> const silence(chunk, 0);
        for (std::size_t at = 0; !quiet.load(); at += chunk) {
            char const* data = at < words.size() ? words.data() + at : silence.data();
            // The last piece of speech may be short: with 10000 bytes the second pass writes 1180,
            // and the third, at 17640, starts on silence.
            std::size_t const n = at < words.size() ? std::min(chunk, words.size() - at) : chunk;
            (void)!::write(writer, data, n);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // The result is kept instead of asserted here, because an early return would destroy a thread
    // that is still joinable and end the whole process.
    bool const heard = cli.wait_for_channel(5, [](nlohmann::json const& m) { return m["type"] == "final"; },
        std::chrono::seconds(20));
    quiet.store(true);
    feeder.join();
    ::close(writer);
    ASSERT_TRUE(heard) << "no final transcript";
    ASSERT_TRUE(cli.request("stt_transcribe_stop", { { "sessionId", "mic" } }).contains("ok"));
    ASSERT_TRUE(cli.wait_for_channel(5, [](nlohmann::json const& m) { return m["type"] == "done"; }));

    std::vector<std::string> kinds;
    for (auto const& message : cli.take_channel(5)) {
        // How many partials arrive depends on timing, so they are left out of the order checked
        // below.
        if (message["type"] == "partial")
            continue;
        kinds.push_back(message["type"] == "status" ? message["state"].get<std::string>() : message["type"].get<std::string>());
        if (message["type"] == "final")
            EXPECT_EQ(message["text"], "Hello world");
    }
    EXPECT_EQ(kinds, (std::vector<std::string> { "loading_model", "warming_up", "listening", "speech", "final", "done" }));
}

} // namespace
} // namespace quorval
