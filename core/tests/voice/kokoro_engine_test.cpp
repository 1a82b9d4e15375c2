// The Kokoro engine against the echo graph, whose samples show the token
// ids, the speed and the style row it was given: the figures, the token cap
// and row choice, the speed clamp, the failure sentences, what stays loaded
// after each kind of request, a terminated run, and the idle sweeper.
#include "voice/kokoro.h"

#include "base/clock.h"
#include "base/runtime.h"
#include "support/kokoro_test_graphs.h"
#include "support/temp_folder.h"
#include "voice/model_caches.h"
#include "voice/onnx_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "hello world" as the converter writes it: həlˈO wˈɜːld.
std::vector<std::int64_t> const kHelloWorldIds { 50, 83, 54, 156, 31, 16, 65, 156, 87, 158, 54, 46 };

// Gives each test a fresh engine on a manual clock and a temporary folder of small model and voice
// files, good and bad. The tests call say() to synthesize and loaded() to see what the engine kept
// afterwards.
class KokoroEngineTest : public ::testing::Test {
protected:
    // Runs once for the suite and can only leave its outcome in the two strings, which SetUp turns
    // into a skip or a failure for each test. The graphs are written only when the runtime is
    // available.
    static void SetUpTestSuite()
    {
        if (auto runtime = voice::onnx_runtime(); !runtime)
            s_skip = "ONNX Runtime is unavailable: " + runtime.error();
        else
            s_broken = test::write_kokoro_graphs();
    }

    void SetUp() override
    {
        if (!s_broken.empty())
            FAIL() << s_broken;
        if (!s_skip.empty())
            GTEST_SKIP() << s_skip;
        // The clock is replaced before the first synthesis, so use times and idle checks follow
        // the test's own time.
        engine->clock = clock;
        fs::copy_file(test::kokoro_graph("model.onnx"), folder.path() / "model.onnx");
        // The same graph under a second name: a reload between the two can only come from the
        // name.
        fs::copy_file(test::kokoro_graph("model.onnx"), folder.path() / "other.onnx");
        fs::copy_file(test::kokoro_graph("slow.onnx"), folder.path() / "slow.onnx");
        test::write_kokoro_file(folder.path() / "garbage.onnx", "not a model");
        // A path that exists but is a folder, to be reported like a missing model.
        fs::create_directory(folder.path() / "folder.onnx");
        test::write_kokoro_file(folder.path() / "af.bin", test::kokoro_voice_bytes(510));
        test::write_kokoro_file(folder.path() / "one.bin", test::kokoro_voice_bytes(1));
        test::write_kokoro_file(folder.path() / "three.bin", test::kokoro_voice_bytes(3));
        test::write_kokoro_file(folder.path() / "empty.bin", "");
        // One row is 256 floats, or 1024 bytes, so 1000 bytes cannot hold even a single row.
        test::write_kokoro_file(folder.path() / "short.bin", std::string(1000, '\0'));
    }

    Result<std::vector<float>> say(std::string text, std::string voice = "af", std::string model = "model.onnx",
        std::optional<float> speed = std::nullopt)
    {
        return kokoro_synthesize(*engine, folder.path(), TtsSynthArgs { std::move(text), std::move(voice), speed,
                                                                         std::move(model) });
    }

    // Returns a copy made under the engine's mutex, so a test can look at it without keeping the
    // lock while it calls the engine again.
    std::optional<LoadedVoiceModel> loaded()
    {
        std::lock_guard lock(engine->loaded_mutex);
        return engine->loaded;
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<TtsEngine> engine = std::make_shared<TtsEngine>();
    test::TempFolder folder { "kokoro-engine" };

    // Empty strings mean that the suite is ready to run.
    static inline std::string s_skip;
    static inline std::string s_broken;
};

TEST_F(KokoroEngineTest, SamplesCarryThePaddedIdsTheRowOfTheirCountAndTheSpeed)
{
    auto const samples = say("hello world");
    ASSERT_TRUE(samples.has_value()) << samples.error();
    // 12 ids: row 12 of 510, speed 1.0.
    EXPECT_EQ(*samples, test::kokoro_echo_samples(kHelloWorldIds, 12.0F, 1.0F));
    auto const model = loaded();
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->model, "model.onnx");
    EXPECT_EQ(model->voice_id, "af");
    EXPECT_EQ(model->voice.size(), 510U * 256U);
    // The manual clock has not moved since the synthesis, so the time of use equals the present
    // exactly.
    EXPECT_EQ(model->last_used, clock->now());
}

