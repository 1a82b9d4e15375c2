/*
 * Checks which paths the guard functions refuse and which error text they give. The fixture builds
 * a home folder inside a temporary one and names it in a fixed environment, so most tests never
 * depend on the real user's files. Tables of paths with expected verdicts are run through the
 * guards for credential locations, start-up locations and paths taken from data, with symbolic and
 * hard links set up on disk first. A verdict holds a value when the path is allowed and an error
 * text when it is refused. The last tests cover kernel files, devices and pipes and need no home
 * folder.
 */
#include "platform/path_guard.h"

#include "base/path_text.h"
#include "platform/app_dirs.h"
#include "support/text_files.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace quorval;
using namespace quorval::platform;
namespace fs = std::filesystem;

namespace {

using test::write_text;

// Each test has a home folder of its own, named in a fixed environment.
class PathGuardTest : public ::testing::Test {
protected:
    PathGuardTest()
    {
        // The two XDG folders sit beside the home and not at their usual places below it. This
        // lets the tables show that both the default places, such as .config, and the configured
        // ones are guarded at once.
        home = top / "home";
        fs::create_directories(home / "Documents");
        env = fixed_environment({ { "HOME", home.string() }, { "XDG_CONFIG_HOME", (top / "cfg").string() },
            { "XDG_DATA_HOME", (top / "data").string() } });
    }
    // Turns a verdict into a bool and also insists on the credential refusal text, so a path
    // refused for some other reason fails the test even where a refusal is expected.
    bool refused(fs::path const& path, FollowFinalLink follow = FollowFinalLink::Yes,
        GuardedUse use = GuardedUse::Open) const
    {
        auto const verdict = guard_protected_path(path, follow, use, env);
        if (!verdict) {
            EXPECT_EQ(verdict.error(), kProtectedLocationRefusal);
        }
        return !verdict.has_value();
    }

    test::TempFolder temp { "quorval-guard" };
    // Initialised from `temp`, so it must stay declared after it.
    fs::path top = temp.path();
    fs::path home;
    EnvLookup env;
};

struct GuardCase {
    char const* path; // Below the home folder, "$" for the temporary top folder.
    bool refused;
};

// The rows pin the matching rules. Names compare whole and without regard to case, so .SSH is
// refused and .sshfoo is not. Dot segments are resolved even through missing folders:
// missing/deeper/../../.ssh/x becomes .ssh/x. Some locations cover a whole folder, others only
// certain files in a profile, which is why Login Data is refused below Default but not directly in
// the browser's folder. The last row shows that .ssh counts only below the home.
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
    { ".config/gh/hosts.yml", true },
    { "$/cfg/gh/hosts.yml", true },
    { ".config/gh/config.yml", false },
    { "Documents/notes.md", false },
    { "$/elsewhere/.ssh/id_rsa", false },
};

TEST_F(PathGuardTest, RefusesCredentialLocationsWhetherTheyExistOrNot)
{
    // Goes through the table without the folders first, since those made for the second pass stay.
    // A location is guarded by its name, so a file that is yet to be created there is refused as
    // well.
    for (bool const exists : { false, true }) {
        if (exists) {
            for (char const* folder : { ".ssh", ".gnupg", ".aws", ".config/google-chrome/Default", ".mozilla/firefox/p" })
                fs::create_directories(home / folder);
        }
        for (auto const& c : kGuardCases) {
            std::string_view const text = c.path;
            // The "$/" prefix is cut off by substr(2), so "$/cfg/gh/hosts.yml" becomes top /
            // "cfg/gh/hosts.yml". The remaining rows start at the home.
            auto const path = text.starts_with("$/") ? top / text.substr(2) : home / text;
            SCOPED_TRACE(::testing::Message() << path << (exists ? " (folders made)" : ""));
            EXPECT_EQ(refused(path), c.refused);
        }
    }
}

