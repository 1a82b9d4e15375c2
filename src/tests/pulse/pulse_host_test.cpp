// The PulseAudio host against a private sound server: a pulseaudio of the
// test's own, in a runtime folder of its own, with null sinks and a pipe
// source loaded for each case, stopped by its pid.
#include "audio/pulse_host.h"
#include "tests/support/cli_session.h"
#include "tests/pulse/private_pulse.h"
#include "tests/support/stand_in_library.h"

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
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using PrivatePulse = testing::PrivatePulseTest;

// Checks device listing and audio streams against real PulseAudio devices that each test loads for
// itself. The listing tests go through quorval-cli in a child process, including the cases of a
// stopped server and of a library that is not libpulse. The stream tests call the audio host in
// this process, where callbacks report through atomics that the test polls with a time limit.
std::vector<std::pair<std::string, nlohmann::json>> pulse_test_rows(nlohmann::json const& devices)
{
    std::vector<std::pair<std::string, nlohmann::json>> rows;
    for (auto const& device : devices)
        rows.emplace_back(device["name"].get<std::string>(), device);
    return rows;
}

TEST_F(PrivatePulse, VoiceListDevicesClassifiesTheServersDevices)
{
    null_sink("hp", "Headphones (WH-1000XM4)");
    null_sink("spk", "Speakers (JBL Flip 5)", "float32le", 48000, 6);
    null_sink("hdmi", "HDMI Output");
    null_sink("usb", "USB Audio Device");
    // This second sink has the same description under another sink name, which is the duplicate
    // the listing must fold into one.
    null_sink("usb2", "USB Audio Device");
    auto const fifo = folder.path() / "mic.fifo";
    pipe_source("mic", "Built-in Microphone", fifo);
    // The defaults can be set only once the devices are loaded, and isDefault below follows them.
    ASSERT_TRUE(pactl("set-default-sink spk"));
    ASSERT_TRUE(pactl("set-default-source mic"));

    test::CliSession cli(environment);
    auto const reply = cli.request("voice_list_devices", nlohmann::json::object());
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    auto const& list = reply["ok"];
    // A nlohmann object iterates its keys in sorted order, so this says that no key sorts before
    // "inputs".
    ASSERT_EQ(list.begin().key(), "inputs");
    auto const inputs = pulse_test_rows(list["inputs"]);
    auto const outputs = pulse_test_rows(list["outputs"]);
    // Sinks in load order, the duplicate name once; each sink's monitor is an input.
    std::vector<std::string> output_names;
    for (auto const& [name, device] : outputs)
        output_names.push_back(name);
    // Five sinks were loaded and four names remain.
    EXPECT_EQ(output_names, (std::vector<std::string> { "Headphones (WH-1000XM4)", "Speakers (JBL Flip 5)", "HDMI Output",
                                "USB Audio Device" }));
    // The raw string needs its own delimiter, since the text contains a closing parenthesis
    // followed by a quote, which would end a plain one. For headphones, null differs from false:
    // the bare USB name settles neither.
    nlohmann::json const want_outputs = nlohmann::json::parse(R"j([
        {"name":"Headphones (WH-1000XM4)","label":"Headphones (WH-1000XM4)","isDefault":false,"transport":"unknown","headphones":true},
        {"name":"Speakers (JBL Flip 5)","label":"Speakers (JBL Flip 5)","isDefault":true,"transport":"unknown","headphones":false},
        {"name":"HDMI Output","label":"HDMI Output","isDefault":false,"transport":"hdmi","headphones":false},
        {"name":"USB Audio Device","label":"USB Audio Device","isDefault":false,"transport":"usb","headphones":null}])j");
    EXPECT_EQ(list["outputs"], want_outputs);
    // The loop would pass without ever meeting the microphone, so its presence is recorded and
    // checked afterwards.
    bool saw_mic = false;
    for (auto const& [name, device] : inputs) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(device["headphones"].is_null());
        if (name == "Built-in Microphone") {
            saw_mic = true;
            EXPECT_EQ(device["transport"], "builtIn");
            EXPECT_EQ(device["isDefault"], true);
        } else {
            // All inputs besides the microphone are the monitors that PulseAudio creates for its
            // sinks.
            EXPECT_TRUE(name.starts_with("Monitor of "));
            EXPECT_EQ(device["transport"], "virtual");
            EXPECT_EQ(device["isDefault"], false);
        }
    }
    EXPECT_TRUE(saw_mic);
}

