// The import server as the program starts it: quorval-cli runs the real
// start-up, which binds 127.0.0.1:53117, and a browser's requests go to it
// while the program keeps answering commands on its standard input.
#include "commands/integration/import_server.h"

#include "citations/item.h"
#include "citations/render.h"
#include "db/index_db.h"
#include "db/papers.h"
#include "tests/support/cli_runner.h"
#include "tests/support/client_crowd.h"
#include "tests/support/loopback_http.h"
#include "server/local_server.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace quorval {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// Not named "json": in a unity batch beside quorval::json, the two would clash.
using ServerJson = nlohmann::json;

/// quorval-cli with its standard input kept open: lines go in one at a time,
/// output lines are collected as they come, the log goes to a file.
class RunningCli {
public:
    RunningCli(std::string const& environment, fs::path log_file)
        : m_log_file(std::move(log_file))
    {
        // Put together as a shell line. The environment text stands before the program, so it may
        // be an assignment or an `env -u` call, and standard error goes to the log file, apart
        // from the JSON lines on standard output.
        auto const child = test::start_piped(environment + " " + QV_CLI_PATH + " 2>" + m_log_file.string());
        // After a failed start the pid stays -1 and no reader runs, so `finish` returns -1, whose
        // WEXITSTATUS is 255 and not the 0 that the tests expect.
        if (child.pid < 0)
            return;
        m_pid = child.pid;
        m_input = child.input;
        m_reader = std::thread([this, fd = child.output] { read_lines(fd); });
    }

    ~RunningCli()
    {
        // Must come before the join: closing the input lets the program end, its end closes the
        // output pipe, and that is what brings the reader out of its loop.
        finish();
        if (m_reader.joinable())
            m_reader.join();
    }

