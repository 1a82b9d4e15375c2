#include "git/git_push_relay.h"

#include "git/git_runner.h"
#include "git/private_git.h"
#include "support/git_http_backend.h"
#include "support/loopback_listener.h"
#include "support/text_files.h"
#include "tests/support/client_crowd.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using test::GitHttpBackend;

constexpr char const* kSiteToken = "site-token-9";

std::string patterned_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
    return bytes;
}

// A relay in front of a loopback site that takes chunked uploads and runs the
// real git-http-backend, with the account signed in to that site.
class GitPushRelayTest : public test::PrivateGit {
protected:
    void SetUp() override
    {
        PrivateGit::SetUp();
        if (IsSkipped())
            return;
        if (!GitHttpBackend::available())
            GTEST_SKIP() << "git-http-backend is not installed";
        site.create_repository("git/notes.git");
        context.sessions.sign_in(kSiteToken, site.base_url() + "//");
        GitPushRelay::Options options;
        options.session = [this] { return context.sessions.current(); };
        options.retry_wait.sleep = [](std::chrono::milliseconds) { return true; };
        auto started = GitPushRelay::start(std::move(options));
        ASSERT_TRUE(started.has_value()) << started.error();
        relay = std::move(*started);
    }

    // A request to the relay as git makes it, with the relay's token unless
    // the test gives another header value.
    net::HttpResult ask(std::string method, std::string path_and_query, std::optional<std::string> body = {},
        std::vector<net::HttpHeader> headers = {}, std::optional<std::string> token_value = {}) const
    {
        net::HttpRequest request;
        request.method = std::move(method);
        request.url = relay->base_url() + path_and_query;
        request.headers = std::move(headers);
        if (token_value != std::optional<std::string>(""))
            request.headers.push_back({ "X-Quorval-Relay", token_value.value_or(relay->token()) });
        request.body = std::move(body);
        request.decoding = net::ContentDecoding::Off;
        return client.send(request);
    }

    std::vector<GitHttpBackend::Request> site_requests_with_query(std::string_view part) const
    {
        std::vector<GitHttpBackend::Request> found;
        for (auto const& request : site.requests()) {
            if (request.query.find(part) != std::string::npos)
                found.push_back(request);
        }
        return found;
    }

    GitHttpBackend site { folder / "served" };
    std::unique_ptr<GitPushRelay> relay;
    net::HttpClient client;
};

TEST_F(GitPushRelayTest, RefusesBeforeTheSiteHearsOfIt)
{
    auto const wrong_by_one = [&] {
        auto token = relay->token();
        token.back() = token.back() == '0' ? '1' : '0';
        return token;
    }();
    struct Case {
        char const* name;
        std::optional<std::string> token; // "" sends no header, nullopt the right token.
        bool signed_in;
        std::string path;
        int status;
        std::string body;
    };
    Case const cases[] = {
        { "no header", "", true, "/git/notes.git/info/refs?service=git-receive-pack", 403, "" },
        { "one character off", wrong_by_one, true, "/git/notes.git/info/refs?service=git-receive-pack", 403, "" },
        { "signed out", std::nullopt, false, "/git/notes.git/info/refs?service=git-receive-pack", 401,
            "Not signed in to Quorval." },
        { "dumb http", std::nullopt, true, "/git/notes.git/HEAD", 404,
            "The relay forwards only git's requests for one repository." },
        { "encoded dots", std::nullopt, true, "/git/%2e%2e/notes.git/git-receive-pack", 404,
            "The relay forwards only git's requests for one repository." },
        { "not git", std::nullopt, true, "/api/account", 404,
            "The relay forwards only git's requests for one repository." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signed_in)
            context.sessions.sign_in(kSiteToken, site.base_url());
        else
            context.sessions.sign_out();
        auto const answer = ask("GET", c.path, std::nullopt, {}, c.token);
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
    }
    EXPECT_TRUE(site.requests().empty());
}

TEST_F(GitPushRelayTest, ACrowdOfSlowClientsLeavesTheRelayAnswering)
{
    auto const port = std::stoi(relay->base_url().substr(relay->base_url().rfind(':') + 1));
    std::string const push = "POST /git/notes.git/git-receive-pack HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    test::expect_answered_before_a_silent_client_is_dropped(port, git::kPushRelayReadTimeout,
        { { "connected, nothing sent", "" },
            { "a push's head a byte at a time, with the token", push + "X-Quorval-Relay: " + relay->token() + "\r\nX-Slow: ",
                test::Pace::Drip },
            { "a push body a byte at a time, without the token", push + "Content-Length: 5000\r\n\r\n", test::Pace::Drip } },
        // A request the relay answers itself, so only the relay is timed.
        [&] {
            auto const answer = ask("GET", "/api/account");
            ASSERT_TRUE(answer.has_value()) << answer.error().message;
            EXPECT_EQ(answer->status, 404);
        });
    EXPECT_TRUE(site.requests().empty());
}

