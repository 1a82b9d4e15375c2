// The paper commands end to end against their core queries, on the library
// that index_bench generates (10,000 papers): the first list page, one
// paper's detail and a two-word search, each through the real dispatcher
// (argument reading, the blocking pool, the index thread, the answer written
// as compact JSON text) and as the core call alone; the first list page also
// as its three statements in raw SQLite, and the bare round trip of an empty
// closure through IndexDb::call beside the mutex, condition variable and
// one-shot channel hand-over it used to be built on.
//
// After Google Benchmark's figures, each command is paired with its core call
// and the first page's core call with its raw statements, batches a side in
// alternating order after a warm-up: the medians and the median and range of
// the per-pair ratios.
//
// The library comes from index_bench: build it once with
//     QV_BENCH_LIBRARY=/tmp/qv-lib index_bench --benchmark_filter=ListFirstPage
// and run this bench with the same QV_BENCH_LIBRARY.
#include <benchmark/benchmark.h>

#include "base/json_write.h"
#include "base/oneshot.h"
#include "base/runtime.h"
#include "command_areas.h"
#include "db/fts_query.h"
#include "db/index_db.h"
#include "db/paper_list.h"
#include "db/paper_reads.h"
#include "db/search.h"
#include "dispatch/dispatcher.h"
#include "platform/credential_store.h"
#include "app_services.h"
#include "shell/memory_shell.h"
#include "universe/lock_table.h"

#include "pairs.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

using namespace quorval;

namespace {

struct Library {
    std::filesystem::path root;
    std::shared_ptr<db::IndexDb> db;
    std::string paper_id;
    std::string query;
};

Library& library()
{
    static Library* lib = [] {
        char const* kept = std::getenv("QV_BENCH_LIBRARY");
        if (kept == nullptr || !std::filesystem::exists(std::filesystem::path(kept) / ".orvantis" / "index.db")) {
            std::fprintf(stderr,
                "set QV_BENCH_LIBRARY to a library index_bench built (see the top of papers_bench.cpp)\n");
            std::exit(1);
        }
        auto* built = new Library { kept, nullptr, {}, {} };
        auto opened = db::open_index_db(built->root);
        if (!opened) {
            std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
            std::exit(1);
        }
        built->db = *opened;
        auto first = db::list_papers(*built->db, {}, 0, 1);
        if (!first || first->empty()) {
            std::fprintf(stderr, "the library is empty\n");
            std::exit(1);
        }
        built->paper_id = first->front().id;
        // Two words of the first paper's title: a search that finds it among others.
        auto const& title = first->front().title.value_or("graph");
        built->query = title.substr(0, title.find(' ', title.find(' ') + 1));
        return built;
    }();
    return *lib;
}

// The dispatcher with every command, called the way a page calls it.
struct Commands {
    shell::MemoryShell app;
    rt::Runtime runtime { rt::Runtime::Options { .workers = 2 } };
    Dispatcher dispatcher { runtime };
    // What the areas keep and started, stopped when the commands go.
    std::shared_ptr<AreaSetup> areas;
    // The answer of the last call that failed, as the page would see it.
    std::string last_error;

    Commands()
    {
        auto services = make_app_services(runtime, std::make_shared<platform::MemoryCredentialStore>());
        // The paper commands answer only for a universe this process holds
        // open: the library is held as an opened universe's lock holds it.
        services.lock_table->insert(universe::HeldLock(library().root.string(), [] { }));
        areas = register_all_commands(dispatcher, services);
    }