    void send(ServerJson const& request)
    {
        // `dump` without an indent escapes line breaks inside strings, so a request is always
        // exactly one line.
        auto const line = request.dump() + "\n";
        ASSERT_EQ(::write(m_input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    /// The first output line that `wanted` accepts, waiting up to `limit`.
    std::optional<ServerJson> wait_for_line(std::function<bool(ServerJson const&)> const& wanted, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(m_mutex);
        std::optional<ServerJson> found;
        // Looks through the lines from the start each time, so one that arrived before the call is
        // found too. Lines are not used up: asking again for the same id gives the same answer, so
        // commands need ids of their own.
        m_changed.wait_for(lock, limit, [&] {
            for (auto const& line : m_lines) {
                if (wanted(line)) {
                    // A copy, since the reader may grow the vector and move its elements once the
                    // lock is released.
                    found = line;
                    return true;
                }
            }
            // Once the output has ended no further line can come, so the wait stops early and the
            // result stays empty.
            return m_ended;
        });
        return found;
    }

    /// Whether the log holds `text`, waiting up to `limit`.
    [[nodiscard]] bool wait_for_log(std::string const& text, std::chrono::milliseconds limit = 15s) const
    {
        auto const until = std::chrono::steady_clock::now() + limit;
        // The log is a file written by another process, with nothing to signal a change, so it is
        // read again every 20 ms, and at least once however short the limit.
        do {
            if (log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    // An absent file reads as an empty log, as the program may not have been started yet or at
    // all.
    [[nodiscard]] std::string log() const { return fs::exists(m_log_file) ? test::read_text(m_log_file) : ""; }

    /// Closes the program's input and waits for it to end; the exit status.
    int finish()
    {
        // Covers a program that never started as well as one already waited for, so the destructor
        // may call this after a test has.
        if (m_pid <= 0)
            return -1;
        if (m_input >= 0) {
            ::close(m_input);
            // Forgotten once closed, because the number may be given to another file that a second
            // close would hit.
            m_input = -1;
        }
        int status = 0;
        // Up to 600 x 50 ms, about 30 s, for the program to end by itself; after that it is killed
        // so that the test run does not hang.
        for (int i = 0; i < 600; ++i) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // The process has been reaped and its id may be reused, so it must not be waited
                // for or signalled again.
                m_pid = 0;
                // This is the raw wait status, not an exit code: callers take it apart with
                // WEXITSTATUS.
                return status;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "quorval-cli did not end after its input closed";
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
        return status;
    }

private:
    void read_lines(int fd)
    {
        // Holds the tail of a line whose line break has not been read yet. A read may end in the
        // middle of a line or bring several at once. It belongs to this thread alone and needs no
        // lock.
        std::string pending;
        char chunk[65536];
        for (;;) {
            auto const got = ::read(fd, chunk, sizeof chunk);
            // Zero means that the writing end is closed, which is the normal way out; an error
            // ends the loop the same way.
            if (got <= 0)
                break;
            pending.append(chunk, static_cast<std::size_t>(got));
            std::lock_guard lock(m_mutex);
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                // The last argument turns exceptions off: text that is not JSON comes back
                // discarded and is dropped instead of ending the thread.
                auto parsed = ServerJson::parse(pending.substr(0, end), nullptr, false);
                pending.erase(0, end + 1);
                if (!parsed.is_discarded())
                    m_lines.push_back(std::move(parsed));
            }
            m_changed.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(m_mutex);
        // Set under the lock, so a waiter cannot test its condition, miss this change and then
        // sleep through the notification.
        m_ended = true;
        m_changed.notify_all();
    }

    fs::path m_log_file;
    pid_t m_pid = -1;
    int m_input = -1;
    // Started in the constructor's body and not in its initialiser list, because it uses members
    // declared further down, which must exist by then.
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Shared between the reader, which appends, and `wait_for_line`; both hold the mutex, as they
    // do for `m_ended`.
    std::vector<ServerJson> m_lines;
    bool m_ended = false;
};

// Another program (or a test of another engineer's build) may hold the port;
// then this test cannot tell its server from that one.
bool port_is_free(int port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the bind succeed over closed connections of an earlier run that still
    // linger in TIME_WAIT, so these do not make the port look taken. A live listener still makes
    // it fail.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding is enough to tell, so the socket never listens, and it is closed at once to leave
    // the port to the program.
    bool const free = ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

bool is_import_event(ServerJson const& line)
{
    // The `contains` check comes first because indexing a const JSON object by a missing key is
    // undefined, and replies to commands need not have an "event".
    return line.contains("event") && line["event"] == "import-bridge:request";
}

TEST(ImportServerCli, TheProgramServesTheExtensionOnItsOwnPort)
{
    if (!port_is_free(kImportServerPort))
        GTEST_SKIP() << "127.0.0.1:53117 is taken by another program";
    test::TempHome home;
    auto const root = home.root() / "papers";
    fs::create_directories(root);
    fs::create_directories(home.config() / "orvantis");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next step reads it. The test calls this again later, while the program is running.
    auto const set_last_root = [&](fs::path const& folder) {
        std::ofstream(home.config() / "orvantis" / "settings.json") << ServerJson { { "lastRoot", folder.string() } }.dump();
    };
    set_last_root(root);

    RunningCli cli("QUORVAL_IMPORT_SERVER_PORT=" + std::to_string(kImportServerPort), home.root() / "cli.log");
    // The line in the log shows that the port is open; a request sent earlier could be refused
    // just because the program was still starting.
    ASSERT_TRUE(cli.wait_for_log("import bridge listening on http://127.0.0.1:53117")) << cli.log();
    std::string const base = "http://127.0.0.1:53117";

    auto const status = test::http_request("GET", base + "/status", { "x-quorval-extension: chrome/0.3.0; managed=1" });
    ASSERT_EQ(status.status, 200) << status.error;
    auto const status_body = ServerJson::parse(status.body);
    EXPECT_EQ(status_body["ok"], true);
    EXPECT_EQ(status_body["lastRoot"], root.string());
    EXPECT_EQ(status_body["version"], "1.1.117");
    EXPECT_TRUE(status_body["extension"].is_object());

    // Passed by address to send a POST with an empty body; a null pointer, as in the other tests'
    // GET calls, means no body is given.
    std::string const empty;
    auto const folder = home.config() / "orvantis" / "browser-extensions" / "chrome";
    auto const anonymous = test::http_request("POST", base + "/extension/setup", {}, &empty);
    EXPECT_EQ(anonymous.status, 403) << anonymous.error;
    // The folder is checked between the refused and the accepted call, since the accepted one
    // creates it.
    EXPECT_FALSE(fs::exists(folder)) << "a request without the extension's header writes nothing";
    auto const setup = test::http_request("POST", base + "/extension/setup", { "x-quorval-extension: chrome/0.3.0" }, &empty);
    ASSERT_EQ(setup.status, 200) << setup.error << setup.body;
    // Compared as text with `ordered_json`, which keeps keys in the order written, so the order of
    // the reply's keys is checked along with the values.
    EXPECT_EQ(setup.body,
        nlohmann::ordered_json({ { "ok", true }, { "folder", folder.string() }, { "version", "0.3.0" }, { "error", nullptr } })
            .dump());
    EXPECT_TRUE(fs::exists(folder / "manifest.json"));
    EXPECT_TRUE(fs::exists(folder / "quorval-managed.json"));
    for (auto const* path : { "/status", "/extension/setup", "/import" }) {
        SCOPED_TRACE(path);
        auto const refused = test::http_request(path == std::string("/status") ? "GET" : "POST", base + path,
            { "Host: papers.example:53117" }, &empty);
        EXPECT_EQ(refused.status, 403) << refused.error;
        EXPECT_EQ(refused.body, "");
    }

    auto const queued = test::http_post_json(base + "/import", R"({"url":"https://openreview.net/forum?id=abc"})");
    ASSERT_EQ(queued.status, 200) << queued.error;
    EXPECT_EQ(ServerJson::parse(queued.body)["code"], "queued");
    auto const event = cli.wait_for_line(is_import_event);
    ASSERT_TRUE(event.has_value()) << "no import-bridge:request on the program's output";
    EXPECT_EQ((*event)["target"], nullptr);
    // `ServerJson` sorts its keys, so the two dumps are equal whenever the contents are, whatever
    // order the program wrote them in.
    EXPECT_EQ((*event)["payload"].dump(),
        ServerJson({ { "url", "https://openreview.net/forum?id=abc" }, { "kind", "openreview" }, { "parentDir", root.string() } })
            .dump());

    auto const unsupported = test::http_post_json(base + "/import", R"({"url":"https://example.com/"})");
    // An address that cannot be imported is still a request properly answered: the status stays
    // 200 and the code in the body tells the outcome.
    EXPECT_EQ(unsupported.status, 200);
    EXPECT_EQ(ServerJson::parse(unsupported.body)["code"], "unsupported");

    // Points the settings at a folder that was never created, without a restart, so the 400 below
    // also shows that the running program takes up the changed file.
    set_last_root(home.root() / "gone");
    auto const no_workspace = test::http_post_json(base + "/import", R"({"url":"2401.00001"})");
    EXPECT_EQ(no_workspace.status, 400);
    EXPECT_EQ(ServerJson::parse(no_workspace.body)["code"], "no-workspace");

    // The program still answers commands while it serves.
    cli.send({ { "id", "pending" }, { "cmd", "import_bridge_take_pending" }, { "args", ServerJson::object() } });
    auto const answer = cli.wait_for_line([](ServerJson const& line) { return line.contains("id") && line["id"] == "pending"; });
    ASSERT_TRUE(answer.has_value());
    // Nothing is left pending, although an import was queued and announced above.
    EXPECT_EQ((*answer)["ok"], ServerJson::array());
    EXPECT_EQ(WEXITSTATUS(cli.finish()), 0);
}

TEST(ImportServerCli, TheCommandLineProgramOpensTheBridgeOnlyWhenAsked)
{
    // Taken before the program starts: afterwards a busy port could be the program's own doing,
    // and this value tells the two apart.
    bool const port_was_free = port_is_free(kImportServerPort);
    test::TempHome home;
    // `env -u` removes the variable even if the shell that runs the tests has it set.
    RunningCli cli("env -u QUORVAL_IMPORT_SERVER_PORT", home.root() / "cli.log");
    // An answer means set-up, where the bridge would have been opened, is over.
    cli.send({ { "id", "pending" }, { "cmd", "import_bridge_take_pending" }, { "args", ServerJson::object() } });
    auto const answer = cli.wait_for_line([](ServerJson const& line) { return line.contains("id") && line["id"] == "pending"; });
    ASSERT_TRUE(answer.has_value()) << cli.log();
    EXPECT_EQ((*answer)["ok"], ServerJson::array());
    // If another program held the port beforehand, its state now says nothing about this one, so
    // the check is left out.
    if (port_was_free)
        EXPECT_TRUE(port_is_free(kImportServerPort)) << "the extension's port was taken";
    EXPECT_EQ(WEXITSTATUS(cli.finish()), 0);
    // Read after `finish`, when the program has ended and can add nothing more to the log.
    EXPECT_EQ(cli.log().find("import bridge"), std::string::npos) << cli.log();
}

TEST(ImportServerCli, APortTakenByAnotherProgramLeavesTheRestRunning)
{
    test::TempHome home;
    http::Router other;
    other.get("/status", [](http::Request const&) { return http::text_response(200, "someone else"); });
    // The listener holds its port before the program is started on the same one, so the program's
    // bind is certain to meet it.
    auto taken = http::LocalServer::bind({}, std::move(other));
    ASSERT_TRUE(taken.has_value()) << taken.error();
    std::thread serving([&] { (void)(*taken)->serve(); });
    int const port = (*taken)->port();

    RunningCli cli("QUORVAL_IMPORT_SERVER_PORT=" + std::to_string(port), home.root() / "cli.log");
    // Ends at the colon because the reason that follows is the system's own wording.
    auto const failure = "import bridge failed: bind 127.0.0.1:" + std::to_string(port) + ": ";
    EXPECT_TRUE(cli.wait_for_log(failure)) << cli.log();
    cli.send({ { "id", "shared" }, { "cmd", "incoming_share_take_pending" }, { "args", ServerJson::object() } });
    // A reply to an ordinary command shows that the failed bind cost the program its bridge and
    // not its command loop.
    auto const answer = cli.wait_for_line([](ServerJson const& line) { return line.contains("id") && line["id"] == "shared"; });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["ok"], ServerJson::array());
    // The other listener's text still comes back, so the program has not taken the port over.
    EXPECT_EQ(test::http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/status").body, "someone else");
    EXPECT_EQ(WEXITSTATUS(cli.finish()), 0);
    EXPECT_EQ(cli.log().find("import bridge listening"), std::string::npos);

    (*taken)->stop();
    serving.join();
}

// A free port of this machine: the kernel's pick for a socket that is then closed.
int free_port()
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, which asks the kernel to choose a free one; `getsockname` then
    // overwrites the address with the choice.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Stays 0 if either call fails. Since 0 is never a port one can connect to, callers check for
    // it before going on.
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

TEST(ImportServerCli, ACrowdOfSlowClientsLeavesTheStatusAnsweredAtOnce)
{
    test::TempHome home;
    // A port picked for this run, unlike the fixed one in the first test, so the test need not be
    // skipped when that one is in use.
    int const port = free_port();
    ASSERT_GT(port, 0);
    RunningCli cli("QUORVAL_IMPORT_SERVER_PORT=" + std::to_string(port), home.root() / "cli.log");
    ASSERT_TRUE(cli.wait_for_log("import bridge listening on http://127.0.0.1:" + std::to_string(port))) << cli.log();
    auto const status_url = "http://127.0.0.1:" + std::to_string(port) + "/status";
    // The bound is the server's default read timeout: a server that waited on a silent client
    // would take at least that long. The second group declares 5000 bytes and drips them, so its
    // import stays unfinished while the status is asked for.
    test::expect_answered_before_a_silent_client_is_dropped(port, http::LocalServer::Options {}.read_timeout,
        { { "connected, nothing sent", "" },
            { "an import a byte at a time",
                "POST /import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                    + "\r\nx-quorval-extension: chrome/0.3.0\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n",
                test::Pace::Drip } },
        [&] {
            auto const status = test::http_request("GET", status_url, { "x-quorval-extension: chrome/0.3.0" }, nullptr, 5000);
            EXPECT_EQ(status.status, 200) << status.error;
        });
    EXPECT_EQ(WEXITSTATUS(cli.finish()), 0);
}

// The Word add-in's whole road through the running program: switched on by
// the settings page's command, paired by the user's answer to the prompt,
// then searching the library and having a document's citations rendered,
// which must read exactly as the citation processor renders them directly.
TEST(ImportServerCli, TheWordAddInPairsSearchesAndRendersThroughTheProgram)
{
    test::TempHome home;
    auto const root = home.root() / "library";
    fs::create_directories(root);
    {
        // The inner block closes the index before the program is started on the same library.
        auto index = db::open_index_db(root);
        ASSERT_TRUE(index.has_value()) << index.error().text();
        struct Paper {
            char const* id;
            char const* title;
            char const* author;
            int year;
        };
        for (auto const& paper : { Paper { "p1", "Graph neural networks at scale", "Doe, Jane", 2021 },
                 Paper { "p2", "Neural fields for graphs", "Roe, Richard", 2019 },
                 Paper { "p3", "A history of citation styles", "Poe, Edgar", 2005 } }) {
            // Each paper is stored twice: as a metadata file in its folder, which the direct
            // rendering below reads, and as a record in the index. Title, author and year must
            // agree in both.
            auto const folder = root / paper.id;
            fs::create_directories(folder);
            test::write_text(folder / "metadata.yaml",
                std::string("title: \"") + paper.title + "\"\nauthors:\n  - \"" + paper.author + "\"\npublished: \""
                    + std::to_string(paper.year) + "-01-01\"\nvenue: \"Journal of Tests\"\n");
            db::PaperIndexRecord record;
            record.id = paper.id;
            record.folder_path = folder.string();
            record.title = paper.title;
            record.year = paper.year;
            record.venue = "Journal of Tests";
            record.author_names = { paper.author };
            auto written = db::upsert_paper(**index, record);
            ASSERT_TRUE(written.has_value()) << written.error().text();
        }
    }
    fs::create_directories(home.config() / "orvantis");
    std::ofstream(home.config() / "orvantis" / "settings.json") << ServerJson { { "lastRoot", root.string() } }.dump();

    int const port = free_port();
    ASSERT_NE(port, 0);
    RunningCli cli("QUORVAL_IMPORT_SERVER_PORT=" + std::to_string(port), home.root() / "cli.log");
    ASSERT_TRUE(cli.wait_for_log("import bridge listening")) << cli.log();
    std::string const base = "http://127.0.0.1:" + std::to_string(port);
    std::string const site = "Origin: https://orvantis.app";
    // Sends one command and waits for the reply with its id. The id must be new each time, because
    // `wait_for_line` searches from the first line and would return an older reply.
    auto const command = [&](std::string const& id, std::string const& name, ServerJson args) {
        cli.send({ { "id", id }, { "cmd", name }, { "args", std::move(args) } });
        return cli.wait_for_line([&](ServerJson const& line) { return line.contains("id") && line["id"] == id; });
    };

    // Switched off: the probe answers, pairing is refused.
    auto probe = test::http_request("GET", base + "/word/v1/status", { site });
    ASSERT_EQ(probe.status, 200) << probe.error;
    // Status answers even before the add-in is switched on, and says so, while pairing gives 404
    // until then.
    EXPECT_EQ(ServerJson::parse(probe.body)["setUp"], false);
    EXPECT_EQ(probe.header("access-control-allow-origin"), "https://orvantis.app");
    std::string const pair_body = R"({"code":"AB12","label":"Word on the test machine"})";
    EXPECT_EQ(test::http_post_json(base + "/word/v1/pair", pair_body, { site }).status, 404);
    // A page from another origin is refused even on the status path, which the add-in's own site
    // may read.
    EXPECT_EQ(test::http_request("GET", base + "/word/v1/status", { "Origin: https://evil.example" }).status, 403);

    auto const enabled = command("enable", "word_addin_enable", ServerJson::object());
    ASSERT_TRUE(enabled.has_value());
    EXPECT_EQ((*enabled)["ok"]["enabled"], true);

    // Pairing waits for the user's answer, given here through the command.
    test::HttpReply paired;
    // The request stays open until the prompt is answered, so it runs on its own thread; made on
    // this one, it would block before the answer could be sent.
    std::thread pairing([&] { paired = test::http_post_json(base + "/word/v1/pair", pair_body, { site }); });
    auto const prompt = cli.wait_for_line(
        [](ServerJson const& line) { return line.contains("event") && line["event"] == "word-addin:pair-request"; });
    ASSERT_TRUE(prompt.has_value()) << cli.log();
    EXPECT_EQ((*prompt)["payload"]["code"], "AB12");
    EXPECT_EQ((*prompt)["payload"]["label"], "Word on the test machine");
    // The id comes from the prompt itself and ties the answer to that pairing request.
    auto const answered = command("answer", "word_addin_pair_respond",
        ServerJson { { "id", (*prompt)["payload"]["id"] }, { "allow", true } });
    // `paired` is written by the other thread and may be read only after this join.
    pairing.join();
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ((*answered)["ok"], true);
    ASSERT_EQ(paired.status, 200) << paired.body;
    auto const token = ServerJson::parse(paired.body)["token"].get<std::string>();
    EXPECT_EQ(token.size(), 64u);
    std::string const bearer = "Authorization: Bearer " + token;

    // The same search path without the token is refused, so the results further down are owed to
    // the pairing.
    EXPECT_EQ(test::http_request("GET", base + "/word/v1/search?q=graph").status, 401);
    // Two unfinished words, in lower case. "Graph neural networks at scale" and "Neural fields for
    // graphs" match both, in either order; the paper on citation styles matches neither, so two
    // results are expected.
    auto const search = test::http_request("GET", base + "/word/v1/search?q=graph+neur", { bearer });
    ASSERT_EQ(search.status, 200) << search.body;
    auto const results = ServerJson::parse(search.body)["results"];
    ASSERT_EQ(results.size(), 2u) << search.body;
    for (auto const& result : results)
        EXPECT_TRUE(result["item"].is_object()) << result.dump();

    // The same document is built twice, as the JSON sent to the program and as the structures
    // given to the renderer directly, so that a difference in the output comes from the road
    // between them.
    ServerJson clusters = ServerJson::array();
    std::vector<citations::Cluster> direct_clusters;
    int n = 0;
    // Four clusters, c1 to c4. p1 and p3 are each cited a second time and one cluster holds two
    // papers, so output that depends on earlier citations or on grouping is compared too.
    for (auto const& ids : std::vector<std::vector<std::string>> { { "p1" }, { "p2", "p3" }, { "p1" }, { "p3" } }) {
        ServerJson cites = ServerJson::array();
        citations::Cluster cluster { .id = "c" + std::to_string(++n) };
        for (auto const& id : ids) {
            cites.push_back({ { "id", id } });
            cluster.items.push_back(citations::CiteItem { .id = id });
        }
        clusters.push_back({ { "id", cluster.id }, { "items", std::move(cites) } });
        // Moved only after its id has been copied into the JSON above; the other way round the id
        // sent could be empty.
        direct_clusters.push_back(std::move(cluster));
    }
    std::vector<ServerJson> items;
    for (auto const* id : { "p1", "p2", "p3" }) {
        auto item = citations::citation_item_from_paper_folder(root / id, id);
        ASSERT_TRUE(item.has_value()) << item.error();
        items.push_back(*item);
    }
    // An author-date style, a numeric one and one with notes, which place and repeat citations in
    // different ways.
    for (auto const* style : { "apa", "ieee", "chicago-notes-bibliography" }) {
        SCOPED_TRACE(style);
        ServerJson const body = { { "style", { { "id", style } } }, { "clusters", clusters } };
        auto const rendered = test::http_post_json(base + "/word/v1/render", body.dump(), { bearer });
        ASSERT_EQ(rendered.status, 200) << rendered.body;
        auto const reply = ServerJson::parse(rendered.body);
        auto const direct = citations::render_citations(citations::StyleSource { .id = style }, std::nullopt,
            direct_clusters, items);
        ASSERT_TRUE(direct.has_value()) << direct.error();
        // Dumped and parsed again so that both sides are `ServerJson` and can be compared value by
        // value.
        auto const want = ServerJson::parse(citations::render_output_json(*direct).dump());
        EXPECT_EQ(reply["citations"], want["citations"]);
        EXPECT_EQ(reply["bibliography"], want["bibliography"]);
        EXPECT_EQ(reply["warnings"], want["warnings"]);
        EXPECT_EQ(reply["notInLibrary"], ServerJson::array());
        // Five cites name three different papers, and the reply lists each paper once.
        EXPECT_EQ(reply["items"].size(), 3u);
    }
    EXPECT_EQ(WEXITSTATUS(cli.finish()), 0);
}

} // namespace
} // namespace quorval