TEST_F(GitPushRelayTest, DiscoveryIsForwardedWithItsQueryAndFilteredHeaders)
{
    auto const answer = ask("GET", "/git/notes.git/info/refs?service=git-receive-pack", std::nullopt,
        { { "Authorization", "Basic c29tZW9uZTplbHNl" }, { "Git-Protocol", "version=2" },
            { "X-Forward-Me-Not", "1" }, { "User-Agent", "git/2.39.2" } });
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("Content-Type"), "application/x-git-receive-pack-advertisement");
    EXPECT_TRUE(answer->header("Cache-Control").has_value());
    EXPECT_TRUE(answer->body.find("report-status") != std::string::npos) << answer->body;

    auto const seen = site.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/git/notes.git/info/refs");
    EXPECT_EQ(seen[0].query, "service=git-receive-pack");
    EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kSiteToken);
    EXPECT_EQ(seen[0].header("Git-Protocol"), "version=2");
    EXPECT_EQ(seen[0].header("User-Agent"), "git/2.39.2");
    EXPECT_EQ(seen[0].header("X-Forward-Me-Not"), "");
    EXPECT_EQ(seen[0].header("X-Quorval-Relay"), "");
}

TEST_F(GitPushRelayTest, PushBodiesAboveOneMebibyteGoInChunks)
{
    struct Case {
        std::size_t size;
        std::vector<std::string> chunk_offsets; // Empty: one ordinary request.
        std::vector<std::string> chunk_sizes;
    };
    Case const cases[] = {
        { 1'048'576, {}, {} },
        { 1'048'577, { "0", "1048576" }, { "1048576", "1" } },
        { 3'000'000, { "0", "1048576", "2097152" }, { "1048576", "1048576", "902848" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        auto const before = site.requests().size();
        auto const body = patterned_bytes(c.size);
        auto const answer = ask("POST", "/git/notes.git/git-receive-pack", body,
            { { "Content-Type", "application/x-git-receive-pack-request" } });
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        auto const all = site.requests();
        std::vector<GitHttpBackend::Request> const seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        if (c.chunk_offsets.empty()) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].path, "/git/notes.git/git-receive-pack");
            EXPECT_EQ(seen[0].query, "");
            EXPECT_EQ(seen[0].body_size, c.size);
            continue;
        }
        ASSERT_EQ(seen.size(), c.chunk_offsets.size() + 1);
        std::string upload_id;
        for (std::size_t i = 0; i < c.chunk_offsets.size(); ++i) {
            EXPECT_EQ(seen[i].query, "offset=" + c.chunk_offsets[i]);
            EXPECT_EQ(seen[i].header("X-Upload-Chunk-Size"), c.chunk_sizes[i]);
            EXPECT_EQ(seen[i].header("Authorization"), std::string("Bearer ") + kSiteToken);
            upload_id = seen[i].path.substr(seen[i].path.rfind('/') + 1);
            EXPECT_EQ(seen[i].path, "/git/notes.git/uploads/" + upload_id);
        }
        auto const& last = seen.back();
        EXPECT_EQ(last.path, "/git/notes.git/git-receive-pack");
        EXPECT_EQ(last.query, "upload=" + upload_id + "&size=" + std::to_string(c.size));
        EXPECT_EQ(last.body_size, 0u);
        EXPECT_EQ(last.header("Content-Type"), "application/x-git-receive-pack-request");
        EXPECT_TRUE(site.upload_bytes(upload_id) == body) << "the site did not get the body back";
        EXPECT_LE(relay->peak_held_bytes(), 1'048'576u + 64 * 1024);
    }
}

TEST_F(GitPushRelayTest, APushOfManyChunksIsNeverHeldWhole)
{
    constexpr std::size_t kSize = 24 * 1'048'576 + 3;
    auto const body = patterned_bytes(kSize);
    auto const answer = ask("POST", "/git/notes.git/git-receive-pack", body,
        { { "Content-Type", "application/x-git-receive-pack-request" } });
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    auto const finals = site_requests_with_query("upload=");
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(site_requests_with_query("offset=").size(), 25u);
    auto const upload_id = finals[0].query.substr(7, finals[0].query.find('&') - 7);
    EXPECT_TRUE(site.upload_bytes(upload_id) == body) << "the site did not get the body back";
    EXPECT_LE(relay->peak_held_bytes(), 1'048'576u + 64 * 1024);
}

// Bytes sent to the relay on a plain socket, which then stays open and silent.
static int send_and_stall(std::string const& base_url, std::string const& bytes)
{
    auto const port = std::stoi(base_url.substr(base_url.rfind(':') + 1));
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        ADD_FAILURE() << "could not reach the relay";
    return fd;
}

