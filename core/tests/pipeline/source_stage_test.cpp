/*
 * Tests the arXiv source download and the swap of a paper's source folder by running the real
 * fetch code against HTTP servers on loopback. A fetch test starts a server, builds a
 * SourceStagePaper around its base URL and calls fetch(), whose injected sleep records the waits
 * instead of pausing. The test then checks the result against what the server was asked, the
 * waits, the captured warnings and the files on disk. A result is an error, a success without a
 * path (no source), or a success holding the source folder. The last test leaves HTTP out and
 * hands replace_source_folder its own unpacker.
 */
#include "pipeline/source_stage.h"

#include "base/log_output.h"
#include "net/http_client.h"
#include "net/service_urls.h"
#include "support/gzip_maker.h"
#include "support/fake_http_server.h"
#include "support/temp_folder.h"
#include "support/tar_maker.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorval::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first test spells out the whole User-Agent header with this contact in it, so the two must
// change together.
constexpr std::string_view kSourceStageTestContact = "source-stage@example.org";
// warnings() keeps records of this log target alone, so that warnings from other targets cannot
// upset the exact counts the tests expect.
constexpr std::string_view kSourceStageTestTarget = "orvantis_core::pipeline";

void source_stage_test_write(fs::path const& path, std::string_view content)
{
    // An ofstream does not create missing folders. Without this the open would fail silently and
    // the test would run without its file.
    fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the code under test reads the folder.
    std::ofstream(path, std::ios::binary) << content;
}

// Content-Length is the byte count of the body, and the body is appended by length rather than as
// a C string, so the zero bytes in an archive survive. Connection: close matches the scripted
// server, which hangs up after each reply.
std::string source_stage_test_http_200(std::string_view body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A loopback server that plays one scripted reply per connection, for the
// failures an HTTP library server will not produce: an empty reply string
// closes the connection without answering, any other is sent as raw bytes.
class SourceStageScriptedServer {
public:
    explicit SourceStageScriptedServer(std::vector<std::string> replies)
        : m_replies(std::move(replies))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero initialisation leaves the port at 0, which lets the kernel pick a free one, so
        // tests running side by side do not collide.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The order matters: getsockname can report the chosen port only after bind, and it
        // overwrites address with it. Listening before the thread starts means an early client
        // waits in the backlog instead of being refused.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::listen(m_listener, 8) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        m_port = ntohs(address.sin_port);
        // Started in the constructor body, when all members are already built. In the initialiser
        // list the thread could run before m_mutex and m_request_lines exist, as they are declared
        // after m_thread.
        m_thread = std::thread([this] { serve(); });
    }
    ~SourceStageScriptedServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        // The shutdown above wakes a thread blocked in accept, which would otherwise keep this
        // join waiting. The descriptor is closed after the join so that its number cannot be
        // reused while serve() still holds it.
        m_thread.join();
        ::close(m_listener);
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    /// The request line of every connection served so far.
    std::vector<std::string> request_lines() const
    {
        // The server thread may be appending while a test reads, so the copy is made under the
        // lock.
        std::lock_guard lock(m_mutex);
        return m_request_lines;
    }

private:
    void serve()
    {
        for (auto const& reply : m_replies) {
            int const connection = ::accept(m_listener, nullptr, nullptr);
            // The normal way out when the destructor runs before all replies were used.
            if (connection < 0)
                return;
            std::string request;
            char buffer[4096];
            // A request may arrive in several pieces. Searching the whole text each time also
            // finds a blank line split between two reads. The body is not read, which suits the
            // GET requests sent here.
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto const got = ::read(connection, buffer, sizeof(buffer));
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            {
                std::lock_guard lock(m_mutex);
                // Recorded before the reply goes out, so a client that has its answer can rely on
                // the line being there. With no line break in the text, find gives npos and
                // everything received is kept.
                m_request_lines.push_back(request.substr(0, request.find("\r\n")));
            }
            // write may take fewer bytes than offered, so the loop continues from the offset
            // reached. For an empty reply it does not run at all, and the client sees the
            // connection close without an answer.
            for (std::size_t sent = 0; sent < reply.size();) {
                auto const wrote = ::write(connection, reply.data() + sent, reply.size() - sent);
                if (wrote <= 0)
                    break;
                sent += static_cast<std::size_t>(wrote);
            }
            ::close(connection);
        }
    }

    std::vector<std::string> m_replies;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_request_lines;
};

// A paper folder, the service table pointing at a test server, the waits
// asked for and the log.
struct SourceStagePaper {
    // Must stay ahead of folder, which is initialised from it in declaration order.
    test::TempFolder root { "source-stage" };
    fs::path folder = root / "paper";
    net::ServiceUrls urls;
    std::vector<std::chrono::milliseconds> waits;
    log::ScopedCapture capture;

