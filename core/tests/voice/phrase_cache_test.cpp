// The phrase cache on its own: which texts get a key and which share one,
// the files it reads, repairs and writes, and which phrases an eviction keeps.
#include "voice/phrase_cache.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace quorval::voice {
namespace {

namespace fs = std::filesystem;

// One valid set of key inputs. A row overrides just the fields it is about, so {} stands for the
// defaults and a pair of rows differs only in what it names.
struct KeyArgs {
    std::string model_tag = "model.onnx:100";
    std::string voice = "af_heart";
    float speed = 1.0F;
    std::string text = "Sure.";
};

std::optional<std::string> key_of(KeyArgs const& args)
{
    return phrase_cache_key(args.model_tag, args.voice, args.speed, args.text);
}

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// The written-out digest fixes the field order, the three decimals of the speed and the zero byte
// after the last field. Changing one of them changes the file names, so phrases already stored
// would no longer be found.
TEST(PhraseCacheKey, IsTheDigestOfTheFieldsEachEndedByAZeroByte)
{
    // SHA-256 of "model.onnx:100\0af_heart\01.000\0Sure.\0".
    EXPECT_EQ(key_of({}), "a6be7dbb60eedbac25eeecc47fa642ca6c3a4555070b5aa949020d86a816a814");
}

struct KeyPresenceCase {
    char const* name;
    std::string text;
    bool has_key;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row type. Failures then show the row's name instead of its contents.
void PrintTo(KeyPresenceCase const& row, std::ostream* out)
{
    *out << row.name;
}

class PhraseCacheKeyPresence : public ::testing::TestWithParam<KeyPresenceCase> { };

TEST_P(PhraseCacheKeyPresence, FollowsTheTrimmedLengthInCharacters)
{
    KeyArgs args;
    args.text = GetParam().text;
    auto const key = key_of(args);
    ASSERT_EQ(key.has_value(), GetParam().has_key);
    if (key) {
        // A SHA-256 digest has 32 bytes, and two lower-case hex digits for each make 64
        // characters.
        EXPECT_EQ(key->size(), 64U);
        EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

// The limit is 64 characters after trimming. The second row has 68 as written, but its two leading
// and two trailing spaces do not count. Trimming covers Unicode spaces, so the row with U+00A0 and
// U+3000 ends up empty and gets no key. The lambda makes the names part of the test names, so they
// must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, PhraseCacheKeyPresence,
    ::testing::Values(KeyPresenceCase { "seventy_letters", repeated("a", 70), false },
        KeyPresenceCase { "sixty_four_letters_inside_space", " \t" + repeated("a", 64) + "\n ", true },
        KeyPresenceCase { "sixty_five_letters", repeated("a", 65), false },
        // Two bytes each: the limit counts characters, not bytes.
        KeyPresenceCase { "sixty_four_two_byte_letters", repeated("é", 64), true },
        KeyPresenceCase { "sixty_five_two_byte_letters", repeated("é", 65), false },
        KeyPresenceCase { "only_white_space", " \u00a0\u3000 ", false }, KeyPresenceCase { "empty", "", false }),
    [](auto const& info) { return std::string(info.param.name); });

struct KeyPairCase {
    char const* name;
    KeyArgs first;
    KeyArgs second;
    bool same;
};

void PrintTo(KeyPairCase const& row, std::ostream* out)
{
    *out << row.name;
}

class PhraseCacheKeyPairs : public ::testing::TestWithParam<KeyPairCase> { };

TEST_P(PhraseCacheKeyPairs, ShareAKeyExactlyWhenTheyCannotSoundDifferent)
{
    auto const first = key_of(GetParam().first);
    auto const second = key_of(GetParam().second);
    // Both texts need a key first, as the comparison below dereferences the two optionals.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first == *second, GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(Pairs, PhraseCacheKeyPairs,
    ::testing::Values(KeyPairCase { "surrounding_white_space", {}, { .text = "  Sure.\u2003\n" }, true },
        KeyPairCase { "speeds_written_alike", { .speed = 1.0F }, { .speed = 1.0004F }, true },
        KeyPairCase { "speeds_written_apart", { .speed = 1.0F }, { .speed = 1.25F }, false },
        KeyPairCase { "model_file_of_another_size", {}, { .model_tag = "model.onnx:101" }, false },
        KeyPairCase { "another_voice", {}, { .voice = "am_adam" }, false },
        KeyPairCase { "inner_white_space_counts", {}, { .text = "Sure ." }, false },
        // Without the separators these two would feed the same bytes.
        KeyPairCase { "fields_kept_apart", { .model_tag = "m:1", .voice = "ab" },
            { .model_tag = "m:1a", .voice = "b" }, false }),
    [](auto const& info) { return std::string(info.param.name); });

class PhraseCacheFiles : public ::testing::Test {
protected:
    // Must come before cache, whose initializer reads its path. The cache gets a subfolder that is
    // not made here, so a test can see when it appears and can put files next to it.
    test::TempFolder temp { "phrase-cache" };
    PhraseCache cache { temp.path() / "phrases" };

    // Pass only a text that has a key, since the optional is dereferenced.
    std::string key_for(std::string text)
    {
        KeyArgs args;
        args.text = std::move(text);
        return *key_of(args);
    }
    fs::path file_of(std::string const& key) const { return cache.folder / (key + ".pcm"); }
    // Sorted because directory iteration has no fixed order. The folder must exist, or the
    // iterator throws.
    std::vector<std::string> folder_names() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(cache.folder))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }
};

TEST_F(PhraseCacheFiles, StoresLittleEndianFloatsUnderTheKeyAndReadsThemBack)
{
    std::vector<float> const samples { 0.25F, -1.0F, 0.0F, 1.5e-3F };
    std::string const key = key_for("One moment.");
    ASSERT_FALSE(fs::exists(cache.folder)); // Made by the first write only.

    phrase_cache_put(cache, key, samples);

    EXPECT_EQ(folder_names(), std::vector<std::string> { key + ".pcm" }); // No temporary file is left.
    std::ifstream in(file_of(key), std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 16U);
    // 0.25 is 0x3E800000, stored lowest byte first. The explicit length is needed because the
    // literal begins with zero bytes and would otherwise be cut to nothing.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x80\x3e", 4)); // 0.25
    EXPECT_EQ(bytes.substr(4, 4), std::string("\x00\x00\x80\xbf", 4)); // -1.0
    EXPECT_EQ(phrase_cache_get(cache, key), samples);
    EXPECT_EQ(phrase_cache_get(cache, key_for("Another phrase.")), std::nullopt);
}

TEST_F(PhraseCacheFiles, ABrokenFileIsDeletedAndMisses)
{
    std::string const nan_sample("\x00\x00\xc0\x7f", 4);
    std::string const infinity_sample("\x00\x00\x80\x7f", 4);
    std::string const good_sample("\x00\x00\x80\x3e", 4);
    // Six bytes are not a whole number of floats, and an empty file has no sample. The last two
    // put the bad sample after and before a good one, so testing just the first or just the last
    // sample would miss one.
    std::vector<std::string> const broken { std::string(6, '\x01'), std::string(), good_sample + nan_sample,
        infinity_sample + good_sample };
    for (std::string const& contents : broken) {
        std::string const key = key_for("Broken " + std::to_string(&contents - broken.data()));
        fs::create_directories(cache.folder);
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the read below.
        std::ofstream(file_of(key), std::ios::binary) << contents;

        EXPECT_EQ(phrase_cache_get(cache, key), std::nullopt) << contents.size();
        EXPECT_FALSE(fs::exists(file_of(key))) << contents.size();

        std::vector<float> const fresh { 0.5F };
        phrase_cache_put(cache, key, fresh);
        EXPECT_EQ(phrase_cache_get(cache, key), fresh) << contents.size();
    }
}

TEST_F(PhraseCacheFiles, KeysItCannotMakeNameNoFile)
{
    // With this folder in place, "phrases/../outside.pcm" would reach a real file with one valid
    // sample. The miss therefore has to come from refusing the key.
    fs::create_directories(temp.path() / "phrases");
    std::ofstream(temp.path() / "outside.pcm", std::ios::binary) << std::string(4, '\0');

    EXPECT_EQ(phrase_cache_get(cache, "../outside"), std::nullopt);
    phrase_cache_put(cache, "../written", std::vector<float> { 1.0F });
    EXPECT_FALSE(fs::exists(temp.path() / "written.pcm"));
}

TEST_F(PhraseCacheFiles, TheFortyNinthPhraseEvictsTheLeastRecentlyUsed)
{
    // Write times stand for the time of last use. They are set by hand because files written this
    // quickly may share a time stamp, which would leave the oldest one undecided.
    auto const now = fs::file_time_type::clock::now();
    std::vector<std::string> keys;
    for (int i = 0; i < 48; ++i) {
        keys.push_back(key_for("Phrase " + std::to_string(i)));
        phrase_cache_put(cache, keys.back(), std::vector<float> { 0.1F });
        // Phrase 0 the oldest, 47 the newest, all well before now.
        fs::last_write_time(file_of(keys.back()), now - std::chrono::hours(1) + std::chrono::seconds(i));
    }
    // A temporary file of a write in progress is not a phrase.
    std::ofstream(cache.folder / (keys[0] + ".12-3.tmp")) << "x";
    // Reading phrase 0 makes it the newest; phrase 1 is now the oldest.
    ASSERT_TRUE(phrase_cache_get(cache, keys[0]));

    // This makes 49 phrases, one over the limit, so phrase 1 goes. If the temporary file were
    // counted there would be 50, and phrase 2 would go as well.
    phrase_cache_put(cache, key_for("Phrase 48"), std::vector<float> { 0.2F });

    EXPECT_TRUE(fs::exists(file_of(keys[0])));
    EXPECT_FALSE(fs::exists(file_of(keys[1])));
    for (int i = 2; i < 48; ++i)
        EXPECT_TRUE(fs::exists(file_of(keys[i]))) << i;
    EXPECT_TRUE(fs::exists(file_of(key_for("Phrase 48"))));
    EXPECT_TRUE(fs::exists(cache.folder / (keys[0] + ".12-3.tmp")));
}

} // namespace
} // namespace quorval::voice
