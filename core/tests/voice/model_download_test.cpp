/*
 * Runs the model downloader against servers on the loopback interface and compares the events it
 * sends, the files it leaves and its table of active downloads with what is expected. The fixture
 * owns the fake server, a temporary folder and the table, locks and service addresses that the
 * download context points to. A download blocks its caller and reports through the sink of an
 * EventLog, so a test that has to act during a transfer runs it on a second thread, waits for the
 * first event, cancels by id and joins before it reads the result. The tests of the table, the hub
 * address and the argument reader need no server.
 */
#include <gtest/gtest.h>

#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "base/sha256.h"
#include "net/download_event.h"
#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "support/loopback_listener.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "voice/model_download.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorval::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttpServer;

// The download's messages as their JSON text, collected from whichever
// thread runs it, with a wait for the first one of a kind.
class EventLog {
public:
    // The returned function keeps a pointer to this log, so the log must outlive the download that
    // uses it. Events are stored as text, which lets a test compare a whole sequence with one
    // vector comparison.
    net::DownloadEventSink sink()
    {
        return [this](net::DownloadEvent const& event) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(net::download_event_json(event).dump());
            m_changed.notify_all();
        };
    }
    // Returns a copy made under the lock, so a test can inspect it while a download thread is
    // still adding events.
    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Returns false when the limit passes first. The predicate is checked before waiting, so
    // events that came in earlier count, and more events than asked for are fine too.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_events.size() >= count; });
    }

private:
    // Mutable because events() is const and still has to lock.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

// The expected text is built with the same serializer the log uses, so the tests fix the values
// and order of events, not the spelling of the JSON. A total of nullopt stands for a body whose
// length wasn't announced.
std::string progress(std::uint64_t received, std::optional<std::uint64_t> total)
{
    return net::download_event_json(net::DownloadProgress { received, total }).dump();
}
std::string done(std::string const& file, std::uint64_t size)
{
    return net::download_event_json(net::DownloadDone { file, size }).dump();
}
std::string error(std::string const& message)
{
    return net::download_event_json(net::DownloadFailed { message }).dump();
}

// A body that says nothing after its first piece until released; shared with
// the server's thread, which may still be leaving its wait when a test ends.
struct Silence {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by the mutex. It goes from false to true once and never back.
    bool released = false;

    // The flag is set under the mutex so that a waiter can't check it, miss the change and then
    // sleep through the notification. The inner scope unlocks first, so a woken thread doesn't run
    // straight into a held lock. A second call changes nothing.
    void release()
    {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

class ModelDownload : public ::testing::Test {
protected:
    // The context holds plain pointers to the fixture's own members, so it is only good as long as
    // the fixture lives. Pointing the Hugging Face service at the fake server keeps hub downloads
    // on this machine.
    ModelDownload()
    {
        m_urls.set(net::Service::HuggingFace, m_server.base_url());
        m_context.active = &m_active;
        m_context.destinations = &m_locks;
        m_context.urls = &m_urls;
    }
    // The destructor's body runs before the members are destroyed, so a handler still waiting is
    // let go before the server is torn down. Without it that handler could sit out its 30 seconds.
    ~ModelDownload() override { m_silence->release(); }

    // Each job made here has the id "job-1"; a test that runs two at once must change one of them.
    // Without a digest the job carries no checksum to compare.
    DownloadJob job(std::string const& path, std::string file = "model.bin",
        std::optional<std::string> sha256 = std::nullopt) const
    {
        return { "job-1", std::move(file), m_server.url(path), std::move(sha256) };
    }

    // A 200 answer whose first piece arrives and whose rest never does.
    void route_silent(std::string const& path)
    {
        // The handler copies the shared pointer instead of capturing the fixture, so the mutex and
        // condition it waits on live as long as the server's thread needs them.
        m_server.route("GET", path, [silence = m_silence](httplib::Request const&, httplib::Response& response) {
            response.set_chunked_content_provider("application/octet-stream",
                [silence](std::size_t offset, httplib::DataSink& sink) {
                    // The provider is called again with the number of bytes sent so far: at 0 it
                    // sends five bytes, and at 5 it waits.
                    if (offset == 0) {
                        sink.write("first", 5);
                        return true;
                    }
                    std::unique_lock lock(silence->mutex);
                    // The limit keeps the server's thread from hanging forever if nobody releases
                    // it. Either way the provider then returns false, which breaks the body off
                    // without its last chunk, so the transfer never looks complete.
                    silence->changed.wait_for(lock, 30s, [&] { return silence->released; });
                    return false;
                });
        });
    }

    FakeHttpServer m_server;
    test::TempFolder m_folder { "models" };
    net::ServiceUrls m_urls;
    ActiveDownloads m_active;
    rt::KeyedLocks m_locks;
    // Declared after the members it points to, so it is destroyed before them.
    ModelDownloadContext m_context;
    std::shared_ptr<Silence> m_silence = std::make_shared<Silence>();
};

// Gives the same bytes on every run, with neighbours that always differ: i = 1, 2, 3 give 16, 32,
// 49. Only the low eight bits are kept, so i = 16 gives 262, stored as 6. The pattern repeats
// every 2,048 bytes.
std::string pattern_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131) >> 3);
    return bytes;
}