    explicit SourceStagePaper(std::string const& base_url)
    {
        fs::create_directories(folder);
        urls.set(net::Service::Arxiv, base_url);
    }

    Result<std::optional<fs::path>> fetch(std::string_view arxiv_id)
    {
        // The comma operator makes the lambda record the wait and then return true. It captures
        // this, so the recorded waits end up in the paper the test inspects.
        return fetch_arxiv_source(arxiv_id, folder, make_arxiv_source_client(kSourceStageTestContact), urls,
            { .sleep = [this](std::chrono::milliseconds wait) { return waits.push_back(wait), true; }, .now = {} });
    }

    std::vector<log::Record> warnings()
    {
        std::vector<log::Record> found;
        for (auto const& record : capture.sink().records()) {
            if (record.level == log::Level::Warn && record.target == kSourceStageTestTarget)
                found.push_back(record);
        }
        return found;
    }
};

// Outer blanks and the "arXiv:" prefix go, the version stays: "  arXiv:2401.00001v2 \t" is
// requested as /src/2401.00001v2.
TEST(FetchArxivSource, UnpacksTheArchiveOfTheBareIdIntoTheSourceFolder)
{
    quorval::testing::FakeHttpServer arxiv;
    auto const archive = test::targz_bytes({ { "main.tex", "\\input{sec/intro}" }, { "sec/intro.tex", "Hi" } });
    arxiv.serve("/src/2401.00001v2", archive, "application/gzip");
    SourceStagePaper paper(arxiv.base_url());

    auto const result = paper.fetch("  arXiv:2401.00001v2 \t");

    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, paper.folder / "source");
    EXPECT_EQ(test::read_tree(**result),
        (std::map<std::string, std::string> { { "main.tex", "\\input{sec/intro}" }, { "sec/intro.tex", "Hi" } }));
    // Nothing but the finished folder may remain, so a temporary folder left behind by the
    // unpacking would fail here.
    EXPECT_EQ(test::entry_names(paper.folder), std::vector<std::string> { "source" });
    auto const requests = arxiv.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), "orvantis/1.0 (mailto:source-stage@example.org)");
    EXPECT_TRUE(paper.waits.empty());
    EXPECT_TRUE(paper.warnings().empty());
}

// Prefix stripping is case sensitive: "arXiv:" and "arxiv:" are removed, but "ARXIV:" is sent as
// part of the id.
TEST(FetchArxivSource, CapitalPrefixStaysInTheAddress)
{
    quorval::testing::FakeHttpServer arxiv;
    arxiv.serve("/src/ARXIV:2401.00001", test::gzip_bytes("\\documentclass{article}"), "application/gzip");
    SourceStagePaper paper(arxiv.base_url());

    auto const result = paper.fetch("ARXIV:2401.00001");

    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    ASSERT_EQ(arxiv.requests().size(), 1u);
    EXPECT_EQ(arxiv.requests()[0].path, "/src/ARXIV:2401.00001");
    // A gzip stream without a tar inside is the single-file submission.
    EXPECT_EQ(test::read_tree(**result),
        (std::map<std::string, std::string> { { "main.tex", "\\documentclass{article}" } }));
}

TEST(FetchArxivSource, IdEmptyAfterStrippingAsksNothing)
{
    quorval::testing::FakeHttpServer arxiv;
    SourceStagePaper paper(arxiv.base_url());

    // The four ids share one server and paper, so the checks after the loop cover them all. "
    // arxiv: " shows that trimming and prefix removal work together.
    for (auto const* id : { "", "  ", "arXiv:", " arxiv: " }) {
        SCOPED_TRACE(id);
        auto const result = paper.fetch(id);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_FALSE(result->has_value());
    }
    EXPECT_TRUE(arxiv.requests().empty());
    EXPECT_FALSE(fs::exists(paper.folder / "source"));
}

TEST(FetchArxivSource, ClientErrorsEndAtOnceWithoutASource)
{
    struct Case {
        int status;
        std::string_view warned_status; // Empty: no warning.
    };
    // 404 is the ordinary answer for a paper without source and stays silent. The other two also
    // yield no source but leave one warning.
    constexpr Case kCases[] = { { 404, "" }, { 403, "403 Forbidden" }, { 410, "410 Gone" } };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.status);
        // A new server and paper for each case start the request, wait and warning counts from
        // zero.
        quorval::testing::FakeHttpServer arxiv;
        arxiv.serve("/src/2401.00001", "no", "text/plain", c.status);
        SourceStagePaper paper(arxiv.base_url());

        auto const result = paper.fetch("2401.00001");

        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_FALSE(result->has_value());
        EXPECT_EQ(arxiv.requests().size(), 1u);
        EXPECT_TRUE(paper.waits.empty());
        auto const warnings = paper.warnings();
        if (c.warned_status.empty()) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].message, "arxiv-src client error; treating as no source");
        EXPECT_EQ(*warnings[0].field("status"), c.warned_status);
        EXPECT_EQ(*warnings[0].field("url"), arxiv.url("/src/2401.00001"));
        // field() gives a null pointer for a missing key. A client error is final, so it carries
        // no attempt number, unlike the retry warnings.
        EXPECT_EQ(warnings[0].field("attempt"), nullptr);
    }
}

