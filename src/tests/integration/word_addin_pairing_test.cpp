// Pairing a Word add-in and screening its requests, spoken over real HTTP to
// a loopback listener that carries the pairing and status routes, one data
// route and the three layers, with a fake host in place of the application
// and a hand-moved clock.
#include "commands/integration/word_addin_pairing.h"

#include "base/clock.h"
#include "base/sha256.h"
#include "commands/integration/word_addin_host.h"
#include "commands/integration/word_addin_state.h"
#include "server/http_router.h"
#include "server/local_server.h"

#include "tests/support/loopback_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace quorval {
namespace {

using namespace std::chrono_literals;

// The exact Origin the layers are set up to accept; the layer test below shows that even a
// trailing slash or capitals turns the match into a 403.
constexpr char const* kSite = "https://addin.example";

// Records what the routes ask of the application.
class FakeHost final : public WordAddinHost {
public:
    // Routes call the host from the server's side while the test thread looks on, so the overrides
    // that touch the recorded data take the mutex first.
    std::optional<std::string> library_root() override
    {
        std::lock_guard lock(m_mutex);
        return root;
    }
    // Records the request and returns at once. The route goes on waiting until the test thread
    // calls answer_pairing on the core, the clock runs out or the client leaves.
    void pair_requested(PendingPairingInfo const& pending) override
    {
        std::lock_guard lock(m_mutex);
        requested.push_back(pending);
        // One condition variable serves both lists, so every waiter is woken and checks its own
        // count again.
        m_changed.notify_all();
    }
    void pair_closed(std::string const& id) override
    {
        std::lock_guard lock(m_mutex);
        closed.push_back(id);
        m_changed.notify_all();
    }
    void open_paper(std::string const&) override { }
    // The snapshot is recorded before the error is looked at, so saves also holds attempts that
    // were made to fail.
    Result<void> save_settings(settings::WordAddinSettings const& snapshot) override
    {
        std::lock_guard lock(m_mutex);
        saves.push_back(snapshot);
        if (save_error)
            return std::unexpected(*save_error);
        return {};
    }
    void settings_save_failed(std::string const& error) override
    {
        std::lock_guard lock(m_mutex);
        save_failures.push_back(error);
    }

    /// The `n`th pairing request put to the user (from 1), once it came.
    std::optional<PendingPairingInfo> wait_requested(std::size_t n)
    {
        std::unique_lock lock(m_mutex);
        // The count is tested before sleeping, so a request that came before this call is found at
        // once. The 10 s are real time, not the test's clock, and keep a missing request from
        // hanging the run.
        if (!m_changed.wait_for(lock, 10s, [&] { return requested.size() >= n; }))
            return std::nullopt;
        // Here n must be at least 1: with 0 the predicate holds on an empty list and n - 1 wraps
        // to a huge index.
        return requested[n - 1];
    }
    // Closures are counted over the whole test, like requests; false means the nth did not come
    // within 10 s.
    bool wait_closed(std::size_t n)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return closed.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can inspect a list while routes may still
    // be adding to it. Pass the field as a member pointer, as in read(&FakeHost::closed).
    template <class T>
    T read(T const FakeHost::*member)
    {
        std::lock_guard lock(m_mutex);
        return this->*member;
    }

    // The tests write root and save_error directly, without the lock, so set them only while no
    // request is in flight.
    std::optional<std::string> root;
    // While this is set, save_settings returns it as its error.
    std::optional<std::string> save_error;
    std::vector<PendingPairingInfo> requested;
    std::vector<std::string> closed;
    std::vector<settings::WordAddinSettings> saves;
    std::vector<std::string> save_failures;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// GoogleTest builds a new fixture for each test, so connections, accepted requests and the clock
// start afresh and request counts begin again at 1.
class WordPairingTest : public ::testing::Test {
protected:
    // The shared state is filled in before the listener starts, because a route may read any of it
    // as soon as a request arrives.
    WordPairingTest()
    {
        state->addin = core;
        state->host = host;
        state->site_origin = kSite;
        state->app_version = "9.8.7";
        state->clock = clock;
        // With the add-in switched off the set-up guard would answer the pairing route with 404.
        core->set_enabled(true);

        auto bound = http::LocalServer::bind({}, make_router(state));
        // The error is streamed only when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(bound.has_value()) << bound.error();
        server = std::move(*bound);
        // Serving needs a thread of its own because the test thread has to send requests and
        // answer pairings meanwhile. It captures this, so the fixture must outlive it; the
        // destructor joins it.
        serving = std::thread([this] { (void)server->serve(); });
        // The port is asked of the bound server, so the tests do not depend on a particular
        // number.
        base = "http://127.0.0.1:" + std::to_string(server->port());
    }
    // The stop comes first so that serve() can return and the join can finish. The join cannot be
    // left out: destroying a std::thread that is still joinable terminates the process.
    ~WordPairingTest() override
    {
        server->stop();
        serving.join();
    }