TEST_F(KokoroEngineTest, SpeedIsClampedToHalfAndDouble)
{
    struct Case {
        std::optional<float> given;
        float used;
    };
    // Values outside 0.5 to 2.0 move to the nearer limit, no value means 1.0, and 1.25 and the
    // limit 2.0 pass unchanged.
    for (auto const& [given, used] : { Case { 3.0F, 2.0F }, Case { 0.1F, 0.5F }, Case { std::nullopt, 1.0F },
             Case { 1.25F, 1.25F }, Case { 2.0F, 2.0F } }) {
        auto const samples = say("hello world", "af", "model.onnx", given);
        ASSERT_TRUE(samples.has_value()) << samples.error();
        EXPECT_EQ(*samples, test::kokoro_echo_samples(kHelloWorldIds, 12.0F, used))
            << "speed " << given.value_or(-1.0F);
    }
}

TEST_F(KokoroEngineTest, ALongTextIsCutTo510IdsAndUsesTheLastRow)
{
    std::string text;
    // Sixty copies of 12 ids come to at least 720, well over the cap of 510.
    for (int i = 0; i < 60; ++i)
        text += "hello world ";
    auto const samples = say(text);
    ASSERT_TRUE(samples.has_value()) << samples.error();
    ASSERT_EQ(samples->size(), 100U * 512U);
    // The row is the id count, limited to the last one: 510 ids with 510 rows give row 509, one
    // row gives row 0, and 12 ids with three rows give row 2. Sample 0 is that row plus a
    // thousandth of the opening padding id, which is 0.
    EXPECT_EQ((*samples)[0], 509.0F);
    EXPECT_EQ((*samples)[511], 509.0F); // The closing padding comes right after id 510.
    EXPECT_FLOAT_EQ((*samples)[1], 509.0F + 50.0F / 1000.0F);
    // A voice of one row serves every text, the long one too.
    auto const one_row = say(text, "one");
    ASSERT_TRUE(one_row.has_value()) << one_row.error();
    EXPECT_EQ((*one_row)[0], 0.0F);
    // And a short text with a short voice takes its last row.
    auto const three_rows = say("hello world", "three");
    ASSERT_TRUE(three_rows.has_value()) << three_rows.error();
    EXPECT_EQ(*three_rows, test::kokoro_echo_samples(kHelloWorldIds, 2.0F, 1.0F));
}

TEST_F(KokoroEngineTest, ATextWithoutPhonemesGivesNoSamplesAndLoadsNothing)
{
    // The model named here does not exist, so success shows that a text without phonemes returns
    // before any model file is looked for.
    for (char const* text : { "", "   ", "(())" }) {
        auto const samples = say(text, "af", "missing.onnx");
        ASSERT_TRUE(samples.has_value()) << text << ": " << samples.error();
        EXPECT_TRUE(samples->empty()) << text;
    }
    EXPECT_FALSE(loaded().has_value());
    // The converter has its own mutex, separate from the one that guards the loaded model.
    std::lock_guard lock(engine->phonemizer_mutex);
    EXPECT_NE(engine->phonemizer, nullptr); // Built by the first synthesis all the same.
}

TEST_F(KokoroEngineTest, FailuresSayWhatIsWrongAndLeaveNothingLoaded)
{
    std::string const voice_missing = "Voice 'nobody' isn't downloaded. Get it in Settings \u2192 Voice & audio.";
    std::string const model_missing
        = "The Kokoro voice model isn't downloaded yet. Get it in Settings \u2192 Voice & audio.";
    struct Case {
        char const* model;
        char const* voice;
        std::string error;
    };
    // Each case starts with nothing loaded, since the one before it must leave nothing. The voice
    // failures use a good model, so they also show that a model is not kept when its first voice
    // fails.
    for (auto const& [model, voice, error] : {
             Case { "", "af", "Invalid model filename." },
             Case { "../model.onnx", "af", "Invalid model filename." },
             Case { "sub/model.onnx", "af", "Invalid model filename." },
             Case { "sub\\model.onnx", "af", "Invalid model filename." },
             Case { "missing.onnx", "af", model_missing },
             Case { "folder.onnx", "af", model_missing },
             Case { "model.onnx", "nobody", voice_missing },
             Case { "model.onnx", "empty", "Voice file 'empty' looks corrupt." },
             Case { "model.onnx", "short", "Voice file 'short' looks corrupt." },
             Case { "model.onnx", "../af", "Invalid voice id." },
         }) {
        auto const samples = say("hello world", voice, model);
        ASSERT_FALSE(samples.has_value()) << model << " " << voice;
        EXPECT_EQ(samples.error(), error) << model << " " << voice;
        EXPECT_FALSE(loaded().has_value()) << model << " " << voice;
    }
    // The text after the prefix comes from the runtime, so only the prefix is fixed and the size
    // check confirms that some reason follows it.
    auto const garbage = say("hello world", "af", "garbage.onnx");
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(garbage.error().starts_with("Failed to load the Kokoro model 'garbage.onnx': ")) << garbage.error();
    EXPECT_GT(garbage.error().size(), std::string("Failed to load the Kokoro model 'garbage.onnx': ").size());
}

