/*
 * Calls the file commands as a window does: a command name and JSON arguments go through the
 * in-memory shell to the dispatcher, and the answer comes back as a success flag with a value or
 * an error text. The tests compare that pair in full where the text is predictable, then look at
 * the real files to see what changed or stayed. Nearly all of them work in the Documents folder of
 * a temporary home, made anew for each test. Together they fix the rules for protected places,
 * missing parent folders, existing targets, links, file modes and the trash.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "areas/area_setup.h"
#include "services/app_services.h"
#include "base/runtime.h"
#include "commands/fs/fs.h"
#include "commands/fs/fs_watch.h"
#include "dispatch/dispatcher.h"
#include "platform/path_guard.h"
#include "shell/memory_shell.h"
#include "support/text_files.h"
#include "tests/support/dispatch_harness.h"
#include "support/temp_home.h"

using namespace quorval;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::read_text;
using test::write_text;

// The permission bits of a file, with the file type masked off. stat follows links, so a link
// gives the mode of its target.
mode_t fs_mode_of(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// ---------------------------------------------------------------------------
// The commands through the dispatcher, in a temporary home.

class FsCommandsTest : public ::testing::Test {
protected:
    // The commands are registered with the dispatcher, and the shell's invokes are then routed to
    // it, so `call` takes the whole way a window's request takes.
    FsCommandsTest()
        : runtime(rt::Runtime::Options { .workers = 1 })
        , dispatcher(std::make_shared<Dispatcher>(runtime))
    {
        register_fs_commands(setup, std::make_shared<FileWatches>());
        test::route_invokes(app, dispatcher);
        // The tests copy files and lay links straight into this folder, which fails if it does not
        // exist.
        fs::create_directories(docs);
    }

    // Waits at most five seconds for the answer, so a command that never replies is reported as a
    // failed check under its name. On failure the second value is the error text.
    std::pair<bool, Json> call(std::string const& command, Json args)
    {
        auto result = app.invoke("main", command, std::move(args));
        EXPECT_TRUE(result.wait_for(5s)) << command;
        return { result.ok(), result.value() };
    }

    // These two build the same pair that `call` returns, so one EXPECT_EQ checks flag and value
    // together: answer(nullptr) is success with null.
    static std::pair<bool, Json> answer(Json value) { return { true, std::move(value) }; }
    static std::pair<bool, Json> failure(std::string text) { return { false, Json(std::move(text)) }; }

    // The order of the members matters: the paths come from temp_home, the dispatcher is built on
    // the runtime, and setup dereferences the dispatcher.
    test::TempHome temp_home;
    fs::path home = temp_home.root() / "home";
    fs::path docs = home / "Documents";
    rt::Runtime runtime;
    std::shared_ptr<Dispatcher> dispatcher;
    AreaSetup setup { *dispatcher, std::make_shared<AppServices const>() };
    shell::MemoryShell app;
};

TEST_F(FsCommandsTest, GuardedCommandsRefuseAndTouchNothing)
{
    write_text(home / ".aws" / "credentials", "secret");
    // Through this link the key file is reached as Documents/aws/credentials, so a refusal has to
    // look at where the path leads and not only at how it is spelled.
    fs::create_directory_symlink(home / ".aws", docs / "aws");
    auto const refusal = failure(std::string(platform::kProtectedLocationRefusal));
    auto const secret = (docs / "aws" / "credentials").string();
    auto const inside = (home / ".aws" / "credentials").string();

    EXPECT_EQ(call("fs_read_text", { { "filePath", secret } }), refusal);
    EXPECT_EQ(call("fs_read_binary", { { "filePath", secret } }), refusal);
    EXPECT_EQ(call("fs_write_text", { { "filePath", secret }, { "contents", "x" } }), refusal);
    EXPECT_EQ(call("fs_write_binary", { { "filePath", inside }, { "data", { 1 } } }), refusal);
    // .ssh does not exist in this home. A write normally makes missing folders, so the guard must
    // refuse before that step; the check below that .ssh is still absent shows it.
    EXPECT_EQ(call("fs_write_text", { { "filePath", (home / ".ssh" / "new" / "key").string() }, { "contents", "x" } }),
        refusal);
    EXPECT_EQ(call("fs_trash", { { "targetPath", inside } }), refusal);
    EXPECT_EQ(call("fs_rename", { { "oldPath", inside }, { "newPath", (docs / "stolen").string() } }), refusal);
    // The source does not exist either, yet the answer is the refusal and not "No such file or
    // directory", so the guard comes first.
    EXPECT_EQ(call("fs_rename", { { "oldPath", (docs / "x").string() }, { "newPath", (home / ".ssh" / "x").string() } }),
        refusal);
    EXPECT_EQ(read_text(home / ".aws" / "credentials"), "secret");
    EXPECT_FALSE(fs::exists(home / ".ssh"));
    EXPECT_FALSE(fs::exists(docs / "stolen"));
    // Testing and listing are not guarded.
    EXPECT_EQ(call("fs_exists", { { "filePath", secret } }), answer(true));
}

TEST_F(FsCommandsTest, WritesCreateMissingFoldersAndReadBack)
{
    auto const path = docs / "one" / "two" / "note.md";
    EXPECT_EQ(call("fs_write_text", { { "filePath", path.string() }, { "contents", "héllo\n" } }), answer(nullptr));
    EXPECT_EQ(read_text(path), "héllo\n");
    EXPECT_EQ(call("fs_read_text", { { "filePath", path.string() } }), answer("héllo\n"));

    auto const binary = docs / "blob.bin";
    // The bytes 255 and 128 are not valid UTF-8 here and 0 would end a C string, so handling the
    // data as text would show.
    EXPECT_EQ(call("fs_write_binary", { { "filePath", binary.string() }, { "data", { 0, 255, 10, 128 } } }),
        answer(nullptr));
    auto const [ok, bytes] = call("fs_read_binary", { { "filePath", binary.string() } });
    ASSERT_TRUE(ok);
    ASSERT_TRUE(bytes.is_binary());
    // The cast to the plain vector compares the bytes alone, without the subtype that a JSON
    // binary value also carries.
    EXPECT_EQ(static_cast<std::vector<std::uint8_t> const&>(bytes.get_binary()), (std::vector<std::uint8_t> { 0, 255, 10, 128 }));

    // Only the written file remains: no temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(docs / "one" / "two"))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(FsCommandsTest, WritesKeepTheModeAndGoThroughLinks)
{
    auto const real = docs / "real.md";
    write_text(real, "old");
    // Read and write for the owner and read for the group make 0640, which differs from the usual
    // 0644 of a new file, so a mode that was not kept is noticed.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(real, docs / "alias.md");

    EXPECT_EQ(call("fs_write_text", { { "filePath", (docs / "alias.md").string() }, { "contents", "new" } }),
        answer(nullptr));
    // Renaming a new file over the given path would have replaced the link with a plain file and
    // left real.md old.
    EXPECT_TRUE(fs::is_symlink(docs / "alias.md"));
    EXPECT_EQ(read_text(real), "new");
    EXPECT_EQ(fs_mode_of(real), 0640u);

    write_text(docs / "run.sh", "#!/bin/sh\n");
    fs::permissions(docs / "run.sh", fs::perms::owner_all);
    EXPECT_EQ(call("fs_write_text", { { "filePath", (docs / "run.sh").string() }, { "contents", "#!/bin/sh\ntrue\n" } }),
        answer(nullptr));
    EXPECT_EQ(fs_mode_of(docs / "run.sh"), 0700u);
}

TEST_F(FsCommandsTest, TextReadsDecodeLegacyEncodings)
{
    // Neither file is UTF-8. The answers are expected as UTF-8, and the second without its byte
    // order mark.
    fs::copy_file(fs::path(QV_TESTDATA_DIR) / "encodings" / "windows1252_quotes.txt", docs / "old.txt");
    fs::copy_file(fs::path(QV_TESTDATA_DIR) / "encodings" / "utf16le_bom.txt", docs / "wide.txt");
    EXPECT_EQ(call("fs_read_text", { { "filePath", (docs / "old.txt").string() } }),
        answer("She said “I’ll be there at noon” – and she was.\nThe café was closed, so we waited outside…\n"));
    EXPECT_EQ(call("fs_read_text", { { "filePath", (docs / "wide.txt").string() } }), answer("Grüße “aus” Köln\n"));
}

TEST_F(FsCommandsTest, FailuresReachTheWindowAsTheirSentences)
{
    write_text(docs / "file.txt", "kept");
    auto const missing = (docs / "missing.txt").string();
    EXPECT_EQ(call("fs_read_text", { { "filePath", missing } }), failure("No such file or directory (os error 2)"));
    EXPECT_EQ(call("fs_read_binary", { { "filePath", docs.string() } }), failure("Is a directory (os error 21)"));
    // Bad arguments are refused before the disk is touched, so missing.txt must still be absent at
    // the end.
    EXPECT_EQ(call("fs_write_binary", { { "filePath", missing }, { "data", "abc" } }),
        failure("invalid args `data` for command `fs_write_binary`: invalid type: string \"abc\", expected a sequence"));
    // 256 is one more than a byte can hold.
    EXPECT_EQ(call("fs_write_binary", { { "filePath", missing }, { "data", { 256 } } }),
        failure("invalid args `data` for command `fs_write_binary`: invalid value: integer `256`, expected u8"));
    // A file in the way of the parent folder.
    EXPECT_EQ(call("fs_write_text", { { "filePath", (docs / "file.txt" / "x").string() }, { "contents", "" } }),
        failure("Not a directory (os error 20)"));
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(FsCommandsTest, CreateCommandsNeverOverwrite)
{
    auto const file = docs / "a" / "b" / "new.txt";
    EXPECT_EQ(call("fs_create_file", { { "filePath", file.string() } }), answer(nullptr));
    EXPECT_EQ(fs::file_size(file), 0u);
    // The file gets content so that a second creation that emptied it would be seen.
    write_text(file, "content");
    EXPECT_EQ(call("fs_create_file", { { "filePath", file.string() } }), failure("File exists (os error 17)"));
    EXPECT_EQ(read_text(file), "content");

    // The doubled slash has to come back in the message: the path is reported as given, not
    // tidied. It leads to a file, which blocks a new folder just as an existing folder does.
    auto const given = docs.string() + "/a//b/new.txt";
    EXPECT_EQ(call("fs_create_dir", { { "dirPath", given } }), failure("Already exists: " + given));
    EXPECT_EQ(call("fs_create_dir", { { "dirPath", (docs / "x" / "y").string() } }), answer(nullptr));
    EXPECT_TRUE(fs::is_directory(docs / "x" / "y"));
    EXPECT_EQ(call("fs_create_dir", { { "dirPath", (docs / "x").string() } }),
        failure("Already exists: " + (docs / "x").string()));

    // Unlike fs_create_dir, this accepts a folder that is already there; a file in its place is
    // still an error, as the last check shows.
    EXPECT_EQ(call("fs_ensure_dir", { { "dirPath", (docs / "x").string() } }), answer(nullptr));
    EXPECT_EQ(call("fs_ensure_dir", { { "dirPath", (docs / "p" / "q").string() } }), answer(nullptr));
    EXPECT_TRUE(fs::is_directory(docs / "p" / "q"));
    EXPECT_EQ(call("fs_ensure_dir", { { "dirPath", file.string() } }), failure("File exists (os error 17)"));
}

TEST_F(FsCommandsTest, RenameMovesButNeverReplaces)
{
    write_text(docs / "a.md", "a");
    write_text(docs / "b.md", "b");
    auto const b = (docs / "b.md").string();
    // The refusal must leave both files as they were, so each is read again.
    EXPECT_EQ(call("fs_rename", { { "oldPath", (docs / "a.md").string() }, { "newPath", b } }),
        failure("Already exists: " + b));
    EXPECT_EQ(read_text(docs / "a.md"), "a");
    EXPECT_EQ(read_text(docs / "b.md"), "b");

    fs::create_directories(docs / "sub");
    EXPECT_EQ(call("fs_rename", { { "oldPath", (docs / "a.md").string() }, { "newPath", (docs / "sub" / "c.md").string() } }),
        answer(nullptr));
    EXPECT_EQ(read_text(docs / "sub" / "c.md"), "a");
    EXPECT_FALSE(fs::exists(docs / "a.md"));
    // The folder of the new path is not made.
    EXPECT_EQ(call("fs_rename", { { "oldPath", b }, { "newPath", (docs / "none" / "b.md").string() } }),
        failure("No such file or directory (os error 2)"));

    // A link is renamed itself, not the file it leads to.
    fs::create_symlink(docs / "b.md", docs / "link.md");
    EXPECT_EQ(call("fs_rename", { { "oldPath", (docs / "link.md").string() }, { "newPath", (docs / "moved.md").string() } }),
        answer(nullptr));
    // The link holds the full path of b.md, so it still leads there under its new name.
    EXPECT_TRUE(fs::is_symlink(docs / "moved.md"));
    EXPECT_EQ(read_text(docs / "b.md"), "b");
}

TEST_F(FsCommandsTest, TrashMovesToTheHomeTrashAndRepeatsQuietly)
{
    write_text(docs / "old.md", "bye");
    auto const path = (docs / "old.md").string();
    EXPECT_EQ(call("fs_trash", { { "targetPath", path } }), answer(nullptr));
    // The item is already gone, and that counts as success; so does a path whose folder never
    // existed.
    EXPECT_EQ(call("fs_trash", { { "targetPath", path } }), answer(nullptr));
    EXPECT_EQ(call("fs_trash", { { "targetPath", (docs / "gone" / "deeper.md").string() } }), answer(nullptr));

    auto const trash = temp_home.data() / "Trash";
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_text(trash / "files" / "old.md"), "bye");
    // Only the start is compared, since more lines follow the path. The folder is made canonical
    // and not the file, because old.md is no longer there to resolve.
    EXPECT_TRUE(read_text(trash / "info" / "old.md.trashinfo").starts_with("[Trash Info]\nPath=" + fs::canonical(docs).string() + "/old.md\n"));
}

TEST_F(FsCommandsTest, TrashFailureKeepsTheItemAndSaysSo)
{
    // No trash can be made at the top of /proc; the reason after the last
    // colon is the system's and depends on who runs the test.
    auto const [ok, error] = call("fs_trash", { { "targetPath", "/proc/version" } });
    EXPECT_FALSE(ok);
    // Reading the value as a string throws if it is of another type, so the test stops here
    // instead.
    ASSERT_TRUE(error.is_string());
    EXPECT_TRUE(error.get<std::string>().starts_with("Error during a `trash` operation: could not move /proc/version "
                                                     "to the trash: no trash folder can be made in /proc: "))
        << error;
    EXPECT_TRUE(fs::exists("/proc/version"));
}

} // namespace
