// The recognition model cache on the tiny model: hits, replacement, leases,
// the idle sweeper on a manual clock, and the failure texts of loading.
#include "voice/whisper_cache.h"

#include "base/clock.h"
#include "base/runtime.h"
#include "support/temp_folder.h"
#include "voice/asr.h"

#include <gtest/gtest.h>

#include <whisper.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace quorval {
namespace {

using namespace std::chrono_literals;

// A models folder holding the tiny model under two names, a garbage file
// and a folder that looks like a model.
class WhisperCacheTest : public ::testing::Test {
protected:
    // The members are initialised before this body runs, so the engine gets the manual clock
    // before any model is loaded and all idle times follow advance(). The two model files have the
    // same content, so differences between them come from the name alone.
    WhisperCacheTest()
    {
        engine->clock = clock;
        std::filesystem::copy_file(QV_TINY_WHISPER_MODEL, folder / "ggml-tiny.en.bin");
        std::filesystem::copy_file(QV_TINY_WHISPER_MODEL, folder / "ggml-other.en.bin");
        std::ofstream(folder / "ggml-garbage.bin") << "this is not a model";
        std::filesystem::create_directory(folder / "ggml-folder.bin");
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<SttEngine> engine = std::make_shared<SttEngine>();
    test::TempFolder folder { "whisper-cache" };
};

// A hit returns the same context with loaded set to false. The ten seconds in between make the
// time of the hit differ from the time of the load, so the last check would fail if the hit didn't
// update it.
TEST_F(WhisperCacheTest, SecondLoadOfTheSameNameIsAHit)
{
    auto first = load_whisper_model(*engine, folder.path(), "ggml-tiny.en.bin");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->loaded);
    clock->advance(10s);
    auto second = load_whisper_model(*engine, folder.path(), "ggml-tiny.en.bin");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_FALSE(second->loaded);
    EXPECT_EQ(second->context, first->context);
    // The cache entry is shared with the sweeper and the loaders, so even a test reads it under
    // the engine's mutex.
    std::lock_guard lock(engine->loaded_model_mutex);
    EXPECT_EQ(engine->loaded_model->last_used, clock->now()); // The hit marks it used.
}

// The cache holds one model at a time. Replacing it releases the cache's own reference, and the
// context lives on for as long as a caller holds another.
TEST_F(WhisperCacheTest, AnotherModelReplacesTheCachedOneWhoseUsersKeepIt)
{
    auto a = load_whisper_model(*engine, folder.path(), "ggml-tiny.en.bin");
    ASSERT_TRUE(a.has_value()) << a.error();
    // A weak pointer watches the context without keeping it alive, which a second shared pointer
    // would do.
    std::weak_ptr<whisper_context> a_alive = a->context;
    auto b = load_whisper_model(*engine, folder.path(), "ggml-other.en.bin");
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_TRUE(b->loaded);
    EXPECT_EQ(find_loaded_model(*engine, "ggml-tiny.en.bin"), nullptr);
    EXPECT_FALSE(a_alive.expired()); // Its user still holds it...
    a->context.reset();
    EXPECT_TRUE(a_alive.expired()); // ...and it goes with the last user.
}

// Forgetting a name that isn't cached is a success that changes nothing, as the upper-case
// spelling shows. A name with a path in it is an error.
TEST_F(WhisperCacheTest, ForgetDropsOnlyTheExactName)
{
    ASSERT_TRUE(load_whisper_model(*engine, folder.path(), "ggml-tiny.en.bin").has_value());
    ASSERT_TRUE(forget_whisper_model(*engine, "GGML-tiny.en.bin").has_value());
    EXPECT_NE(find_loaded_model(*engine, "ggml-tiny.en.bin"), nullptr);
    ASSERT_TRUE(forget_whisper_model(*engine, "ggml-tiny.en.bin").has_value());
    EXPECT_EQ(find_loaded_model(*engine, "ggml-tiny.en.bin"), nullptr);
    EXPECT_EQ(forget_whisper_model(*engine, "../ggml-tiny.en.bin").error(), "Invalid model filename.");
}

struct LoadFailureCase {
    char const* model;
    char const* want;
};
// Names are checked before the disk: one with a folder part is refused even though the tiny model
// exists under its last part. A valid name that is missing or turns out to be a folder counts as
// not downloaded, and a file that can't be read as a model has its own text.
constexpr LoadFailureCase kLoadFailures[] = {
    { "ggml-missing.bin", "Voice model 'ggml-missing.bin' isn't downloaded. Get it in Settings \u2192 Voice & audio." },
    { "ggml-folder.bin", "Voice model 'ggml-folder.bin' isn't downloaded. Get it in Settings \u2192 Voice & audio." },
    { "ggml-garbage.bin", "Failed to load voice model 'ggml-garbage.bin': Failed to create a new whisper context." },
    { "../ggml-tiny.en.bin", "Invalid model filename." },
    { "sub/ggml-tiny.en.bin", "Invalid model filename." },
    { "", "Invalid model filename." },
    { "notes.txt", "Invalid model filename." }, // Not a file the listing shows.
    { "ggml-\ntiny.bin", "Invalid model filename." },
};

// A good model is cached first, so each row can show that a failed load doesn't push it out.
TEST_F(WhisperCacheTest, FailedLoadsSayWhyAndLeaveTheCacheAsItWas)
{
    ASSERT_TRUE(load_whisper_model(*engine, folder.path(), "ggml-tiny.en.bin").has_value());
    for (auto const& c : kLoadFailures) {
        SCOPED_TRACE(c.model);
        auto const result = load_whisper_model(*engine, folder.path(), c.model);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want);
        EXPECT_NE(find_loaded_model(*engine, "ggml-tiny.en.bin"), nullptr);
    }
    // The recogniser passes on the same text as the plain load. It also takes a lease on the
    // engine, which must not outlive the failure, or the sweeper would never unload again.
    auto const recognizer = load_whisper_recognizer(*engine, folder.path(), "ggml-garbage.bin", std::nullopt);
    ASSERT_FALSE(recognizer.has_value());
    EXPECT_EQ(recognizer.error(), "Failed to load voice model 'ggml-garbage.bin': Failed to create a new whisper context.");
    EXPECT_EQ(engine->voice_users.load(), 0U); // The lease went with the failure.
}

