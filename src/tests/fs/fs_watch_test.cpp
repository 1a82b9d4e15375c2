/*
 * Checks file watching and the staging of dropped files, from single helper functions up to
 * commands sent through an in-memory shell. The first tests pin the stamp that tells whether a
 * file changed, then path resolution, strict base64 and the choice of a file name. The command
 * tests build on these: they start a watch, change the file on disk and read the ids from the
 * events the shell collected. Those events pile up over a test, so expected counts are totals. The
 * watches must end before the shell they report to is destroyed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "areas/area_setup.h"
#include "base/base64.h"
#include "base/runtime.h"
#include "commands/fs/fs_watch.h"
#include "services/app_services.h"
#include "tests/support/test_services.h"
#include "dispatch/dispatcher.h"
#include "platform/fs_watcher.h"
#include "shell/memory_shell.h"
#include "support/temp_home.h"
#include "tests/support/dispatch_harness.h"
#include "support/temp_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace quorval;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Rewrites the file in place. The temporary stream is destroyed at the end of the statement, so
// the text is flushed and the file closed before a caller sets its time or waits for an event.
void write(fs::path const& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets only the write time; UTIME_OMIT leaves the access time alone. With flags 0 a link is
// followed, so its target is changed. A failed assertion here leaves this helper, not the calling
// test.
void set_mtime(fs::path const& path, std::int64_t seconds, long nanoseconds)
{
    timespec const times[2] = { { 0, UTIME_OMIT }, { static_cast<time_t>(seconds), nanoseconds } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// ---------------------------------------------------------------------------
// Stamps and paths

class FsWatchFiles : public ::testing::Test {
protected:
    test::TempFolder temp { "qv-fs-watch" };
    fs::path folder = temp.path();
};

TEST_F(FsWatchFiles, AFingerprintIsTheWriteTimeInMillisecondsAndTheSize)
{
    auto const file = folder / "a.txt";
    EXPECT_EQ(file_fingerprint(file), "missing");
    write(file, "hello");
    set_mtime(file, 1700000000, 123999999);
    // The nanoseconds are cut, not rounded: 123999999 ns is 123 ms, and hello has 5 bytes. A time
    // before 1970, such as -5 s, counts as 0 below.
    EXPECT_EQ(file_fingerprint(file), "1700000000123:5");
    set_mtime(file, -5, 0);
    EXPECT_EQ(file_fingerprint(file), "0:5");
    // Links are followed.
    fs::create_symlink(file, folder / "link");
    EXPECT_EQ(file_fingerprint(folder / "link"), "0:5");
    fs::create_symlink(folder / "absent", folder / "dangling");
    EXPECT_EQ(file_fingerprint(folder / "dangling"), "missing");
}

TEST_F(FsWatchFiles, CanonicalOrGivenResolvesWhatExistsAndKeepsTheRest)
{
    fs::create_directories(folder / "real");
    write(folder / "real" / "a.txt", "x");
    fs::create_directory_symlink(folder / "real", folder / "link");
    // The temporary folder may itself be reached through a link, so expected results start from
    // its canonical form.
    auto const canonical_folder = fs::canonical(folder);
    EXPECT_EQ(canonical_or_given(folder / "link" / ".." / "real" / "." / "a.txt"), canonical_folder / "real" / "a.txt");
    EXPECT_EQ(canonical_or_given(folder / "link" / "a.txt"), canonical_folder / "real" / "a.txt");
    // The link could be resolved here, but the last part does not exist, so the whole path comes
    // back as given.
    EXPECT_EQ(canonical_or_given(folder / "link" / "absent.txt"), folder / "link" / "absent.txt");
    EXPECT_EQ(canonical_or_given("relative/absent"), fs::path("relative/absent"));
}

// ---------------------------------------------------------------------------
// Base64 and names

struct Base64Case {
    char const* text;
    char const* want;  // The decoded bytes, when `fault` is null.
    char const* fault; // The fault's description.
};
// The rows also fix the order of the checks. A line break in a 9-character text is named as a bad
// byte, not as a bad length, so the characters are checked first. In Zh== the h stands for 33,
// binary 100001, and the padding drops its low four bits, which must be zero; g, 32, passes. In
// Zm9= the 9 stands for 61, binary 111101, and loses two bits. Padding may stand only in the last
// two places, with no other character after it.
constexpr Base64Case kBase64Cases[] = {
    { "", "", nullptr },
    { "Zg==", "f", nullptr },
    { "Zm8=", "fo", nullptr },
    { "Zm9v", "foo", nullptr },
    { "+/+/", "\xfb\xff\xbf", nullptr },
    { "Zg", nullptr, "invalid length 2: base64 comes in groups of 4 characters, padded with '='" },
    { "Zm9vYg", nullptr, "invalid length 6: base64 comes in groups of 4 characters, padded with '='" },
    { "Zm9v\nYmFy", nullptr, "invalid byte 0x0A at offset 4" },
    { "Zm9v\n", nullptr, "invalid byte 0x0A at offset 4" },
    { "Zm 9", nullptr, "invalid byte 0x20 at offset 2" },
    { "Zm9-", nullptr, "invalid character '-' at offset 3" },
    { "Zh==", nullptr, "non-canonical encoding: the character 'h' at offset 1 has bits set that the padding drops" },
    { "Zm9=", nullptr, "non-canonical encoding: the character '9' at offset 2 has bits set that the padding drops" },
    { "Z===", nullptr, "misplaced padding at offset 1" },
    { "Zg=A", nullptr, "misplaced padding at offset 2" },
    { "Zg==Zg==", nullptr, "misplaced padding at offset 2" },
    { "====", nullptr, "misplaced padding at offset 0" },
};

TEST(DecodeBase64Strict, AcceptsOnlyCanonicalPaddedStandardBase64)
{
    for (auto const& c : kBase64Cases) {
        SCOPED_TRACE(c.text);
        auto const decoded = decode_base64_strict(c.text);
        if (c.fault != nullptr) {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error(), c.fault);
            continue;
        }
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, c.want);
        // Canonical text is exactly what encoding the bytes gives back.
        auto const* bytes = reinterpret_cast<std::uint8_t const*>(decoded->data());
        EXPECT_EQ(encode_base64({ bytes, decoded->size() }), c.text);
    }
}

struct NameCase {
    // A view carries its length, so a row can hold a name with a zero byte in it; the 9 in the
    // last row counts evil, the zero and .pdf.
    std::string_view name;
    char const* want;
};
// Slash and backslash both separate. A trailing separator or single dot is dropped, so dir/. gives
// dir, but a final .. gives the fallback instead of stepping back: a/.. has no usable name. Three
// dots are an ordinary name.
constexpr NameCase kNameCases[] = {
    { "paper.pdf", "paper.pdf" },
    { "sub/dir/paper.pdf", "paper.pdf" },
    { "C:\\Users\\me\\paper.pdf", "paper.pdf" },
    { "/abs/olute/x.bin", "x.bin" },
    { "dir/", "dir" },
    { "dir/.", "dir" },
    { "", "dropped-file" },
    { ".", "dropped-file" },
    { "..", "dropped-file" },
    { "a/..", "dropped-file" },
    { "..\\..", "dropped-file" },
    { "/", "dropped-file" },
    { "...", "..." },
    { std::string_view("evil\0.pdf", 9), "dropped-file" },
};

TEST(DroppedFileName, KeepsOnlyTheLastComponent)
{
    for (auto const& c : kNameCases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(dropped_file_name(c.name), c.want);
    }
}

TEST_F(FsWatchFiles, StagingWritesEachFileToAFreshFolderInsideAPrivateOne)
{
    DroppedFileStaging staging(folder);
    auto const first = staging.stage("sub/dir/paper.pdf", "aGVsbG8=");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(read(*first), "hello");
    EXPECT_EQ(first->filename(), "paper.pdf");
    EXPECT_EQ(first->parent_path().filename(), "quorval-dropped-" + std::to_string(::getpid()) + "-0");
    // The layout is base folder, private folder, numbered folder, file. The numbered folders keep
    // two dropped files with the same name apart.
    auto const private_folder = first->parent_path().parent_path();
    EXPECT_EQ(private_folder.parent_path(), folder);
    struct stat info {};
    ASSERT_EQ(::lstat(private_folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto const invalid = staging.stage("x", "aGVsbG8");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(),
        "dropped file is not valid base64: invalid length 7: base64 comes in groups of 4 characters, padded with '='");

    // The failed call used no counter value.
    auto const second = staging.stage("..", "");
    ASSERT_TRUE(second.has_value()) << second.error();
    // The private folder serves again while its mode is unchanged. The name .. leads to the
    // fallback, and empty text is valid and gives an empty file.
    EXPECT_EQ(*second, private_folder / ("quorval-dropped-" + std::to_string(::getpid()) + "-1") / "dropped-file");
    EXPECT_EQ(read(*second), "");

    // A private folder that someone opened up is not used again.
    fs::permissions(private_folder, fs::perms::all);
    auto const third = staging.stage("a.txt", "YQ==");
    ASSERT_TRUE(third.has_value()) << third.error();
    EXPECT_NE(third->parent_path().parent_path(), private_folder);
    EXPECT_EQ(third->parent_path().parent_path().parent_path(), folder);
}

// ---------------------------------------------------------------------------
// The commands

class FsWatchCommands : public FsWatchFiles {
protected:
    FsWatchCommands()
        : runtime(rt::Runtime::Options { .workers = 1 })
        , dispatcher(std::make_shared<Dispatcher>(runtime))
    {
        auto services = test::make_test_services(runtime);
        // Not owned by the services: the test ends the watches itself and
        // then waits for their threads.
        register_fs_watch_commands(setup, std::shared_ptr<FileWatches>(std::shared_ptr<void>(), watches.get()),
            std::shared_ptr<DroppedFileStaging>(std::shared_ptr<void>(), &staging));
        test::route_invokes(app, dispatcher);
        file = folder / "doc.md";
        write(file, "first");
    }
    // The watches go first. Left to the members, they would be destroyed after app and dispatcher,
    // because they are declared before them, and a watcher thread could still report to a shell
    // that is gone. The wait keeps such threads from running on into the next test.
    ~FsWatchCommands() override
    {
        watches.reset();
        EXPECT_TRUE(platform::wait_for_watcher_threads(5s));
    }

    std::pair<bool, Json> call(std::string const& command, Json args)
    {
        auto result = app.invoke("main", command, std::move(args));
        EXPECT_TRUE(result.wait_for(5s)) << command << " did not answer";
        return { result.ok(), result.value() };
    }

    // Returns 0 when the command fails. The ids seen in these tests start at 1, so 0 does not
    // match one of them.
    std::uint64_t watch(fs::path const& path)
    {
        auto const [ok, id] = call("fs_watch", Json { { "filePath", path.string() } });
        EXPECT_TRUE(ok) << id.dump();
        return id.is_number_unsigned() ? id.get<std::uint64_t>() : 0;
    }

    /// The ids of the `fs:file-changed` events once `count` came (or 5 s passed).
    std::vector<std::uint64_t> ids_after(std::size_t count)
    {
        auto const deadline = std::chrono::steady_clock::now() + 5s;
        while (app.events().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return ids();
    }

    std::vector<std::uint64_t> ids() const
    {
        std::vector<std::uint64_t> out;
        for (auto const& e : app.events()) {
            EXPECT_EQ(e.event, "fs:file-changed");
            out.push_back(e.payload.get<std::uint64_t>());
        }
        return out;
    }

    // Where no event can come, only a bounded wait can show it.
    static void quiet_period() { std::this_thread::sleep_for(400ms); }

    std::unique_ptr<FileWatches> watches = std::make_unique<FileWatches>();
    // With no folder given, staging looks for one when it is used: a test that sets up a temporary
    // home after this member is built still finds its files there.
    DroppedFileStaging staging { std::nullopt };
    rt::Runtime runtime;
    std::shared_ptr<Dispatcher> dispatcher;
    AreaSetup setup { *dispatcher, std::make_shared<AppServices const>() };
    shell::MemoryShell app;
    fs::path file;
};

TEST_F(FsWatchCommands, OwnWritesAreSwallowedAndOutsideChangesReported)
{
    auto const id = watch(file);
    EXPECT_EQ(id, 1u);

    write(file, "written by the program");
    // The record comes after the write, when the file already has its new stamp. The second text
    // has 26 bytes against 22, so its stamp differs even within the same millisecond.
    watches->record_own_write(file);
    quiet_period();
    EXPECT_TRUE(ids().empty());

    write(file, "written by another program");
    EXPECT_EQ(ids_after(1), std::vector<std::uint64_t> { id });
}

TEST_F(FsWatchCommands, EachWatchOfAFileReportsWithItsOwnId)
{
    auto const first = watch(file);
    auto const second = watch(folder / "." / "doc.md");
    EXPECT_EQ(second, first + 1);
    write(file, "changed");
    auto changed = ids_after(2);
    // Which watch reports first is not fixed here, so the ids are sorted before the comparison.
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::uint64_t> { first, second }));
}

TEST_F(FsWatchCommands, OtherFilesOfTheFolderAndSameStampWritesAreNotReported)
{
    set_mtime(file, 1700000000, 5000000);
    auto const id = watch(file);
    write(folder / "other.md", "other");
    write(file, "FIRST");
    // 5000000 ns and 5999999 ns both cut to 5 ms, and first and FIRST both have 5 bytes, so the
    // stamp is 1700000000005:5 before and after.
    set_mtime(file, 1700000000, 5999999); // Same size, same millisecond.
    quiet_period();
    EXPECT_TRUE(ids().empty());

    write(file, "longer text");
    EXPECT_EQ(ids_after(1), std::vector<std::uint64_t> { id });
}

TEST_F(FsWatchCommands, RemovalAndCreationOfTheFileAreReported)
{
    auto const missing = folder / "later.md";
    // A file that does not exist yet can be watched as long as its folder does. Each step waits
    // for its event before the next change, so that two changes cannot merge into one.
    auto const id = watch(missing);
    write(missing, "now here");
    ASSERT_EQ(ids_after(1).size(), 1u);
    fs::remove(missing);
    ASSERT_EQ(ids_after(2).size(), 2u);
    write(missing, "back");
    EXPECT_EQ(ids_after(3), (std::vector<std::uint64_t> { id, id, id }));

    EXPECT_EQ(call("fs_unwatch", Json { { "id", id } }), std::pair(true, Json(nullptr)));
    write(missing, "after the watch ended");
    quiet_period();
    EXPECT_EQ(ids().size(), 3u);
}

TEST_F(FsWatchCommands, AFileInAMissingFolderCannotBeWatchedAndSpendsAnId)
{
    EXPECT_EQ(call("fs_watch", Json { { "filePath", (folder / "absent" / "x.md").string() } }),
        std::pair(false, Json("No such file or directory (os error 2)")));
    // The failed watch took id 1, so this one gets 2. Ending a watch that was never started is
    // answered with null, just like ending a real one.
    EXPECT_EQ(watch(file), 2u);
    EXPECT_EQ(call("fs_unwatch", Json { { "id", 99 } }), std::pair(true, Json(nullptr)));
    EXPECT_EQ(call("fs_unwatch", Json { { "id", "1" } }),
        std::pair(false, Json("invalid args `id` for command `fs_unwatch`: invalid type: string \"1\", expected u64")));
}

TEST_F(FsWatchCommands, DroppedFilesAreStagedInTheRuntimeFolder)
{
    test::TempHome home;
    auto const [ok, path] = call("fs_stage_dropped_file", Json { { "name", "notes/paper.pdf" }, { "dataBase64", "JVBERg==" } });
    ASSERT_TRUE(ok) << path.dump();
    fs::path const staged = path.get<std::string>();
    EXPECT_EQ(staged.filename(), "paper.pdf");
    EXPECT_EQ(staged.parent_path().parent_path().parent_path(), home.root() / "run");
    EXPECT_EQ(read(staged), "%PDF");

    // The text before the line break fills offsets 0 to 7, so 8 is the break itself; it is not
    // trimmed away before decoding.
    EXPECT_EQ(call("fs_stage_dropped_file", Json { { "name", "a" }, { "dataBase64", "JVBERg==\n" } }),
        std::pair(false, Json("dropped file is not valid base64: invalid byte 0x0A at offset 8")));
    EXPECT_EQ(call("fs_stage_dropped_file", Json { { "name", "a" } }),
        std::pair(false,
            Json("invalid args `dataBase64` for command `fs_stage_dropped_file`: command fs_stage_dropped_file missing "
                 "required key dataBase64")));
}

} // namespace
