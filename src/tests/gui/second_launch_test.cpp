// The program itself on the virtual display: a later launch hands its link or
// its --new-window to the running instance and ends at once. The running
// program gets folders of its own and its pages from a loopback server whose
// page opens a window when the back end asks it to, as the front end does.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"
#include "support/text_files.h"

// Runs several copies of the program against one private home and follows them through their exit
// codes, the shared log and the files they leave. ProgramHome makes the folders and the
// environment, FrontEndServer serves the pages from a thread of its own, and Program owns one
// child process. What the running instance does with a handed-over request comes some time after
// the later launch ends, so the tests poll for it with wait_until. Home and server are declared
// before the programs and so outlive them.
extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The application windows' page: it registers for the back end's new-window
// request and says so to the server. Other windows (the quick entry) get an
// empty page, so only the application windows answer the request.
constexpr std::string_view kAppPage = R"(<!doctype html><title>Quorval</title><script>
__QUORVAL__.listen('app:new-window', () => __QUORVAL__.invoke('app_open_new_window'))
  .then(() => fetch('/listening'));
</script>)";
// Served for every path but /index.html. It has no script, so it neither listens nor counts.
constexpr std::string_view kOtherPage = "<!doctype html><title>Quorval</title>";

// Serves the pages and counts the requests for "/listening".
class FrontEndServer {
public:
    // The port is left at 0 in the address, so the kernel picks a free one and getsockname reads
    // it back. The thread starts last, once the listener and the port are set.
    FrontEndServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listener, 16) != 0)
            ADD_FAILURE() << "the front-end server cannot listen";
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The thread sees the flag after its current poll of at most 100 ms. The listener is closed
    // only after the join, so the thread never polls a closed descriptor.
    ~FrontEndServer()
    {
        m_stopping = true;
        m_thread.join();
        ::close(m_listener);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int listening() const { return m_listening.load(); }

private:
    void serve()
    {
        while (!m_stopping) {
            // The timeout lets the loop look at m_stopping even when nobody connects.
            pollfd waiting { m_listener, POLLIN, 0 };
            if (::poll(&waiting, 1, 100) <= 0)
                continue;
            int const client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                answer(client);
        }
    }

    // Handles one connection at a time on the server's thread and closes it after a single
    // response. Reading ends at the blank line after the headers, at the deadline, on a stop or
    // when the peer closes; whatever has come by then is answered.
    void answer(int client)
    {
        std::string request;
        char buffer[4096];
        auto const deadline = std::chrono::steady_clock::now() + 2s;
        // A spare connection the browser never uses must not hold the server.
        while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline && !m_stopping) {
            pollfd waiting { client, POLLIN, 0 };
            if (::poll(&waiting, 1, 100) <= 0)
                continue;
            // 0 means the peer has closed and a negative value an error; neither brings more
            // bytes.
            auto const got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // The space after the path makes the match exact: "GET /listening HTTP/1.1" counts, "GET
        // /listening2 HTTP/1.1" does not.
        if (request.starts_with("GET /listening "))
            ++m_listening;
        auto const page = request.starts_with("GET /index.html ") ? kAppPage : kOtherPage;
        // The length counts the page's bytes, and the close header tells the browser not to reuse
        // the connection. MSG_NOSIGNAL turns a write to a departed browser into an error instead
        // of a SIGPIPE that would end the test process.
        auto const response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
            + std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + std::string(page);
        ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
        ::close(client);
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    // Atomic, as is the counter below, because the test's thread and the server's thread both use
    // them.
    std::atomic<bool> m_stopping = false;
    std::atomic<int> m_listening = 0;
    std::thread m_thread;
};

// Folders of the program's own, so it meets neither the user's files nor
// an instance of another test.
class ProgramHome {
public:
    ProgramHome()
    {
        for (auto const* folder : { "data", "config", "cache", "home", "run" })
            fs::create_directories(m_root / folder);
        // The single-instance socket lives here; it must be private.
        ::chmod((m_root / "run").c_str(), 0700);
    }

    fs::path const& root() const { return m_root; }
    fs::path program_dir() const { return m_root / "data" / "orvantis"; }

    /// This process's environment with the folders, the log level and the
    /// pages' address (when given) of the program put in.
    std::vector<std::string> environment(std::string const& dev_url = {}) const
    {
        // Every name listed here replaces the inherited one.
        std::vector<std::pair<std::string, std::string>> own {
            { "XDG_DATA_HOME", (m_root / "data").string() },
            { "XDG_CONFIG_HOME", (m_root / "config").string() },
            { "XDG_CACHE_HOME", (m_root / "cache").string() },
            { "XDG_RUNTIME_DIR", (m_root / "run").string() },
            { "HOME", (m_root / "home").string() },
            { "QUORVAL_LOG", "debug" },
            { "NO_AT_BRIDGE", "1" },
            { "NO_COLOR", "1" },
        };
        if (!dev_url.empty())
            own.emplace_back("QUORVAL_DEV_URL", dev_url);
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view const text(*entry);
            auto const name = text.substr(0, text.find('='));
            // An inherited entry is left out when its name is in the list. Otherwise the name
            // would stand twice and the reader would decide which value wins.
            if (std::ranges::none_of(own, [&](auto const& pair) { return pair.first == name; }))
                env.emplace_back(text);
        }
        for (auto const& [name, value] : own)
            env.push_back(name + "=" + value);
        return env;
    }

private:
    // Must stay above m_root, which is initialised from it: members are set up in the order of
    // their declaration.
    quorval::test::TempFolder m_folder { "quorval-launch" };
    fs::path m_root = m_folder.path();
};