TEST_F(PrivatePulse, NoServerFailsTheListingPromptlyWithLibpulsesText)
{
    // The environment still names the old socket, so the program looks for a server that no longer
    // answers.
    stop_server();
    test::CliSession cli(environment);
    // The clock starts after the session has been created, so the limit covers the request alone.
    auto const started = std::chrono::steady_clock::now();
    auto const reply = cli.request("voice_list_devices", nlohmann::json::object());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    auto const text = reply["error"].get<std::string>();
    EXPECT_TRUE(text.starts_with("Couldn't list microphones: ")) << text;
    // The library's wording is not fixed here, but some text must follow the prefix.
    EXPECT_GT(text.size(), std::string("Couldn't list microphones: ").size());
}

// The program opens libpulse only when a command needs sound: with a library
// under that name that is not libpulse, the server is there but the listing
// fails with the loader's reason, and the program goes on answering.
TEST_F(PrivatePulse, AWrongLibpulseFailsTheListingWithTheLoadersReason)
{
    test::StandInLibraries const stand_in { "libpulse.so.0" };
    ASSERT_TRUE(stand_in.ready());
    // Both environments are needed: the private server is running, so the failure can come only
    // from the library.
    test::CliSession cli(stand_in.environment() + " " + environment);
    // The second attempt shows that the same process still answers after a failed load and gives
    // the same kind of error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto const reply = cli.request("voice_list_devices", nlohmann::json::object());
        ASSERT_TRUE(reply.contains("error")) << reply.dump();
        auto const text = reply["error"].get<std::string>();
        EXPECT_TRUE(text.starts_with("Couldn't list microphones: the PulseAudio client library could not be loaded ("))
            << text;
        // The loader's reason must name a missing symbol, and libpulse's functions begin with pa_.
        EXPECT_NE(text.find("pa_"), std::string::npos) << text;
    }
}

// The streams run in this process, so the host finds the server through the
// same variable libpulse reads in the program.
class PrivatePulseStreams : public PrivatePulse {
protected:
    void SetUp() override
    {
        PrivatePulse::SetUp();
        // The base SetUp may have skipped or failed, and then there is no socket worth pointing
        // at.
        if (IsSkipped() || HasFatalFailure())
            return;
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    }
    void TearDown() override
    {
        // The host is shut down while the server still runs and the variable is still set; the
        // base class stops the server last.
        host->shut_down();
        ::unsetenv("PULSE_SERVER");
        PrivatePulse::TearDown();
    }
    audio::AudioDevice find(audio::Direction direction, std::string const& name)
    {
        auto devices = host->devices();
        EXPECT_TRUE(devices.has_value()) << devices.error();
        // The direction is checked along with the name, since a device that matches by name may
        // not serve the wanted direction. When nothing matches, the test is marked failed and an
        // empty device is returned, so the caller goes on running.
        for (auto& device : *devices)
            if (device.supports(direction) && device.name && *device.name == name)
                return device;
        ADD_FAILURE() << "no device " << name;
        return {};
    }
    template <class Done>
    static bool eventually(Done done)
    {
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The condition is asked once more, so one that came true during the last sleep still
        // counts. It may be called many times and should not change anything.
        return done();
    }

    // Made with the fixture, before the server runs and PULSE_SERVER is set, so these tests rely
    // on the host connecting later, when it is first used.
    std::shared_ptr<audio::AudioHost> host = audio::make_pulse_host();
};

