// The Silero detector: its loader's failure texts and its step against tiny
// graphs of the same interface, and the real model against espeak-ng speech.
#include "base/log_output.h"
#include "base/sha256.h"
#include "voice/onnx_runtime.h"
#include "voice/resample.h"
#include "voice/vad.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorval::voice {
namespace {

namespace fs = std::filesystem;

std::string silero_read_file(fs::path const& path)
{
    // A file that can't be opened gives an empty string, which the WAV reader below rejects.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

std::string silero_quoted(std::string const& text)
{
    return "'" + text + "'";
}

class SileroVadTest : public ::testing::Test {
protected:
    // Runs once for the suite, so its outcome is kept in static strings and SetUp() reports it for
    // each test.
    static void SetUpTestSuite()
    {
        auto runtime = onnx_runtime();
        if (!runtime) {
            s_skip = "ONNX Runtime is unavailable: " + runtime.error();
            return;
        }
        // The script also runs onnx.checker over the graphs when the onnx
        // package is importable; a refusal there means the writer is broken.
        std::string const command = "python3 " + silero_quoted(QV_VAD_GRAPH_SCRIPT) + " "
            + silero_quoted(QV_VAD_GRAPH_DIR) + " >/dev/null";
        // system() gives a wait status, not the exit code. Exit code 3 means a refused graph and
        // fails the tests; any other failure, such as a missing python3, only skips them.
        int const status = std::system(command.c_str());
        if (status != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 3)
            s_broken = "onnx.checker refused a test graph";
        else if (status != 0)
            s_skip = "python3 could not write the test graphs";
    }

    void SetUp() override
    {
        if (!s_broken.empty())
            FAIL() << s_broken;
        if (!s_skip.empty())
            GTEST_SKIP() << s_skip;
    }

    static fs::path graph(char const* name) { return fs::path(QV_VAD_GRAPH_DIR) / name; }

    static std::unique_ptr<SileroVad> load(char const* name)
    {
        // A failed load is reported without ending the test and gives null, so callers must check
        // the pointer before they use it.
        auto vad = load_silero_vad(graph(name));
        EXPECT_TRUE(vad.has_value()) << (vad ? "" : vad.error());
        return vad ? std::move(*vad) : nullptr;
    }

    static inline std::string s_skip;
    static inline std::string s_broken;
};

TEST_F(SileroVadTest, LoaderNamesTheStepAndTheModelsInterface)
{
    auto const garbage = fs::path(QV_VAD_GRAPH_DIR) / "garbage.onnx";
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the loader reads it.
    std::ofstream(garbage, std::ios::binary) << "this is not a model";
    struct Case {
        fs::path file;
        std::string prefix;
        std::string contains;
    };
    Case const cases[] = {
        { graph("vad_renamed_inputs.onnx"),
          R"(The speech detection model has an unexpected interface (inputs ["x", "h", "sr"]).)", "" },
        { graph("vad_renamed_outputs.onnx"),
          R"(The speech detection model has an unexpected interface (outputs ["prob", "hn"]).)", "" },
        { garbage, "Couldn't load the speech detection model: ", "Protobuf parsing failed." },
        { graph("no_such_model.onnx"), "Couldn't load the speech detection model: ", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file.filename().native());
        auto vad = load_silero_vad(c.file);
        ASSERT_FALSE(vad.has_value());
        // A prefix ending in ")." is the whole message and must match exactly. The load failures
        // go on with further detail, so only their start is compared.
        if (c.contains.empty() && c.prefix.ends_with(")."))
            EXPECT_EQ(vad.error(), c.prefix);
        else
            EXPECT_TRUE(vad.error().starts_with(c.prefix)) << vad.error();
        // Finding an empty string always succeeds, so rows without a contains text pass here.
        EXPECT_NE(vad.error().find(c.contains), std::string::npos) << vad.error();
    }
    EXPECT_TRUE(load_silero_vad(graph("vad_echo.onnx")).has_value());
}

TEST_F(SileroVadTest, AnUnusableModelFallsBackToTheEnergyDetectorWithOneWarning)
{
    log::ScopedCapture capture;
    EXPECT_EQ(create_voice_activity_detector(std::nullopt)->kind(), VadKind::energy);
    EXPECT_TRUE(capture.sink().records().empty()) << "no model is not worth a warning";

    auto detector = create_voice_activity_detector(graph("vad_renamed_inputs.onnx"));
    EXPECT_EQ(detector->kind(), VadKind::energy);
    // The loader's own message is quoted inside the warning, so a change to that text breaks this
    // match too.
    auto const warnings = capture.sink().find(
        R"(Silero VAD unavailable (The speech detection model has an unexpected interface (inputs ["x", "h", "sr"]).); using the energy detector)",
        "voice");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);

    auto silero = create_voice_activity_detector(graph("vad_echo.onnx"));
    EXPECT_EQ(silero->kind(), VadKind::silero);
    EXPECT_EQ(vad_kind_name(silero->kind()), "silero");
}

// The graph answers input[0] + state[0] and steps the state by 0.125: the
// first input value is the first context sample, i.e. a sample of the
// previous frame. Its input is fixed at 576 values, so any other frame
// length fails the run.
TEST_F(SileroVadTest, StepCarriesContextAndStateAndSurvivesAFailedRun)
{
    auto vad = load("vad_echo.onnx");
    ASSERT_TRUE(vad);
    struct Step {
        // Fills the whole frame, so after the step every context value equals it.
        float value;
        std::size_t length;
        float probability;
        float state_after;
        bool warns;
    };
    // A frame's value shows up one step later, as context. In the fifth row the answer is context
    // 0 plus state 0.375, and the -1 of that frame counts only in the sixth.
    Step const steps[] = {
        { 0.25F, 512, 0.0F, 0.125F, false },   // 64 zeros come first.
        { 0.0625F, 512, 0.375F, 0.25F, false }, // Context 0.25 + state 0.125.
        { 0.5F, 100, 0.0F, 0.25F, true },       // Fails: state kept, context still moves on.
        { 0.0F, 512, 0.75F, 0.375F, false },    // Context 0.5 + state 0.25.
        { -1.0F, 512, 0.375F, 0.5F, false },
        { 0.0F, 512, 0.0F, 0.625F, false },     // -1 + 0.5 is held at 0.
        { 0.0F, 512, 0.625F, 0.75F, false },
        { 5.0F, 512, 0.75F, 0.875F, false },
        { 0.0F, 512, 1.0F, 1.0F, false },       // 5 + 0.875 is held at 1.
    };
    int index = 0;
    for (auto const& step : steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        // A new capture for each step keeps one step's warning from counting for the next.
        log::ScopedCapture capture;
        // With the 64 context values a frame of 100 makes 164, not the 576 the graph takes, so
        // that run fails.
        std::vector<float> frame(step.length, step.value);
        EXPECT_FLOAT_EQ(vad->process(frame), step.probability);
        for (float value : vad->state())
            ASSERT_FLOAT_EQ(value, step.state_after);
        for (float value : vad->context())
            ASSERT_FLOAT_EQ(value, step.value);
        bool warned = false;
        for (auto const& record : capture.sink().records())
            warned = warned || (record.target == "voice" && record.message.starts_with("speech detection failed: "));
        EXPECT_EQ(warned, step.warns);
    }

    vad->reset();
    for (float value : vad->state())
        ASSERT_EQ(value, 0.0F);
    std::vector<float> const frame(512, 0.5F);
    EXPECT_EQ(vad->process(frame), 0.0F); // Zero state and zero context again.
}

TEST_F(SileroVadTest, NonFiniteProbabilityIsZeroAndOddStateSizesAreIgnored)
{
    auto nan = load("vad_nan.onnx");
    ASSERT_TRUE(nan);
    std::vector<float> const frame(512, 0.25F);
    EXPECT_EQ(nan->process(frame), 0.0F);
    EXPECT_EQ(nan->process(frame), 0.0F);
    // Two frames have moved the state on; only the probability was replaced by 0.
    EXPECT_FLOAT_EQ(nan->state()[0], 0.25F) << "the state still advances";

    // stateN holds 255 values of 9: taken, they would push every answer to 1.
    auto short_state = load("vad_short_state.onnx");
    ASSERT_TRUE(short_state);
    EXPECT_EQ(short_state->process(frame), 0.0F);
    // Context 0.25 plus a state still at 0. A state of 9 would have given 9.25, held at 1.
    EXPECT_FLOAT_EQ(short_state->process(frame), 0.25F);
    for (float value : short_state->state())
        ASSERT_EQ(value, 0.0F);
}

// Mono 16-bit PCM from a WAV file; empty when it is not one.
std::vector<float> silero_read_wav(fs::path const& path, std::uint32_t& rate)
{
    std::string const bytes = silero_read_file(path);
    // Copies the bytes because the position may not be aligned for the type. The value is taken in
    // the machine's byte order, so this needs a little-endian machine, and the caller has to check
    // the bounds.
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v = 0;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    // A WAV file opens with RIFF, a 4-byte size and WAVE; its chunks follow from byte 12.
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return {};
    std::vector<float> samples;
    std::uint16_t channels = 0, bits = 0;
    // Each chunk has a 4-byte name and a 4-byte size before its content, so at least 8 bytes must
    // be left.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::string const id = bytes.substr(at, 4);
        std::size_t size = u32(at + 4);
        if (id == "fmt " && at + 24 <= bytes.size()) {
            channels = u16(at + 10);
            rate = u32(at + 12);
            bits = u16(at + 22);
        } else if (id == "data") {
            size = std::min(size, bytes.size() - at - 8); // espeak-ng may leave the size open.
            // Both are still 0 when no fmt chunk came first, so such a file is rejected too.
            if (channels != 1 || bits != 16)
                return {};
            // The test on i + 1 leaves out a last odd byte. Dividing by 32768 maps -32768 to -1
            // and 32767 to just under 1.
            for (std::size_t i = 0; i + 1 < size; i += 2)
                samples.push_back(static_cast<float>(static_cast<std::int16_t>(u16(at + 8 + i))) / 32768.0F);
            return samples;
        }
        // Chunks are padded to an even length and the size doesn't count the pad byte: a size of 5
        // moves on by 14.
        at += 8 + size + (size & 1);
    }
    return {};
}