TEST_F(GitPushRelayTest, StopCutsShortRequestsThatWait)
{
    auto const silent = test::listen_on_loopback(4);
    auto const silent_site = "http://127.0.0.1:" + std::to_string(silent.port);
    struct Case {
        char const* name;
        std::string site;
        std::string request; // Sent whole; the connection then stays open.
    };
    std::string const token_line = "X-Quorval-Relay: {token}\r\n";
    Case const cases[] = {
        { "the site never answers", silent_site,
            "GET /git/notes.git/info/refs?service=git-receive-pack HTTP/1.1\r\nHost: x\r\n" + token_line + "\r\n" },
        { "git stops in the middle of its push", site.base_url(),
            "POST /git/notes.git/git-receive-pack HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n" + token_line
                + "\r\n" + patterned_bytes(1'500'000) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        context.sessions.sign_in(kSiteToken, c.site);
        GitPushRelay::Options options;
        options.session = [this] { return context.sessions.current(); };
        options.retry_wait.sleep = [](std::chrono::milliseconds) { return true; };
        auto started = GitPushRelay::start(std::move(options));
        ASSERT_TRUE(started.has_value()) << started.error();
        auto& waiting = **started;
        auto request = c.request;
        request.replace(request.find("{token}"), 7, waiting.token());
        int const git_side = send_and_stall(waiting.base_url(), request);
        // Well past the first chunk's upload, or at the silent site.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));

        auto const before = std::chrono::steady_clock::now();
        waiting.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
        // The relay gave up the connection: git reads its end.
        pollfd ended { git_side, POLLIN, 0 };
        EXPECT_EQ(::poll(&ended, 1, 2000), 1);
        ::close(git_side);
    }
    ::close(silent.socket);
}

TEST_F(GitPushRelayTest, FailuresOnTheWayAnswer502)
{
    site.refuse_chunk_at(1'048'576, 400, "chunk refused");
    auto answer = ask("POST", "/git/notes.git/git-receive-pack", patterned_bytes(3'000'000),
        { { "Content-Type", "application/x-git-receive-pack-request" } });
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 502);
    EXPECT_EQ(answer->body, "chunk at byte 1048576 failed: HTTP 400 chunk refused");
    EXPECT_TRUE(site_requests_with_query("upload=").empty()) << "a final request followed a failed chunk";

    std::string gone_site;
    {
        GitHttpBackend gone { folder / "gone" };
        gone_site = gone.base_url();
    }
    context.sessions.sign_in(kSiteToken, gone_site);
    answer = ask("GET", "/git/notes.git/info/refs?service=git-receive-pack");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 502);
    EXPECT_TRUE(answer->body.starts_with("backend unreachable: ")) << answer->body;
}

TEST_F(GitPushRelayTest, GitPushesThroughTheRelayToTheSite)
{
    context.relay.publish({ relay->base_url(), relay->token() });
    auto const mine = folder / "mine";
    make_repo(mine);
    // Random bytes do not compress: the pack is well above one chunk.
    std::string noise(3'000'000, '\0');
    std::mt19937 random(7);
    std::ranges::generate(noise, [&] { return static_cast<char>(random()); });
    {
        std::ofstream(mine / "figure.bin", std::ios::binary) << noise;
    }
    git(mine, { "add", "-A" });
    git(mine, { "commit", "-q", "-m", "figure" });
    auto const remote = site.url("git/notes.git");

    auto const pushed = git::run_git(context, mine, { "push", remote, "HEAD:refs/heads/main" }, std::nullopt,
        std::chrono::seconds(60));
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    ASSERT_EQ(pushed->exit_code, 0) << pushed->err;
    auto const head = git(mine, { "rev-parse", "HEAD" });
    EXPECT_EQ(git(site.root() / "git/notes.git", { "rev-parse", "main" }), head);
    EXPECT_EQ(pushed->err.find(relay->base_url()), std::string::npos) << pushed->err;
    EXPECT_EQ(pushed->out.find(relay->base_url()), std::string::npos) << pushed->out;
    EXPECT_NE(pushed->err.find(remote), std::string::npos) << pushed->err;
    auto const finals = site_requests_with_query("upload=");
    ASSERT_EQ(finals.size(), 1u) << "the push did not go through a chunked upload";
    EXPECT_EQ(finals[0].header("Authorization"), std::string("Bearer ") + kSiteToken);

    // A small follow-up push goes in one request and lands as well.
    test::write_text(mine / "note.md", "small\n");
    git(mine, { "add", "-A" });
    git(mine, { "commit", "-q", "-m", "note" });
    auto const again = git::run_git(context, mine, { "push", remote, "HEAD:refs/heads/main" }, std::nullopt,
        std::chrono::seconds(60));
    ASSERT_TRUE(again.has_value()) << again.error();
    ASSERT_EQ(again->exit_code, 0) << again->err;
    EXPECT_EQ(git(site.root() / "git/notes.git", { "rev-parse", "main" }), git(mine, { "rev-parse", "HEAD" }));
    EXPECT_EQ(site_requests_with_query("upload=").size(), 1u);
}

} // namespace
} // namespace quorval