TEST_F(WhisperCacheTest, SweeperUnloadsAfterFiveIdleMinutesButNotWhileLeasedOrDictating)
{
    // The sweeper gets its timing from the runtime, so the runtime has to share the engine's
    // manual clock.
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1, .clock = clock });
    auto stop = start_whisper_idle_sweeper(runtime, *engine);
    auto const cached = [&] {
        std::lock_guard lock(engine->loaded_model_mutex);
        return engine->loaded_model.has_value();
    };
    ASSERT_TRUE(load_whisper_model(*engine, folder.path(), "ggml-tiny.en.bin").has_value());

    // Held by a lease: never unloaded, however long.
    auto lease = std::make_unique<WhisperModelLease>(*engine);
    EXPECT_EQ(engine->voice_users.load(), 1U);
    clock->advance(20min);
    EXPECT_TRUE(cached());
    clock->advance(30s); // The next check comes 30 s after the release below.
    lease.reset(); // Releasing touches the model.
    EXPECT_EQ(engine->voice_users.load(), 0U);
    // Counted from the start, the checks fall on whole minutes. The lease ended at 1230 s, so the
    // check at 1500 s sees 270 s, under the limit of 300, and the one at 1560 s sees 330 s and
    // unloads.
    clock->advance(4min + 30s); // 270 s idle at this check.
    EXPECT_TRUE(cached());
    clock->advance(60s); // 330 s idle.
    EXPECT_FALSE(cached());

    // A running dictation holds it too.
    ASSERT_TRUE(load_whisper_model(*engine, folder.path(), "ggml-tiny.en.bin").has_value());
    engine->dictating = true;
    clock->advance(10min);
    EXPECT_TRUE(cached());
    // Clearing this flag doesn't touch the model, unlike releasing a lease. The idle time still
    // counts from the load, so the very next check unloads it.
    engine->dictating = false;
    clock->advance(60s);
    EXPECT_FALSE(cached());

    stop();
    // No wake-up left on the clock means that the timer itself was cancelled, not just ignored.
    EXPECT_EQ(clock->pending_wakeups(), 0U);
    ASSERT_TRUE(load_whisper_model(*engine, folder.path(), "ggml-tiny.en.bin").has_value());
    clock->advance(20min);
    EXPECT_TRUE(cached()); // Stopped: no more checks.
}