TEST_F(PrivatePulseStreams, AnOutputStreamAtF32AsksForBuffersOnceItPlays)
{
    null_sink("spk", "Speakers (JBL Flip 5)", "float32le", 48000, 6);
    auto const device = find(audio::Direction::Output, "Speakers (JBL Flip 5)");
    auto const config = host->default_config(device, audio::Direction::Output);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->format, audio::SampleFormat::F32);
    EXPECT_EQ(config->rate, 48000u);
    EXPECT_EQ(config->channels, 6);
    // A sink can't be recorded from directly, so asking for its input configuration must fail.
    EXPECT_FALSE(host->default_config(device, audio::Direction::Input).has_value());
    // The callback writes these while the test reads them, hence the atomics. They are declared
    // before the stream so that they outlive it.
    std::atomic<std::size_t> samples { 0 };
    std::atomic<bool> whole_frames { true };
    std::atomic<bool> ahead { true };
    auto stream = host->build_output_stream(
        device, *config,
        [&](audio::OutputBuffer const& buffer) {
            for (float& x : buffer.as<float>())
                x = 0.25f;
            // The count is of single values, not frames: 480 frames of six channels are 2880
            // samples, and a remainder would mean a split frame.
            whole_frames = whole_frames && buffer.samples % 6 == 0;
            ahead = ahead && buffer.times.playback_ns >= buffer.times.callback_ns;
            samples += buffer.samples;
        },
        [](audio::StreamError const&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE((*stream)->play().has_value());
    // 48000 samples over six channels are 8000 frames, a sixth of a second at this rate, so more
    // than one moment's sound has been asked for.
    EXPECT_TRUE(eventually([&] { return samples.load() > 48000; })) << samples.load();
    EXPECT_TRUE(whole_frames);
    EXPECT_TRUE(ahead);
    ASSERT_TRUE((*stream)->pause().has_value());
}

TEST_F(PrivatePulseStreams, AnInputStreamDeliversThePipeSourcesSamplesAndHearsItGo)
{
    auto const fifo = folder.path() / "mic.fifo";
    pipe_source("mic", "Built-in Microphone", fifo);
    auto const device = find(audio::Direction::Input, "Built-in Microphone");
    auto const config = host->default_config(device, audio::Direction::Input);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->format, audio::SampleFormat::I16);
    EXPECT_EQ(config->channels, 2);
    // Counts samples that arrive with exactly the value written below, which shows that they pass
    // through unconverted.
    std::atomic<int> loud { 0 };
    std::atomic<bool> lost { false };
    auto stream = host->build_input_stream(
        device, *config,
        [&](audio::InputBuffer const& buffer) {
            for (auto const s : buffer.as<std::int16_t>())
                if (s == 1000)
                    ++loud;
        },
        [&](audio::StreamError const& e) {
            // Other kinds of error are let pass; the test waits for the one that means the device
            // has gone.
            if (e.kind == audio::StreamErrorKind::DeviceNotAvailable)
                lost = true;
        });
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE((*stream)->play().has_value());
    // Opening for reading and writing succeeds on Linux whether or not a reader is there, and
    // keeps a full pipe from blocking the test.
    int const writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // 4410 frames of two channels are a tenth of a second at 44.1 kHz, matching the sleep in the
    // loop.
    std::vector<std::int16_t> const block(4410 * 2, 1000);
    // Writes at most ten blocks, about a second of sound, and stops as soon as one has been heard.
    for (int i = 0; i < 10 && loud.load() == 0; ++i) {
        (void)!::write(writer, block.data(), block.size() * sizeof(std::int16_t));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(eventually([&] { return loud.load() > 0; }));
    // The fifo is still open for writing here, so the error comes from the source being unloaded
    // and not from its input ending.
    ASSERT_TRUE(pactl("unload-module module-pipe-source"));
    EXPECT_TRUE(eventually([&] { return lost.load(); })) << "unloading the source did not reach the error callback";
    ::close(writer);
}

} // namespace
} // namespace quorval