    // Calls `command` and waits for its answer, written as the shell writes it.
    bool call(std::string const& command, Json const& payload, std::size_t& answer_bytes)
    {
        std::atomic<int> done { 0 };
        bool ok = false;
        shell::IpcRequest request;
        request.webview_label = "main";
        request.window_label = "main";
        request.command = command;
        request.payload = payload;
        request.responder = shell::Responder([&](bool answered_ok, Json value) {
            auto text = json::to_compact(value);
            answer_bytes = text.size();
            ok = answered_ok;
            if (!answered_ok)
                last_error = std::move(text);
            done.store(1, std::memory_order_release);
            done.notify_all();
        });
        if (!dispatcher.invoke(app, std::move(request)))
            return false;
        while (done.load(std::memory_order_acquire) == 0)
            done.wait(0, std::memory_order_acquire);
        return ok;
    }
};

Commands& commands()
{
    static auto* instance = new Commands();
    return *instance;
}

void run_command(benchmark::State& state, std::string const& command, Json const& payload)
{
    auto& cmds = commands();
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (!cmds.call(command, payload, bytes)) {
            state.SkipWithError(("the command failed: " + cmds.last_error).c_str());
            return;
        }
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// ---- Hand-over to the index thread --------------------------------------

void IndexCallRoundTrip(benchmark::State& state)
{
    auto& lib = library();
    for (auto _ : state) {
        auto done = lib.db->call([](db::Connection&) -> db::IndexResult<int> { return 1; });
        benchmark::DoNotOptimize(done);
    }
}

// The hand-over IndexDb::call was built on before: a queue under a mutex and a
// condition variable to the thread, a one-shot channel back.
void CondvarHandoffRoundTrip(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> queue;
    bool closed = false;
    std::thread worker([&] {
        for (;;) {
            std::move_only_function<void()> work;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return closed || !queue.empty(); });
                if (queue.empty())
                    return;
                work = std::move(queue.front());
                queue.pop_front();
            }
            work();
        }
    });
    for (auto _ : state) {
        auto [sender, receiver] = rt::oneshot<db::IndexResult<int>>();
        {
            std::lock_guard lock(mutex);
            queue.push_back([sender = std::move(sender)]() mutable { sender.send(1); });
        }
        wake.notify_one();
        auto answer = receiver.wait();
        benchmark::DoNotOptimize(answer);
    }
    {
        std::lock_guard lock(mutex);
        closed = true;
    }
    wake.notify_all();
    worker.join();
}

// ---- The first list page -------------------------------------------------

void ListFirstPageCore(benchmark::State& state)
{
    auto& lib = library();
    for (auto _ : state) {
        auto page = db::list_papers(*lib.db, {}, 0, 50);
        if (!page || page->size() != 50) {
            state.SkipWithError("no page");
            return;
        }
        benchmark::DoNotOptimize(page);
    }
}

void ListFirstPageCommand(benchmark::State& state)
{
    run_command(state, "papers_list", Json { { "args", { { "rootPath", library().root.string() } } } });
}