TEST_F(PathGuardTest, LinksAreJudgedByBothEnds)
{
    fs::create_directories(home / ".aws");
    // Also brings .ssh into being, which the link made inside that folder further down relies on.
    write_text(home / ".ssh" / "id_rsa", "secret");
    fs::create_directory_symlink(home / ".aws", home / "Documents" / "aws-link");
    fs::create_symlink(home / ".ssh" / "id_rsa", home / "Documents" / "key-link");
    // The target doesn't exist, but writing through such a link would create it inside .ssh, so
    // the link is refused like one to an existing key.
    fs::create_symlink(home / ".ssh" / "not-yet", home / "Documents" / "dangling-link");
    fs::create_symlink(home / "Documents", home / ".ssh" / "docs-link");
    fs::create_directory_symlink(home / "Documents", home / "docs");

    EXPECT_TRUE(refused(home / "Documents" / "aws-link" / "credentials"));
    EXPECT_TRUE(refused(home / "Documents" / "key-link"));
    // Refused even when the last link isn't followed: for this use the place the link leads to
    // still counts.
    EXPECT_TRUE(refused(home / "Documents" / "key-link", FollowFinalLink::No));
    EXPECT_TRUE(refused(home / "Documents" / "dangling-link"));
    // A link inside a credential folder that leads out is still in that folder.
    EXPECT_TRUE(refused(home / ".ssh" / "docs-link"));
    EXPECT_TRUE(refused(home / "docs" / ".." / ".ssh" / "x"));
    // The counterpart to the refusals: passing through a link is fine as long as neither end is a
    // credential location.
    EXPECT_FALSE(refused(home / "docs" / "paper.md"));
}

TEST_F(PathGuardTest, CredentialFolderThatIsALinkProtectsWhereItLeads)
{
    fs::create_directories(top / "vault" / "ssh");
    fs::create_directory_symlink(top / "vault" / "ssh", home / ".ssh");
    // The path has no .ssh in it. It is refused because the guard also resolves the credential
    // folder itself, here to vault/ssh; the folder's sibling in vault stays open.
    EXPECT_TRUE(refused(top / "vault" / "ssh" / "id_rsa"));
    EXPECT_FALSE(refused(top / "vault" / "other"));
}

TEST_F(PathGuardTest, AllowedPathsResolveToWhereTheOperationActs)
{
    write_text(home / "Documents" / "real.md", "x");
    fs::create_symlink(home / "Documents" / "real.md", home / "Documents" / "alias.md");
    fs::create_directory_symlink(home / "Documents", home / "docs");
    // Allowed verdicts carry resolved paths, and the temporary folder may itself be reached
    // through a link, so the expected paths start from the canonical home.
    auto const real_home = fs::canonical(home);

    // With Yes, both the folder link and the file link are resolved, which gives
    // Documents/real.md. With No, below, the folder link is still resolved but the last name is
    // kept, as the operation acts on the link itself.
    EXPECT_EQ(guard_protected_path(home / "docs" / "alias.md", FollowFinalLink::Yes, GuardedUse::Open, env),
        real_home / "Documents" / "real.md");
    EXPECT_EQ(guard_protected_path(home / "docs" / "alias.md", FollowFinalLink::No, GuardedUse::Open, env),
        real_home / "Documents" / "alias.md");
    // Neither `new` nor `later` exists. The missing `new` is cancelled by the ".." after it, and
    // the rest is kept as written, so a path for a file yet to be made still gets a full answer.
    EXPECT_EQ(guard_protected_path(home / "docs" / "new" / ".." / "later" / "x.md", FollowFinalLink::Yes,
                  GuardedUse::Open, env),
        real_home / "Documents" / "later" / "x.md");
}

// A move takes along everything below the folder, so with GuardedUse::Move the parents of a
// location are refused too, up to the root. Several refused rows, such as snap and .var/app, don't
// exist on disk, so the parents are also judged by name.
TEST_F(PathGuardTest, MovingAFolderThatHoldsALocationIsRefused)
{
    fs::create_directories(home / ".config/google-chrome/Default");
    fs::create_directories(home / ".mozilla/firefox/p");
    struct MoveCase {
        fs::path path;
        bool refused;
    };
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
        // Moves are judged without following the last link, because renaming a link leaves its
        // target where it is. The link to the home at the end of this test depends on that.
        EXPECT_EQ(refused(c.path, FollowFinalLink::No, GuardedUse::Move), c.refused);
        // Reading or writing at the same place is not a move.
        EXPECT_FALSE(refused(c.path, FollowFinalLink::No, GuardedUse::Open));
    }
    // A link that leads to the home moves the link, not the home.
    fs::create_directory_symlink(home, top / "home-link");
    EXPECT_FALSE(refused(top / "home-link", FollowFinalLink::No, GuardedUse::Move));
}