TEST_F(KokoroEngineTest, AnotherVoiceKeepsTheSessionAndABadOneKeepsTheOldVoice)
{
    ASSERT_TRUE(say("hello world").has_value());
    // Comparing this handle later tells a kept session from a new one loaded under the same name.
    auto const session = loaded()->session;

    auto const three = say("hello world", "three");
    ASSERT_TRUE(three.has_value()) << three.error();
    EXPECT_EQ(loaded()->session, session);
    EXPECT_EQ(loaded()->voice_id, "three");

    // One corrupt file, one missing file and one invalid id: each has to fail before the loaded
    // voice is replaced.
    for (char const* bad : { "short", "nobody", "a/b" }) {
        ASSERT_FALSE(say("hello world", bad).has_value()) << bad;
        auto const model = loaded();
        ASSERT_TRUE(model.has_value()) << bad;
        EXPECT_EQ(model->session, session) << bad;
        EXPECT_EQ(model->voice_id, "three") << bad;
        EXPECT_EQ(model->voice.size(), 3U * 256U) << bad;
    }
    // The kept voice still speaks.
    auto const again = say("hello world", "three");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *three);

    // A voice file changed on disk is not read again while its id stays.
    test::write_kokoro_file(folder.path() / "three.bin", test::kokoro_voice_bytes(1));
    // The file now has a single row, so reading it again would give row 0 in the samples instead
    // of row 2.
    auto const unchanged = say("hello world", "three");
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error();
    EXPECT_EQ(*unchanged, *three);
}

TEST_F(KokoroEngineTest, AnotherModelReplacesTheSessionAndItsFailedLoadLeavesNone)
{
    ASSERT_TRUE(say("hello world").has_value());
    auto const first = loaded()->session;
    ASSERT_TRUE(say("hello world", "af", "other.onnx").has_value());
    EXPECT_EQ(loaded()->model, "other.onnx");
    EXPECT_NE(loaded()->session, first);
    // The old session is gone even though the new one could not be loaded, so a failed switch does
    // not fall back to the previous model.
    ASSERT_FALSE(say("hello world", "af", "garbage.onnx").has_value());
    EXPECT_FALSE(loaded().has_value());
    // After "the download" the next synthesis loads it.
    ASSERT_FALSE(say("hello world", "af", "late.onnx").has_value());
    // The failure just before must not be remembered: once the file exists, the same name loads.
    fs::copy_file(test::kokoro_graph("model.onnx"), folder.path() / "late.onnx");
    auto const late = say("hello world", "af", "late.onnx");
    ASSERT_TRUE(late.has_value()) << late.error();
    EXPECT_EQ(loaded()->model, "late.onnx");
}

TEST_F(KokoroEngineTest, ForgetModelDropsOnlyTheLoadedName)
{
    ASSERT_TRUE(say("hello world").has_value());
    // Names are compared exactly. Another name, a trailing space or different case leaves the
    // model loaded.
    forget_model(*engine, "other.onnx");
    forget_model(*engine, "model.onnx ");
    forget_model(*engine, "MODEL.onnx");
    ASSERT_TRUE(loaded().has_value());
    EXPECT_EQ(loaded()->voice_id, "af");
    forget_model(*engine, "model.onnx");
    EXPECT_FALSE(loaded().has_value());
}