// The same three statements on a connection of their own, rows read into
// strings and nothing more: what the page costs SQLite itself.
class RawFirstPage {
public:
    explicit RawFirstPage(std::filesystem::path const& root)
    {
        if (sqlite3_open_v2((root / ".orvantis" / "index.db").c_str(), &m_handle, SQLITE_OPEN_READONLY, nullptr)
            != SQLITE_OK) {
            m_error = "open";
            return;
        }
        sqlite3_exec(m_handle, "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr);
        sqlite3_prepare_v3(m_handle,
            "SELECT p.id, p.folder_path, p.pdf_path, p.arxiv_id, p.openreview_id, p.doi, p.title, p.year,"
            " p.primary_category, p.venue, p.venue_id, p.main_attachment_kind, p.published, p.added_at"
            " FROM papers p ORDER BY COALESCE(p.imported_at, 0) DESC, p.id LIMIT ? OFFSET ?",
            -1, SQLITE_PREPARE_PERSISTENT, &m_page, nullptr);
        std::string placeholders;
        for (int i = 0; i < 50; ++i)
            placeholders += i == 0 ? "?" : ",?";
        sqlite3_prepare_v3(m_handle,
            ("SELECT paper_id, name FROM authors WHERE paper_id IN (" + placeholders + ") ORDER BY paper_id, position")
                .c_str(),
            -1, SQLITE_PREPARE_PERSISTENT, &m_authors, nullptr);
        sqlite3_prepare_v3(m_handle,
            ("SELECT paper_id, tag FROM tags WHERE paper_id IN (" + placeholders + ") ORDER BY paper_id, tag").c_str(),
            -1, SQLITE_PREPARE_PERSISTENT, &m_tags, nullptr);
        if (m_page == nullptr || m_authors == nullptr || m_tags == nullptr)
            m_error = sqlite3_errmsg(m_handle);
    }
    RawFirstPage(RawFirstPage const&) = delete;
    RawFirstPage& operator=(RawFirstPage const&) = delete;
    ~RawFirstPage()
    {
        sqlite3_finalize(m_page);
        sqlite3_finalize(m_authors);
        sqlite3_finalize(m_tags);
        sqlite3_close_v2(m_handle);
    }

    [[nodiscard]] std::string const& failed() const { return m_error; }

    void read()
    {
        auto text = [](sqlite3_stmt* s, int column) {
            auto const* bytes = reinterpret_cast<char const*>(sqlite3_column_text(s, column));
            return bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
        };
        std::vector<std::string> ids;
        std::vector<std::string> cells;
        sqlite3_bind_int64(m_page, 1, 50);
        sqlite3_bind_int64(m_page, 2, 0);
        while (sqlite3_step(m_page) == SQLITE_ROW) {
            ids.push_back(text(m_page, 0));
            for (int column = 1; column < 14; ++column)
                cells.push_back(text(m_page, column));
        }
        sqlite3_reset(m_page);
        for (auto* list : { m_authors, m_tags }) {
            for (std::size_t i = 0; i < ids.size(); ++i)
                sqlite3_bind_text(list, static_cast<int>(i) + 1, ids[i].data(), static_cast<int>(ids[i].size()), SQLITE_STATIC);
            while (sqlite3_step(list) == SQLITE_ROW) {
                cells.push_back(text(list, 0));
                cells.push_back(text(list, 1));
            }
            sqlite3_reset(list);
        }
        benchmark::DoNotOptimize(cells);
    }

private:
    sqlite3* m_handle = nullptr;
    sqlite3_stmt* m_page = nullptr;
    sqlite3_stmt* m_authors = nullptr;
    sqlite3_stmt* m_tags = nullptr;
    std::string m_error;
};

void ListFirstPageRawSqlite(benchmark::State& state)
{
    RawFirstPage raw(library().root);
    if (!raw.failed().empty()) {
        state.SkipWithError(raw.failed().c_str());
        return;
    }
    for (auto _ : state)
        raw.read();
}

// Building the answer of the first page and writing it as text, the part of
// the command that the core query does not do.
void ListFirstPageAnswer(benchmark::State& state)
{
    auto& lib = library();
    auto const page = db::list_papers(*lib.db, {}, 0, 50);
    if (!page) {
        state.SkipWithError("no page");
        return;
    }
    for (auto _ : state) {
        auto copy = *page;
        auto text = json::to_compact(db::paper_list_json(std::move(copy)));
        benchmark::DoNotOptimize(text);
    }
}

void ListFirstPageEncodeOnly(benchmark::State& state)
{
    auto& lib = library();
    auto const page = db::list_papers(*lib.db, {}, 0, 50);
    for (auto _ : state) {
        auto copy = *page;
        auto value = db::paper_list_json(std::move(copy));
        benchmark::DoNotOptimize(value);
    }
}
void ListFirstPageWriteOnly(benchmark::State& state)
{
    auto& lib = library();
    auto const value = db::paper_list_json(*db::list_papers(*lib.db, {}, 0, 50));
    for (auto _ : state) {
        auto text = json::to_compact(value);
        benchmark::DoNotOptimize(text);
    }
}
void ListFirstPageCopyOnly(benchmark::State& state)
{
    auto& lib = library();
    auto const page = db::list_papers(*lib.db, {}, 0, 50);
    for (auto _ : state) {
        auto copy = *page;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(ListFirstPageCopyOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(ListFirstPageEncodeOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(ListFirstPageWriteOnly)->Unit(benchmark::kMicrosecond);

// ---- Detail and search ---------------------------------------------------

void PaperGetCore(benchmark::State& state)
{
    auto& lib = library();
    for (auto _ : state) {
        auto paper = db::get_paper_row(*lib.db, lib.paper_id);
        if (!paper || !*paper) {
            state.SkipWithError("no paper");
            return;
        }
        benchmark::DoNotOptimize(paper);
    }
}

void PaperGetCommand(benchmark::State& state)
{
    auto& lib = library();
    run_command(state, "paper_get",
        Json { { "args", { { "rootPath", lib.root.string() }, { "paperId", lib.paper_id } } } });
}

void SearchCore(benchmark::State& state)
{
    auto& lib = library();
    db::SearchArgs const args { .root_path = lib.root.string(), .query = lib.query };
    for (auto _ : state) {
        auto hits = db::papers_search_fts(args);
        if (!hits) {
            state.SkipWithError(hits.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetLabel(lib.query);
}

void SearchCommand(benchmark::State& state)
{
    auto& lib = library();
    run_command(state, "papers_search_fts",
        Json { { "args", { { "rootPath", lib.root.string() }, { "query", lib.query } } } });
    state.SetLabel(lib.query);
}

} // namespace

BENCHMARK(IndexCallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(CondvarHandoffRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(ListFirstPageRawSqlite)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(ListFirstPageCore)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(ListFirstPageAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(ListFirstPageCommand)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(PaperGetCore)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(PaperGetCommand)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(SearchCore)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(SearchCommand)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

namespace {

// Each command beside its core call, and the first page's core call beside
// its raw statements.
int print_paper_pairs()
{
    auto& lib = library();
    auto& cmds = commands();
    bool ok = true;
    auto const command = [&](std::string const& name, Json const& payload) {
        std::size_t bytes = 0;
        ok = cmds.call(name, payload, bytes) && ok;
    };
    auto const list_core = [&] {
        auto page = db::list_papers(*lib.db, {}, 0, 50);
        ok = ok && page && page->size() == 50;
        benchmark::DoNotOptimize(page);
    };
    Json const list_args { { "args", { { "rootPath", lib.root.string() } } } };
    auto const list = bench::run_pairs(3, 21, bench::batch_of(20, [&] { command("papers_list", list_args); }),
        bench::batch_of(20, list_core));
    bench::print_pairs("papers_list / list_papers, 20 calls", "command", "core", list);

    RawFirstPage raw(lib.root);
    if (!raw.failed().empty()) {
        std::fprintf(stderr, "%s\n", raw.failed().c_str());
        return 1;
    }
    auto const raw_list = bench::run_pairs(3, 21, bench::batch_of(20, list_core), bench::batch_of(20, [&] { raw.read(); }));
    bench::print_pairs("list_papers / its statements in raw SQLite, 20 calls", "core", "raw", raw_list);

    Json const get_args { { "args", { { "rootPath", lib.root.string() }, { "paperId", lib.paper_id } } } };
    auto const get = bench::run_pairs(3, 21, bench::batch_of(50, [&] { command("paper_get", get_args); }),
        bench::batch_of(50, [&] {
            auto paper = db::get_paper_row(*lib.db, lib.paper_id);
            ok = ok && paper && *paper;
            benchmark::DoNotOptimize(paper);
        }));
    bench::print_pairs("paper_get / get_paper_row, 50 calls", "command", "core", get);

    Json const search_args { { "args", { { "rootPath", lib.root.string() }, { "query", lib.query } } } };
    db::SearchArgs const args { .root_path = lib.root.string(), .query = lib.query };
    auto const search = bench::run_pairs(3, 21, bench::batch_of(10, [&] { command("papers_search_fts", search_args); }),
        bench::batch_of(10, [&] {
            auto hits = db::papers_search_fts(args);
            ok = ok && hits.has_value();
            benchmark::DoNotOptimize(hits);
        }));
    bench::print_pairs(("papers_search_fts / its core call, \"" + lib.query + "\", 10 calls").c_str(), "command",
        "core", search);
    if (!ok) {
        std::fprintf(stderr, "a command or a core call failed: %s\n", cmds.last_error.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::print_load_average("papers_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return print_paper_pairs();
}