TEST_F(ModelDownload, ReportsProgressEveryTwoMillionBytesAndEndsWithOneDoneOrError)
{
    auto const small = pattern_bytes(300);
    // One byte below the step gives no event beyond the opening progress(0, ...), while exactly
    // 2,000,000 bytes add a progress(2000000, ...) before the "done".
    auto const just_under = pattern_bytes(1'999'999);
    auto const exactly = pattern_bytes(2'000'000);
    m_server.serve("/small", small, "application/octet-stream");
    m_server.serve("/under", just_under, "application/octet-stream");
    m_server.serve("/exactly", exactly, "application/octet-stream");
    m_server.serve("/empty", "", "application/octet-stream");
    m_server.serve("/missing", "Entry not found", "text/plain", 404);
    m_server.route("GET", "/chunked", [small](httplib::Request const&, httplib::Response& response) {
        // The calls come with offsets 0, 100, 200 and 300. The first three send 100 bytes each,
        // which fits because 300 is a multiple of 100, and the last one calls done() to write the
        // closing chunk.
        response.set_chunked_content_provider("application/octet-stream", [small](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= small.size()) {
                sink.done();
                return true;
            }
            sink.write(small.data() + offset, 100);
            return true;
        });
    });
    // Announces 100,000 bytes and closes the connection after 5,000.
    m_server.route("GET", "/dropped", [](httplib::Request const&, httplib::Response& response) {
        response.set_content_provider(100'000, "application/octet-stream",
            [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The second call arrives with offset 5,000 and returns false, which ends the
                // connection 95,000 bytes short.
                if (offset > 0)
                    return false;
                std::string const piece(5'000, 'd');
                sink.write(piece.data(), piece.size());
                return true;
            });
    });
    // A chunked body that breaks off before its last chunk.
    m_server.route("GET", "/chunked-dropped", [](httplib::Request const&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset > 0)
                return false;
            sink.write("part", 4);
            return true;
        });
    });
    // The digest is taken in lower case as sha256_hex gives it, then copied in capitals to show
    // that the comparison ignores case.
    auto const small_digest = *sha256_hex(small);
    std::string upper_digest = small_digest;
    for (auto& c : upper_digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        char const* label;
        char const* path;
        std::optional<std::string> sha256;
        std::vector<std::string> events; // A "Stream error: " one follows when `stream_error`.
        bool stream_error;
        // Two broken transfers end differently here: one that falls short of its announced length
        // leaves no .part file, while a chunked one that breaks off leaves its own behind.
        bool partial_left;
        std::optional<std::string> content; // Of the destination; none: absent.
    };
    std::string const corrupted = "The download of model.bin was corrupted (checksum mismatch). Try again.";
    // A 404 sends its error with no progress before it, so the opening progress event belongs to
    // an accepted answer. A checksum mismatch is found only after the body has arrived, hence
    // progress(0, 300) and then the error, with neither file left. The digest with two more
    // characters has a matching start and must still fail.
    Case const cases[] = {
        { "with a length", "/small", {}, { progress(0, 300), done("model.bin", 300) }, false, false, small },
        { "chunked, no length", "/chunked", {}, { progress(0, std::nullopt), done("model.bin", 300) }, false, false,
            small },
        { "empty body", "/empty", {}, { progress(0, 0), done("model.bin", 0) }, false, false, "" },
        { "one byte short of a step", "/under", {}, { progress(0, 1'999'999), done("model.bin", 1'999'999) }, false,
            false, just_under },
        { "exactly a step", "/exactly", {},
            { progress(0, 2'000'000), progress(2'000'000, 2'000'000), done("model.bin", 2'000'000) }, false, false,
            exactly },
        { "digest in upper case", "/small", upper_digest, { progress(0, 300), done("model.bin", 300) }, false, false,
            small },
        { "digest differs", "/small", std::string(64, 'a'), { progress(0, 300), error(corrupted) }, false, false, {} },
        { "digest of another length", "/small", small_digest + "00", { progress(0, 300), error(corrupted) }, false,
            false, {} },
        { "not found", "/missing", {}, { error("HTTP 404 fetching model.bin - check the repo/filename.") }, false,
            false, {} },
        // A body that ended short of its announced length is worth nothing.
        { "short of its length", "/dropped", {}, { progress(0, 100'000) }, true, false, {} },
        { "chunked and broken off", "/chunked-dropped", {}, { progress(0, std::nullopt) }, true, true, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // All cases share one destination. A file left by the case before would be reported as
        // done without a request, so both names are cleared; removing a file that isn't there is
        // no error.
        fs::remove(m_folder / "model.bin");
        fs::remove(m_folder / "model.bin.part");
        EventLog log;

        auto const result = download_model_file(m_context, m_folder.path(), job(c.path, "model.bin", c.sha256), log.sink());

        // The wording of a stream error comes from the HTTP client, so it is taken from the result
        // and added to the expected events. This also checks that the event and the returned error
        // carry the same text.
        auto want = c.events;
        if (c.stream_error) {
            ASSERT_FALSE(result.has_value());
            // The client's own words follow the prefix.
            EXPECT_TRUE(result.error().starts_with("Stream error: ")) << result.error();
            want.push_back(error(result.error()));
        }
        EXPECT_EQ(log.events(), want);
        EXPECT_EQ(result.has_value(), c.content.has_value());
        EXPECT_EQ(fs::exists(m_folder / "model.bin.part"), c.partial_left);
        // Asserted, not just expected, because the next step reads the file.
        ASSERT_EQ(fs::exists(m_folder / "model.bin"), c.content.has_value());
        if (c.content) {
            EXPECT_EQ(test::read_text(m_folder / "model.bin"), *c.content);
        }
        // The id must be gone from the table however the download ended.
        EXPECT_FALSE(m_active.contains("job-1"));
    }
}

TEST_F(ModelDownload, ABodyEndedByClosingTheConnectionHasNoTotal)
{
    // cpp-httplib always frames its bodies; this server writes an answer
    // without a length or chunks, ended only by the close.
    auto listener = test::listen_on_loopback(1);
    std::string const body = pattern_bytes(70'000);
    std::thread server([&] {
        int const connection = ::accept(listener.socket, nullptr, nullptr);
        if (connection < 0)
            return;
        // The request is read before the answer goes out, because closing a socket with unread
        // input can reset the connection and cost the client the end of the body. MSG_NOSIGNAL
        // keeps a client that hangs up early from ending the test with SIGPIPE.
        char request[4096];
        (void)::recv(connection, request, sizeof request, 0);
        std::string const answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
        (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(connection);
    });
    EventLog log;
    DownloadJob const unframed { "job-1", "model.bin",
        "http://127.0.0.1:" + std::to_string(listener.port) + "/model.bin", std::nullopt };

    auto const result = download_model_file(m_context, m_folder.path(), unframed, log.sink());

    // Joined before the first assertion: an ASSERT that returns early would destroy a joinable
    // thread, and that terminates the program.
    server.join();
    ::close(listener.socket);
    ASSERT_TRUE(result.has_value()) << result.error();
    // Without an announced length the total stays empty, and the size in "done" is the count of
    // bytes received, 70,000.
    EXPECT_EQ(log.events(), (std::vector<std::string> { progress(0, std::nullopt), done("model.bin", body.size()) }));
    EXPECT_EQ(test::read_text(m_folder / "model.bin"), body);
}

TEST_F(ModelDownload, AnExistingDestinationFileIsKeptAndReportedWithoutARequest)
{
    test::write_text(m_folder / "model.bin", "already here");
    m_server.serve("/model", "new bytes", "application/octet-stream");
    EventLog log;

    auto const result = download_model_file(m_context, m_folder.path(), job("/model"), log.sink());

    ASSERT_TRUE(result.has_value()) << result.error();
    // The 12 is the size of "already here" on disk; the served body has 9 bytes. No progress event
    // comes before it.
    EXPECT_EQ(log.events(), (std::vector<std::string> { done("model.bin", 12) }));
    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_EQ(test::read_text(m_folder / "model.bin"), "already here");
}

TEST_F(ModelDownload, ADestinationThatIsAFolderFailsAtTheRenameAndKeepsThePartialFile)
{
    fs::create_directory(m_folder / "model.bin");
    // A folder doesn't count as an existing download, so the transfer runs to its end and only the
    // final rename fails, since a file can't replace a folder. The finished bytes stay in the
    // .part file.
    test::write_text(m_folder / "model.bin" / "inside", "x");
    m_server.serve("/model", "bytes", "application/octet-stream");
    EventLog log;

    auto const result = download_model_file(m_context, m_folder.path(), job("/model"), log.sink());

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Finalize failed: ")) << result.error();
    EXPECT_EQ(log.events().back(), error(result.error()));
    EXPECT_EQ(test::read_text(m_folder / "model.bin.part"), "bytes");
}

TEST_F(ModelDownload, BadFileNamesAreRefusedAfterTheIdIsRegisteredAndBeforeAnyRequest)
{
    // The fallback answers any path with success, so an empty request list shows that the name was
    // refused before the network was used.
    m_server.fallback([](httplib::Request const&, httplib::Response& response) { response.set_content("x", "text/plain"); });
    for (std::string const name : { "../x.bin", "a/b.bin", "a\\b.bin", "a..b.bin", "" }) {
        SCOPED_TRACE(name);
        EventLog log;
        bool registered = false;
        auto const sink = log.sink();
        // The wrapper looks up the table at the moment the event is sent. The flag would also be
        // false if no event came, but the comparison of events below rules that out.
        auto const result = download_model_file(m_context, m_folder.path(), job("/x", name),
            [&](net::DownloadEvent const& event) {
                registered = m_active.contains("job-1");
                sink(event);
            });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Invalid model filename.");
        EXPECT_EQ(log.events(), (std::vector<std::string> { error("Invalid model filename.") }));
        EXPECT_FALSE(registered); // Removed before the "error" goes out.
    }
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(ModelDownload, ACancelStopsASilentTransferWithinAQuarterSecond)
{
    route_silent("/silent");
    EventLog log;
    std::optional<Result<void>> result;
    // Taken on the download's own thread as soon as the call returns, so the time the join takes
    // isn't counted.
    std::chrono::steady_clock::time_point ended;
    std::thread downloading([&] {
        result = download_model_file(m_context, m_folder.path(), job("/silent"), log.sink());
        ended = std::chrono::steady_clock::now();
    });
    // The first event shows that the answer has begun and the id is in the table; a cancel sent
    // earlier might find nothing to cancel.
    ASSERT_TRUE(log.wait_for_count(1));
    // Give the first piece time to be written, so the transfer is truly waiting.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(m_folder / "model.bin.part"));

    auto const cancelled = std::chrono::steady_clock::now();
    cancel_download(m_active, "job-1");
    // After the join the other thread's writes to result and ended can be read without a lock.
    downloading.join();

    // The outer optional tells whether the thread stored a result at all, the inner one whether
    // the download succeeded.
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), "Cancelled");
    EXPECT_LT(ended - cancelled, 250ms);
    EXPECT_EQ(log.events(), (std::vector<std::string> { progress(0, std::nullopt), error("Cancelled") }));
    // A cancel deletes the partial file, unlike the chunked body that broke off in the table of
    // cases.
    EXPECT_FALSE(fs::exists(m_folder / "model.bin.part"));
    EXPECT_FALSE(fs::exists(m_folder / "model.bin"));
    EXPECT_FALSE(m_active.contains("job-1"));
}

TEST_F(ModelDownload, CancellingAnIdThatIsNotRunningDoesNothing)
{
    cancel_download(m_active, "nothing-runs");
    // Cancelling an unknown id must not create an entry for it either.
    EXPECT_FALSE(m_active.contains("nothing-runs"));
}

// The rule is libcurl's low-speed limit, timed by its own clock; a floor with
// a one-second window shows it without waiting a minute.
TEST_F(ModelDownload, ATransferBelowTheSpeedFloorEndsWithAStreamError)
{
    route_silent("/stalls");
    // The server sends five bytes and then nothing, far below 1024 bytes a second, so the limit
    // trips after about a second, long before the server's own 30-second wait ends.
    m_context.speed_floor = net::LowSpeedLimit { 1024, std::chrono::seconds(1) };
    EventLog log;

    auto const result = download_model_file(m_context, m_folder.path(), job("/stalls"), log.sink());

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Stream error: ")) << result.error();
    EXPECT_NE(result.error().find("too slow"), std::string::npos) << result.error();
    EXPECT_EQ(log.events(), (std::vector<std::string> { progress(0, std::nullopt), error(result.error()) }));
    // A fresh context is read because this test changed its own, so the usual limits are checked
    // too: 1024 bytes a second over 60 seconds.
    EXPECT_EQ(ModelDownloadContext {}.speed_floor.bytes, 1024U);
    EXPECT_EQ(ModelDownloadContext {}.speed_floor.window, std::chrono::seconds(60));
}

TEST_F(ModelDownload, ASecondDownloadOfTheSameDestinationIsRefusedWhileTheFirstRuns)
{
    route_silent("/silent");
    EventLog first_log;
    std::optional<Result<void>> first;
    std::thread downloading([&] { first = download_model_file(m_context, m_folder.path(), job("/silent"), first_log.sink()); });
    // Waiting for the first event makes sure that the first download already holds the destination
    // when the second one asks for it.
    ASSERT_TRUE(first_log.wait_for_count(1));

    EventLog second_log;
    DownloadJob second = job("/silent");
    // The ids differ and the file is the same, so the refusal can only come from the destination.
    second.id = "job-2";
    auto const refused = download_model_file(m_context, m_folder.path(), second, second_log.sink());

    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "A download of model.bin is already running.");
    EXPECT_EQ(second_log.events(), (std::vector<std::string> { error(refused.error()) }));
    // The refused download takes its own id out of the table and leaves the running one alone. The
    // single request shows that it never reached the server.
    EXPECT_TRUE(m_active.contains("job-1"));
    EXPECT_FALSE(m_active.contains("job-2"));
    EXPECT_EQ(m_server.requests().size(), 1U);

    // Ends the first download so that the join returns soon; the silent body would otherwise hold
    // it up.
    cancel_download(m_active, "job-1");
    downloading.join();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->error(), "Cancelled");
}

// The second insert under the same id replaces the first. Removing takes the handle as well as the
// id, so a download that ends late can't remove the entry of the one that took its place.
TEST(ActiveDownloadsTable, ADownloadRemovesOnlyItsOwnEntry)
{
    ActiveDownloads active;
    auto const first = active.insert("same-id");
    auto const second = active.insert("same-id");

    active.remove("same-id", first);
    EXPECT_TRUE(active.contains("same-id"));
    EXPECT_TRUE(active.cancel("same-id"));
    EXPECT_TRUE(second->is_cancelled());
    EXPECT_FALSE(first->is_cancelled()); // Replaced: no longer reachable by id.

    active.remove("same-id", second);
    EXPECT_FALSE(active.contains("same-id"));
    EXPECT_FALSE(active.cancel("same-id"));
}

struct HubUrlCase {
    char const* label;
    // In order: id, repository, local file, remote path, revision. With {} the remote path falls
    // back to the file name and the revision to main.
    DownloadArgs args;
    char const* want; // Empty: refused with `refusal`.
    char const* refusal;
};

// Slashes split a value into segments and stay, while other bytes are percent-encoded one by one:
// a space becomes %20, and é, two bytes in UTF-8, becomes %C3%A9. An absent revision means main,
// but an empty one is refused, as is an empty segment from a double or leading slash.
TEST(HubModelUrl, EncodesEachSegmentAndRefusesWhatCouldLeaveTheRepository)
{
    HubUrlCase const cases[] = {
        { "defaults", { "i", "ggerganov/whisper.cpp", "ggml-base.en.bin", {}, {} },
            "https://hub.test/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin?download=true", "" },
        { "remote path and revision", { "i", "org/repo", "tiny.bin", "models/ggml tiny.bin", "refs/pr/1" },
            "https://hub.test/org/repo/resolve/refs/pr/1/models/ggml%20tiny.bin?download=true", "" },
        { "non-ASCII and reserved bytes", { "i", "org/r\xc3\xa9po", "a+b@c.bin", {}, "v1" },
            "https://hub.test/org/r%C3%A9po/resolve/v1/a%2Bb%40c.bin?download=true", "" },
        { "dot-dot in the repo", { "i", "org/../evil", "x.bin", {}, {} }, "", "Invalid model repository." },
        { "query mark in the revision", { "i", "org/repo", "x.bin", {}, "main?x=1" }, "", "Invalid model revision." },
        { "fragment in the path", { "i", "org/repo", "x.bin", "x.bin#frag", {} }, "", "Invalid model path." },
        { "backslash in the path", { "i", "org/repo", "x.bin", "a\\x.bin", {} }, "", "Invalid model path." },
        { "control character", { "i", "org/re\npo", "x.bin", {}, {} }, "", "Invalid model repository." },
        { "delete character", { "i", "org/repo", "x.bin", {}, "ma\x7fin" }, "", "Invalid model revision." },
        { "empty segment", { "i", "org//repo", "x.bin", {}, {} }, "", "Invalid model repository." },
        { "leading slash", { "i", "org/repo", "x.bin", "/x.bin", {} }, "", "Invalid model path." },
        { "empty revision", { "i", "org/repo", "x.bin", {}, "" }, "", "Invalid model revision." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const url = hub_model_url("https://hub.test", c.args);
        // An empty expected address marks a refusal. The loop then goes on to the next case, since
        // there is no address to compare.
        if (*c.want == '\0') {
            ASSERT_FALSE(url.has_value()) << *url;
            EXPECT_EQ(url.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(*url, c.want);
    }
}

TEST_F(ModelDownload, AHubDownloadAsksTheResolveAddressAsQuorvalAndLogsFirst)
{
    m_server.serve("/org/whisper/resolve/main/ggml-tiny.bin", "weights", "application/octet-stream");
    // The capture must exist before the download starts, because the message is logged at its
    // beginning.
    log::ScopedCapture capture;
    EventLog log;

    auto const result = download_hub_model(m_context, m_folder.path(),
        DownloadArgs { "hub-1", "org/whisper", "ggml-tiny.bin", std::nullopt, std::nullopt }, log.sink());

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(test::read_text(m_folder / "ggml-tiny.bin"), "weights");
    auto const requests = m_server.requests();
    // Asserted so that requests[0] below is sure to exist.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].query, "download=true");
    EXPECT_EQ(requests[0].header("User-Agent"), "Quorval");
    auto const logged = capture.sink().find("downloading model", "local_models");
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(*logged[0].field("repo"), "org/whisper");
    EXPECT_EQ(*logged[0].field("file"), "ggml-tiny.bin");

    // A refused name is still logged, then fails without a request.
    m_server.clear_requests();
    // Both records are emptied, so the one message and the missing request checked below belong to
    // the second download alone.
    capture.sink().clear();
    EventLog refused_log;
    // The remote path given here is valid, so the refusal comes from the local file name and not
    // from the address.
    auto const refused = download_hub_model(m_context, m_folder.path(),
        DownloadArgs { "hub-2", "org/whisper", "../ggml-tiny.bin", "ggml-tiny.bin", std::nullopt }, refused_log.sink());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Invalid model filename.");
    EXPECT_EQ(capture.sink().find("downloading model", "local_models").size(), 1U);
    EXPECT_EQ(refused_log.events(), (std::vector<std::string> { error("Invalid model filename.") }));
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(ModelDownload, ALoopbackServerMayRedirectToPlainHttp)
{
    // The target address is built when the request arrives, so the handler needs the fixture and
    // captures this.
    m_server.route("GET", "/moved", [this](httplib::Request const&, httplib::Response& response) {
        response.set_redirect(m_server.url("/model"));
    });
    m_server.serve("/model", "moved bytes", "application/octet-stream");
    EventLog log;

    auto const result = download_model_file(m_context, m_folder.path(), job("/moved"), log.sink());

    ASSERT_TRUE(result.has_value()) << result.error();
    // The file takes its name from the job and its content from the address the redirect led to.
    EXPECT_EQ(test::read_text(m_folder / "model.bin"), "moved bytes");
}

TEST(DownloadArgsReader, ReadsTheObjectAndRefusesAWrongType)
{
    // A null remotePath and a missing revision both read as absent, and the unknown key is passed
    // over. A number for the repository or a missing file name makes the whole object fail.
    auto const args = json::Decoder<DownloadArgs>::decode(
        Json::parse(R"({"id":"a","repo":"o/r","file":"f.bin","remotePath":null,"extra":1})"));
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(args->file, "f.bin");
    EXPECT_FALSE(args->remote_path.has_value());
    EXPECT_FALSE(args->revision.has_value());
    EXPECT_FALSE(json::Decoder<DownloadArgs>::decode(Json::parse(R"({"id":"a","repo":1,"file":"f.bin"})")).has_value());
    EXPECT_FALSE(json::Decoder<DownloadArgs>::decode(Json::parse(R"({"id":"a","repo":"o/r"})")).has_value());
}

} // namespace
} // namespace quorval::voice