    // The add-in's routes as the import server puts them together: the
    // origin layer outermost, then the set-up guard, then the bearer check
    // on the data routes only.
    static http::Router make_router(std::shared_ptr<WordApiState> state)
    {
        // The data route gets its own router so that the bearer check can be attached before the
        // merge. Status and pair are added to the other router and stay reachable without a token.
        http::Router data;
        data.get("/word/v1/search", [](http::Request const&) { return http::text_response(200, "found"); });
        data.route_layer([state](auto const& in, auto const& next) { return word_addin_auth(*state, in, next); });
        http::Router router;
        router.get("/word/v1/status", [state](auto const& in) { return word_addin_api_status(*state, in); });
        router.post("/word/v1/pair", [state](auto const& in) { return word_addin_pair(*state, in); });
        router.merge(std::move(data));
        // A layer added later wraps those added earlier, so the origin layer added next runs
        // before this guard. It also sees the replies on their way out, which is how a 401 or 404
        // from further in still carries the CORS headers.
        router.layer([state](auto const& in, auto const& next) { return word_addin_setup_guard(*state, in, next); });
        router.layer([state](auto const& in, auto const& next) { return word_addin_cors(*state, in, next); });
        return router;
    }

    // Runs the request on another thread, since the route does not reply until the pairing is
    // settled. Keep the returned future: one from std::async blocks in its destructor until the
    // request ends. The default client timeout of 20 s is longer than the 10 s wait_requested
    // allows.
    std::future<test::HttpReply> pair(std::string body, std::vector<std::string> headers = {}, long timeout_ms = 20000)
    {
        return std::async(std::launch::async, [this, body = std::move(body), headers, timeout_ms] {
            // The lambda is not mutable, so its captured headers are const and have to be copied
            // before one is added.
            auto all = headers;
            all.push_back("Content-Type: application/json");
            return test::http_request("POST", base + "/word/v1/pair", all, &body, timeout_ms);
        });
    }

    // Sends a pairing request, waits for it to reach the user as the `n`th,
    // and answers it; the route's reply.
    test::HttpReply pair_answered(std::string body, std::size_t n, bool allow)
    {
        auto reply = pair(std::move(body));
        // Here n counts the requests put to the user since the test began, not since the last
        // call. A number that is too low would return an earlier, already settled request, whose
        // id no longer gets an answer.
        auto const asked = host->wait_requested(n);
        EXPECT_TRUE(asked.has_value()) << "the request was not put to the user";
        if (asked) {
            EXPECT_TRUE(core->answer_pairing(asked->id, allow));
        }
        // If the request never reached the user there is nothing to answer, and this yields
        // whatever the route sent or the client's timeout.
        return reply.get();
    }

    test::HttpReply get(std::string const& path, std::vector<std::string> headers = {})
    {
        return test::http_request("GET", base + path, headers);
    }

    // Throws on a body that is not JSON, which GoogleTest reports as a failure of the test.
    static nlohmann::json body_of(test::HttpReply const& reply) { return nlohmann::json::parse(reply.body); }

