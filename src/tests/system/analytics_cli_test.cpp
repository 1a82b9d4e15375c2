// The analytics commands as the front end calls them, through quorval-cli in
// a temporary home against a loopback analytics server: what the rows of
// analytics.db hold, when the store opens and when anything is sent, the
// exact batch, refused batches kept and sent again, a backlog drained
// without waiting for the minute, and the key check's answers.
#include "db/sqlite.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using AnJson = nlohmann::json;

// One row of the events table as an_rows reads it. An empty `props` stands for a NULL props_json,
// and also for a column that could not be read as text.
struct AnRow {
    std::int64_t id = 0;
    std::int64_t ts_ms = 0;
    std::string type;
    std::optional<std::string> props;
};

// The store's place below the home's data folder. The first test also checks the parent folder, so
// the last two folder names count as part of what the program creates on first use.
std::filesystem::path an_db_path(test::TempHome const& home)
{
    return home.data() / "com.orvantis" / "orvantis" / "analytics.db";
}

// Reads the whole store over a connection of its own, mostly while the session under test is still
// running. Rows come in id order, so an index into the result follows the order of insertion. If
// the store cannot be opened, the failed expectation is recorded and the result is empty.
std::vector<AnRow> an_rows(std::filesystem::path const& file)
{
    auto connection = db::Connection::open(file);
    EXPECT_TRUE(connection.has_value());
    std::vector<AnRow> rows;
    if (!connection)
        return rows;
    auto statement = connection->prepare("SELECT id, ts_ms, event_type, props_json FROM events ORDER BY id");
    EXPECT_TRUE(statement.has_value());
    while (statement && statement->step().value_or(false))
        rows.push_back({ statement->column_int64(0), statement->column_int64(1), statement->column_text(2),
            statement->optional_text_at(3).value_or(std::nullopt) });
    return rows;
}

// A store made before the program starts: the same table, `count` rows of
// type "old" from id 1, and any further rows given.
void an_prefill(std::filesystem::path const& file, int count, std::vector<std::string> const& extra = {})
{
    // SQLite creates a missing database file but not the folders above it, so these have to come
    // first.
    std::filesystem::create_directories(file.parent_path());
    auto connection = db::Connection::open(file);
    ASSERT_TRUE(connection.has_value());
    // AUTOINCREMENT matters here: SQLite then remembers the highest id ever given, which the purge
    // test depends on when it expects ids to go on rising.
    ASSERT_TRUE(connection->exec("CREATE TABLE IF NOT EXISTS events (\n  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                 "  ts_ms INTEGER NOT NULL,\n  event_type TEXT NOT NULL,\n  props_json TEXT\n);")
                    .has_value());
    // One transaction around the inserts spares a commit to disk for each row, which would be slow
    // with 6000 of them.
    ASSERT_TRUE(connection->exec("BEGIN").has_value());
    // Row i gets the time 1000 + i, so ids 1, 2, 3 carry 1001, 1002, 1003. The tests that check
    // sent batches recognise rows by these times.
    for (int i = 1; i <= count; ++i)
        ASSERT_TRUE(connection->exec("INSERT INTO events(ts_ms, event_type) VALUES (" + std::to_string(1000 + i) + ", 'old')").has_value());
    // These run after the counted rows, so their ids follow on from `count`; with a count of 0 the
    // first one gets id 1.
    for (auto const& sql : extra)
        ASSERT_TRUE(connection->exec(sql).has_value());
    ASSERT_TRUE(connection->exec("COMMIT").has_value());
}

std::string an_env()
{
    return "QUORVAL_SECRETS=memory";
}

// Sets only the site and the key. Batches sent after this carry no app_version or platform, unless
// another call has set them.
void an_set_endpoint(test::CliSession& cli, std::string const& site, std::string const& key = "k-1")
{
    EXPECT_EQ(cli.ok("analytics_set_endpoint", { { "siteUrl", site }, { "apiKey", key } }), nullptr);
}

// Picks the batch posts out of what the server has recorded so far, in the order recorded. It
// takes a new look at each call, so it can be polled while batches are still arriving.
std::vector<testing::FakeHttpServer::Request> an_batches(testing::FakeHttpServer const& server)
{
    std::vector<testing::FakeHttpServer::Request> batches;
    for (auto const& request : server.requests()) {
        if (request.path == "/api/events/batch")
            batches.push_back(request);
    }
    return batches;
}