TEST(FetchArxivSource, RateLimitedThreeTimesGivesUpAfterWaitingOneThenTwoSeconds)
{
    quorval::testing::FakeHttpServer arxiv;
    arxiv.serve("/src/2401.00001", "slow down", "text/plain", 429);
    SourceStagePaper paper(arxiv.base_url());

    auto const result = paper.fetch("2401.00001");

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(arxiv.requests().size(), 3u);
    // Three requests have two gaps between them, so there is no wait after the last failure.
    EXPECT_EQ(paper.waits, (std::vector<std::chrono::milliseconds> { 1s, 2s }));
    auto const warnings = paper.warnings();
    // One warning for each of the three attempts, then a closing one.
    ASSERT_EQ(warnings.size(), 4u);
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        auto const& warning = warnings[static_cast<std::size_t>(attempt)];
        EXPECT_EQ(warning.message, "arxiv-src non-2xx; retrying if attempts remain");
        EXPECT_EQ(*warning.field("status"), "429 Too Many Requests");
        EXPECT_EQ(*warning.field("url"), arxiv.url("/src/2401.00001"));
        // Attempts are logged from zero, here "0", "1" and "2", while the closing warning gives
        // the total, "3".
        EXPECT_EQ(*warning.field("attempt"), std::to_string(attempt));
    }
    EXPECT_EQ(warnings[3].message, "arxiv-src gave up after retries; no source downloaded");
    EXPECT_EQ(*warnings[3].field("url"), arxiv.url("/src/2401.00001"));
    EXPECT_EQ(*warnings[3].field("attempts"), "3");
    EXPECT_FALSE(fs::exists(paper.folder / "source"));
}

TEST(FetchArxivSource, ServerErrorThenSuccessUnpacks)
{
    quorval::testing::FakeHttpServer arxiv;
    std::atomic<int> calls { 0 };
    auto const archive = test::targz_bytes({ { "paper.tex", "x" } });
    arxiv.route("GET", "/src/2401.00001", [&](httplib::Request const&, httplib::Response& response) {
        // The first request sees 0 and gets the 500; the second sees 1 and gets the archive. The
        // counter is atomic because the handler runs on the server's thread.
        if (calls++ == 0) {
            response.status = 500;
            response.set_content("oops", "text/plain");
            return;
        }
        response.set_content(archive, "application/gzip");
    });
    SourceStagePaper paper(arxiv.base_url());

    auto const result = paper.fetch("2401.00001");

    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(test::read_tree(**result), (std::map<std::string, std::string> { { "paper.tex", "x" } }));
    EXPECT_EQ(arxiv.requests().size(), 2u);
    EXPECT_EQ(paper.waits, (std::vector<std::chrono::milliseconds> { 1s }));
    auto const warnings = paper.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("status"), "500 Internal Server Error");
    EXPECT_EQ(*warnings[0].field("attempt"), "0");
}

TEST(FetchArxivSource, TransportAndBodyFailuresAreTriedAgain)
{
    auto const archive = test::targz_bytes({ { "main.tex", "ok" } });
    struct Case {
        std::string first_reply;
        std::string_view warning;
    };
    // The first case closes without a reply, so the request itself fails. The second announces
    // 100000 bytes but sends the 7 of "partial", so the headers arrive and reading the body fails.
    Case const cases[] = {
        { "", "arxiv-src network error; retrying if attempts remain" },
        { "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\npartial",
            "arxiv-src body read failed; retrying if attempts remain" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.warning);
        // Each reply uses up one connection: the failure serves the first attempt, the good
        // archive the retry.
        SourceStageScriptedServer arxiv({ c.first_reply, source_stage_test_http_200(archive) });
        SourceStagePaper paper(arxiv.base_url());

        auto const result = paper.fetch("2401.00001");

        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ(test::read_tree(**result), (std::map<std::string, std::string> { { "main.tex", "ok" } }));
        EXPECT_EQ(arxiv.request_lines(),
            (std::vector<std::string> { "GET /src/2401.00001 HTTP/1.1", "GET /src/2401.00001 HTTP/1.1" }));
        EXPECT_EQ(paper.waits, (std::vector<std::chrono::milliseconds> { 1s }));
        auto const warnings = paper.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].message, c.warning);
        // The wording comes from the layers below, so the test asks only that there is some.
        EXPECT_FALSE(warnings[0].field("error")->empty());
        EXPECT_EQ(*warnings[0].field("url"), arxiv.base_url() + "/src/2401.00001");
        EXPECT_EQ(*warnings[0].field("attempt"), "0");
    }
}

