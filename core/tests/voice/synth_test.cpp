// The pieces of reply synthesis that need no model run: the silence trim,
// the pause after a piece, and a synthesizer's cache key and cache hits.
#include "voice/synth.h"

#include "voice/kokoro.h"

#include "support/temp_folder.h"
#include "voice/model_caches.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;

struct TrimCase {
    char const* name;
    std::size_t count;
    std::vector<std::pair<std::size_t, float>> loud; // index and value; all else 0.005
    std::size_t start;
    std::size_t end;
};

// GoogleTest finds this by the argument type and prints the name for a failed case, in place of
// the raw bytes.
void PrintTo(TrimCase const& row, std::ostream* out)
{
    *out << row.name;
}

class SynthSilenceTrim : public ::testing::TestWithParam<TrimCase> { };

TEST_P(SynthSilenceTrim, KeepsThirtyMsBeforeTheFirstLoudSampleAndSixtyAfterTheLast)
{
    std::vector<float> samples(GetParam().count, 0.005F); // Under 2 % of the peak 0.5.
    for (auto const& [index, value] : GetParam().loud)
        samples[index] = value;
    auto const kept = trim_synth_silence(samples, 24000);
    ASSERT_FALSE(kept.empty());
    // The result is a view into samples, so pointer differences give its first index and the index
    // one past its last.
    EXPECT_EQ(kept.data() - samples.data(), static_cast<std::ptrdiff_t>(GetParam().start));
    EXPECT_EQ(kept.data() + kept.size() - samples.data(), static_cast<std::ptrdiff_t>(GetParam().end));
}

