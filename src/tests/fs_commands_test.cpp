/*
 * Checks the file commands and the guard that keeps them away from places where credentials are
 * kept. The first half calls the guard directly with a made-up environment, so a test decides
 * where the home, configuration and data folders lie. The second half sends commands through the
 * dispatcher in a temporary home and shows that a refusal arrives before the files are touched.
 * The other command tests fix what a caller sees, namely the success flag, the JSON value and the
 * sentence of a failure, next to the state of the files afterwards.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/runtime.h"
#include "base/path_text.h"
#include "commands/fs/fs.h"
#include "dispatch/dispatcher.h"
#include "platform/app_dirs.h"
#include "shell/memory_shell.h"
#include "support/text_files.h"
#include "tests/dispatch_harness.h"
#include "tests/test_dirs.h"

using namespace quorval;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::read_text;
using test::write_text;

// Follows links, so it gives the mode of the file behind one. The mask keeps the permission,
// set-id and sticky bits and drops the file type.
mode_t mode_of(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// ---------------------------------------------------------------------------
// The guard on its own, with a home folder of its own.

class PathGuardTest : public ::testing::Test {
protected:
    PathGuardTest()
    {
        // mkdtemp writes the chosen name over the six X characters, so the pattern must be a
        // string that can be changed. The three variables point below the new folder; cfg and data
        // are named but not created here, and the guard has to work without them.
        std::string pattern = (fs::temp_directory_path() / "quorval-guard-XXXXXX").string();
        top = ::mkdtemp(pattern.data());
        home = top / "home";
        fs::create_directories(home / "Documents");
        env = fixed_environment({ { "HOME", home.string() }, { "XDG_CONFIG_HOME", (top / "cfg").string() },
            { "XDG_DATA_HOME", (top / "data").string() } });
    }
    ~PathGuardTest() override
    {
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }

    // True when the guard gives no path. It also checks that the refusal carries the one fixed
    // sentence, so a test that expects a refusal checks the text as well.
    bool refused(fs::path const& path, FollowFinalLink follow = FollowFinalLink::Yes,
        GuardedUse use = GuardedUse::Open) const
    {
        auto const verdict = guard_protected_path(path, follow, use, env);
        if (!verdict) {
            EXPECT_EQ(verdict.error(), kProtectedLocationRefusal);
        }
        return !verdict.has_value();
    }

    fs::path top;
    fs::path home;
    EnvLookup env;
};

struct GuardCase {
    char const* path; // Below the home folder, "$" for the temporary top folder.
    bool refused;
};

constexpr GuardCase kGuardCases[] = {
    { ".ssh", true },
    { ".ssh/id_ed25519", true },
    { ".ssh/keys/deeper/id_rsa", true },
    { ".SSH/id_rsa", true },
    { ".\u212Aube/config", true }, // Kelvin sign, lower-cases to "k".
    { ".sshfoo/id_rsa", false },
    { ".sshkeys", false },
    { "ssh/id_rsa", false },
    { "Documents/../.ssh/x", true },
    { "missing/../.ssh/x", true },
    { "missing/deeper/../../.ssh/x", true },
    { "./.ssh/./x", true },
    { "Documents//..//.gnupg/pubring.kbx", true },
    { ".ssh/../Documents/x", false },
    { ".ssh/..", false },
    { ".gnupg/private-keys-v1.d/k.key", true },
    { ".aws/credentials", true },
    { ".docker/config.json", true },
    { ".kube/config", true },
    { ".netrc", true },
    { ".netrc.bak", false },
    { ".pgpass", true },
    { ".git-credentials", true },
    { ".password-store/mail.gpg", true },
    { ".config/gcloud/credentials.db", true },
    { "$/cfg/gcloud/application_default_credentials.json", true },
    { ".local/share/keyrings/login.keyring", true },
    { "$/data/keyrings/login.keyring", true },
    { ".config/google-chrome/Default/Login Data", true },
    { ".config/google-chrome/Profile 3/Login Data", true },
    { ".config/chromium/Default/Login Data For Account", true },
    { "$/cfg/BraveSoftware/Brave-Browser/Default/Login Data", true },
    { ".config/google-chrome/Default/Preferences", false },
    { ".config/google-chrome/Login Data", false },
    { ".mozilla/firefox/abcd.default-release/logins.json", true },
    { ".mozilla/firefox/abcd.default-release/key4.db", true },
    { ".mozilla/firefox/abcd.default-release/prefs.js", true },
    { ".thunderbird/abcd.default/prefs.js", false },
    { ".thunderbird/abcd.default/logins.json", true },
    { "snap/firefox/common/.mozilla/firefox/p/prefs.js", true },
    { ".var/app/org.mozilla.firefox/.mozilla/firefox/p/key4.db", true },
    { "snap/chromium/common/chromium/Default/Login Data", true },
    { "snap/chromium/common/chromium/Default/Preferences", false },
    { ".var/app/com.google.Chrome/config/google-chrome/Default/Login Data", true },
    { ".var/app/org.chromium.Chromium/config/chromium/Profile 1/Login Data", true },
    { ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/Default/Login Data", true },
    { ".var/app/com.microsoft.Edge/config/microsoft-edge/Default/Login Data For Account", true },
    { "snap/thunderbird/common/.thunderbird/p/key4.db", true },
    { ".var/app/org.mozilla.Thunderbird/.thunderbird/p/logins.json", true },
    { "Documents/notes.md", false },
    { "$/elsewhere/.ssh/id_rsa", false },
};

TEST_F(PathGuardTest, RefusesCredentialLocationsWhetherTheyExistOrNot)
{
    // The pass without the folders has to come first, since nothing removes them in between. Both
    // passes must give the same answers: a path is refused even before its folder exists, so a
    // write cannot be what creates it.
    for (bool const exists : { false, true }) {
        if (exists) {
            for (char const* folder : { ".ssh", ".gnupg", ".aws", ".config/google-chrome/Default", ".mozilla/firefox/p" })
                fs::create_directories(home / folder);
        }
        for (auto const& c : kGuardCases) {
            std::string_view const text = c.path;
            // For $/cfg/gcloud two characters are dropped, leaving cfg/gcloud. Dropping only the
            // dollar sign would leave an absolute path, and the slash operator would then throw
            // top away.
            auto const path = text.starts_with("$/") ? top / text.substr(2) : home / text;
            SCOPED_TRACE(::testing::Message() << path << (exists ? " (folders made)" : ""));
            EXPECT_EQ(refused(path), c.refused);
        }
    }
}

TEST_F(PathGuardTest, LinksAreJudgedByBothEnds)
{
    fs::create_directories(home / ".aws");
    write_text(home / ".ssh" / "id_rsa", "secret");
    fs::create_directory_symlink(home / ".aws", home / "Documents" / "aws-link");
    fs::create_symlink(home / ".ssh" / "id_rsa", home / "Documents" / "key-link");
    // The target does not exist. The guard must still judge where the link leads, because opening
    // it for writing could create the file there.
    fs::create_symlink(home / ".ssh" / "not-yet", home / "Documents" / "dangling-link");
    fs::create_symlink(home / "Documents", home / ".ssh" / "docs-link");
    fs::create_directory_symlink(home / "Documents", home / "docs");

    EXPECT_TRUE(refused(home / "Documents" / "aws-link" / "credentials"));
    EXPECT_TRUE(refused(home / "Documents" / "key-link"));
    // Even when the final link is not followed, its target counts: key-link lies in Documents but
    // leads to a key.
    EXPECT_TRUE(refused(home / "Documents" / "key-link", FollowFinalLink::No));
    EXPECT_TRUE(refused(home / "Documents" / "dangling-link"));
    // A link inside a credential folder that leads out is still in that folder.
    EXPECT_TRUE(refused(home / ".ssh" / "docs-link"));
    // docs leads to Documents, so .. after it is the home, and the path ends up in .ssh.
    EXPECT_TRUE(refused(home / "docs" / ".." / ".ssh" / "x"));
    EXPECT_FALSE(refused(home / "docs" / "paper.md"));
}

TEST_F(PathGuardTest, CredentialFolderThatIsALinkProtectsWhereItLeads)
{
    fs::create_directories(top / "vault" / "ssh");
    fs::create_directory_symlink(top / "vault" / "ssh", home / ".ssh");
    // This path has no .ssh part. It is refused because the protected folder is resolved too, and
    // this is where it leads; its neighbour in vault stays open.
    EXPECT_TRUE(refused(top / "vault" / "ssh" / "id_rsa"));
    EXPECT_FALSE(refused(top / "vault" / "other"));
}

TEST_F(PathGuardTest, AllowedPathsResolveToWhereTheOperationActs)
{
    write_text(home / "Documents" / "real.md", "x");
    fs::create_symlink(home / "Documents" / "real.md", home / "Documents" / "alias.md");
    fs::create_directory_symlink(home / "Documents", home / "docs");
    // The guard returns resolved paths, so the expected ones start from the canonical home in case
    // the temporary folder is reached through a link.
    auto const real_home = fs::canonical(home);

    EXPECT_EQ(guard_protected_path(home / "docs" / "alias.md", FollowFinalLink::Yes, GuardedUse::Open, env),
        real_home / "Documents" / "real.md");
    // Only the last part stays unresolved: docs becomes Documents, while alias.md remains the
    // link. An operation that acts on the link itself needs this form.
    EXPECT_EQ(guard_protected_path(home / "docs" / "alias.md", FollowFinalLink::No, GuardedUse::Open, env),
        real_home / "Documents" / "alias.md");
    // Neither new nor later exists. new/.. cancels out, and the missing rest is kept behind the
    // resolved part, so a file still to be created gets a full path.
    EXPECT_EQ(guard_protected_path(home / "docs" / "new" / ".." / "later" / "x.md", FollowFinalLink::Yes,
                  GuardedUse::Open, env),
        real_home / "Documents" / "later" / "x.md");
}

TEST_F(PathGuardTest, MovingAFolderThatHoldsALocationIsRefused)
{
    fs::create_directories(home / ".config/google-chrome/Default");
    fs::create_directories(home / ".mozilla/firefox/p");
    struct MoveCase {
        fs::path path;
        bool refused;
    };
    // A move is refused for a folder above a protected place, since moving the parent takes its
    // contents along. Whether the folder exists does not matter: snap and .var/app are not made
    // here. The Default folder is refused for what it may hold, while Preferences inside it is
    // free to move.
    MoveCase const cases[] = {
        { "/", true },
        { top, true },
        { home, true },
        { home / ".config", true },
        { home / ".config/google-chrome", true },
        { home / ".config/google-chrome/Default", true },
        { home / ".mozilla", true },
        { home / "snap", true },
        { home / ".var/app", true },
        { top / "cfg", true },
        { home / "Documents", false },
        { home / ".config/google-chrome/Default/Preferences", false },
        { home / ".config/other-app", false },
        { top / "elsewhere", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(refused(c.path, FollowFinalLink::No, GuardedUse::Move), c.refused);
        // Reading or writing at the same place is not a move.
        EXPECT_FALSE(refused(c.path, FollowFinalLink::No, GuardedUse::Open));
    }
    // A link that leads to the home moves the link, not the home.
    fs::create_directory_symlink(home, top / "home-link");
    EXPECT_FALSE(refused(top / "home-link", FollowFinalLink::No, GuardedUse::Move));
}

TEST_F(PathGuardTest, WithoutAnAbsoluteHomeTheAccountHomeIsGuarded)
{
    auto const account = platform::account_home();
    ASSERT_TRUE(account.has_value());
    // Unset, empty and relative values of HOME name no usable folder, yet the account's home is
    // still guarded. In the fourth case HOME is absolute and lies elsewhere, and the account's
    // home is refused all the same: it is guarded in addition, not only as a fallback.
    for (auto const& variables : std::vector<std::map<std::string, std::string>> {
             {}, { { "HOME", "" } }, { { "HOME", "relative/home" } }, { { "HOME", home.string() } } }) {
        SCOPED_TRACE(variables.empty() ? "unset" : variables.begin()->second);
        auto const lookup = fixed_environment(variables);
        auto const verdict = guard_protected_path(fs::path(*account) / ".ssh" / "id_rsa", FollowFinalLink::Yes,
            GuardedUse::Open, lookup);
        ASSERT_FALSE(verdict.has_value());
        EXPECT_EQ(verdict.error(), kProtectedLocationRefusal);
    }
}

TEST_F(PathGuardTest, PathsNoSystemCallWouldTakeAsTheyAreAreRefused)
{
    // The zero byte is added as a counted string, because a literal turned into a string would end
    // at it. A system call would stop reading there and see only .ssh, so the text judged and the
    // path used would differ.
    std::string const with_nul = (home / ".ssh").string() + std::string(1, '\0') + "/id_rsa";
    EXPECT_FALSE(guard_protected_path(with_nul, FollowFinalLink::Yes, GuardedUse::Open, env).has_value());
    // A single part, one byte over the limit. Both checks ask only for a refusal, not for a
    // certain reason.
    auto const long_path = home / std::string(kMaxNameBytes + 1, 'a');
    EXPECT_FALSE(guard_protected_path(long_path, FollowFinalLink::Yes, GuardedUse::Open, env).has_value());
}

// ---------------------------------------------------------------------------
// The commands through the dispatcher, in a temporary home.

class FsCommandsTest : public ::testing::Test {
protected:
    FsCommandsTest()
        : runtime(rt::Runtime::Options { .workers = 1 })
        , dispatcher(std::make_shared<Dispatcher>(runtime))
    {
        register_fs_commands(*dispatcher);
        test::route_invokes(app, dispatcher);
        fs::create_directories(docs);
    }

    std::pair<bool, Json> call(std::string const& command, Json args)
    {
        auto result = app.invoke("main", command, std::move(args));
        EXPECT_TRUE(result.wait_for(5s)) << command;
        return { result.ok(), result.value() };
    }

    // These two build the pair that call returns, so one comparison checks flag and value
    // together. answer(nullptr) stands for a command that succeeds with nothing to report.
    static std::pair<bool, Json> answer(Json value) { return { true, std::move(value) }; }
    static std::pair<bool, Json> failure(std::string text) { return { false, Json(std::move(text)) }; }

    test::TempHome temp_home;
    // home is built from temp_home and docs from home, so these three must keep their order. The
    // constructor body relies on docs when it makes the folder.
    fs::path home = temp_home.root() / "home";
    fs::path docs = home / "Documents";
    rt::Runtime runtime;
    std::shared_ptr<Dispatcher> dispatcher;
    shell::MemoryShell app;
};

TEST_F(FsCommandsTest, GuardedCommandsRefuseAndTouchNothing)
{
    write_text(home / ".aws" / "credentials", "secret");
    fs::create_directory_symlink(home / ".aws", docs / "aws");
    auto const refusal = failure(std::string(kProtectedLocationRefusal));
    auto const secret = (docs / "aws" / "credentials").string();
    auto const inside = (home / ".aws" / "credentials").string();

    EXPECT_EQ(call("fs_read_text", { { "filePath", secret } }), refusal);
    EXPECT_EQ(call("fs_read_binary", { { "filePath", secret } }), refusal);
    EXPECT_EQ(call("fs_write_text", { { "filePath", secret }, { "contents", "x" } }), refusal);
    EXPECT_EQ(call("fs_write_binary", { { "filePath", inside }, { "data", { 1 } } }), refusal);
    EXPECT_EQ(call("fs_write_text", { { "filePath", (home / ".ssh" / "new" / "key").string() }, { "contents", "x" } }),
        refusal);
    EXPECT_EQ(call("fs_trash", { { "targetPath", inside } }), refusal);
    EXPECT_EQ(call("fs_rename", { { "oldPath", inside }, { "newPath", (docs / "stolen").string() } }), refusal);
    // Both ends of a rename are guarded. docs/x does not exist, yet the refusal comes back and not
    // a missing-file error, so the guard runs before the move is tried.
    EXPECT_EQ(call("fs_rename", { { "oldPath", (docs / "x").string() }, { "newPath", (home / ".ssh" / "x").string() } }),
        refusal);
    EXPECT_EQ(read_text(home / ".aws" / "credentials"), "secret");
    // An allowed write makes missing parent folders, so this shows that the refused one stopped
    // before that step.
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
    // The bytes include zero, a line feed and values above 127, which handling them as text could
    // cut short or change.
    EXPECT_EQ(call("fs_write_binary", { { "filePath", binary.string() }, { "data", { 0, 255, 10, 128 } } }),
        answer(nullptr));
    auto const [ok, bytes] = call("fs_read_binary", { { "filePath", binary.string() } });
    ASSERT_TRUE(ok);
    ASSERT_TRUE(bytes.is_binary());
    EXPECT_EQ(bytes.get_binary(), (std::vector<std::uint8_t> { 0, 255, 10, 128 }));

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
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(real, docs / "alias.md");

    EXPECT_EQ(call("fs_write_text", { { "filePath", (docs / "alias.md").string() }, { "contents", "new" } }),
        answer(nullptr));
    // Renaming a new file over the given path would turn alias.md into a plain file; the write has
    // to act on the link's target instead.
    EXPECT_TRUE(fs::is_symlink(docs / "alias.md"));
    EXPECT_EQ(read_text(real), "new");
    // Owner read and write plus group read is 0400 + 0200 + 0040 = 0640. The write must keep this
    // and not leave the mode a new file would get.
    EXPECT_EQ(mode_of(real), 0640u);

    write_text(docs / "run.sh", "#!/bin/sh\n");
    fs::permissions(docs / "run.sh", fs::perms::owner_all);
    EXPECT_EQ(call("fs_write_text", { { "filePath", (docs / "run.sh").string() }, { "contents", "#!/bin/sh\ntrue\n" } }),
        answer(nullptr));
    EXPECT_EQ(mode_of(docs / "run.sh"), 0700u);
}

TEST_F(FsCommandsTest, TextReadsDecodeLegacyEncodings)
{
    fs::copy_file(fs::path(QV_TESTDATA_DIR) / "encodings" / "windows1252_quotes.txt", docs / "old.txt");
    fs::copy_file(fs::path(QV_TESTDATA_DIR) / "encodings" / "utf16le_bom.txt", docs / "wide.txt");
    EXPECT_EQ(call("fs_read_text", { { "filePath", (docs / "old.txt").string() } }),
        answer("She said “I’ll be there at noon” – and she was.\nThe café was closed, so we waited outside…\n"));
    // The expected text begins with its first letter, so a byte order mark must not be passed on
    // as part of it.
    EXPECT_EQ(call("fs_read_text", { { "filePath", (docs / "wide.txt").string() } }), answer("Grüße “aus” Köln\n"));
}

TEST_F(FsCommandsTest, FailuresReachTheWindowAsTheirSentences)
{
    write_text(docs / "file.txt", "kept");
    auto const missing = (docs / "missing.txt").string();
    EXPECT_EQ(call("fs_read_text", { { "filePath", missing } }), failure("No such file or directory (os error 2)"));
    EXPECT_EQ(call("fs_read_binary", { { "filePath", docs.string() } }), failure("Is a directory (os error 21)"));
    EXPECT_EQ(call("fs_write_binary", { { "filePath", missing }, { "data", "abc" } }),
        failure("invalid args `data` for command `fs_write_binary`: invalid type: string \"abc\", expected a sequence"));
    EXPECT_EQ(call("fs_write_binary", { { "filePath", missing }, { "data", { 256 } } }),
        failure("invalid args `data` for command `fs_write_binary`: invalid value: integer `256`, expected u8"));
    // A file in the way of the parent folder.
    EXPECT_EQ(call("fs_write_text", { { "filePath", (docs / "file.txt" / "x").string() }, { "contents", "" } }),
        failure("Not a directory (os error 20)"));
    // Both writes with bad data named this path, so rejected arguments leave no file behind. 256
    // is one above what a byte can hold.
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(FsCommandsTest, CreateCommandsNeverOverwrite)
{
    auto const file = docs / "a" / "b" / "new.txt";
    EXPECT_EQ(call("fs_create_file", { { "filePath", file.string() } }), answer(nullptr));
    EXPECT_EQ(fs::file_size(file), 0u);
    // The file gets content first, so that a second create that emptied it would show.
    write_text(file, "content");
    EXPECT_EQ(call("fs_create_file", { { "filePath", file.string() } }), failure("File exists (os error 17)"));
    EXPECT_EQ(read_text(file), "content");

    // The doubled slash has to come back in the message unchanged, since the path is quoted as it
    // was given. The path is a file here, which blocks the command just as a folder does.
    auto const given = docs.string() + "/a//b/new.txt";
    EXPECT_EQ(call("fs_create_dir", { { "dirPath", given } }), failure("Already exists: " + given));
    EXPECT_EQ(call("fs_create_dir", { { "dirPath", (docs / "x" / "y").string() } }), answer(nullptr));
    EXPECT_TRUE(fs::is_directory(docs / "x" / "y"));
    EXPECT_EQ(call("fs_create_dir", { { "dirPath", (docs / "x").string() } }),
        failure("Already exists: " + (docs / "x").string()));

    EXPECT_EQ(call("fs_ensure_dir", { { "dirPath", (docs / "x").string() } }), answer(nullptr));
    EXPECT_EQ(call("fs_ensure_dir", { { "dirPath", (docs / "p" / "q").string() } }), answer(nullptr));
    EXPECT_TRUE(fs::is_directory(docs / "p" / "q"));
    // fs_ensure_dir accepts an existing folder but not a file in its place, and then gives the
    // system's sentence, where fs_create_dir has a sentence of its own.
    EXPECT_EQ(call("fs_ensure_dir", { { "dirPath", file.string() } }), failure("File exists (os error 17)"));
}

TEST_F(FsCommandsTest, RenameMovesButNeverReplaces)
{
    write_text(docs / "a.md", "a");
    write_text(docs / "b.md", "b");
    auto const b = (docs / "b.md").string();
    // A plain POSIX rename would replace b.md without a word; here the call fails and both files
    // keep their text.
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
    EXPECT_TRUE(fs::is_symlink(docs / "moved.md"));
    EXPECT_EQ(read_text(docs / "b.md"), "b");
}

TEST_F(FsCommandsTest, TrashMovesToTheHomeTrashAndRepeatsQuietly)
{
    write_text(docs / "old.md", "bye");
    auto const path = (docs / "old.md").string();
    EXPECT_EQ(call("fs_trash", { { "targetPath", path } }), answer(nullptr));
    // The item is already gone, and in the next call even its folder is missing; both count as
    // success, so a request can be repeated.
    EXPECT_EQ(call("fs_trash", { { "targetPath", path } }), answer(nullptr));
    EXPECT_EQ(call("fs_trash", { { "targetPath", (docs / "gone" / "deeper.md").string() } }), answer(nullptr));

    auto const trash = temp_home.data() / "Trash";
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_text(trash / "files" / "old.md"), "bye");
    // The stored path is the resolved one. The item itself has left, so the folder is resolved and
    // the name added to it.
    EXPECT_TRUE(read_text(trash / "info" / "old.md.trashinfo").starts_with("[Trash Info]\nPath=" + fs::canonical(docs).string() + "/old.md\n"));
}

TEST_F(FsCommandsTest, TrashFailureKeepsTheItemAndSaysSo)
{
    // No trash can be made at the top of /proc; the reason after the last
    // colon is the system's and depends on who runs the test.
    auto const [ok, error] = call("fs_trash", { { "targetPath", "/proc/version" } });
    EXPECT_FALSE(ok);
    ASSERT_TRUE(error.is_string());
    EXPECT_TRUE(error.get<std::string>().starts_with("Error during a `trash` operation: could not move /proc/version "
                                                     "to the trash: no trash folder can be made in /proc: "))
        << error;
    // A failed move must not end in a deletion: the item is still where it was.
    EXPECT_TRUE(fs::exists("/proc/version"));
}

} // namespace