    // Stands still until a test calls advance(), so ages and timeouts are exact whatever the speed
    // of the machine. These members are initialized before the constructor body, which relies on
    // them.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<WordAddinCore> core = std::make_shared<WordAddinCore>();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<WordApiState> state = std::make_shared<WordApiState>();
    std::unique_ptr<http::LocalServer> server;
    std::thread serving;
    std::string base;
};

TEST_F(WordPairingTest, ChecksTheBodyAndTheCodeBeforeAskingTheUser)
{
    // The refusals fall in two groups: 400 for text that is not JSON or a code of the wrong form,
    // and 422 for valid JSON of the wrong shape.
    struct Case {
        char const* body;
        int status;         // 0: put to the user (then declined).
        char const* expect; // The code shown to the user, or the start of the refusal.
    };
    // The codes mark both ends of the length range: 3 characters are refused, 4 and 8 accepted, 9
    // refused. Whitespace around the code, even U+3000, is trimmed, but lower case and a hyphen
    // are not repaired. A body may also be an array holding code and label by position; there a
    // null label passes, while leaving out the second element gives 422.
    Case const cases[] = {
        { R"({"code": "AB12"})", 0, "AB12" },
        { R"({"code": " \u3000AB12CD34\n"})", 0, "AB12CD34" },
        { R"(["9Z9Z", null])", 0, "9Z9Z" },
        { R"({"code": "ab12"})", 400, R"({"code":"bad-code","error":"The pairing code is malformed.","ok":false})" },
        { R"({"code": "AB1"})", 400, "{\"code\":\"bad-code\"" },
        { R"({"code": "AB12CD345"})", 400, "{\"code\":\"bad-code\"" },
        { R"({"code": "AB-12"})", 400, "{\"code\":\"bad-code\"" },
        { R"({"label": "Word"})", 422, "Failed to deserialize the JSON body into the target type: missing field `code`" },
        { R"({"code": "AB12", "code": "CD34"})", 422,
            "Failed to deserialize the JSON body into the target type: duplicate field `code`" },
        { R"({"code": "AB12", "label": 7})", 422, "Failed to deserialize the JSON body into the target type: " },
        { R"(["AB12"])", 422, "Failed to deserialize the JSON body into the target type: " },
        { R"({"code": )", 400, "Failed to parse the request body as JSON: " },
    };
    // Counts only the cases that reach the user, so it serves both as the n for pair_answered and
    // as the expected total at the end.
    std::size_t asked = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        if (c.status != 0) {
            auto const reply = pair(c.body).get();
            EXPECT_EQ(reply.status, c.status);
            // Only the start is compared, because some expected texts leave out the details that
            // follow.
            EXPECT_TRUE(reply.body.starts_with(c.expect)) << reply.body;
            continue;
        }
        auto const reply = pair_answered(c.body, ++asked, false);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(host->read(&FakeHost::requested).back().code, c.expect);
        clock->advance(601s); // Keeps the rate limit out of this table.
    }
    EXPECT_EQ(host->read(&FakeHost::requested).size(), asked) << "refused bodies never reach the user";

    // The body is a valid one, so the 415 can only come from the missing Content-Type.
    std::string const text = R"({"code": "AB12"})";
    auto const untyped = test::http_request("POST", base + "/word/v1/pair", {}, &text);
    EXPECT_EQ(untyped.status, 415);
    EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
}

TEST_F(WordPairingTest, CleansTheLabelTheUserIsShown)
{
    struct Case {
        std::string body;
        std::string shown;
    };
    // In the second case the label is a space and 60 y's, 61 characters. Cutting to 60 leaves the
    // space and 59 y's, and trimming then leaves 59; trimming first would have left 60. Control
    // characters are dropped even inside a word, as in the last case, while the inner space stays.
    // A label with nothing left falls back to the default name.
    Case const cases[] = {
        { R"({"code": "AB12", "label": ")" + std::string(100, 'x') + "\"}", std::string(60, 'x') },
        // The first 60 characters are kept before trimming.
        { R"({"code": "AB12", "label": " )" + std::string(60, 'y') + "\"}", std::string(59, 'y') },
        { R"({"code": "AB12", "label": "\u0001\u001f \t\u007f\u009f "})", "Microsoft Word" },
        { R"({"code": "AB12", "label": null})", "Microsoft Word" },
        { R"({"code": "AB12"})", "Microsoft Word" },
        { R"({"code": "AB12", "label": "  \n Laptop \r\n"})", "Laptop" },
        { R"({"code": "AB12", "label": "Jo\u0085s\u00e9 \u00e9"})", "José é" },
    };
    std::size_t asked = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto const reply = pair_answered(c.body, ++asked, false);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(host->read(&FakeHost::requested).back().label, c.shown);
        // There are seven cases and only five requests are accepted in ten minutes, so without
        // this step the sixth would get 429.
        clock->advance(601s);
    }
}

