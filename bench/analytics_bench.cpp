// The analytics store and shipping beside what they are made of, in one run:
//
// - 10 000 emits into a store already holding 5 000 events (so every emit
//   trims one), through Analytics::emit, beside the same three statements
//   (insert, count, trim) by plain sqlite3 calls on a file of its own with
//   the same settings;
// - shipping 5 000 stored events as 25 batches of 200 to a loopback fake,
//   beside 25 bare libcurl POSTs of the same bodies with the same headers
//   plus the deletion of the shipped ids by plain sqlite3 calls.
//
// Each comparison runs a warm-up pair, then `rounds` pairs (first argument,
// default 5) in alternating order; the medians and the median and range of
// the per-pair ratios are printed.
#include "bench_timing.h"
#include "pairs.h"
#include "services/analytics.h"
#include "services/analytics_ship.h"
#include "services/analytics_store.h"
#include "support/fake_http_server.h"
#include "support/temp_folder.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace quorval;
namespace fs = std::filesystem;

// The preload count is also the raw trim threshold, and it must stay a multiple of 200: the
// shipping loop runs kStored / 200 times and the checks expect exactly that many requests.
constexpr int kEmits = 10'000;
constexpr int kStored = 5'000;

// A failed check ends the whole process with status 1. Both reports are printed after the last
// pair, so a broken side never yields a ratio.
void bench_check(bool holds, char const* what)
{
    if (!holds) {
        std::fprintf(stderr, "analytics_bench: %s\n", what);
        std::exit(1);
    }
}

// Plain concatenation, with no JSON library involved: 7 gives {"i":7,"screen":"library"}. The raw
// emit loop calls this while its clock runs.
std::string bench_props(int i)
{
    return "{\"i\":" + std::to_string(i) + ",\"screen\":\"library\"}";
}

// A raw store: the same table and settings, rows 1..count.
sqlite3* bench_raw_store(fs::path const& file, int count)
{
    sqlite3* db = nullptr;
    bench_check(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "raw open");
    bench_check(sqlite3_exec(db,
                    "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts_ms INTEGER NOT NULL, "
                    "event_type TEXT NOT NULL, props_json TEXT); PRAGMA journal_mode = 'WAL'; PRAGMA synchronous = 'NORMAL';",
                    nullptr, nullptr, nullptr)
            == SQLITE_OK,
        "raw schema");
    // One transaction around the fill costs a single commit instead of one per row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events(ts_ms, event_type, props_json) VALUES (?, ?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < count; ++i) {
        auto const props = bench_props(i);
        sqlite3_bind_int64(insert, 1, 1'700'000'000'000 + i);
        sqlite3_bind_text(insert, 2, "opened", -1, SQLITE_STATIC);
        // props dies at the end of each pass, so SQLite must take its own copy; the literal above
        // lives for the whole program and can be bound as static.
        sqlite3_bind_text(insert, 3, props.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The caller owns the open handle and has to close it.
    return db;
}

// Times the emit calls alone. The folder is wiped first, so each round starts again from 5 000
// rows and not from what the previous round left.
double bench_emits_analytics(fs::path const& folder)
{
    fs::remove_all(folder);
    auto const file = folder / "analytics.db";
    fs::create_directories(folder);
    // The filling connection is closed before Analytics opens the file, so the two never hold it
    // together.
    sqlite3_close(bench_raw_store(file, kStored));
    Analytics analytics;
    analytics.record_db_path_once(file);
    bench_check(analytics.open_store().has_value(), "open");
    // The Json values are built before the clock starts. The vector no longer grows once emits
    // begin, so the element pointers handed to emit stay valid.
    std::vector<Json> props;
    for (int i = 0; i < kEmits; ++i)
        props.push_back(Json { { "screen", "library" }, { "i", i } });
    bench::Stopwatch watch;
    for (int i = 0; i < kEmits; ++i)
        analytics.emit("opened", &props[static_cast<std::size_t>(i)]);
    // The time is read before analytics is destroyed, which keeps its teardown out of the result.
    return watch.ms();
}

// With no explicit transaction, each insert and each delete commits by itself. The first pass goes
// from 5 000 rows to 5 001 and trims the one with the lowest id; every later pass does the same.
double bench_emits_raw(fs::path const& folder)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    sqlite3* db = bench_raw_store(folder / "analytics.db", kStored);
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* trim = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events(ts_ms, event_type, props_json) VALUES (?, ?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM events", -1, &count, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY id ASC LIMIT ?)", -1, &trim, nullptr);
    bench::Stopwatch watch;
    for (int i = 0; i < kEmits; ++i) {
        auto const props = bench_props(i);
        sqlite3_bind_int64(insert, 1, 1'700'000'000'000 + i);
        sqlite3_bind_text(insert, 2, "opened", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, props.c_str(), -1, SQLITE_TRANSIENT);
        bench_check(sqlite3_step(insert) == SQLITE_DONE, "raw insert");
        sqlite3_reset(insert);
        sqlite3_step(count);
        auto const rows = sqlite3_column_int64(count, 0);
        // The count is copied out before this reset, which also ends the read before the delete
        // starts.
        sqlite3_reset(count);
        if (rows > kStored) {
            sqlite3_bind_int64(trim, 1, rows - kStored);
            sqlite3_step(trim);
            sqlite3_reset(trim);
        }
    }
    // Read before the finalizing and closing, since closing the last WAL connection can checkpoint
    // the log.
    double const ms = watch.ms();
    sqlite3_finalize(insert);
    sqlite3_finalize(count);
    sqlite3_finalize(trim);
    sqlite3_close(db);
    return ms;
}

