// tts_synth through quorval-cli, with the echo graph (whose samples show the
// ids, the speed and the style row it was given) and voice files installed
// in the private data folder: the reply's bytes, the speed clamp, the token
// cap and its row, an empty text without a model, and the failure sentences.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "support/kokoro_test_graphs.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"
#include "tests/support/stand_in_library.h"

#include <bit>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;

// həlˈO wˈɜːld, the ids of "hello world".
std::vector<std::int64_t> const kTtsCliHelloIds { 50, 83, 54, 156, 31, 16, 65, 156, 87, 158, 54, 46 };

class TtsSynthCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_broken = test::write_kokoro_graphs(); }

    void SetUp() override
    {
        if (!s_broken.empty())
            FAIL() << s_broken;
        fs::create_directories(folder);
        fs::copy_file(test::kokoro_graph("model.onnx"), folder / "model.onnx");
        test::write_kokoro_file(folder / "garbage.onnx", "not a model");
        test::write_kokoro_file(folder / "af.bin", test::kokoro_voice_bytes(510));
        test::write_kokoro_file(folder / "short.bin", std::string(1000, '\0'));
    }

    nlohmann::json synth(nlohmann::json args) { return cli.request("tts_synth", { { "args", std::move(args) } }); }

    static nlohmann::json args(std::string text, nlohmann::json speed = nullptr, std::string voice = "af",
        std::string model = "model.onnx")
    {
        return { { "text", std::move(text) }, { "voice", std::move(voice) }, { "speed", std::move(speed) },
            { "model", std::move(model) } };
    }

    // The reply's binary body as floats; none when it is not one.
    static std::optional<std::vector<float>> samples_of(nlohmann::json const& reply)
    {
        if (!reply.contains("ok") || !reply["ok"].is_object() || !reply["ok"].contains("base64"))
            return std::nullopt;
        auto const bytes = decode_base64_strict(reply["ok"]["base64"].get<std::string>());
        if (!bytes || bytes->size() % 4 != 0)
            return std::nullopt;
        std::vector<float> samples(bytes->size() / 4);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            std::uint32_t bits = 0;
            for (std::size_t b = 0; b < 4; ++b)
                bits |= static_cast<std::uint32_t>(static_cast<std::uint8_t>((*bytes)[i * 4 + b])) << (8 * b);
            samples[i] = std::bit_cast<float>(bits);
        }
        return samples;
    }

    test::TempHome home;
    fs::path folder = home.data() / "com.orvantis" / "kokoro-tts";
    test::CliSession cli { "" };

    static inline std::string s_broken;
};

TEST_F(TtsSynthCli, RepliesWithTheSamplesAsLittleEndianFloatsAtTheClampedSpeed)
{
    struct Case {
        nlohmann::json speed;
        float used;
    };
    for (auto const& [speed, used] : { Case { 3, 2.0F }, Case { 0.1, 0.5F }, Case { nullptr, 1.0F },
             Case { 1.5, 1.5F } }) {
        auto const reply = synth(args("hello world", speed));
        auto const samples = samples_of(reply);
        ASSERT_TRUE(samples.has_value()) << reply.dump().substr(0, 300);
        EXPECT_EQ(*samples, test::kokoro_echo_samples(kTtsCliHelloIds, 12.0F, used)) << speed.dump();
    }
    // Without the key at all the speed is 1.0 too.
    auto const no_key = samples_of(synth({ { "text", "hello world" }, { "voice", "af" }, { "model", "model.onnx" } }));
    ASSERT_TRUE(no_key.has_value());
    EXPECT_EQ(*no_key, test::kokoro_echo_samples(kTtsCliHelloIds, 12.0F, 1.0F));
}