// A last use ahead of the clock gives a negative idle time, which must count as not idle. The
// second half pins the limit: 299 s after a touch the model stays, and at exactly 300 s it goes.
TEST_F(WhisperCacheTest, LastUseInTheFutureIsNotIdle)
{
    ASSERT_TRUE(load_whisper_model(*engine, folder.path(), "ggml-tiny.en.bin").has_value());
    {
        std::lock_guard lock(engine->loaded_model_mutex);
        engine->loaded_model->last_used = clock->now() + 1h;
    }
    EXPECT_FALSE(sweep_idle_whisper_model(*engine));
    clock->advance(300s);
    // Brings the last use back from the future to the present, so the seconds below are counted
    // from here.
    touch_whisper_model(*engine);
    clock->advance(299s);
    EXPECT_FALSE(sweep_idle_whisper_model(*engine));
    clock->advance(1s);
    EXPECT_TRUE(sweep_idle_whisper_model(*engine));
}

// One real transcription through the recogniser the cache builds.
TEST_F(WhisperCacheTest, RecognizerOnTheTinyModelHearsHelloWorldInEveryMode)
{
    // The language is given with spaces and as "auto", but an English-only model settles it: the
    // recogniser reports "en".
    auto recognizer = load_whisper_recognizer(*engine, folder.path(), "ggml-tiny.en.bin", std::string("  auto "));
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error();
    EXPECT_EQ(engine->voice_users.load(), 1U);
    EXPECT_EQ((*recognizer)->language(), std::optional<std::string>("en")); // English-only model.
    std::vector<float> audio(8000);
    // The samples form a sawtooth from -0.25 to 0.24 that repeats every 50 samples. It isn't
    // speech, so the expected words come from the test model, and what is checked is the path
    // through all three modes.
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<float>(i % 50) / 100.0F - 0.25F;
    std::atomic<bool> const never { false };
    for (auto const mode : { RecognitionMode::Partial, RecognitionMode::Utterance, RecognitionMode::Wake }) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto const heard = (*recognizer)->transcribe(audio, mode, "Quorval", never);
        ASSERT_TRUE(heard.has_value()) << heard.error();
        EXPECT_EQ(heard->text, "Hello world");
        EXPECT_LT(heard->no_speech, 0.01F);
    }
    // Destroying the recogniser gives back its lease, which takes the count from 1 to 0.
    recognizer->reset();
    EXPECT_EQ(engine->voice_users.load(), 0U);
}

// The flag is already set when the call begins, so the run stops at the encoder and the caller
// gets an ordinary failure text, the same one as for code -6 below.
TEST_F(WhisperCacheTest, AnAbortedPartialFailsWithTheEncoderText)
{
    auto recognizer = load_whisper_recognizer(*engine, folder.path(), "ggml-tiny.en.bin", std::nullopt);
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error();
    std::atomic<bool> const aborted { true };
    std::vector<float> const audio(16000, 0.0F);
    auto const heard = (*recognizer)->transcribe(audio, RecognitionMode::Partial, "", aborted);
    ASSERT_FALSE(heard.has_value());
    EXPECT_EQ(heard.error(), "Recognition failed: Failed to run the encoder.");
}

// Codes with a known stage get its name, and -8 and -9 share the decoder's text. Others, such as
// -7, fall back to a general sentence that carries the number, even when they lie between known
// ones.
TEST(RecognitionFailureText, NamesTheStageOrTheCode)
{
    EXPECT_EQ(recognition_failure_text(-2), "Recognition failed: Failed to calculate the spectrogram for some reason.");
    EXPECT_EQ(recognition_failure_text(-6), "Recognition failed: Failed to run the encoder.");
    EXPECT_EQ(recognition_failure_text(-8), "Recognition failed: Failed to run the decoder.");
    EXPECT_EQ(recognition_failure_text(-9), "Recognition failed: Failed to run the decoder.");
    EXPECT_EQ(recognition_failure_text(-7),
        "Recognition failed: Generic whisper error. Varies depending on the function. Error code: -7");
}

} // namespace
} // namespace quorval