TEST_F(WordPairingTest, OneRequestAtATimeAndFiveAcceptedInTenMinutes)
{
    auto first = pair(R"({"code": "AB12"})");
    // The second request must not be sent before the first is known to be pending, or either of
    // them could be the one refused as busy.
    auto const waiting = host->wait_requested(1);
    ASSERT_TRUE(waiting.has_value());
    // This reply comes without anyone answering, while the first request is still open.
    auto const busy = pair(R"({"code": "CD34"})").get();
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, R"({"code":"busy","error":"Quorval is already asking about another connection. )"
                         R"(Answer it in Quorval first.","ok":false})");
    EXPECT_TRUE(core->answer_pairing(waiting->id, false));
    auto const declined = first.get();
    EXPECT_EQ(declined.status, 403);
    EXPECT_EQ(declined.body, R"({"code":"declined","error":"The connection was declined in Quorval.","ok":false})");

    // Four more are accepted: the busy refusal was not counted.
    for (std::size_t n = 2; n <= 5; ++n) {
        SCOPED_TRACE(n);
        // Spaces the accepted requests one second apart, at 0, 1, 2, 3 and 4 s, so that they later
        // leave the ten-minute window one by one.
        clock->advance(1s);
        EXPECT_EQ(pair_answered(R"({"code": "AB12"})", n, false).status, 403);
    }
    auto const limited = pair(R"({"code": "AB12"})").get();
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, R"({"code":"rate-limited","error":"Too many connection requests. )"
                            R"(Wait a few minutes and try again.","ok":false})");

    // The first accepted request is now exactly 600 s old: it still counts.
    clock->advance(596s);
    EXPECT_EQ(pair(R"({"code": "AB12"})").get().status, 429);
    // The clock now reads 4 + 596 + 1 = 601 s. The request from 0 s is older than 600 s and drops
    // out, which frees exactly one place.
    clock->advance(1s);
    EXPECT_EQ(pair_answered(R"({"code": "AB12"})", 6, false).status, 403);
    // The window holds the requests from 1, 2, 3, 4 and 601 s, so it is full again; the one from 1
    // s is exactly 600 s old and still counts.
    EXPECT_EQ(pair(R"({"code": "AB12"})").get().status, 429) << "the second oldest is not 600 s old yet";
}

TEST_F(WordPairingTest, UnansweredRequestTimesOutAfter110Seconds)
{
    auto reply = pair(R"({"code": "AB12"})");
    // The clock may move only once the request is pending; time added earlier would not count
    // towards its 110 s.
    auto const asked = host->wait_requested(1);
    ASSERT_TRUE(asked.has_value());
    clock->advance(109s);
    // The 400 ms are real time, giving the server a chance to reply too early if it were going to.
    EXPECT_EQ(reply.wait_for(400ms), std::future_status::timeout) << "still waiting before 110 s";
    EXPECT_TRUE(core->pending_info().has_value());
    clock->advance(1s);

    // 109 s and 1 s make exactly 110 s, so the limit itself already ends the wait.
    auto const timed_out = reply.get();
    EXPECT_EQ(timed_out.status, 408);
    EXPECT_EQ(timed_out.body, R"({"code":"timeout","error":"Nobody answered in Quorval. )"
                              R"(Try again, and look for Quorval's window.","ok":false})");
    // Comparing the whole list also shows that the closure was reported once, for the id the user
    // was shown.
    EXPECT_EQ(host->read(&FakeHost::closed), std::vector<std::string> { asked->id });
    EXPECT_EQ(core->pending_info(), std::nullopt);
    EXPECT_FALSE(core->answer_pairing(asked->id, true)) << "a late answer finds nothing";
}

