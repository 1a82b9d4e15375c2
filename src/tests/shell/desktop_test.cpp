/*
 * Checks how the application fits into a Linux desktop, working on real files and sockets inside a
 * temporary home. The single-instance tests let one process hold both the primary, whose listener
 * thread delivers launches to a LaunchInbox, and the secondary that hands its command line over.
 * Others compare desktop entries, the MIME defaults list and the autostart entry byte for byte
 * with the text they must contain. The last two groups cover saved window geometry and the JSON
 * settings store, which both set a corrupt file aside before they write a new one, under a name
 * that a fixed clock makes predictable.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app_context.h"
#include "base/log_output.h"
#include "shell/desktop/desktop_entry.h"
#include "shell/desktop/json_store.h"
#include "shell/desktop/single_instance.h"
#include "shell/desktop/window_state_file.h"
#include "support/temp_home.h"

using namespace quorval;
using namespace quorval::shell::desktop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened reads as an empty string, so a test that cares about
// the difference has to check for existence as well.
std::string read_all(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_all(fs::path const& file, std::string_view text)
{
    fs::create_directories(file.parent_path());
    // The stream is a temporary that is destroyed at the end of the statement, so the text is
    // flushed and the file closed before the function returns. Earlier content is overwritten.
    std::ofstream(file, std::ios::binary) << text;
}

unsigned mode_of(fs::path const& path)
{
    struct stat info {};
    // lstat() does not follow links, so a symbolic link would show its own mode and not its
    // target's. If the call fails, the zeroed struct gives mode 0 after the failure is reported.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Collects what a primary instance receives, on its listener thread.
class LaunchInbox {
public:
    // The callback holds a pointer to this inbox and runs on the listener thread, so the inbox
    // must outlive the instance. Tests declare the inbox first for that reason.
    SingleInstance::OnLaunch callback()
    {
        return [this](SecondLaunch launch) {
            std::lock_guard lock(m_mutex);
            m_launches.push_back(std::move(launch));
            m_cv.notify_all();
        };
    }
    bool wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before waiting, so launches that arrived earlier count too. It
        // gives up after five seconds and returns false.
        return m_cv.wait_for(lock, 5s, [&] { return m_launches.size() >= count; });
    }
    std::vector<SecondLaunch> launches()
    {
        // Returns a copy made under the lock, because the listener may still be adding to the
        // list.
        std::lock_guard lock(m_mutex);
        return m_launches;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SecondLaunch> m_launches;
};

// Sends raw bytes to a socket as some other program might.
void send_raw(fs::path const& socket_path, std::string const& bytes)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a
        // closed connection into an error; otherwise SIGPIPE would end the test program.
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // The listener gave up on us, which is what the test wants.
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

class SingleInstanceTest : public ::testing::Test {
protected:
    test::TempHome home;
    // The folder is not created here: in most tests acquire() has to make it, with a mode that the
    // first test checks.
    fs::path folder = home.root() / "run";
};

TEST_F(SingleInstanceTest, ASecondInstanceHandsItsCommandLineToTheFirst)
{
    LaunchInbox inbox;
    auto first = SingleInstance::acquire("app", folder, inbox.callback());
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of((*first)->socket_path()), 0600u);

    // The second instance runs in the same process and finds the first through the socket alone.
    // It passes no callback because a secondary receives no launches.
    auto second = SingleInstance::acquire("app", folder, nullptr);
    ASSERT_TRUE(second.has_value()) << second.error();
    ASSERT_EQ((*second)->role(), SingleInstance::Role::Secondary);
    // The arguments include a non-ASCII letter as UTF-8 bytes, a space and double quotes, so they
    // only arrive equal if the message encoding preserves all of these.
    SecondLaunch const sent { { "/usr/bin/quorval", "orvantis://import?doi=10.1000/x", "--new-window", "caf\xc3\xa9 \"q\"" }, "/home/u/papers" };
    auto handed = (*second)->hand_over(sent);
    ASSERT_TRUE(handed.has_value()) << handed.error();

    // hand_over() returning does not mean that the callback has run on the listener thread, so the
    // test waits before it reads the inbox.
    ASSERT_TRUE(inbox.wait_for(1));
    auto const got = inbox.launches();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, sent.args);
    EXPECT_EQ(got[0].cwd, sent.cwd);
}

TEST_F(SingleInstanceTest, AStaleSocketIsTakenOverAndTheSocketGoesWithThePrimary)
{
    fs::create_directory(folder);
    // Sets the mode explicitly because create_directory() leaves it to the umask, and acquire()
    // refuses a folder whose mode is not 0700.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    // A socket file nobody listens on, as a crashed instance leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (folder / "app.sock").c_str());
    // bind() creates the socket file and close() does not remove it. Without a listener, a
    // connection to it is refused, which is how a leftover differs from a running primary.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(folder / "app.sock"));

    LaunchInbox inbox;
    {
        // The inner scope destroys the primary at its closing brace, so the check that follows
        // sees whether the socket file went with it. The inbox is declared outside so that it
        // outlives the listener.
        auto first = SingleInstance::acquire("app", folder, inbox.callback());
        ASSERT_TRUE(first.has_value()) << first.error();
        EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);
        auto second = SingleInstance::acquire("app", folder, nullptr);
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);
        ASSERT_TRUE((*second)->hand_over({ { "quorval" }, "/" }).has_value());
        EXPECT_TRUE(inbox.wait_for(1));
    }
    EXPECT_FALSE(fs::exists(folder / "app.sock"));
    // With the file gone and no one listening, the next instance becomes the primary again.
    auto again = SingleInstance::acquire("app", folder, nullptr);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ((*again)->role(), SingleInstance::Role::Primary);
}

// Each case builds one unsuitable thing where the folder should be. Mode 0703 gives others write
// and enter rights, 0755 lets them read and enter, and the link is refused even though the folder
// it points to has the right mode.
TEST_F(SingleInstanceTest, RefusesAFolderOthersCouldReach)
{
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> make;
    };
    Case const cases[] = {
        { "group and others may enter", [](fs::path const& p) { fs::create_directory(p); fs::permissions(p, fs::perms(0755), fs::perm_options::replace); } },
        { "others may write", [](fs::path const& p) { fs::create_directory(p); fs::permissions(p, fs::perms(0703), fs::perm_options::replace); } },
        { "a link to a good folder", [](fs::path const& p) {
             auto target = p.parent_path() / "real";
             fs::create_directory(target);
             fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(target, p);
         } },
        { "a plain file", [](fs::path const& p) { write_all(p, "x"); } },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own parent folder, "case0", "case1" and so on, because the link case
        // also creates a folder named "real" next to its target.
        auto const base = home.root() / ("case" + std::to_string(n++));
        fs::create_directory(base);
        auto const target = base / "run";
        c.make(target);
        auto result = SingleInstance::acquire("app", target, nullptr);
        EXPECT_FALSE(result.has_value());
        // For the link case this looks through the link, so it also shows that no socket was made
        // in the folder behind it.
        EXPECT_FALSE(fs::exists(target / "app.sock"));
    }
    auto const shown = home.root() / "shown";
    fs::create_directory(shown);
    fs::permissions(shown, fs::perms(0755), fs::perm_options::replace);
    // The message gives the mode in octal with its leading zero, and names the folder, so that a
    // user can correct it.
    EXPECT_EQ(SingleInstance::acquire("app", shown, nullptr).error(),
        "The folder \"" + shown.string() + "\" has mode 0755 instead of 0700, so it cannot hold the single-instance socket.");
}

TEST_F(SingleInstanceTest, DropsUnreadableAndOversizedMessagesAndKeepsListening)
{
    // Starts before the primary exists so that it also catches what the listener thread logs.
    log::ScopedCapture capture;
    LaunchInbox inbox;
    auto first = SingleInstance::acquire("app", folder, inbox.callback());
    ASSERT_TRUE(first.has_value()) << first.error();
    send_raw((*first)->socket_path(), "not json");
    // This is valid JSON, but "args" is a string where an array is required, so it counts as
    // unreadable just like the text before it. That makes two such log entries, and the oversized
    // message is counted under its own text.
    send_raw((*first)->socket_path(), R"({"args":"quorval","cwd":"/"})");
    send_raw((*first)->socket_path(), std::string(kMaxLaunchMessage + 10, ' '));

    auto second = SingleInstance::acquire("app", folder, nullptr);
    ASSERT_TRUE(second.has_value()) << second.error();
    // A good launch sent last shows that the listener survived the bad ones. The log counts below
    // rely on the earlier connections having been dealt with by the time this one arrives.
    ASSERT_TRUE((*second)->hand_over({ { "quorval", "--new-window" }, "/tmp" }).has_value());
    ASSERT_TRUE(inbox.wait_for(1));
    auto const got = inbox.launches();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, (std::vector<std::string> { "quorval", "--new-window" }));
    EXPECT_EQ(capture.sink().find("dropped a second launch that is not readable").size(), 2u);
    EXPECT_EQ(capture.sink().find("dropped a second launch whose message is too long").size(), 1u);
}

TEST_F(SingleInstanceTest, RefusesAConnectionFromAnotherUser)
{
    // Only root may switch to another user id in the child process.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    log::ScopedCapture capture;
    LaunchInbox inbox;
    auto first = SingleInstance::acquire("app", folder, inbox.callback());
    ASSERT_TRUE(first.has_value()) << first.error();
    // The private folder keeps other users out; a second name for the same
    // socket, in a folder anyone may enter, lets one reach the peer check.
    auto const open_folder = home.root() / "open";
    fs::create_directory(open_folder);
    // Mode 0711 lets others pass through a folder without listing it. Both folders on the way to
    // the second name need it.
    fs::permissions(home.root(), fs::perms(0711), fs::perm_options::replace);
    fs::permissions(open_folder, fs::perms(0711), fs::perm_options::replace);
    auto const door = open_folder / "door.sock";
    // A hard link is a second name for the same inode, so the chmod() below changes the mode seen
    // under both names. The original name stays out of reach because its folder is still 0700.
    ASSERT_EQ(::link((*first)->socket_path().c_str(), door.c_str()), 0);
    ASSERT_EQ(::chmod(door.c_str(), 0666), 0);

    // Built before fork(): the listener makes this a multithreaded process, and after forking one
    // of those the child should keep to plain system calls and not allocate memory.
    std::string const message = launch_message({ { "quorval", "--new-window" }, "/" });
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first, since after setuid() the process no longer has the right
        // to change it. The exit codes tell the failures apart: 10 for switching user, 11 for
        // connecting.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, door.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            ::_exit(11);
        // The result does not matter, because the listener may close the connection before the
        // message is written. The child then leaves through _exit(), which skips the test
        // program's own cleanup.
        [[maybe_unused]] auto sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ::close(fd);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    auto second = SingleInstance::acquire("app", folder, nullptr);
    ASSERT_TRUE(second.has_value()) << second.error();
    // A launch from the right user follows the refused one. Finding only "/own" in the inbox shows
    // that the other user's message was not delivered.
    ASSERT_TRUE((*second)->hand_over({ { "quorval" }, "/own" }).has_value());
    ASSERT_TRUE(inbox.wait_for(1));
    auto const got = inbox.launches();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cwd, "/own");
    auto const refused = capture.sink().find("refused a single-instance connection from another user");
    ASSERT_EQ(refused.size(), 1u);
    // Asserted before the next line dereferences the pointer.
    ASSERT_NE(refused[0].field("uid"), nullptr);
    EXPECT_EQ(*refused[0].field("uid"), "65534");
}

TEST(SingleInstanceFolder, UsesTheRuntimeFolderWhenItIsAbsolute)
{
    auto const env_with = [](std::optional<std::string> runtime) {
        return [runtime](std::string_view name) -> std::optional<std::string> {
            return name == "XDG_RUNTIME_DIR" ? runtime : std::nullopt;
        };
    };
    auto const fallback = fs::path("/tmp") / ("quorval-" + std::to_string(::geteuid()));
    EXPECT_EQ(SingleInstance::default_folder(env_with("/run/user/1000")), fs::path("/run/user/1000/quorval"));
    // A relative path is treated like an unset or empty variable: all three lead to the folder
    // under /tmp that carries the user id.
    EXPECT_EQ(SingleInstance::default_folder(env_with("run/user")), fallback);
    EXPECT_EQ(SingleInstance::default_folder(env_with("")), fallback);
    EXPECT_EQ(SingleInstance::default_folder(env_with(std::nullopt)), fallback);
}

TEST(LaunchMessage, AcceptsOnlyArgumentsAndAFolder)
{
    struct Case {
        std::string_view text;
        bool ok;
    };
    // The order of the keys is free and an empty argument list is valid, but both keys are
    // required, each argument has to be a string, and the outer value must be an object.
    Case const cases[] = {
        { R"({"args":["quorval","x"],"cwd":"/"})", true },
        { R"({"cwd":"/","args":[]})", true },
        { R"({"args":["quorval"]})", false },
        { R"({"args":["quorval",1],"cwd":"/"})", false },
        { R"({"args":["quorval"],"cwd":null})", false },
        { R"(["quorval"])", false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_launch_message(c.text).has_value(), c.ok);
    }
}

TEST(DesktopExec, QuotesArgumentsAsDesktopEntriesRequire)
{
    struct Case {
        std::string_view argument;
        std::string_view want; // As written in the file.
    };
    // Two layers of escaping add up. Inside the quotes, a double quote, backtick, dollar sign or
    // backslash gets a backslash, and then the entry file's own string rules double each
    // backslash: a"b becomes a\"b and is written as a\\"b, while a\b ends up with four
    // backslashes. A percent sign is doubled because a single one starts a field code, but it does
    // not call for quotes by itself.
    Case const cases[] = {
        { "/usr/bin/quorval", "/usr/bin/quorval" },
        { "--start-hidden", "--start-hidden" },
        { "/opt/My Apps/quorval", R"("/opt/My Apps/quorval")" },
        { "/opt/it's", R"("/opt/it's")" },
        { R"(/opt/a"b)", R"("/opt/a\\"b")" },
        { R"(/opt/a\b)", R"("/opt/a\\\\b")" },
        { "/opt/$HOME", R"("/opt/\\$HOME")" },
        { "/opt/`x`", R"("/opt/\\`x\\`")" },
        { "/opt/100%", "/opt/100%%" },
        { "/opt/100% sure", R"("/opt/100%% sure")" },
        { "/opt/a\tb", R"("/opt/a\tb")" },
        { "/opt/a\nb", R"("/opt/a\nb")" },
        { "", R"("")" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(quote_exec_argument(c.argument), c.want);
    }
    // The byte 0xff cannot occur in UTF-8, and a command line holding it is reported as an error
    // instead of being written.
    std::vector<std::string> const bad { "/opt/\xff" };
    EXPECT_FALSE(exec_line(bad).has_value());
}

TEST(MimeAppsList, SetsTheDefaultAndKeepsEveryOtherLine)
{
    struct Case {
        char const* name;
        std::string_view before;
        std::string_view after;
    };
    // The new line goes at the end of the [Default Applications] group, ahead of the blank line
    // that separates the next group, and a missing group is appended. An existing entry is
    // replaced where it stands and further ones for the same type are dropped. The same key under
    // [Added Associations] belongs to another group and stays.
    Case const cases[] = {
        { "empty file", "", "[Default Applications]\nx-scheme-handler/orvantis=q.desktop\n" },
        { "other groups only",
            "[Added Associations]\ntext/plain=gedit.desktop;\n",
            "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\nx-scheme-handler/orvantis=q.desktop\n" },
        { "group followed by another",
            "# mine\n[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nx-scheme-handler/orvantis=old.desktop;\n",
            "# mine\n[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/orvantis=q.desktop\n\n[Added Associations]\nx-scheme-handler/orvantis=old.desktop;\n" },
        { "replaces the type's entries, spaces around = included",
            "[Default Applications]\nx-scheme-handler/orvantis = old.desktop\ntext/html=firefox.desktop\nx-scheme-handler/orvantis=older.desktop\n",
            "[Default Applications]\nx-scheme-handler/orvantis=q.desktop\ntext/html=firefox.desktop\n" },
        { "no final line break", "[Default Applications]\ntext/html=firefox.desktop",
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/orvantis=q.desktop\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_default_application(c.before, "x-scheme-handler/orvantis", "q.desktop"), c.after);
    }
}

TEST(UrlScheme, ReadsTheSchemeOfAbsoluteUrlsOnly)
{
    struct Case {
        std::string_view url;
        std::optional<std::string> want;
    };
    // A scheme starts with a letter, goes on with letters, digits, plus, dot or minus, and ends at
    // the first colon. It is returned in lower case, so "ORVANTIS:widget" matches the registered
    // name. Options and file paths give no value.
    Case const cases[] = {
        { "orvantis://import?x=1", "orvantis" },
        { "ORVANTIS:widget", "orvantis" },
        { "web+x.y-z:1", "web+x.y-z" },
        { "--new-window", std::nullopt },
        { "/home/u/paper.pdf", std::nullopt },
        { "1abc://x", std::nullopt },
        { ":x", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_scheme(c.url), c.want);
    }
}

TEST(DesktopDeepLinks, RegistersTheSchemeHandlerForTheUser)
{
    test::TempHome home;
    // Begins with a default the user already has, which has to survive the registration.
    write_all(home.config() / "mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n");
    std::vector<fs::path> refreshed;
    DeepLinkOptions options;
    options.folders = XdgFolders { home.data(), home.config() };
    options.program = "/opt/Quorval App/quorval";
    // Records the folder instead of rebuilding a real cache, so the test can count the refreshes.
    options.refresh = [&](fs::path const& folder) { refreshed.push_back(folder); };
    DesktopDeepLinks links(DesktopDeepLinks::schemes_from(make_app_context()), nullptr, options);
    EXPECT_EQ(links.schemes(), std::vector<std::string> { "orvantis" });

    ASSERT_TRUE(links.register_schemes().has_value());
    // The space in the program path forces the quotes in Exec. The %u after them is a field code
    // that the launcher replaces by the link, so it is neither quoted nor doubled.
    EXPECT_EQ(read_all(home.data() / "applications" / "orvantis-quorval.desktop"),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quorval\n"
        "Exec=\"/opt/Quorval App/quorval\" %u\n"
        "MimeType=x-scheme-handler/orvantis;\n"
        "NoDisplay=true\n"
        "Terminal=false\n");
    EXPECT_EQ(read_all(home.config() / "mimeapps.list"),
        "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/orvantis=orvantis-quorval.desktop\n");
    EXPECT_EQ(refreshed, std::vector<fs::path> { home.data() / "applications" });

    // Every start registers again; the list does not grow, and an unchanged
    // entry does not rebuild the cache.
    ASSERT_TRUE(links.register_schemes().has_value());
    EXPECT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(read_all(home.config() / "mimeapps.list"),
        "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/orvantis=orvantis-quorval.desktop\n");
}

TEST(DesktopDeepLinks, WritesThroughALinkedMimeAppsList)
{
    test::TempHome home;
    auto const real = home.root() / "dotfiles" / "mimeapps.list";
    write_all(real, "");
    // Replacing the file by renaming a new one over this path would turn the link into a plain
    // file. The checks below want the link kept and the text written to its target.
    fs::create_symlink(real, home.config() / "mimeapps.list");
    auto registered = register_url_schemes({ home.data(), home.config() }, "/usr/bin/quorval",
        std::vector<std::string> { "orvantis" }, nullptr);
    ASSERT_TRUE(registered.has_value()) << registered.error();
    EXPECT_TRUE(fs::is_symlink(home.config() / "mimeapps.list"));
    EXPECT_EQ(read_all(real), "[Default Applications]\nx-scheme-handler/orvantis=orvantis-quorval.desktop\n");
}

TEST(DesktopDeepLinks, AnnouncesAndKeepsTheCurrentLink)
{
    std::vector<std::pair<std::string, Json>> announced;
    DesktopDeepLinks links({ "orvantis" }, [&](std::string const& event, Json const& payload) {
        announced.emplace_back(event, payload);
    });
    EXPECT_FALSE(links.current().has_value());

    std::vector<std::string> const start_hidden { "--start-hidden" };
    // An argument that is not a link of a known scheme is ignored, so nothing is announced.
    links.take_start_arguments(start_hidden);
    EXPECT_TRUE(announced.empty());

    std::vector<std::string> const with_link { "Orvantis://widget?id=3" };
    links.take_start_arguments(with_link);
    // The scheme is matched without regard to case, but the link is kept exactly as it was given.
    EXPECT_EQ(links.current(), with_link);

    links.announce({ "orvantis://import?a=1", "orvantis://oauth/quorval" });
    // A new announcement replaces the current links completely; the one from the start arguments
    // is no longer included.
    EXPECT_EQ(links.current(), (std::vector<std::string> { "orvantis://import?a=1", "orvantis://oauth/quorval" }));
    ASSERT_EQ(announced.size(), 2u);
    // The start arguments caused the first announcement and announce() the second, each with all
    // its links in one array.
    EXPECT_EQ(announced[0].first, "deep-link://new-url");
    EXPECT_EQ(announced[0].second, Json::array({ "Orvantis://widget?id=3" }));
    EXPECT_EQ(announced[1].second, Json::array({ "orvantis://import?a=1", "orvantis://oauth/quorval" }));
}

TEST(DesktopDeepLinks, WithoutSchemesRegistersNothing)
{
    test::TempHome home;
    // A default configuration names no schemes, so registering has to succeed without creating a
    // file or a folder.
    ShellConfig context;
    DeepLinkOptions options;
    options.folders = XdgFolders { home.data(), home.config() };
    options.program = "/usr/bin/quorval";
    DesktopDeepLinks links(DesktopDeepLinks::schemes_from(context), nullptr, options);
    EXPECT_TRUE(links.schemes().empty());
    ASSERT_TRUE(links.register_schemes().has_value());
    EXPECT_FALSE(fs::exists(home.data() / "applications"));
    EXPECT_FALSE(fs::exists(home.config() / "mimeapps.list"));
}

TEST(AutostartEntry, EnablesAndDisablesTheLoginEntry)
{
    test::TempHome home;
    Autostart autostart(home.config(), "/opt/Quorval/quorval", { "--start-hidden" });
    EXPECT_EQ(autostart.entry_path(), home.config() / "autostart" / "quorval.desktop");
    // No entry exists yet, which counts as switched off and not as an error.
    EXPECT_EQ(autostart.is_enabled(), false);

    ASSERT_TRUE(autostart.enable().has_value());
    EXPECT_EQ(autostart.is_enabled(), true);
    EXPECT_EQ(read_all(autostart.entry_path()),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quorval\n"
        "Exec=/opt/Quorval/quorval --start-hidden\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n");

    ASSERT_TRUE(autostart.disable().has_value());
    EXPECT_EQ(autostart.is_enabled(), false);
    // Disabling twice is allowed: an entry that is already gone counts as success.
    EXPECT_TRUE(autostart.disable().has_value());

    // A session manager switches an entry off without deleting it.
    for (auto const* off : { "Hidden=true", "X-GNOME-Autostart-enabled=false" }) {
        SCOPED_TRACE(off);
        // Overwrites the entry with one that has a command but also a line that turns it off, so
        // the presence of the file alone must not be taken as enabled.
        write_all(autostart.entry_path(), std::string("[Desktop Entry]\nExec=quorval\n") + off + "\n");
        EXPECT_EQ(autostart.is_enabled(), false);
    }
}

// Sets only the five values the tests vary; the remaining fields keep WindowGeometry's defaults,
// which the saved file below shows as decorated, not maximized and not fullscreen.
WindowGeometry geometry(std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y, bool visible)
{
    WindowGeometry g;
    g.width = w;
    g.height = h;
    g.x = x;
    g.y = y;
    g.visible = visible;
    return g;
}

class WindowStateFileTest : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path file = home.data() / "com.orvantis" / ".window-state.json";
    // A constant time, so the name of a file set aside always ends in 1704067200123, its count of
    // milliseconds.
    static std::chrono::system_clock::time_point fixed_now() { return std::chrono::system_clock::time_point(1704067200123ms); }
    // Each call gives a fresh object on the same file, which lets a test read back what another
    // object saved. The label "quick-entry" is on the list of windows that are neither saved nor
    // restored.
    WindowStateFile make() { return WindowStateFile(file, { "quick-entry" }, fixed_now); }
};

TEST_F(WindowStateFileTest, PlansFollowTheFlagsAndTheSavedState)
{
    auto state = make();
    ASSERT_TRUE(state.load().has_value());
    state.update("main", geometry(1200, 800, 40, 60, true), 47);
    state.update("main-2", geometry(900, 700, 10, 20, false), 47);
    auto maximized = geometry(1000, 700, 0, 0, true);
    maximized.maximized = true;
    // Saved twice on purpose: first in its normal place, then maximized at 0, 0. The plan has to
    // offer the normal position 5, 5 together with the maximized state.
    state.update("main-3", geometry(1000, 700, 5, 5, true), 47);
    state.update("main-3", maximized, 47);

    struct Case {
        char const* label;
        std::uint32_t flags;
        RestorePlan want;
    };
    // The flags are bits. 47 and 39 differ by 8, the bit that on its own fills only the last
    // field, whether to show and focus the window. 16 on its own fills only the first field and is
    // not part of 47, so that field is empty in the other rows. A window without saved state is
    // still shown when the bit 8 is set, whereas the denied label always gets an empty plan.
    Case const cases[] = {
        { "main", 47, { std::nullopt, std::pair { 40, 60 }, std::pair { 1200u, 800u }, false, false, true } },
        { "main", 39, { std::nullopt, std::pair { 40, 60 }, std::pair { 1200u, 800u }, false, false, false } },
        { "main", 8, { std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, true } },
        { "main", 16, { true, std::nullopt, std::nullopt, false, std::nullopt, false } },
        { "main-2", 47, { std::nullopt, std::pair { 10, 20 }, std::pair { 900u, 700u }, false, false, false } },
        // Maximizing kept the size and position it had before.
        { "main-3", 47, { std::nullopt, std::pair { 5, 5 }, std::pair { 1000u, 700u }, true, false, true } },
        { "unsaved", 47, { std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, true } },
        { "unsaved", 39, {} },
        { "quick-entry", 47, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.flags));
        EXPECT_EQ(state.plan_restore(c.label, c.flags), c.want);
    }
}

TEST_F(WindowStateFileTest, APositionOffEveryMonitorIsNotRestored)
{
    auto state = make();
    state.update("main", geometry(800, 600, 3000, 100, true), 47);
    // With one monitor, x runs from 0 to 1919, so a window at 3000 would be out of sight. The
    // second monitor covers 1920 to 3839 and makes the position usable. The size is restored in
    // both cases.
    Rect const one_monitor[] = { { 0, 0, 1920, 1080 } };
    Rect const two_monitors[] = { { 0, 0, 1920, 1080 }, { 1920, 0, 1920, 1080 } };
    EXPECT_FALSE(state.plan_restore("main", 47, one_monitor).position.has_value());
    EXPECT_EQ(state.plan_restore("main", 47, two_monitors).position, (std::pair { 3000, 100 }));
    EXPECT_EQ(state.plan_restore("main", 47, one_monitor).size, (std::pair { 800u, 600u }));
}

TEST_F(WindowStateFileTest, SavesToTheFileAndNeverTheDeniedLabel)
{
    auto state = make();
    ASSERT_TRUE(state.load().has_value());
    // Saving a denied label reports success but writes nothing, so no file exists yet.
    ASSERT_TRUE(state.save_window("quick-entry", geometry(400, 100, 1, 1, true), 47).has_value());
    EXPECT_FALSE(fs::exists(file));
    auto saved = state.save_window("main", geometry(1200, 800, -5, 30, true), 47);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // The exact layout is fixed: two-space indentation, this key order and no final line break. A
    // negative x is legitimate, as a window may stand partly off the left edge.
    EXPECT_EQ(read_all(file),
        "{\n"
        "  \"main\": {\n"
        "    \"width\": 1200,\n"
        "    \"height\": 800,\n"
        "    \"x\": -5,\n"
        "    \"y\": 30,\n"
        "    \"maximized\": false,\n"
        "    \"visible\": true,\n"
        "    \"decorated\": true,\n"
        "    \"fullscreen\": false\n"
        "  }\n"
        "}");

    auto reread = make();
    ASSERT_TRUE(reread.load().has_value());
    EXPECT_EQ(reread.saved("main"), geometry(1200, 800, -5, 30, true));
    EXPECT_FALSE(reread.saved("quick-entry").has_value());
}

TEST_F(WindowStateFileTest, ACorruptFileIsKeptAsideBeforeItIsReplaced)
{
    // One text is cut off in the middle, the other is valid JSON but not an object. Both have to
    // be treated as corrupt.
    for (std::string_view bad : { "{\"main\": {\"width\": 12", "[1, 2]" }) {
        SCOPED_TRACE(bad);
        // Clears the whole folder so that the file set aside in the first pass cannot satisfy the
        // check in the second.
        fs::remove_all(file.parent_path());
        write_all(file, bad);
        auto state = make();
        // Loading a corrupt file still succeeds, with no saved state, so the window is shown as if
        // it were new.
        ASSERT_TRUE(state.load().has_value());
        EXPECT_FALSE(state.saved("main").has_value());
        EXPECT_EQ(state.plan_restore("main", 47).show_and_focus, true);
        EXPECT_EQ(read_all(file), bad); // Loading alone changes nothing.

        ASSERT_TRUE(state.save_window("main", geometry(800, 600, 0, 0, true), 47).has_value());
        auto const aside = file.parent_path() / ".window-state.json.corrupt-1704067200123";
        EXPECT_EQ(read_all(aside), bad);
        auto reread = make();
        ASSERT_TRUE(reread.load().has_value());
        EXPECT_TRUE(reread.saved("main").has_value());
    }
}

TEST_F(WindowStateFileTest, AMissingFileMeansNoSavedState)
{
    auto state = make();
    ASSERT_TRUE(state.load().has_value());
    EXPECT_FALSE(state.saved("main").has_value());
    // Loading must not create the data folder either; that is left to the first save.
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

class JsonStoreTest : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path folder = home.data() / "com.orvantis";
    static std::chrono::system_clock::time_point fixed_now() { return std::chrono::system_clock::time_point(1704067200123ms); }
};

TEST_F(JsonStoreTest, KeepsValuesAndWritesTwoSpaceJson)
{
    write_all(folder / "settings.json", R"({"theme":"dark"})");
    JsonStore store(folder, fixed_now);
    EXPECT_EQ(store.get("settings.json", "theme"), Json("dark"));
    EXPECT_FALSE(store.get("settings.json", "zoom").has_value());
    // A file that does not exist reads like one without the key.
    EXPECT_FALSE(store.get("absent.json", "zoom").has_value());

    store.set("settings.json", "zoom", Json::object({ { "main", 1.25 }, { "tabs", Json::array({ 1, 2 }) } }));
    ASSERT_TRUE(store.save("settings.json").has_value());
    // "theme" was only in the file and never set here, so save() has to write the values it loaded
    // along with the new one.
    EXPECT_EQ(read_all(folder / "settings.json"),
        "{\n"
        "  \"theme\": \"dark\",\n"
        "  \"zoom\": {\n"
        "    \"main\": 1.25,\n"
        "    \"tabs\": [\n"
        "      1,\n"
        "      2\n"
        "    ]\n"
        "  }\n"
        "}");

    // A name may contain a subfolder, which save() creates when it is missing.
    store.set("sub/new.json", "a", Json(true));
    ASSERT_TRUE(store.save("sub/new.json").has_value());
    JsonStore reread(folder);
    EXPECT_EQ(reread.get("sub/new.json", "a"), Json(true));
}

TEST_F(JsonStoreTest, FileNamesStayInsideTheFolder)
{
    JsonStore store(folder);
    // The list covers an absolute path, names that climb out directly or after a detour, a "."
    // component, an empty name, and names that denote a folder and not a file.
    for (std::string name : { "/etc/passwd", "../escape.json", "a/../../escape.json", "a/./b.json", "", ".", "..", "sub/" }) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(store.file_path(name).has_value());
        // set() has no way to report a bad name, so it drops the value; the get() after it shows
        // that nothing was kept even in memory. Only file_path() and save() tell the caller.
        store.set(name, "k", Json(1));
        EXPECT_FALSE(store.get(name, "k").has_value());
        EXPECT_FALSE(store.save(name).has_value());
    }
    EXPECT_FALSE(fs::exists(home.data() / "escape.json"));
    EXPECT_EQ(store.file_path("x.json"), folder / "x.json");
    EXPECT_EQ(store.save("../escape.json").error(), "\"../escape.json\" is not a store file name inside the application data folder.");
}

TEST_F(JsonStoreTest, ACorruptFileIsKeptAsideOnSave)
{
    write_all(folder / "s.json", "{oops");
    JsonStore store(folder, fixed_now);
    // The unreadable content gives no values, and the file stays in place until a save.
    EXPECT_FALSE(store.get("s.json", "a").has_value());
    store.set("s.json", "a", Json(1));
    ASSERT_TRUE(store.save("s.json").has_value());
    // The old bytes move unchanged to the file with the time in its name, and the new file
    // contains just the value set since.
    EXPECT_EQ(read_all(folder / "s.json.corrupt-1704067200123"), "{oops");
    EXPECT_EQ(read_all(folder / "s.json"), "{\n  \"a\": 1\n}");
}

} // namespace