TEST_F(PathGuardTest, WritesIntoStartUpLocationsAreRefused)
{
    fs::create_directories(home / ".config/autostart");
    fs::create_directories(home / "Documents/notes");
    // A link in the documents that leads into the shell's start-up file.
    fs::create_symlink(home / ".bashrc", home / "Documents/notes.md");
    // The extent tells what a write brings into being. Entry is the named path alone; Tree is a
    // folder with contents not known beforehand, so it is refused if a start-up location could lie
    // below it. That is why .config is refused as a Tree and allowed as an Entry.
    struct StartupCase {
        fs::path path;
        WrittenExtent extent;
        bool refused;
    };
    // Matching follows the credential table: .BASHRC is refused despite its case, .profile.d is a
    // different name and allowed, and both the default and the XDG folders count.
    // Documents/notes.md is refused for where it leads, although .bashrc itself was never created.
    StartupCase const cases[] = {
        { home / ".profile", WrittenExtent::Entry, true },
        { home / ".BASHRC", WrittenExtent::Entry, true },
        { home / ".zshrc", WrittenExtent::Entry, true },
        { home / ".xsessionrc", WrittenExtent::Entry, true },
        { home / ".config/autostart/evil.desktop", WrittenExtent::Entry, true },
        { home / ".config/systemd/user/evil.service", WrittenExtent::Entry, true },
        { home / ".config/environment.d/10-path.conf", WrittenExtent::Entry, true },
        { home / ".local/share/applications/x.desktop", WrittenExtent::Entry, true },
        { top / "cfg/autostart/evil.desktop", WrittenExtent::Entry, true },
        { top / "data/applications/x.desktop", WrittenExtent::Entry, true },
        { home / "Documents/notes.md", WrittenExtent::Entry, true },
        // A folder that would come to hold one, made whole by a clone.
        { home / ".config", WrittenExtent::Tree, true },
        { home / ".local", WrittenExtent::Tree, true },
        { home / ".config/systemd", WrittenExtent::Tree, true },
        { home / ".config", WrittenExtent::Entry, false },
        { home / ".profile.d", WrittenExtent::Entry, false },
        { home / "Documents/paper.docx", WrittenExtent::Entry, false },
        { home / "Documents/notes", WrittenExtent::Tree, false },
        { home / ".config/other-app/settings.ini", WrittenExtent::Entry, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const verdict = refuse_startup_location(c.path, c.extent, env);
        // Compares the verdict first and its text afterwards, so error() is read only when there
        // is one.
        EXPECT_EQ(!verdict.has_value(), c.refused);
        if (!verdict) {
            EXPECT_EQ(verdict.error(), kStartupLocationRefusal);
        }
    }
}

TEST_F(PathGuardTest, APathFromDataMustStayInsideItsFolder)
{
    auto const universe = home / "Papers";
    fs::create_directories(universe / "paper");
    write_text(universe / "paper/notes.md", "mine");
    write_text(home / "Documents/elsewhere.md", "not the universe's");
    fs::create_directories(home / ".ssh");
    write_text(home / ".ssh/id_rsa", "secret");
    // The links lie inside the folder but lead to a credential file, a plain file elsewhere, a
    // kernel file and another folder. Judged by the written path alone, they would all pass.
    fs::create_symlink(home / ".ssh/id_rsa", universe / "paper/key.md");
    fs::create_symlink(home / "Documents/elsewhere.md", universe / "paper/out.md");
    fs::create_symlink("/proc/self/environ", universe / "paper/environ.md");
    fs::create_directory_symlink(home / "Documents", universe / "docs");
    // Opening a pipe for reading normally blocks until a writer appears, so a pipe is refused even
    // though it really lies inside the folder.
    ASSERT_EQ(::mkfifo((universe / "paper/pipe.md").c_str(), 0600), 0);
    struct DataCase {
        fs::path path;
        DataUse use;
        char const* refusal; // A start of the sentence; nullptr: allowed.
    };
    // The resolved place decides, not the spelling: a ".." that comes back into the folder is
    // allowed, one that leaves it is refused. The folder itself is no valid target, and a relative
    // path is refused even if a file of that name exists below the folder. A file still to be
    // written may be missing.
    DataCase const cases[] = {
        { universe / "paper/notes.md", DataUse::Read, nullptr },
        { universe / "paper/new.md", DataUse::Write, nullptr },
        { universe / "paper/../paper/notes.md", DataUse::Read, nullptr },
        { universe / "paper/out.md", DataUse::Read, "access denied: \"" },
        { universe / "docs/elsewhere.md", DataUse::Write, "access denied: \"" },
        { universe / "../Documents/elsewhere.md", DataUse::Read, "access denied: \"" },
        { universe, DataUse::Read, "access denied: \"" },
        { universe / "paper/key.md", DataUse::Read, "access denied: \"" },
        { universe / "paper/environ.md", DataUse::Read, "access denied: \"" },
        { universe / "paper/pipe.md", DataUse::Read, "access denied: \"" },
        { "paper/notes.md", DataUse::Read, "access denied: \"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const verdict = guard_path_from_data(c.path, universe, c.use, env);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(verdict.has_value()) << verdict.error();
        } else {
            // Stops the test here on failure, since error() must not be read from a verdict that
            // holds a value.
            ASSERT_FALSE(verdict.has_value());
            EXPECT_TRUE(verdict.error().starts_with(c.refusal)) << verdict.error();
        }
    }
    // Inside the folder, where a link points decides: the credential guard
    // still holds when a universe holds a link to its own credential folder.
    auto const inside_home = guard_path_from_data(home / ".ssh/id_rsa", home, DataUse::Read, env);
    ASSERT_FALSE(inside_home.has_value());
    EXPECT_EQ(inside_home.error(), kProtectedLocationRefusal);
    auto const startup = guard_path_from_data(home / ".profile", home, DataUse::Write, env);
    ASSERT_FALSE(startup.has_value());
    EXPECT_EQ(startup.error(), kStartupLocationRefusal);
    // Start-up files are closed to writing only, so the path refused just above is allowed for
    // DataUse::Read.
    EXPECT_TRUE(guard_path_from_data(home / ".profile", home, DataUse::Read, env).has_value());
}

TEST_F(PathGuardTest, WithoutAnAbsoluteHomeTheAccountHomeIsGuarded)
{
    auto const account = platform::account_home();
    ASSERT_TRUE(account.has_value());
    // HOME is unset, empty, relative and finally a different absolute folder. The last row shows
    // that the account's home is guarded in addition to the one HOME names, and not just as a
    // fallback.
    for (auto const& variables : std::vector<std::map<std::string, std::string>> {
             {}, { { "HOME", "" } }, { { "HOME", "relative/home" } }, { { "HOME", home.string() } } }) {
        // begin() may only be read when the map has an entry, hence the separate label for the
        // unset case.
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
    // A system call stops at the NUL and would act on .ssh, not on the path that was checked. The
    // NUL is added as a string of length one, because a literal would be cut off at it.
    std::string const with_nul = (home / ".ssh").string() + std::string(1, '\0') + "/id_rsa";
    EXPECT_FALSE(guard_protected_path(with_nul, FollowFinalLink::Yes, GuardedUse::Open, env).has_value());
    // One byte over the limit for a single name. Only the refusal is checked here, not its text,
    // so the guard is called directly and not through refused().
    auto const long_path = home / std::string(kMaxNameBytes + 1, 'a');
    EXPECT_FALSE(guard_protected_path(long_path, FollowFinalLink::Yes, GuardedUse::Open, env).has_value());
}

// A hard link is a second name for the same file, and its path gives no hint of that, so the guard
// has to recognise the file itself. The originals cover a plain folder, a browser profile, an XDG
// folder and a file nested deeper in a profile.
TEST_F(PathGuardTest, AHardLinkToACredentialFileIsRefusedLikeTheFile)
{
    write_text(home / ".ssh" / "id_ed25519", "secret key");
    write_text(home / ".config/google-chrome/Default/Login Data", "saved passwords");
    write_text(top / "cfg" / "gh" / "hosts.yml", "oauth_token: gho_x");
    write_text(home / ".mozilla/firefox/p/deeper/key4.db", "key");
    write_text(home / "Documents" / "shared.md", "just notes");
    // Gives the harmless file a second name, so the last row shows that having several names is no
    // reason for refusal by itself.
    fs::create_hard_link(home / "Documents" / "shared.md", home / "Documents" / "shared-too.md");
    struct LinkCase {
        fs::path original;
        char const* link_name;
        bool refused;
    };
    LinkCase const cases[] = {
        { home / ".ssh" / "id_ed25519", "key.txt", true },
        { home / ".config/google-chrome/Default/Login Data", "browser.db", true },
        { top / "cfg" / "gh" / "hosts.yml", "hosts.yml", true },
        { home / ".mozilla/firefox/p/deeper/key4.db", "key4.db", true },
        // Two names, neither in a credential location.
        { home / "Documents" / "shared.md", "shared-three.md", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.link_name);
        auto const link = home / "Documents" / c.link_name;
        // The links stay in Documents between rounds, so each row needs a link name of its own;
        // creating one that exists would throw.
        fs::create_hard_link(c.original, link);
        EXPECT_EQ(refused(link), c.refused);
        // Moving the link is refused like opening it, although the same call would let an ordinary
        // file in Documents be moved.
        EXPECT_EQ(refused(link, FollowFinalLink::No, GuardedUse::Move), c.refused);
        // A symbolic link to the hard link is judged by where it leads.
        fs::create_symlink(link, top / "alias");
        EXPECT_EQ(refused(top / "alias"), c.refused);
        // Frees the name for the next round, as create_symlink throws when it is taken.
        fs::remove(top / "alias");
    }
}

TEST_F(PathGuardTest, AHardLinkBehindALinkInsideACredentialFolderIsNotLookedFor)
{
    // The walk never follows a link inside a location: a link in ~/.ssh to a
    // big folder elsewhere would otherwise make it walk that folder.
    write_text(top / "elsewhere" / "notes.md", "notes");
    fs::create_directories(home / ".ssh");
    fs::create_directory_symlink(top / "elsewhere", home / ".ssh" / "linked");
    // The file now has two names, neither of which really lies in a credential folder. It can be
    // reached through .ssh only by way of the link, and that doesn't count, so the path is
    // allowed.
    fs::create_hard_link(top / "elsewhere" / "notes.md", home / "Documents" / "notes.md");
    EXPECT_FALSE(refused(home / "Documents" / "notes.md"));
}

struct PseudoCase {
    char const* path;
    char const* refusal; // nullptr: allowed.
};

TEST(RefusePseudoFileSystem, KernelFilesAndDevicesAreNoUsersFiles)
{
    test::TempFolder temp("quorval-pseudo");
    write_text(temp / "paper.txt", "words");
    fs::create_symlink("/proc/self/environ", temp / "environ-link.txt");
    fs::create_symlink("/dev/null", temp / "null-link.txt");
    auto const temp_text = temp.path().string();
    // An empty second string means allowed. /proc/self/fd/0 is named as a /proc file whatever
    // standard input is connected to, so the place of the entry decides before its target. A
    // missing file and a folder pass, as this check is only about the kind of file.
    std::vector<std::pair<std::string, std::string>> const cases = {
        { "/proc/self/environ", "a file of the system's /proc file system" },
        { "/proc/version", "a file of the system's /proc file system" },
        { "/proc/self/fd/0", "a file of the system's /proc file system" },
        { "/sys/kernel/mm/transparent_hugepage/enabled", "a file of the system's /sys file system" },
        { temp_text + "/environ-link.txt", "a file of the system's /proc file system" },
        { "/dev/null", "a device" },
        { temp_text + "/null-link.txt", "a device" },
        { temp_text + "/paper.txt", "" },
        { temp_text + "/missing.txt", "" },
        { temp_text, "" },
    };
    for (auto const& [path, what] : cases) {
        SCOPED_TRACE(path);
        auto const verdict = refuse_pseudo_file_system(path);
        if (what.empty()) {
            EXPECT_TRUE(verdict.has_value()) << verdict.error();
            continue;
        }
        ASSERT_FALSE(verdict.has_value());
        // The message quotes the path as it was given, even for a link, while the kind describes
        // what the link leads to.
        EXPECT_EQ(verdict.error(), "access denied: \"" + path + "\" is " + what + ", not a file of yours");
    }
}

TEST(RefusePseudoFileSystem, PipesBehindDevFdAreRefused)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    auto const path = "/dev/fd/" + std::to_string(ends[0]);
    // Asked while both ends are open, because the /dev/fd entry exists only as long as its
    // descriptor does. The ends are closed before the checks, so a failing ASSERT doesn't leave
    // them open.
    auto const verdict = refuse_pseudo_file_system(path);
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_FALSE(verdict.has_value());
    // Only the start of the sentence is pinned; how the pipe is described after "is" stays open.
    EXPECT_TRUE(verdict.error().starts_with("access denied: \"" + path + "\" is ")) << verdict.error();
}

} // namespace