TEST_F(WordPairingTest, AnAbandonedRequestIsWithdrawnAndTheNextOneAccepted)
{
    // The client gives up after 500 ms of real time. The test's clock does not move, so the 110 s
    // timeout cannot be what ends this request.
    auto abandoned = pair(R"({"code": "AB12"})", {}, 500);
    auto const asked = host->wait_requested(1);
    ASSERT_TRUE(asked.has_value());
    // Status 0 is what the helper reports when no HTTP reply was received.
    EXPECT_EQ(abandoned.get().status, 0) << "the client gave up";
    // The server notices the departed client in its own time, so the checks below have to wait for
    // the closure first.
    ASSERT_TRUE(host->wait_closed(1));
    EXPECT_EQ(host->read(&FakeHost::closed), std::vector<std::string> { asked->id });
    EXPECT_EQ(core->pending_info(), std::nullopt);
    EXPECT_FALSE(core->answer_pairing(asked->id, true));

    // The abandoned request keeps its place in the host's list, so this one is the second. A 403
    // instead of 409 shows that the pending slot was freed.
    EXPECT_EQ(pair_answered(R"({"code": "CD34"})", 2, false).status, 403);
    EXPECT_EQ(host->read(&FakeHost::closed).size(), 1u) << "a declined request sends no pair_closed";
}

TEST_F(WordPairingTest, AllowedRequestGetsATokenThatOpensTheDataRoutes)
{
    auto const reply = pair_answered(R"({"code": "AB12", "label": "Laptop"})", 1, true);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto const body = body_of(reply);
    ASSERT_EQ(body.size(), 3u);
    EXPECT_TRUE(reply.body.starts_with(R"({"connectionId":")")) << "keys in ascending order";
    EXPECT_EQ(body["ok"], true);
    std::string const token = body["token"];
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(token[12], '4');
    // 44 is 32 + 12, so both halves of 32 digits carry a 4 at the same place.
    EXPECT_EQ(token[44], '4');

    auto const saved = core->snapshot();
    ASSERT_EQ(saved.connections.size(), 1u);
    auto const& record = saved.connections[0];
    EXPECT_EQ(record.id, body["connectionId"].get<std::string>());
    EXPECT_NE(record.id, host->read(&FakeHost::requested)[0].id) << "the connection has an id of its own";
    EXPECT_EQ(record.label, "Laptop");
    // The clock has not been moved yet, so this is its starting value; the later times in this
    // test add 30 s and then 5 s to it.
    EXPECT_EQ(record.created_at, 1704067200u);
    // The stored record holds the hash of the token, so the reply is where the client gets the
    // token itself.
    EXPECT_EQ(record.token_sha256, sha256_hex(token));
    // One save, equal to the present snapshot, shows that the new connection was already included
    // when the settings were written.
    EXPECT_EQ(host->read(&FakeHost::saves), std::vector<settings::WordAddinSettings> { saved });
    EXPECT_TRUE(host->read(&FakeHost::save_failures).empty());

    clock->advance(30s);
    auto const data = get("/word/v1/search", { "Authorization: Bearer " + token });
    EXPECT_EQ(data.status, 200);
    EXPECT_EQ(core->last_used_at(record.id), 1704067230u);

    clock->advance(5s);
    auto const status = body_of(get("/word/v1/status", { "Authorization: bearer " + token }));
    EXPECT_EQ(status["authorized"], true);
    EXPECT_EQ(core->last_used_at(record.id), 1704067235u) << "the status probe counts as a use";
}

TEST_F(WordPairingTest, AConnectionWhoseSaveFailsStillWorksAndTheWindowIsTold)
{
    // Set before the request goes out, because the save happens while the route handles the
    // allowed pairing.
    host->save_error = "disk full";
    auto const reply = pair_answered(R"({"code": "AB12"})", 1, true);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(host->read(&FakeHost::save_failures), std::vector<std::string> { "disk full" });
    std::string const token = body_of(reply)["token"];
    // The token is checked against the connections the core holds, so it works even though the
    // save failed.
    EXPECT_EQ(get("/word/v1/search", { "Authorization: Bearer " + token }).status, 200);
}

TEST_F(WordPairingTest, TheStatusProbeAnswersWithoutATokenAndNeverFails)
{
    // sha256_hex returns an optional, hence the dereference. Only the hash goes into the
    // connection; the requests below send the plain token.
    settings::WordAddinConnection paired { "c1", "Word", 1, *sha256_hex("good-token") };
    core->append_connection(paired);
    host->root = "/papers";
    struct Case {
        std::vector<std::string> headers;
        nlohmann::json authorized;
    };
    // Authorized has three values: null when no bearer token was presented, which includes a blank
    // one and another scheme, false when a token was presented but matches no connection, and true
    // when it matches.
    Case const cases[] = {
        { {}, nullptr },
        { { "Authorization: Bearer good-token" }, true },
        { { "Authorization: Bearer other-token" }, false },
        { { "Authorization: Bearer    " }, nullptr },
        { { "Authorization: Basic good-token" }, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0]);
        auto const reply = get("/word/v1/status", c.headers);
        EXPECT_EQ(reply.status, 200);
        // The JSON library keeps object keys sorted by default, so dump() gives ascending order
        // however the keys are written here.
        nlohmann::json want = { { "app", "Quorval" }, { "authorized", c.authorized }, { "libraryOpen", true },
            { "ok", true }, { "setUp", true }, { "transport", "http" }, { "version", "9.8.7" } };
        EXPECT_EQ(reply.body, want.dump()) << "keys in ascending order";
    }
    // A revoked token is refused; without a library the probe says so.
    (void)core->remove_connection("c1");
    host->root.reset();
    (void)core->set_enabled(false);
    auto const revoked = body_of(get("/word/v1/status", { "Authorization: Bearer good-token" }));
    // False and not null: the token is still presented, but its connection is gone.
    EXPECT_EQ(revoked["authorized"], false);
    EXPECT_EQ(revoked["libraryOpen"], false);
    EXPECT_EQ(revoked["setUp"], false);
}