TEST(AnalyticsCli, EmitStoresTrimmedTypesAndCompactSortedPropsInAWalStore)
{
    // Declared before the session, so it is destroyed after it and the folder outlives the program
    // that uses it.
    test::TempHome home;
    {
        // The inner scope ends the session before the journal mode is read below.
        test::CliSession cli(an_env());
        // Nothing is opened before the first event; a run without an endpoint
        // opens nothing either.
        EXPECT_EQ(cli.ok("analytics_flush_now"), nullptr);
        // Unreadable arguments are refused before the store is touched.
        EXPECT_TRUE(cli.error("analytics_emit", { { "args", { { "eventType", 5 } } } }).starts_with("invalid args"));
        EXPECT_TRUE(cli.error("analytics_emit", { { "args", { { "props", 1 } } } }).find("missing field `eventType`")
            != std::string::npos);
        EXPECT_TRUE(cli.error("analytics_set_endpoint", { { "siteUrl", 1 } }).starts_with("invalid args"));
        // Looks for the folder, not just the file: neither the flush nor the refused calls above
        // may have created even that.
        EXPECT_FALSE(std::filesystem::exists(an_db_path(home).parent_path()));

        // One emit and the row it should leave. `props` is compared only when `type` is set,
        // because a dropped event leaves no row.
        struct Case {
            AnJson args;
            std::optional<std::string> type; // Stored as; nullopt: dropped.
            std::optional<std::string> props;
        };
        // 64 characters is the longest type kept; the case with one more is dropped.
        std::string const longest(64, 'e');
        // The first case ends in U+3000, an ideographic space, so trimming has to go beyond ASCII
        // blanks. A null `props` is stored as no props at all, while 0 is a value and is stored as
        // the text "0".
        std::vector<Case> const cases = {
            { { { "eventType", " \t opened\u3000" } }, "opened", std::nullopt },
            { { { "eventType", longest }, { "props", nullptr } }, longest, std::nullopt },
            { { { "eventType", longest + "e" } }, std::nullopt, std::nullopt },
            { { { "eventType", "   " }, { "props", 1 } }, std::nullopt, std::nullopt },
            { { { "eventType", "zero" }, { "props", 0 } }, "zero", "0" },
            { { { "eventType", "sorted" }, { "props", { { "b", 1 }, { "a", { { "d", "x y" }, { "c", 2.5 } } } } } },
                "sorted", R"({"a":{"c":2.5,"d":"x y"},"b":1})" },
        };
        // A dropped event is answered with null just like a stored one, so only the rows read
        // afterwards tell them apart.
        for (auto const& c : cases)
            EXPECT_EQ(cli.ok("analytics_emit", { { "args", c.args } }), nullptr) << c.args.dump();

        auto const rows = an_rows(an_db_path(home));
        std::vector<std::pair<std::string, std::optional<std::string>>> stored, wanted;
        for (auto const& row : rows)
            stored.emplace_back(row.type, row.props);
        // Four of the six cases leave a row. Comparing the complete lists checks the order and
        // also that the two dropped types are absent.
        for (auto const& c : cases) {
            if (c.type)
                wanted.emplace_back(*c.type, c.props);
        }
        EXPECT_EQ(stored, wanted);
        auto const now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch()).count();
        // The time is in milliseconds since the Unix epoch; a minute either way allows for a slow
        // run.
        for (auto const& row : rows)
            EXPECT_LE(std::abs(now - row.ts_ms), 60'000);
    }
    auto connection = db::Connection::open(an_db_path(home));
    ASSERT_TRUE(connection.has_value());
    // WAL mode is recorded in the database file itself, so a connection opened after the session
    // has ended still reports it.
    auto mode = connection->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.has_value() && mode->step().value_or(false));
    EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(AnalyticsCli, TheStoreKeepsTheNewest5000AndNeverReusesAnIdAfterAPurge)
{
    test::TempHome home;
    // A thousand rows over the limit, so the first emit has to remove 1001 rows at once, not just
    // one.
    an_prefill(an_db_path(home), 6000);
    test::CliSession cli(an_env());
    EXPECT_EQ(cli.ok("analytics_emit", { { "args", { { "eventType", "new" } } } }), nullptr);
    auto rows = an_rows(an_db_path(home));
    ASSERT_EQ(rows.size(), 5000u);
    // The new row is 6001, and the newest 5000 ids ending there start at 6001 - 5000 + 1 = 1002.
    // The next emit moves both ends up by one.
    EXPECT_EQ(rows.front().id, 1002);
    EXPECT_EQ(rows.back().id, 6001);
    EXPECT_EQ(rows.back().type, "new");

    EXPECT_EQ(cli.ok("analytics_emit", { { "args", { { "eventType", "next" } } } }), nullptr);
    rows = an_rows(an_db_path(home));
    ASSERT_EQ(rows.size(), 5000u);
    EXPECT_EQ(rows.front().id, 1003);

    EXPECT_EQ(cli.ok("analytics_purge"), nullptr);
    EXPECT_TRUE(an_rows(an_db_path(home)).empty());
    EXPECT_EQ(cli.ok("analytics_emit", { { "args", { { "eventType", "after" } } } }), nullptr);
    rows = an_rows(an_db_path(home));
    ASSERT_EQ(rows.size(), 1u);
    // Ids 6001 and 6002 were used before the purge, so the next is 6003 although the table was
    // empty. Without AUTOINCREMENT SQLite would begin again at 1.
    EXPECT_EQ(rows.front().id, 6003);
}

