/*
 * Runs download_to_file against a local HTTP server and checks what is on disk after success,
 * failure, cancellation, retries and a caller's verdict on the body. The fixture supplies the
 * server, a temporary folder and options that name a target and a partial file in that folder.
 * Callbacks in the options run while the download is under way and record or steer it; the result
 * and the files are judged after the call has returned. Table cases share one folder, so a case
 * either resets the files first or depends on the one before it having left none behind.
 */
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "net/download.h"
#include "net/retry.h"
#include "support/fake_http_server.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace quorval::net;
using quorval::testing::FakeHttpServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace test = quorval::test;

namespace {

// gtest builds a new fixture for each test, so routes and files do not carry over between tests.
// Members are destroyed in reverse order: the client goes first, then the folder, and the server
// last.
class DownloadToFile : public ::testing::Test {
protected:
    // A digest that is given has to match the body; std::nullopt leaves the body unchecked. Caps,
    // callbacks and the speed floor keep their defaults until a test sets them.
    DownloadOptions options_for(std::optional<std::string> digest)
    {
        DownloadOptions options;
        // Target and partial file share a folder, so moving the finished file into place stays
        // within one file system.
        options.target = m_folder / "model.bin";
        options.partial = m_folder / "model.bin.partial";
        options.expected_sha256 = std::move(digest);
        return options;
    }
    HttpRequest request(std::string const& path) const
    {
        HttpRequest r;
        r.url = m_server.url(path);
        return r;
    }

    FakeHttpServer m_server;
    test::TempFolder m_folder { "download" };
    HttpClient m_client;
};

} // namespace

TEST_F(DownloadToFile, TheTargetAppearsOnlyWhenTheWholeBodyIsCheckedAndInPlace)
{
    std::string const body(300'000, 'q');
    m_server.serve("/model", body, "application/octet-stream");
    auto options = options_for(*quorval::sha256_hex(body));
    std::vector<std::uint64_t> progress;
    // Works as a latch: once any progress call finds the target present or the partial file
    // missing, it stays true, so a later good state cannot hide an early bad one.
    bool target_seen_early = false;
    options.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
        progress.push_back(received);
        EXPECT_EQ(announced, body.size());
        target_seen_early = target_seen_early || fs::exists(m_folder / "model.bin")
            || !fs::exists(m_folder / "model.bin.partial");
        return true;
    };

    auto const done = download_to_file(m_client, request("/model"), options);

    // This has to be an ASSERT because the lines below dereference the result. The streamed error
    // is evaluated only when the assertion fails, so error() is not called on a success.
    ASSERT_TRUE(done.has_value()) << static_cast<int>(done.error().kind) << done.error().message;
    EXPECT_FALSE(target_seen_early);
    EXPECT_EQ(test::read_text(m_folder / "model.bin"), body);
    EXPECT_FALSE(fs::exists(m_folder / "model.bin.partial"));
    EXPECT_EQ(done->sha256, *quorval::sha256_hex(body));
    EXPECT_EQ(done->size, body.size());
    ASSERT_FALSE(progress.empty());
    // The progress figure is a running total, not the size of a piece, so the last one equals the
    // body's 300,000 bytes.
    EXPECT_EQ(progress.back(), body.size());
}