TEST_F(WordPairingTest, BearerTokensOpenTheDataRoutesOnlyInTheirExactForms)
{
    core->append_connection({ "c1", "Word", 1, *sha256_hex("good-token") });
    struct Case {
        char const* header; // nullptr: no header.
        int status;
    };
    // The scheme is taken as Bearer or bearer but not in capitals, and must be followed by a
    // space. Blanks around the token are ignored; the token itself must match whole, so one extra
    // character is enough for 401.
    Case const cases[] = {
        { "Authorization: Bearer good-token", 200 },
        { "Authorization: bearer good-token", 200 },
        { "Authorization: Bearer    good-token   ", 200 },
        { "Authorization: BEARER good-token", 401 },
        { "Authorization: Bearer", 401 },
        { "Authorization: Bearer      ", 401 },
        { "Authorization: Bearer good-token2", 401 },
        { "Authorization: Bearergood-token", 401 },
        { "Authorization: Bearer g\xC3\xB6od-token", 401 },
        { nullptr, 401 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header == nullptr ? "none" : c.header);
        std::vector<std::string> headers;
        if (c.header != nullptr)
            headers.emplace_back(c.header);
        auto const reply = get("/word/v1/search", headers);
        EXPECT_EQ(reply.status, c.status);
        // The same body comes back whether the header is missing, malformed or holds an unknown
        // token.
        if (c.status == 401) {
            EXPECT_EQ(reply.body, R"({"code":"unauthorized","error":"This Word isn't connected to Quorval. )"
                                  R"(Connect it again from the add-in.","ok":false})");
        }
    }
}