TEST(AnalyticsCli, ABatchGoesOutByteForByteWithOnlyItsOwnHeadersAndIsDeletedOnceDelivered)
{
    test::TempHome home;
    // A stored text that is not JSON goes out without props.
    an_prefill(an_db_path(home), 0, { "INSERT INTO events(ts_ms, event_type, props_json) VALUES (5, 'broken', '{nope')" });
    testing::FakeHttpServer server;
    server.route("POST", "/api/events/batch", [](httplib::Request const&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    test::CliSession cli(an_env());
    EXPECT_EQ(cli.ok("analytics_emit", { { "args", { { "eventType", "with" }, { "props", { { "b", 1 }, { "a", 2 } } } } } }), nullptr);
    EXPECT_EQ(cli.ok("analytics_emit", { { "args", { { "eventType", "bare" } } } }), nullptr);
    auto const rows = an_rows(an_db_path(home));
    // Fatal on a mismatch, because rows[1] and rows[2] are read below for the times in the
    // expected body.
    ASSERT_EQ(rows.size(), 3u);

    // No site or no key: nothing is sent.
    EXPECT_EQ(cli.ok("analytics_set_endpoint", { { "siteUrl", server.base_url() } }), nullptr);
    EXPECT_EQ(cli.ok("analytics_flush_now"), nullptr);
    // This call names a key but no site. That the flush after it sends nothing shows that the site
    // from the call before is not kept, unlike the version and platform below.
    EXPECT_EQ(cli.ok("analytics_set_endpoint", { { "apiKey", "k" } }), nullptr);
    EXPECT_EQ(cli.ok("analytics_flush_now"), nullptr);
    EXPECT_TRUE(server.requests().empty());

    // Version and platform are sent once set; a blank one keeps the earlier.
    EXPECT_EQ(cli.ok("analytics_set_endpoint", { { "siteUrl", "  " + server.base_url() + "//  " }, { "apiKey", " key-9 " },
                                                  { "appVersion", " 1.4.0 " }, { "platform", "linux" } }),
        nullptr);
    // The same site and key written differently, here with one trailing slash. The exact target
    // and Authorization header checked below depend on slashes and blanks being trimmed.
    EXPECT_EQ(cli.ok("analytics_set_endpoint", { { "siteUrl", server.base_url() + "/" }, { "apiKey", "key-9" },
                                                  { "appVersion", "" }, { "platform", nullptr } }),
        nullptr);
    EXPECT_EQ(cli.ok("analytics_flush_now"), nullptr);

    auto const batches = an_batches(server);
    ASSERT_EQ(batches.size(), 1u);
    auto const& sent = batches.front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/events/batch");
    // Keys are in alphabetical order at each level, so "app_version" comes first and "props"
    // precedes "ts". The emitted events' times come from the stored rows since they cannot be
    // known beforehand. "broken" and "bare" have no "props" key, rather than a null one.
    std::string const wanted = R"({"app_version":"1.4.0","events":[{"ts":5,"type":"broken"},{"props":{"a":2,"b":1},"ts":)"
        + std::to_string(rows[1].ts_ms) + R"(,"type":"with"},{"ts":)" + std::to_string(rows[2].ts_ms)
        + R"(,"type":"bare"}],"platform":"linux"})";
    EXPECT_EQ(sent.body, wanted);
    EXPECT_EQ(sent.header("Authorization"), "Bearer key-9");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    // A list of what is allowed, so a header such as User-Agent or Accept-Encoding would fail the
    // test. The REMOTE_ and LOCAL_ names are not sent by the program: cpp-httplib adds them on the
    // server's side.
    for (auto const& [name, value] : sent.headers) {
        EXPECT_TRUE(name == "Host" || name == "Authorization" || name == "Content-Type" || name == "Accept"
            || name == "Content-Length" || name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR"
            || name == "LOCAL_PORT")
            << name << ": " << value;
    }
    EXPECT_TRUE(an_rows(an_db_path(home)).empty());

    // Clearing the key stops shipping again; the events wait.
    EXPECT_EQ(cli.ok("analytics_emit", { { "args", { { "eventType", "later" } } } }), nullptr);
    // The blank key counts as none once trimmed, and replaces "key-9" instead of leaving it in
    // force.
    EXPECT_EQ(cli.ok("analytics_set_endpoint", { { "siteUrl", server.base_url() }, { "apiKey", "   " } }), nullptr);
    EXPECT_EQ(cli.ok("analytics_flush_now"), nullptr);
    EXPECT_EQ(an_batches(server).size(), 1u);
    EXPECT_EQ(an_rows(an_db_path(home)).size(), 1u);
}

TEST(AnalyticsCli, ARefusedOrUnsentBatchIsKeptAndTheSameEventsGoAgain)
{
    test::TempHome home;
    an_prefill(an_db_path(home), 3);
    testing::FakeHttpServer server;
    int status = 500;
    // `status` is captured by reference, so the assignment further down changes how the next batch
    // is answered without a new route.
    server.route("POST", "/api/events/batch", [&status](httplib::Request const&, httplib::Response& response) {
        response.status = status;
        response.set_content("no", "text/plain");
    });
    test::CliSession cli(an_env());

    // An address a key may not travel to counts as unreachable: nothing is
    // sent, nothing is lost.
    an_set_endpoint(cli, "http://analytics.example.invalid");
    EXPECT_EQ(cli.ok("analytics_flush_now"), nullptr);
    EXPECT_EQ(an_rows(an_db_path(home)).size(), 3u);

    an_set_endpoint(cli, server.base_url());
    // A refusal does not show in the command's answer, which is null either way; the rows left in
    // the store are the evidence.
    EXPECT_EQ(cli.ok("analytics_flush_now"), nullptr);
    EXPECT_EQ(an_rows(an_db_path(home)).size(), 3u);
    status = 200;
    EXPECT_EQ(cli.ok("analytics_flush_now"), nullptr);
    auto const batches = an_batches(server);
    // One batch for the 500 and one for the 200. A retry within the refused flush would make a
    // third.
    ASSERT_EQ(batches.size(), 2u);
    // Equal bodies mean the refusal changed neither the events, nor their order, nor their times.
    EXPECT_EQ(batches[0].body, batches[1].body);
    EXPECT_EQ(batches[0].body, R"({"events":[{"ts":1001,"type":"old"},{"ts":1002,"type":"old"},{"ts":1003,"type":"old"}]})");
    EXPECT_TRUE(an_rows(an_db_path(home)).empty());
}

TEST(AnalyticsCli, ABacklogOf450GoesOutAs200And200And50WithoutWaitingForTheMinute)
{
    test::TempHome home;
    an_prefill(an_db_path(home), 450);
    testing::FakeHttpServer server;
    server.route("POST", "/api/events/batch", [](httplib::Request const&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    test::CliSession cli(an_env());
    an_set_endpoint(cli, server.base_url());
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(cli.ok("analytics_flush_now"), nullptr);
    auto const limit = started + std::chrono::seconds(30);
    // The flush may return before the whole backlog has gone, so the later batches are polled for.
    // The 30 second limit stays well below a minute, so batches that waited for the timer would
    // normally be too late.
    while (an_batches(server).size() < 3 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The last batch was not full: nothing more comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto const batches = an_batches(server);
    ASSERT_EQ(batches.size(), 3u);
    std::vector<std::size_t> sizes;
    // Runs on across the batches, from 1001 to 1450, so an event that is lost, repeated or out of
    // order breaks the sequence.
    std::int64_t next_ts = 1001;
    for (auto const& batch : batches) {
        auto const events = AnJson::parse(batch.body)["events"];
        sizes.push_back(events.size());
        for (auto const& event : events)
            EXPECT_EQ(event["ts"], next_ts++);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 200, 200, 50 }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(59));
    // Rows are deleted only after the server has answered, which is later than the moment the
    // request is recorded. The pause above also leaves time for the last deletion.
    EXPECT_TRUE(an_rows(an_db_path(home)).empty());
}

TEST(AnalyticsCli, VerifyKeyAnswersFromTheServersStatusAndBody)
{
    test::TempHome home;
    testing::FakeHttpServer server;
    int status = 200;
    std::string body;
    // Captures `status` and `body` by reference; the loop below sets both before each call.
    server.route("POST", "/api/keys/verify", [&](httplib::Request const&, httplib::Response& response) {
        response.status = status;
        response.set_content(body, "application/json");
    });
    test::CliSession cli(an_env());

    struct Case {
        int status;
        std::string body;
        AnJson wanted;
    };
    // Fields of the wrong type are left out without making the key invalid: a text user_id, a
    // key_id of 2^64 - 1, which is too large for a signed 64-bit integer, and a numeric name.
    // "valid" itself must be the boolean true, so the text "true" gives "invalid". A reason from
    // the server is passed on even when empty. A 200 that is not JSON counts as "network", and
    // with a 401 the body's claim to be valid has no effect.
    std::vector<Case> const cases = {
        { 200, R"({"valid":true,"user_id":7,"key_id":3,"name":"Lab"})",
            { { "valid", true }, { "reason", "ok" }, { "userId", 7 }, { "keyId", 3 }, { "name", "Lab" } } },
        { 200, R"({"valid":true,"user_id":"7","key_id":18446744073709551615,"name":5})", { { "valid", true }, { "reason", "ok" } } },
        { 200, R"({"valid":false})", { { "valid", false }, { "reason", "invalid" } } },
        { 200, R"({"valid":false,"reason":"revoked"})", { { "valid", false }, { "reason", "revoked" } } },
        { 200, R"({"valid":false,"reason":""})", { { "valid", false }, { "reason", "" } } },
        { 200, R"({"valid":"true"})", { { "valid", false }, { "reason", "invalid" } } },
        { 200, R"([true])", { { "valid", false }, { "reason", "invalid" } } },
        { 200, "<html>", { { "valid", false }, { "reason", "network" } } },
        { 401, R"({"valid":true})", { { "valid", false }, { "reason", "http_401" } } },
    };
    for (auto const& c : cases) {
        status = c.status;
        body = c.body;
        auto const answer = cli.ok("analytics_verify_key", { { "args", { { "siteUrl", server.base_url() + "/" }, { "apiKey", " key-2 " } } } });
        // Compares the text because nlohmann::json treats 7 and 7.0 as equal, while their dumps
        // differ.
        EXPECT_EQ(answer.dump(), c.wanted.dump()) << c.body;
    }
    auto const requests = server.requests();
    // Exactly one request for each case: nothing is retried, and no earlier answer is reused for
    // the same key.
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[0].target, "/api/keys/verify");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer key-2");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    // The post has an empty body, so no content type is announced.
    EXPECT_FALSE(requests[0].headers.contains("Content-Type"));
    EXPECT_FALSE(requests[0].headers.contains("User-Agent"));
    EXPECT_EQ(requests[0].body, "");

    // Refused before any request.
    std::vector<std::pair<AnJson, std::string>> const refused = {
        { { { "siteUrl", server.base_url() }, { "apiKey", "  " } }, "missing_key" },
        { { { "siteUrl", "///" }, { "apiKey", "k" } }, "missing_key" },
        { { { "siteUrl", "not an address" }, { "apiKey", "k" } }, "network" },
        { { { "siteUrl", "http://analytics.example.invalid" }, { "apiKey", "k" } }, "network" },
    };
    // These are ordinary answers with "valid" false, not command errors. "///" has nothing left
    // once its slashes are stripped, so it counts as missing, while an address that is present but
    // cannot be used gives "network".
    for (auto const& [args, reason] : refused)
        EXPECT_EQ(cli.ok("analytics_verify_key", { { "args", args } }), (AnJson { { "valid", false }, { "reason", reason } }));
    EXPECT_EQ(server.requests().size(), cases.size());
    // An argument of the wrong type, by contrast, fails the command itself.
    EXPECT_TRUE(cli.error("analytics_verify_key", { { "args", { { "siteUrl", 5 }, { "apiKey", "k" } } } }).starts_with("invalid args"));
}

} // namespace
} // namespace quorval