double bench_ship_analytics(fs::path const& folder, testing::FakeHttpServer& server)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto const file = folder / "analytics.db";
    sqlite3_close(bench_raw_store(file, kStored));
    Analytics analytics;
    analytics.record_db_path_once(file);
    analytics.set_endpoint(server.base_url(), "bench-key", "1.0.0", "linux");
    bench_check(analytics.open_store().has_value(), "open");
    // Both shipping sides share one server, so earlier requests must go before this round's are
    // counted.
    server.clear_requests();
    bench::Stopwatch watch;
    for (int i = 0; i < kStored / 200; ++i)
        analytics.ship_batch();
    double const ms = watch.ms();
    bench_check(server.requests().size() == kStored / 200, "25 batches shipped");
    // The request count alone would not show short batches. An empty selection proves that the 25
    // calls together cleared all 5 000 rows.
    bench_check((*analytics.open_store())->select_batch()->empty(), "all shipped events deleted");
    return ms;
}

// libcurl treats any return other than the full byte count as a write error, and without a
// callback it would print the responses to stdout.
std::size_t bench_discard(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

double bench_ship_raw(fs::path const& folder, testing::FakeHttpServer& server)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto const file = folder / "analytics.db";
    sqlite3* db = bench_raw_store(file, kStored);
    // The same bodies, made before the clock starts.
    std::vector<std::string> bodies;
    std::vector<std::vector<std::int64_t>> ids;
    {
        auto store = analytics::EventStore::open(folder / "bodies.db");
        analytics::AnalyticsEndpoint endpoint { server.base_url(), "bench-key", "1.0.0", "linux" };
        sqlite3_stmt* read = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, ts_ms, event_type, props_json FROM events ORDER BY id", -1, &read, nullptr);
        std::vector<analytics::StoredEvent> all;
        while (sqlite3_step(read) == SQLITE_ROW)
            all.push_back({ sqlite3_column_int64(read, 0), sqlite3_column_int64(read, 1),
                reinterpret_cast<char const*>(sqlite3_column_text(read, 2)),
                std::string(reinterpret_cast<char const*>(sqlite3_column_text(read, 3))) });
        sqlite3_finalize(read);
        // Offsets run 0, 200, up to 4800, giving 25 batches; the min would shorten a last partial
        // one. bodies and ids grow together, so index b names the same batch in both.
        for (std::size_t at = 0; at < all.size(); at += 200) {
            std::span const batch(all.data() + at, std::min<std::size_t>(200, all.size() - at));
            bodies.push_back(analytics::batch_body(batch, endpoint));
            ids.emplace_back();
            for (auto const& event : batch)
                ids.back().push_back(event.id);
        }
    }
    server.clear_requests();
    auto const url = server.base_url() + "/api/events/batch";
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM events WHERE id = ?", -1, &remove, nullptr);
    bench::Stopwatch watch;
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        // A new handle per batch means no connection is reused between the POSTs.
        CURL* easy = curl_easy_init();
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Authorization: Bearer bench-key");
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Accept: application/json");
        // An empty value removes the Expect header libcurl may add to larger bodies, and with it
        // the wait for a 100 Continue reply.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer without copying, so the body must stay alive until the
        // transfer ends; the header list is likewise freed only afterwards.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodies[b].data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodies[b].size()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bench_discard);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
        bench_check(curl_easy_perform(easy) == CURLE_OK, "raw POST");
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        // The ids are deleted one by one, each in its own commit, and inside the timed section.
        for (auto const id : ids[b]) {
            sqlite3_bind_int64(remove, 1, id);
            sqlite3_step(remove);
            sqlite3_reset(remove);
        }
    }
    double const ms = watch.ms();
    sqlite3_finalize(remove);
    sqlite3_close(db);
    bench_check(server.requests().size() == bodies.size(), "25 raw batches");
    return ms;
}

// per is the number of events one timed run handles: 10 000 emits with a median of 250 ms print as
// 40000 events/s.
void bench_report(char const* what, bench::PairTimes const& times, double per)
{
    bench::print_pairs(what, "analytics", "plain", times);
    std::printf("%s: %.0f events/s through analytics\n", what, per / (bench::median(times.a_ms) / 1000.0));
}

} // namespace

int main(int argc, char** argv)
{
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    test::TempFolder temp("analytics-bench");
    // Comes before any transfer on either side, and is matched by the cleanup at the end.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    testing::FakeHttpServer server;
    // The path must equal the one the raw side appends to base_url.
    server.route("POST", "/api/events/batch", [](httplib::Request const&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });

    bench::print_load_average("analytics_bench");
    // Each side has a folder of its own, so wiping one never touches the other's database.
    auto const emits = bench::run_timed_pairs(1, rounds,
        [&] { return bench_emits_analytics(temp.path() / "emit-ours"); },
        [&] { return bench_emits_raw(temp.path() / "emit-raw"); });
    auto const ships = bench::run_timed_pairs(1, rounds,
        [&] { return bench_ship_analytics(temp.path() / "ship-ours", server); },
        [&] { return bench_ship_raw(temp.path() / "ship-raw", server); });
    bench_report("10 000 emits into 5 000 rows", emits, kEmits);
    bench_report("5 000 events shipped (25 batches)", ships, kStored);
    curl_global_cleanup();
    return 0;
}