// The layers on their own, where the order of the headers they add can be
// seen (the listener may send headers in its own order).
TEST_F(WordPairingTest, OriginAndSetUpLayersAnswerPreflightsAndRefuseOtherPages)
{
    // Calls a second router directly, over the same state as the listener, so switching core on or
    // off affects both.
    auto const router = make_router(state);
    auto request = [](char const* method, char const* path, char const* origin) {
        http::Request made;
        made.method = method;
        made.path = path;
        // A null origin leaves the header out, while an empty string sends it empty. The two
        // differ: the table expects an absent Origin to pass and an empty one to get 403.
        if (origin != nullptr)
            made.headers.emplace_back("Origin", origin);
        return made;
    };
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The comparison below is between vectors, so this order is part of what is tested.
    Headers const preflight_headers = {
        { "access-control-allow-origin", kSite },
        { "vary", "Origin" },
        { "access-control-allow-methods", "GET, POST, OPTIONS" },
        { "access-control-allow-headers", "authorization, content-type" },
        { "access-control-max-age", "600" },
        { "access-control-allow-private-network", "true" },
    };
    Headers const allow_headers = { { "access-control-allow-origin", kSite }, { "vary", "Origin" } };
    struct Case {
        char const* name;
        bool enabled;
        char const* method;
        char const* path;
        char const* origin;
        int status;
        char const* code; // The error reply's code, or nullptr.
        Headers headers;
    };
    // An allowed preflight gets 204 even with the add-in switched off, because the origin layer is
    // outermost and answers before the set-up guard is asked. A preflight without an Origin also
    // gets 204, but no CORS headers.
    Case const cases[] = {
        { "preflight from the site", true, "OPTIONS", "/word/v1/pair", kSite, 204, nullptr, preflight_headers },
        { "preflight from elsewhere", true, "OPTIONS", "/word/v1/pair", "https://evil.example", 403, "origin", {} },
        { "preflight without origin", true, "OPTIONS", "/word/v1/pair", nullptr, 204, nullptr, {} },
        { "site with a trailing slash", true, "GET", "/word/v1/status", "https://addin.example/", 403, "origin", {} },
        { "site in capitals", true, "GET", "/word/v1/status", "HTTPS://ADDIN.EXAMPLE", 403, "origin", {} },
        { "empty origin", true, "GET", "/word/v1/status", "", 403, "origin", {} },
        { "origin not visible ASCII counts as absent", true, "GET", "/word/v1/status", "https://\x01", 200, nullptr,
            {} },
        { "data route refusal carries CORS", true, "GET", "/word/v1/search", kSite, 401, "unauthorized",
            allow_headers },
        { "switched off: status answers", false, "GET", "/word/v1/status", kSite, 200, nullptr, allow_headers },
        { "switched off: pairing refused", false, "POST", "/word/v1/pair", kSite, 404, "not-set-up", allow_headers },
        { "switched off: status with a query", false, "GET", "/word/v1/status", nullptr, 200, nullptr, {} },
        { "switched off: preflight", false, "OPTIONS", "/word/v1/pair", kSite, 204, nullptr, preflight_headers },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        (void)core->set_enabled(c.enabled);
        auto made = request(c.method, c.path, c.origin);
        // Every case carries a query, so the guard must recognize the status path without it when
        // the add-in is off.
        made.query = "x=1";
        auto const reply = router.handle(made);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Keeps only the CORS headers and Vary, in their order, so that others in the reply do not
        // upset the comparison.
        Headers cors;
        for (auto const& header : reply.headers) {
            if (header.first.starts_with("access-control-") || header.first == "vary")
                cors.push_back(header);
        }
        EXPECT_EQ(cors, c.headers);
        if (c.code != nullptr) {
            EXPECT_EQ(nlohmann::json::parse(reply.body)["code"], c.code);
        }
        if (c.status == 204) {
            EXPECT_EQ(reply.body, "");
        }
    }
    (void)core->set_enabled(false);
    // Without an Origin the request passes the origin layer, so this text comes from the set-up
    // guard.
    auto const off = router.handle(request("POST", "/word/v1/pair", nullptr));
    EXPECT_EQ(off.body, R"({"code":"not-set-up","error":"The Word add-in isn't set up in Quorval. )"
                        R"(Open Settings, Integrations, Microsoft Word.","ok":false})");
    // The guard lets status through even while switched off, so this refusal can only come from
    // the origin layer.
    auto const foreign = router.handle(request("GET", "/word/v1/status", "https://evil.example"));
    EXPECT_EQ(foreign.body, R"({"code":"origin","error":"This page isn't allowed to use Quorval.","ok":false})");

    // Over the wire the preflight carries the same six headers.
    (void)core->set_enabled(true);
    auto const wire = test::http_request("OPTIONS", base + "/word/v1/pair", { std::string("Origin: ") + kSite });
    EXPECT_EQ(wire.status, 204);
    // Each header is looked up by name, so the order in which the listener sends them does not
    // matter here.
    for (auto const& [name, value] : preflight_headers)
        EXPECT_EQ(wire.header(name), value) << name;
}

} // namespace
} // namespace quorval