TEST_F(DownloadToFile, FailuresLeaveTheTargetAloneAndThePartialFileAsTheCallerSays)
{
    std::string const body(50'000, 'b');
    m_server.serve("/model", body, "application/octet-stream");
    m_server.serve("/missing", "no", "text/plain", 404);
    // keep is what the caller's predicate answers, partial_left is what must be on disk
    // afterwards. They differ for the 404 row: the caller says keep, yet no partial file is there.
    struct Case {
        char const* label;
        char const* path;
        std::optional<std::string> digest;
        std::optional<std::uint64_t> max_bytes;
        bool stop_at_first_piece;
        DownloadErrorKind want;
        bool keep; // The caller's choice for this failure.
        bool partial_left;
    };
    // The cap row allows 1000 bytes of a 50,000 byte body, so the transfer breaks off and counts
    // as Interrupted. The last row stops from the progress callback and keeps what had arrived.
    Case const cases[] = {
        { "digest differs", "/model", std::string(64, '0'), {}, false, DownloadErrorKind::Mismatch, false, false },
        { "digest differs, partial kept", "/model", std::string(64, '0'), {}, false, DownloadErrorKind::Mismatch, true,
            true },
        { "empty digest matches nothing", "/model", std::string(), {}, false, DownloadErrorKind::Mismatch, false, false },
        { "not found", "/missing", {}, {}, false, DownloadErrorKind::Status, true, false },
        { "over the cap", "/model", {}, 1000, false, DownloadErrorKind::Interrupted, false, false },
        { "the caller stops", "/model", {}, {}, true, DownloadErrorKind::Stopped, true, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Each round starts from a known target, so an unwanted overwrite shows. Removing the
        // partial file stops one kept by an earlier row from being taken for this row's;
        // fs::remove accepts a missing file.
        test::write_text(m_folder / "model.bin", "the old copy");
        fs::remove(m_folder / "model.bin.partial");
        auto options = options_for(c.digest);
        options.max_bytes = c.max_bytes;
        if (c.stop_at_first_piece)
            options.on_progress = [](std::uint64_t, std::optional<std::uint64_t>) { return false; };

        // The predicate is asked about the failure and decides whether the partial file stays. It
        // says yes only for the expected kind, so an unexpected error also upsets the partial_left
        // check.
        auto const failed = download_to_file(m_client, request(c.path), options,
            [&c](DownloadError const& error) { return c.keep && error.kind == c.want; });

        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind, c.want);
        EXPECT_EQ(test::read_text(m_folder / "model.bin"), "the old copy");
        EXPECT_EQ(fs::exists(m_folder / "model.bin.partial"), c.partial_left);
        if (c.want == DownloadErrorKind::Status) {
            ASSERT_TRUE(failed.error().head.has_value());
            EXPECT_EQ(failed.error().head->status, 404);
        }
        // Interrupted is the download's own kind; the transport error beneath it is kept in http,
        // and that is where the cap shows as TooLarge.
        if (c.want == DownloadErrorKind::Interrupted) {
            ASSERT_TRUE(failed.error().http.has_value());
            EXPECT_EQ(failed.error().http->kind, HttpErrorKind::TooLarge);
        }
    }
}

TEST_F(DownloadToFile, ACancelStopsAStalledBodyAtOnce)
{
    // Shared with the server's thread, which may still be leaving its wait
    // when this test returns.
    struct Stall {
        std::mutex mutex;
        // One condition variable serves both flags, so each wait tests its own flag and the
        // notifiers wake every waiter.
        std::condition_variable changed;
        bool released = false;
        bool first_piece = false;
    };
    auto const stall = std::make_shared<Stall>();
    m_server.route("GET", "/stalls", [stall](auto const&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [stall](std::size_t offset, httplib::DataSink& sink) {
            // The offset is 0 only on the first call. After these 11 bytes it is 11, so the next
            // call falls through to the wait.
            if (offset == 0) {
                sink.write("first piece", 11);
                return true;
            }
            std::unique_lock lock(stall->mutex);
            // The 10 second bound lets the server's thread finish even if nobody ever sets
            // released.
            stall->changed.wait_for(lock, 10s, [&] { return stall->released; });
            sink.done();
            return true;
        });
    });
    quorval::rt::CancellationToken token;
    auto options = options_for(std::nullopt);
    // The floor would need 60 seconds to act, far beyond the 2 seconds allowed below, so it cannot
    // be what ends the stalled transfer.
    options.speed_floor = LowSpeedLimit { 1, std::chrono::seconds(60) };
    options.on_progress = [stall](std::uint64_t, std::optional<std::uint64_t>) {
        std::lock_guard lock(stall->mutex);
        stall->first_piece = true;
        stall->changed.notify_all();
        return true;
    };
    // Cancels once the first piece is in; the server then says nothing.
    std::thread canceller([stall, token]() mutable {
        std::unique_lock lock(stall->mutex);
        stall->changed.wait_for(lock, 10s, [&] { return stall->first_piece; });
        // Unlocked before the sleep so that the progress callback and the server's thread can take
        // the mutex meanwhile.
        lock.unlock();
        // Gives the download time to settle into waiting on a silent connection, so the cancel has
        // to interrupt that wait.
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    auto r = request("/stalls");
    r.cancel = token;

    auto const started = std::chrono::steady_clock::now();
    auto const failed = download_to_file(m_client, r, options);
    auto const took = std::chrono::steady_clock::now() - started;
    // Joined before any ASSERT can return early, since destroying a joinable std::thread ends the
    // program. The time was taken first, so the join is not counted.
    canceller.join();
    {
        // Releases the handler, which would otherwise sit out its 10 seconds.
        std::lock_guard lock(stall->mutex);
        stall->released = true;
    }
    stall->changed.notify_all();

    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, DownloadErrorKind::Cancelled);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(fs::exists(m_folder / "model.bin"));
    EXPECT_FALSE(fs::exists(m_folder / "model.bin.partial"));
}

TEST_F(DownloadToFile, ARetriedSenderSeesErrorAnswersAndStartsEachAttemptAfresh)
{
    std::string const whole(40'000, 'w');
    // Attempt by attempt: a busy answer with a body, a body that breaks off
    // after a piece the file must not keep, then the whole file.
    auto const calls = std::make_shared<std::atomic<int>>(0);
    m_server.route("GET", "/flaky", [calls, whole](auto const&, httplib::Response& response) {
        // Handlers run on the server's threads, so the counter is atomic. It goes back to zero for
        // each case, which replays the same sequence.
        int const call = ++*calls;
        if (call == 1) {
            response.status = 503;
            response.set_content("busy, try again", "text/plain");
            return;
        }
        if (call == 2) {
            // Returning false makes httplib give up the chunked body without its closing chunk, so
            // the client sees a broken transfer, not a short but complete file.
            response.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                sink.write("broken piece", 12);
                return false;
            });
            return;
        }
        response.set_content(whole, "application/octet-stream");
    });
    struct Case {
        char const* label;
        bool retry_errors;
        int want_calls;
        bool want_file;
    };
    // In the first row call 1 is retried and call 2 ends it: two calls, one wait. In the second
    // row call 2 is retried as well and call 3 delivers: three calls, two waits.
    Case const cases[] = {
        // Only answers are retried: the busy one is, the broken body is not.
        { "statuses only", false, 2, false },
        { "statuses and failures", true, 3, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        *calls = 0;
        std::vector<std::chrono::milliseconds> waits;
        RetryPolicy policy;
        policy.base_backoff = 10ms;
        if (c.retry_errors)
            policy.retry_error = [](HttpError const&) { return true; };
        RetryWaiting const waiting { .sleep = [&waits](std::chrono::milliseconds d) { return waits.push_back(d), true; },
            .now = {} };
        int attempts = 0;
        auto const send = [&](PrepareDownload const& prepare) {
            auto sent = send_with_retry(
                m_client,
                [&](int) {
                    // Each attempt gets a new request, and prepare has to be applied to every one,
                    // because it ties that request to the download.
                    auto r = request("/flaky");
                    prepare(r);
                    return r;
                },
                policy, waiting, std::nullopt);
            attempts = sent.attempts;
            // sent.result is a member, not a local variable, so without std::move it would be
            // copied.
            return std::move(sent.result);
        };

        // The digest covers the whole body alone, so a leftover "broken piece" or busy text in the
        // file would make this fail.
        auto const done = download_to_file(send, options_for(*quorval::sha256_hex(whole)));

        EXPECT_EQ(calls->load(), c.want_calls);
        EXPECT_EQ(attempts, c.want_calls);
        EXPECT_EQ(waits.size(), static_cast<std::size_t>(c.want_calls - 1));
        EXPECT_FALSE(fs::exists(m_folder / "model.bin.partial"));
        if (!c.want_file) {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error().kind, DownloadErrorKind::Interrupted);
            EXPECT_FALSE(fs::exists(m_folder / "model.bin"));
            continue;
        }
        ASSERT_TRUE(done.has_value()) << static_cast<int>(done.error().kind) << done.error().message;
        EXPECT_EQ(test::read_text(m_folder / "model.bin"), whole);
        EXPECT_EQ(done->size, whole.size());
        EXPECT_EQ(done->sha256, *quorval::sha256_hex(whole));
    }
}