TEST_F(KokoroEngineTest, TerminateCutsARunShort)
{
    auto options = KokoroRunOptions::create();
    ASSERT_TRUE(options.has_value()) << options.error();
    // Starts as an error of its own, so a thread that stored no result cannot pass for a
    // terminated run.
    Result<std::vector<float>> result { std::unexpect, "not run" };
    auto const started = std::chrono::steady_clock::now();
    // The thread writes result and the test reads it only after join, so no lock is needed. The
    // run options are declared first and outlive the thread.
    std::thread run([&] {
        result = kokoro_synthesize(*engine, folder.path(), TtsSynthArgs { "hello world", "af", {}, "slow.onnx" },
            options->get());
    });
    // Real time, not the manual clock: the run needs a moment to get into the slow graph before it
    // is terminated.
    std::this_thread::sleep_for(300ms);
    (*options)->terminate();
    run.join();
    // A generous limit that separates a run cut short from one that went on to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Kokoro inference failed: ")) << result.error();
    EXPECT_NE(result.error().find("terminate"), std::string::npos) << result.error(); // Not some other fault.
    // The session stays loaded; the raised flag also stops a later run.
    EXPECT_EQ(loaded()->model, "slow.onnx");
    // Uses the same options, whose flag nothing has lowered, so this run is stopped as well.
    auto const later = kokoro_synthesize(*engine, folder.path(), TtsSynthArgs { "hello", "af", {}, "slow.onnx" },
        options->get());
    ASSERT_FALSE(later.has_value());
    EXPECT_TRUE(later.error().starts_with("Kokoro inference failed: ")) << later.error();
}

TEST_F(KokoroEngineTest, SweeperDropsAModelIdleFor300SecondsUnlessHeld)
{
    // The runtime shares the engine's clock, so each advance both ages the model and triggers the
    // sweeper's checks that fall due.
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1, .clock = clock });
    auto stop = start_kokoro_idle_sweeper(runtime, *engine);
    ASSERT_TRUE(say("hello world").has_value());

    clock->advance(299s); // Checks at 60 … 240 s; none at 299 s.
    EXPECT_TRUE(loaded().has_value());
    clock->advance(1s); // The check at 300 s: idle for exactly 300 s.
    EXPECT_FALSE(loaded().has_value());

    // Held by a voice session: never dropped, however long.
    ASSERT_TRUE(say("hello world").has_value()); // At 300 s.
    // While activeSessions is above zero, the checks pass over the model however long it has been
    // idle.
    hold_engine(*engine);
    clock->advance(20min); // Last check at 1500 s.
    EXPECT_TRUE(loaded().has_value());
    clock->advance(30s);
    release_engine(*engine); // At 1530 s, which counts as a use.
    EXPECT_EQ(engine->activeSessions.load(), 0U);
    // Releasing renews the time of use, so the idle period starts again at 1530 s and not at the
    // last synthesis at 300 s.
    EXPECT_EQ(loaded()->last_used, clock->now());
    clock->advance(270s); // The check at 1800 s: 270 s idle.
    EXPECT_TRUE(loaded().has_value());
    clock->advance(60s); // 1860 s: 330 s idle.
    EXPECT_FALSE(loaded().has_value());

    stop();
    // Stopping also withdraws the sweeper's timer, so no wakeup is left on the clock.
    EXPECT_EQ(clock->pending_wakeups(), 0U);
    ASSERT_TRUE(say("hello world").has_value());
    clock->advance(20min);
    EXPECT_TRUE(loaded().has_value()); // Stopped: no more checks.
    // The converter is kept through every unload.
    std::lock_guard lock(engine->phonemizer_mutex);
    EXPECT_NE(engine->phonemizer, nullptr);
}

// Calls the sweep directly, without a runtime or timer. It returns true only when it drops a
// model.
TEST_F(KokoroEngineTest, OneSweepDecidesOn300WholeSeconds)
{
    EXPECT_FALSE(sweep_idle_kokoro_model(*engine)); // Nothing loaded.
    ASSERT_TRUE(say("hello world").has_value());
    clock->advance(299s);
    EXPECT_FALSE(sweep_idle_kokoro_model(*engine));
    // The model has now been idle for exactly 300 s, so from here only the hold keeps it loaded.
    clock->advance(1s);
    hold_engine(*engine);
    EXPECT_FALSE(sweep_idle_kokoro_model(*engine));
    // The count is lowered directly because release_engine would renew the time of use, and the
    // sweep would then find the model idle for 0 s.
    engine->activeSessions.fetch_sub(1);
    EXPECT_TRUE(sweep_idle_kokoro_model(*engine));
    EXPECT_FALSE(loaded().has_value());
}

} // namespace
} // namespace quorval