TEST(FetchArxivSource, ArchiveSentAsGzipEncodedIsUnpackedAsServed)
{
    // Some servers label a .gz file's own compression as the answer's
    // encoding; decoding it would hand the unpacker bare TeX.
    auto const body = test::gzip_bytes("\\documentclass{article}");
    // There is a single scripted reply, so the fetch has to succeed at its first attempt.
    SourceStageScriptedServer arxiv({ "HTTP/1.1 200 OK\r\nContent-Type: application/x-eprint\r\n"
                                      "Content-Encoding: gzip\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body });
    SourceStagePaper paper(arxiv.base_url());

    auto const result = paper.fetch("2401.00001");

    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(test::read_tree(**result),
        (std::map<std::string, std::string> { { "main.tex", "\\documentclass{article}" } }));
}

TEST(FetchArxivSource, NewSourceReplacesTheOldOneWithoutMerging)
{
    quorval::testing::FakeHttpServer arxiv;
    arxiv.serve("/src/2401.00001", test::targz_bytes({ { "new.tex", "new" } }), "application/gzip");
    SourceStagePaper paper(arxiv.base_url());
    // One file at the top and one in a subfolder: both must vanish, which unpacking over the old
    // folder would not achieve.
    source_stage_test_write(paper.folder / "source" / "old.tex", "old");
    source_stage_test_write(paper.folder / "source" / "figs" / "a.txt", "a");
    // Left by a process that crashed while unpacking.
    source_stage_test_write(paper.folder / "source.tmp-1-2-3" / "half.tex", "h");
    // Leftovers with and without the "-old" ending must both be swept away by the next successful
    // fetch.
    fs::create_directories(paper.folder / "source.tmp-1-2-3-old");

    auto const result = paper.fetch("2401.00001");

    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(test::read_tree(paper.folder / "source"),
        (std::map<std::string, std::string> { { "new.tex", "new" } }));
    EXPECT_EQ(test::entry_names(paper.folder), std::vector<std::string> { "source" });
}

TEST(FetchArxivSource, FailedUnpackIsAnErrorAndKeepsTheOldSource)
{
    quorval::testing::FakeHttpServer arxiv;
    // Served with status 200, so the download succeeds and the failure can come only from
    // unpacking.
    arxiv.serve("/src/2401.00001", "this is no archive", "application/gzip");
    SourceStagePaper paper(arxiv.base_url());
    source_stage_test_write(paper.folder / "source" / "good.tex", "good");

    auto const result = paper.fetch("2401.00001");

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("read single-gz: ")) << result.error();
    // An unpacking failure is not retried; asking again is for failures of the download.
    EXPECT_EQ(arxiv.requests().size(), 1u);
    EXPECT_EQ(test::read_tree(paper.folder / "source"),
        (std::map<std::string, std::string> { { "good.tex", "good" } }));
    EXPECT_EQ(test::entry_names(paper.folder), std::vector<std::string> { "source" });
}

// The unpacker reports true for a filled folder, false for nothing usable, or an error. False
// comes back as a success holding false and an error comes back unchanged; in both cases the old
// source stays.
TEST(ReplaceSourceFolder, KeepsTheOldSourceUnlessTheUnpackerFilledTheFreshFolder)
{
    struct Case {
        std::string_view name;
        Result<bool> outcome;
    };
    Case const cases[] = {
        { "nothing usable", false },
        { "error", std::unexpected(std::string("tar entry: broken")) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder root("source-stage");
        source_stage_test_write(root / "source" / "good.tex", "good");
        fs::path given;

        auto const result = replace_source_folder(root.path(), [&](fs::path const& folder) -> Result<bool> {
            given = folder;
            // EXPECT rather than ASSERT, because a failing ASSERT returns without a value, which
            // does not compile in a lambda returning Result<bool>.
            EXPECT_TRUE(fs::is_empty(folder));
            EXPECT_EQ(folder.parent_path(), root.path());
            // Leaves a file behind before reporting failure, so the cleanup has to remove a folder
            // that is not empty.
            source_stage_test_write(folder / "partial.tex", "p");
            return c.outcome;
        });

        if (c.outcome.has_value()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_FALSE(result->has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "tar entry: broken");
        }
        // The same name prefix as the crash leftovers in the replacement test above; the two have
        // to agree for that test to mean anything.
        EXPECT_TRUE(given.filename().string().starts_with("source.tmp-"));
        EXPECT_EQ(test::read_tree(root / "source"),
            (std::map<std::string, std::string> { { "good.tex", "good" } }));
        EXPECT_EQ(test::entry_names(root.path()), std::vector<std::string> { "source" });
    }
}

} // namespace
} // namespace quorval::pipeline