TEST_F(DownloadToFile, TheJudgeOfTheBodyRenamesPlacesOrRefusesIt)
{
    m_server.serve("/model", "%PDF-the body", "application/octet-stream");
    struct Case {
        BodyVerdict verdict;
        bool want_ok;
        char const* want_target;
    };
    // The three texts differ, so the target's content tells whether the download renamed its file,
    // left the judge's file in place or touched nothing.
    Case const cases[] = {
        { BodyVerdict::Rename, true, "%PDF-the body" },
        { BodyVerdict::Placed, true, "written by the judge" },
        { BodyVerdict::Refuse, false, "the old copy" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.verdict));
        test::write_text(m_folder / "model.bin", "the old copy");
        auto options = options_for(std::nullopt);
        options.flush = FlushToDisk::Yes;
        std::string seen;
        options.judge_body = [&](int fd, HttpResponseHead const& head) {
            EXPECT_EQ(head.status, 200);
            // The whole body, readable from the start.
            seen.resize(64);
            // pread takes its own offset, so it reads from the start wherever writing left the
            // descriptor. The 64 byte buffer exceeds the 13 byte body, and a failed read gives an
            // empty string.
            auto const got = ::pread(fd, seen.data(), seen.size(), 0);
            seen.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            if (c.verdict == BodyVerdict::Placed)
                test::write_text(m_folder / "model.bin", "written by the judge");
            return c.verdict;
        };

        auto const done = download_to_file(m_client, request("/model"), options);

        EXPECT_EQ(seen, "%PDF-the body");
        EXPECT_EQ(done.has_value(), c.want_ok);
        // A refusal by the judge is reported with the same kind as a stop from the progress
        // callback.
        if (!done)
            EXPECT_EQ(done.error().kind, DownloadErrorKind::Stopped);
        EXPECT_EQ(test::read_text(m_folder / "model.bin"), c.want_target);
        EXPECT_FALSE(fs::exists(m_folder / "model.bin.partial"));
    }
}