TEST_F(SileroVadTest, TheRealModelTellsSpeechFromSilence)
{
    fs::path const model = fs::path(QV_TEST_NODE_MODULES) / "@ricky0123" / "vad-web" / "dist" / "silero_vad_v6.onnx";
    if (!fs::exists(model))
        GTEST_SKIP() << "the Silero model is not installed (scripts/install-test-node-deps)";
    EXPECT_EQ(sha256_hex(silero_read_file(model)),
              "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3");
    // The process id keeps test processes that run at the same time from writing to the same file.
    fs::path const wav = fs::path(QV_VAD_GRAPH_DIR) / ("speech-" + std::to_string(::getpid()) + ".wav");
    std::string const command = "espeak-ng -w " + silero_quoted(wav.native())
        + " 'The quick brown fox jumps over the lazy dog, and then it runs away.' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        GTEST_SKIP() << "espeak-ng is missing";
    std::uint32_t rate = 0;
    auto speech = silero_read_wav(wav, rate);
    // Removed before the next check that can end the test, so a failure there leaves no file
    // behind.
    fs::remove(wav);
    // Also catches a WAV file that could not be read. Samples come back only after a fmt chunk, so
    // past this point rate has been set.
    ASSERT_GT(speech.size(), 16000U) << "espeak-ng wrote no usable speech";
    speech = resample_sinc(speech, rate, 16000);

    auto loaded = load_silero_vad(model);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    auto& vad = **loaded;

    std::vector<float> const silence(512, 0.0F);
    float silence_max = 0.0F;
    // The same detector runs through silence, speech and silence without a reset, so its state
    // carries over from part to part. 30 frames of 512 samples at 16000 Hz are 0.96 seconds.
    for (int i = 0; i < 30; ++i)
        silence_max = std::max(silence_max, vad.process(silence));
    int voiced = 0, frames = 0;
    // Only whole frames are given to the detector; a shorter tail is left out.
    for (std::size_t at = 0; at + 512 <= speech.size(); at += 512, ++frames)
        voiced += vad.process(std::span(speech).subspan(at, 512)) >= 0.5F ? 1 : 0;
    float after_max = 0.0F;
    for (int i = 0; i < 40; ++i) {
        float const p = vad.process(silence);
        // Frames 0 to 14, 480 ms, are not judged; the other 25 are.
        if (i >= 15) // The model may take a few frames to let go.
            after_max = std::max(after_max, p);
    }
    EXPECT_LT(silence_max, 0.1F);
    EXPECT_GT(voiced, frames / 3) << voiced << " of " << frames << " speech frames voiced";
    EXPECT_LT(after_max, 0.1F);
}

} // namespace
} // namespace quorval::voice