TEST_F(TtsSynthCli, ALongTextIsCutTo510IdsWithTheLastStyleRow)
{
    std::string text;
    for (int i = 0; i < 60; ++i)
        text += "hello world ";
    auto const samples = samples_of(synth(args(text)));
    ASSERT_TRUE(samples.has_value());
    ASSERT_EQ(samples->size(), 100U * 512U);
    EXPECT_EQ((*samples)[0], 509.0F);
    EXPECT_FLOAT_EQ((*samples)[1], 509.0F + 50.0F / 1000.0F);
}

TEST_F(TtsSynthCli, AnEmptyTextGivesAnEmptyBodyWithoutLookingForTheModel)
{
    fs::remove(folder / "model.onnx");
    auto const reply = synth(args("", nullptr, "nobody", "model.onnx"));
    EXPECT_EQ(reply["ok"], nlohmann::json({ { "base64", "" } })) << reply.dump();
    // Once there is text the missing model is reported.
    auto const spoken = synth(args("hello"));
    EXPECT_EQ(spoken["error"], "The Kokoro voice model isn't downloaded yet. Get it in Settings \u2192 Voice & audio.")
        << spoken.dump();
}

TEST_F(TtsSynthCli, FailuresAreTheEnginesSentences)
{
    struct Case {
        nlohmann::json args;
        std::string error;
    };
    for (auto const& [request, error] : {
             Case { args("hello", nullptr, "af", "../model.onnx"), "Invalid model filename." },
             Case { args("hello", nullptr, "af", "missing.onnx"),
                 "The Kokoro voice model isn't downloaded yet. Get it in Settings \u2192 Voice & audio." },
             Case { args("hello", nullptr, "x..y"), "Invalid voice id." },
             Case { args("hello", nullptr, "nobody"),
                 "Voice 'nobody' isn't downloaded. Get it in Settings \u2192 Voice & audio." },
             Case { args("hello", nullptr, "short"), "Voice file 'short' looks corrupt." },
         }) {
        auto const reply = synth(request);
        EXPECT_EQ(reply["error"], error) << reply.dump();
    }
    auto const garbage = synth(args("hello", nullptr, "af", "garbage.onnx"));
    ASSERT_TRUE(garbage["error"].is_string()) << garbage.dump();
    EXPECT_TRUE(garbage["error"].get<std::string>().starts_with("Failed to load the Kokoro model 'garbage.onnx': "))
        << garbage.dump();
    // A request the reader refuses never reaches the engine.
    for (nlohmann::json const& bad : { nlohmann::json { { "voice", "af" }, { "model", "model.onnx" } },
             nlohmann::json { { "text", "hi" }, { "voice", "af" }, { "model", "model.onnx" }, { "speed", "fast" } } }) {
        auto const reply = synth(bad);
        ASSERT_TRUE(reply["error"].is_string()) << reply.dump();
        EXPECT_NE(reply["error"].get<std::string>().find("args"), std::string::npos) << reply.dump();
    }
}

// espeak-ng is opened only when a text is first phonemized: with a library
// under its name that is not espeak-ng, synthesis fails with the loader's
// reason and the program goes on answering.
TEST_F(TtsSynthCli, AWrongEspeakLibraryFailsSynthesisWithTheLoadersReason)
{
    test::StandInLibraries const stand_in { "libespeak-ng.so.1" };
    ASSERT_TRUE(stand_in.ready());
    test::CliSession without_espeak { stand_in.environment() };
    auto const reply = without_espeak.request("tts_synth", { { "args", args("hello") } });
    ASSERT_TRUE(reply["error"].is_string()) << reply.dump();
    auto const text = reply["error"].get<std::string>();
    EXPECT_TRUE(text.starts_with("Phonemization failed: espeak-ng could not be loaded (")) << text;
    EXPECT_NE(text.find("espeak_"), std::string::npos) << text;
    // The failure is the command's alone: the program answers the next one.
    auto const next = without_espeak.request("import_bridge_take_pending", nullptr);
    EXPECT_EQ(next["ok"], nlohmann::json::array()) << next.dump();
}

} // namespace
} // namespace quorval