// At 24000 Hz, 30 ms are 720 samples and 60 ms are 1440. In the second case 2000 - 720 = 1280 and
// 9000 + 1 + 1440 = 10441. In the first the start is held at 0, in the third the end at 24000.
INSTANTIATE_TEST_SUITE_P(Cases, SynthSilenceTrim,
    ::testing::Values(TrimCase { "lead_shorter_than_30ms", 24000, { { 100, 0.5F }, { 5000, -0.5F } }, 0, 6441 },
        TrimCase { "both_margins_inside", 24000, { { 2000, 0.5F }, { 9000, 0.3F } }, 1280, 10441 },
        TrimCase { "tail_past_the_end", 24000, { { 800, -0.5F }, { 23500, 0.5F } }, 80, 24000 }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(SynthSilenceTrimQuiet, NothingAboveTheFloorKeepsNothing)
{
    std::vector<float> quiet(24000, 0.0F);
    // Two percent of this peak would be 0.000018, so the relative limit alone would keep these
    // samples.
    quiet[3000] = 0.0009F; // The peak, under the 0.001 floor.
    quiet[4000] = -0.0009F;
    EXPECT_TRUE(trim_synth_silence(quiet, 24000).empty());
    EXPECT_TRUE(trim_synth_silence({}, 24000).empty());
}

struct PauseCase {
    char const* text;
    std::uint32_t ms;
};

class SynthPauseAfterSegment : public ::testing::TestWithParam<PauseCase> { };

TEST_P(SynthPauseAfterSegment, FollowsTheLastCharacterBeforeTrailingSpace)
{
    EXPECT_EQ(pause_after_segment(GetParam().text), GetParam().ms);
}

// The ellipsis and the dash take several bytes in UTF-8, so the last character decides and not the
// last byte. Empty or blank text gets the same 50 as an ordinary ending.
INSTANTIATE_TEST_SUITE_P(Texts, SynthPauseAfterSegment,
    ::testing::Values(PauseCase { "Done.", 160 }, PauseCase { "Really?  \n", 160 }, PauseCase { "Wait\u2026", 160 },
        PauseCase { "Well,", 70 }, PauseCase { "First;", 70 }, PauseCase { "As follows:", 70 },
        PauseCase { "And then \u2014 ", 70 }, PauseCase { "word", 50 }, PauseCase { "(aside)", 50 },
        PauseCase { "", 50 }, PauseCase { "   ", 50 }));

class VoiceSynthFolder : public ::testing::Test {
protected:
    test::TempFolder temp { "voice-synth" };
    std::shared_ptr<TtsEngine> engine = std::make_shared<TtsEngine>();

    void write_model(std::size_t bytes) const
    {
        // Opening the file truncates it, so each call sets the exact size. The content is no real
        // model; the tests depend on its size alone.
        std::ofstream(temp.path() / "model.onnx", std::ios::binary) << std::string(bytes, 'm');
    }
    std::unique_ptr<VoiceSynth> synth(float speed = 1.0F) const
    {
        return std::make_unique<VoiceSynth>(engine, temp.path(), "af_heart", speed, "model.onnx");
    }
};

TEST_F(VoiceSynthFolder, TiesItsPhrasesToTheModelFileSize)
{
    EXPECT_EQ(synth()->model_tag(), "model.onnx:0"); // No model file yet.
    write_model(10);
    auto const first = synth();
    EXPECT_EQ(first->model_tag(), "model.onnx:10");
    EXPECT_EQ(first->phrase_cache().folder, temp.path() / "phrases");
    auto const key = voice::phrase_cache_key(first->model_tag(), first->voice(), first->speed(), "Sure.");
    voice::phrase_cache_put(first->phrase_cache(), *key, std::vector<float> { 0.5F });

    write_model(11); // Another model: its phrases are not the old one's.
    auto const other = synth();
    // Both synthesizers use the same phrases folder, so only the tag in the key, now ending in 11,
    // keeps their entries apart.
    EXPECT_FALSE(voice::phrase_cache_get(other->phrase_cache(),
        *voice::phrase_cache_key(other->model_tag(), other->voice(), other->speed(), "Sure.")));
    write_model(10); // A replacement of the same size is taken for the same model.
    auto const same = synth();
    EXPECT_TRUE(voice::phrase_cache_get(same->phrase_cache(),
        *voice::phrase_cache_key(same->model_tag(), same->voice(), same->speed(), "Sure.")));
}

TEST_F(VoiceSynthFolder, ClampsItsSpeed)
{
    // Speeds are held between 0.5 and 2, and a value inside that range passes unchanged.
    EXPECT_EQ(synth(3.0F)->speed(), 2.0F);
    EXPECT_EQ(synth(0.1F)->speed(), 0.5F);
    EXPECT_EQ(synth(1.25F)->speed(), 1.25F);
}

TEST_F(VoiceSynthFolder, ACachedPhraseIsTheResultEvenAfterAStop)
{
    write_model(10);
    auto const voice = synth(1.1F);
    std::vector<float> const cached { 0.1F, 0.2F, 0.3F };
    voice::phrase_cache_put(voice->phrase_cache(),
        *voice::phrase_cache_key(voice->model_tag(), voice->voice(), voice->speed(), "Sure."), cached);
    SynthStopHandle stop;
    // Stopped before the call, so a successful result shows that a cached phrase wins over the
    // stop.
    stop_synthesis(stop);

    // The outer spaces and the line break don't count for the key, so this finds the phrase stored
    // as "Sure.".
    auto const audio = synthesize_segment(*voice, "  Sure.\n", stop);

    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->samples, cached);
    EXPECT_EQ(audio->sampleRate, 24000U);
    EXPECT_EQ(stop.run_options, nullptr); // No model run was prepared.
}

TEST_F(VoiceSynthFolder, AStopBeforeTheRunIsCancelled)
{
    // The path under test needs run options, so the test is skipped where they can't be created.
    if (auto options = KokoroRunOptions::create(); !options)
        GTEST_SKIP() << "no run options here: " << options.error();
    write_model(10);
    auto const voice = synth();
    SynthStopHandle stop;
    stop_synthesis(stop);

    auto const audio = synthesize_segment(*voice, "Not cached.", stop);

    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error(), "cancelled");
    EXPECT_NE(stop.run_options, nullptr); // Stored, so that a later stop could reach it.
    // A cancelled piece stores no phrase, and not even the cache folder is created.
    EXPECT_FALSE(fs::exists(voice->phrase_cache().folder));
}

} // namespace
} // namespace quorval
