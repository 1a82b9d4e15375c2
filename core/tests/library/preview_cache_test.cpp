/*
 * Exercises the preview cache as a folder of files named by their key. A lookup answers with one
 * leading byte, 0 followed by the key on a miss or 1 followed by the stored bytes on a hit, and
 * the key from a miss is what a store takes. Modification times carry the order of use, so the
 * tests set them by hand instead of waiting. Trimming is checked directly, with the current time
 * passed in, and through stores, where a counter held by the caller decides which of them trim.
 */
#include "library/preview_cache.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using namespace quorval;
using namespace quorval::library;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

void write_file(fs::path const& path, std::string const& text)
{
    // The temporary stream is closed at the end of the statement, so no late write can undo a time
    // set by age_file afterwards.
    std::ofstream(path, std::ios::binary) << text;
}

// Sets a file's modification time to `age` before now.
void age_file(fs::path const& path, std::chrono::system_clock::duration age)
{
    // A negative age gives a time in the future, which surely differs from that of a file written
    // just now.
    auto const when = std::chrono::system_clock::now() - age;
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2] = { { ns / 1'000'000'000, ns % 1'000'000'000 }, { ns / 1'000'000'000, ns % 1'000'000'000 } };
    // A failed ASSERT leaves only this helper; the calling test goes on, marked as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::int64_t modified_ns(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // The cast comes first so that the multiplication is done in 64 bits.
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

Bytes as_bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

TEST(PreviewKey, HashesVersionVariantPathSizeAndTimeEachEndedByAZeroByte)
{
    // Pinned to a literal digest, because a change in the order, separators or number format of
    // the hashed parts would leave entries already on disk unreachable.
    EXPECT_EQ(preview_key("page-1@2x", "/tmp/a.pdf", 1234, 1'700'000'000'123'456'789),
        "623a8bf4c7fd784aaf8e4ca4a7fc91e51fffa2d7b3bd474545bd2d0d4e56545b");
    // Bytes that are not UTF-8 hash as U+FFFD; a time before 1970 as 0.
    EXPECT_EQ(preview_key("v", "/x/\xff.pdf", 0, -5), "08b1ac5948d2d331298c4e2fb19769d439c4a423618094b3b8c407384ded3d66");
}

TEST(PreviewKey, AcceptsOnlySixtyFourLowerCaseHexDigits)
{
    std::string const good(64, 'a');
    struct Case {
        std::string key;
        bool valid;
    };
    // The rows of 63 characters plus one keep the length right, so only the last character can be
    // the cause of the refusal.
    Case const cases[] = {
        { good, true },
        { "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true },
        { std::string(64, 'A'), false },
        { std::string(63, 'a'), false },
        { std::string(65, 'a'), false },
        { std::string(63, 'a') + "g", false },
        { std::string(63, 'a') + "\t", false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(is_preview_key(c.key), c.valid);
    }
}

class PreviewCacheTest : public ::testing::Test {
protected:
    PreviewCacheTest() { write_file(source, "%PDF-1.7 pretend"); }

    Bytes lookup(std::string_view variant = "page-1")
    {
        auto answer = preview_cache_lookup(cache, source.string(), variant);
        // EXPECT, since ASSERT can't be used in a function that returns a value. The text after <<
        // is evaluated only on failure, so error() is not called on a good answer.
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return answer.value_or(Bytes {});
    }
    std::string key_of_miss(Bytes const& answer)
    {
        EXPECT_FALSE(answer.empty());
        // Checks the mark before dropping it, so a hit passed in by mistake fails here instead of
        // being taken for a key.
        EXPECT_EQ(answer.front(), 0);
        return std::string(answer.begin() + 1, answer.end());
    }

    test::TempFolder folder;
    // Not created by the fixture: a store makes it with its parents, but a test that writes
    // entries by hand must create it first.
    fs::path cache = folder / "data/com.orvantis/page-previews";
    fs::path source = folder / "paper.pdf";
    // The fixture is built anew for each test, so the first store of a test is also the first for
    // its counter.
    PreviewStoreCounter counter;
};

TEST_F(PreviewCacheTest, AMissGivesTheKeyAndAStoreTurnsItIntoAHitWithTheSameBytes)
{
    auto const key = key_of_miss(lookup());
    ASSERT_TRUE(is_preview_key(key)) << key;
    EXPECT_FALSE(fs::exists(cache)); // A lookup creates nothing.

    Bytes const image = { 0x89, 'P', 'N', 'G', 0, 255, 7 };
    ASSERT_TRUE(preview_cache_store(cache, key, image, counter).has_value());
    Bytes want = { 1 };
    want.insert(want.end(), image.begin(), image.end());
    EXPECT_EQ(lookup(), want);
    // Only the entry is left: the temporary file was renamed into place.
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(cache))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string> { key });
}

TEST_F(PreviewCacheTest, AnotherVariantOrATouchedSourceMisses)
{
    auto const key = key_of_miss(lookup());
    ASSERT_TRUE(preview_cache_store(cache, key, as_bytes("img"), counter).has_value());
    // The hit comes first, so the misses below are due to the changed variant or time and not to a
    // store that failed.
    EXPECT_EQ(lookup().front(), 1);

    auto const other_variant = key_of_miss(lookup("page-2"));
    EXPECT_NE(other_variant, key);

    age_file(source, -5s); // A new modification time.
    EXPECT_NE(key_of_miss(lookup()), key);
}