using quorval::test::read_text;

/// A started copy of the program; killed if the test leaves it running.
class Program {
public:
    // Spawns the program at once; a failure shows only through started(). Output and errors go to
    // the one file `output`.
    Program(std::vector<std::string> const& args, std::vector<std::string> const& env, fs::path const& output)
    {
        std::vector<std::string> argv { QV_PROGRAM_PATH };
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argv_c, env_c;
        for (auto& arg : argv)
            argv_c.push_back(arg.data());
        argv_c.push_back(nullptr);
        // The spawn call wants pointers to writable chars and `env` is const, so a copy is made.
        // It needs to live only until posix_spawn returns.
        std::vector<std::string> env_copy = env;
        for (auto& entry : env_copy)
            env_c.push_back(entry.data());
        env_c.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Launches of one test share this file. O_APPEND puts each write at its end, so none
        // overwrites what another wrote.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // posix_spawn returns an error number rather than -1. Setting the pid to -1 keeps the
        // destructor and signal() from touching any process.
        if (posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, argv_c.data(), env_c.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Kills and reaps only a child that is still unreaped. After wait_exit has stored a status,
    // the pid may belong to another process.
    ~Program()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // A copy would hold the same pid and kill or reap it a second time.
    Program(Program const&) = delete;
    Program& operator=(Program const&) = delete;

    bool started() const { return m_pid > 0; }
    // Returns false without sending once the exit has been collected, for the same reason as the
    // destructor.
    bool signal(int number) const { return m_pid > 0 && !m_status && ::kill(m_pid, number) == 0; }

    /// The exit code once the program has ended by itself within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout)
    {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        // Each round tries waitpid before it looks at the deadline, so even a zero timeout checks
        // once. A status already stored skips the loop, so a repeated call gives the same answer.
        while (!m_status && m_pid > 0) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = status;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        // Death by a signal also gives nullopt, so a caller comparing with 0 fails on a crash as
        // well as on a timeout.
        if (!m_status || !WIFEXITED(*m_status))
            return std::nullopt;
        return WEXITSTATUS(*m_status);
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// Checks the condition before the first sleep and once more after each one. The timeout cannot
// interrupt `done` itself, so a slow condition can overrun it.
bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Joins all log files in no fixed order, which is enough for counting and finding. With the error
// code, a folder that does not exist yet gives an empty text, so this can be polled from the
// moment of the launch.
std::string log_text(ProgramHome const& home)
{
    std::string text;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(home.program_dir() / "logs", error)) {
        if (entry.path().filename().string().starts_with("orvantis.log."))
            text += read_text(entry.path());
    }
    return text;
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa", at 0 and 2. `what` must not
// be empty, or the search would stay in place forever.
std::size_t count_of(std::string const& text, std::string_view what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// The space after the route ends it, so "paper" does not count a line with a longer route such as
// "papers".
std::size_t parked_routes(ProgramHome const& home, std::string_view route)
{
    return count_of(log_text(home), "widget deep link: parked for the renderer route=" + std::string(route) + " ");
}

bool backend_started(ProgramHome const& home)
{
    return log_text(home).find("backend starting") != std::string::npos;
}

TEST(SecondLaunch, HandsItsLinkAndNewWindowToTheRunningInstance)
{
    ProgramHome home;
    FrontEndServer front_end;
    auto const env = home.environment(front_end.origin() + "/");
    auto const output = home.root() / "program.out";
    auto const parked = [&](std::string_view route) { return parked_routes(home, route); };

    // Started by a link: routed once, after the setup has connected its listener.
    Program running({ "orvantis://widget?route=paper&id=first" }, env, output);
    ASSERT_TRUE(running.started());
    ASSERT_TRUE(wait_until([&] { return backend_started(home); }, 10s)) << read_text(output);
    // The new-window request further down is answered by this page's listener, so the page must
    // have registered it first.
    ASSERT_TRUE(wait_until([&] { return front_end.listening() > 0; }, 15s)) << "the page never listened\n"
                                                                            << read_text(output);
    EXPECT_EQ(parked("paper"), 1u);

    {
        auto const started = std::chrono::steady_clock::now();
        Program second({ "orvantis://widget?route=search" }, env, output);
        EXPECT_EQ(second.wait_exit(5s), 0);
        // Tighter than the 5 s allowed for the exit: a later launch has to end promptly, not just
        // eventually.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
    EXPECT_TRUE(wait_until([&] { return parked("search") == 1; }, 5s)) << log_text(home);
    // The later launch never started a back end of its own.
    EXPECT_EQ(count_of(log_text(home), "backend starting"), 1u);

    {
        // The running instance passes the request to its page, and the page opens the window
        // through app_open_new_window.
        Program third({ "--new-window" }, env, output);
        EXPECT_EQ(third.wait_exit(5s), 0);
    }
    auto const windows_json = home.program_dir() / "windows.json";
    // main-2 in the file shows that the whole round trip has happened.
    EXPECT_TRUE(wait_until([&] { return read_text(windows_json).find("main-2") != std::string::npos; }, 10s))
        << read_text(output);

    ASSERT_TRUE(running.signal(SIGTERM));
    EXPECT_EQ(running.wait_exit(10s), 0) << read_text(output);
    // The list names the extra window only; the main window is not in it.
    EXPECT_EQ(read_text(windows_json), R"(["main-2"])");
    // With exceptions off, a missing or broken file gives a discarded value, which fails the
    // is_object check instead of throwing.
    auto const state = nlohmann::json::parse(read_text(home.root() / "data" / "com.orvantis" / ".window-state.json"),
        nullptr, false);
    ASSERT_TRUE(state.is_object()) << state;
    EXPECT_TRUE(state.contains("main"));
    EXPECT_TRUE(state.contains("main-2"));
    EXPECT_FALSE(state.contains("quick-entry"));
    // The socket goes with the instance, so the next launch starts afresh.
    EXPECT_FALSE(fs::exists(home.root() / "run" / "quorval" / "quorval.sock"));
}

TEST(SecondLaunch, AHeadlessInstanceTakesLaterLaunchesToo)
{
    ProgramHome home;
    // No page address is given, as this instance runs headless; the parked route in the log is the
    // sign that the link arrived.
    auto const env = home.environment();
    auto const output = home.root() / "program.out";
    Program running({ "--headless" }, env, output);
    ASSERT_TRUE(running.started());
    ASSERT_TRUE(wait_until([&] { return backend_started(home); }, 10s)) << read_text(output);

    {
        Program second({ "orvantis://widget?route=paper" }, env, output);
        EXPECT_EQ(second.wait_exit(5s), 0);
    }
    EXPECT_TRUE(wait_until([&] { return parked_routes(home, "paper") == 1; }, 5s)) << log_text(home);
    // Both launches log to the same home, so a second back end would raise this count.
    EXPECT_EQ(count_of(log_text(home), "backend starting"), 1u);

    ASSERT_TRUE(running.signal(SIGTERM));
    EXPECT_EQ(running.wait_exit(10s), 0) << read_text(output);
}

} // namespace