TEST_F(PreviewCacheTest, AnEmptyEntryIsAHitOfOneByte)
{
    auto const key = key_of_miss(lookup());
    fs::create_directories(cache);
    write_file(cache / key, "");
    // The leading 1 keeps an empty entry apart from a miss, whose answer is 65 bytes long.
    EXPECT_EQ(lookup(), Bytes { 1 });
}

TEST_F(PreviewCacheTest, AMissingSourceFailsWithTheSystemsTextInsteadOfAKey)
{
    auto const answer = preview_cache_lookup(cache, (folder / "gone.pdf").string(), "page-1");
    ASSERT_FALSE(answer.has_value());
    // Size and time of the source go into the key, so without the source there is no key to give.
    EXPECT_EQ(answer.error(), "No such file or directory (os error 2)");
}

TEST_F(PreviewCacheTest, AHitMakesTheEntryTheMostRecentlyUsed)
{
    auto const key = key_of_miss(lookup());
    ASSERT_TRUE(preview_cache_store(cache, key, as_bytes("img"), counter).has_value());
    age_file(cache / key, 2h);
    auto const before = modified_ns(cache / key);
    ASSERT_EQ(lookup().front(), 1);
    // The hit should move the time by about two hours; asking for more than one leaves room for
    // coarse clocks.
    EXPECT_GT(modified_ns(cache / key), before + 3600ll * 1'000'000'000);
}

TEST_F(PreviewCacheTest, TrimRemovesTheLeastRecentlyUsedDownToTheTargetAndStaleTemporaryFiles)
{
    fs::create_directories(cache);
    // Ten entries of 100 bytes, entry 0 the oldest.
    for (int i = 0; i < 10; ++i) {
        auto const path = cache / fmt::format("{:064x}", i);
        write_file(path, std::string(100, 'x'));
        // Ages run from 100 minutes down to 91. All are beyond the 3600 seconds of stale_temp,
        // which must not matter for entries.
        age_file(path, std::chrono::minutes(100 - i));
    }
    write_file(cache / ".old.tmp", std::string(5000, 't'));
    age_file(cache / ".old.tmp", 61min);
    write_file(cache / ".fresh.tmp", std::string(5000, 't'));
    age_file(cache / ".fresh.tmp", 59min);
    fs::create_directory(cache / "folder");
    // The link leads to the source outside the cache; the trim may neither remove the link nor
    // reach through it.
    fs::create_symlink(source, cache / "link");

    // Removing the oldest takes the total from 1000 to 900, 800 and 700, which is still above the
    // target of 650, so a fourth entry has to go.
    PreviewCacheLimits const limits { .budget = 900, .target = 650, .trim_every = 32, .stale_temp = 3600s };
    preview_cache_trim(cache, limits, std::chrono::system_clock::now());

    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // 1000 bytes over a budget of 900: the four oldest go, leaving 600.
        EXPECT_EQ(fs::exists(cache / fmt::format("{:064x}", i)), i >= 4);
    }
    EXPECT_FALSE(fs::exists(cache / ".old.tmp"));
    EXPECT_TRUE(fs::exists(cache / ".fresh.tmp")); // Never counted, so it did not cause the trim either.
    EXPECT_TRUE(fs::exists(cache / "folder"));
    EXPECT_TRUE(fs::is_symlink(cache / "link"));
    EXPECT_TRUE(fs::exists(source));
}

TEST_F(PreviewCacheTest, NothingIsTrimmedWithinTheBudget)
{
    fs::create_directories(cache);
    for (int i = 0; i < 9; ++i)
        write_file(cache / fmt::format("{:064x}", i), std::string(100, 'x'));
    // Nine entries make exactly 900 bytes. A trim that already started at equality would go down
    // to 100 and show in the count.
    preview_cache_trim(cache, { .budget = 900, .target = 100 }, std::chrono::system_clock::now());
    EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 9);
}

TEST_F(PreviewCacheTest, TheFirstStoreAndThenEveryThirtySecondTrims)
{
    // The filler alone is over the budget and the target is 0, so each trim that runs removes it,
    // and its absence tells that one ran.
    PreviewCacheLimits const limits { .budget = 250, .target = 0, .trim_every = 32 };
    auto const filler = cache / std::string(64, 'f');
    auto fill = [&] {
        write_file(filler, std::string(300, 'x'));
        age_file(filler, 1h);
    };
    fs::create_directories(cache);
    std::vector<bool> trimmed;
    for (int store = 1; store <= 34; ++store) {
        // Put back before each store, since an earlier trim may have removed it.
        fill();
        ASSERT_TRUE(preview_cache_store(cache, fmt::format("{:064x}", 0xabc), as_bytes("p"), counter, limits));
        trimmed.push_back(!fs::exists(filler));
    }
    for (int store = 1; store <= 34; ++store) {
        SCOPED_TRACE(store);
        // Store 33 is the first plus 32; store 34 shows that the one after it leaves the folder
        // alone again.
        EXPECT_EQ(trimmed[store - 1], store == 1 || store == 33);
    }
}

TEST_F(PreviewCacheTest, AStoreIntoAFolderThatCannotBeMadeFails)
{
    write_file(folder / "blocker", "a file where the cache folder would go");
    auto const stored = preview_cache_store(folder / "blocker" / "page-previews", std::string(64, 'a'),
        as_bytes("p"), counter);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), "Not a directory (os error 20)");
}

} // namespace
