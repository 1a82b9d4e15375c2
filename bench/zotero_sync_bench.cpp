// Zotero sync passes over a universe of 5,000 papers linked to the items of
// a loopback Web API (the fake the tests use), made once, untimed, by a
// first whole pass:
//
//   NoChangePass          a pass when nothing changed in Zotero: one version
//                         probe, no file written (both checked every run)
//   IncrementalPass/1000  a pass after 1,000 items were retitled in Zotero
//                         (the edit itself untimed): requests sent, and the
//                         time per changed item
//
// Time is the whole pass as the program runs it, the loopback server's side
// of each request included; "requests" counts what the server saw.
#include <benchmark/benchmark.h>

#include "base/keyed_lock.h"
#include "zotero_bench_data.h"

#include "base/env.h"
#include "base/runtime.h"
#include "net/service_urls.h"
#include "imports/import_steps.h"
#include "support/temp_folder.h"
#include "zotero/fake_zotero_web.h"
#include "zotero/link.h"
#include "zotero/sync_run.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;
using quorval::testing::FakeZoteroWeb;
using quorval::testing::RecordingZoteroWeb;

namespace {

// Fills a fake Zotero library, syncs it once into a temporary universe, and then times further
// passes over that same pair. SyncBenchWorld holds both ends and the arguments, and its sync() is
// the one route for the first pass and the measured ones. The benchmarks share this world and its
// request log, which they clear before each measured pass. IncrementalPass edits the library but
// also syncs its edits, so a later quiet pass again finds nothing new.
constexpr int kSyncBenchPapers = 5'000;

// Only the title depends on the revision, so an edit changes one field: item 7 at revision 2 ends
// in "part 7 (revision 2)", and revision 0 has no suffix.
FakeZoteroWeb::Json sync_bench_item(int n, int revision)
{
    auto title = "Sparse attention in graph models, part " + std::to_string(n);
    if (revision > 0)
        title += " (revision " + std::to_string(revision) + ")";
    return { { "itemType", "journalArticle" }, { "title", title }, { "date", "2021-05-01" },
        { "publicationTitle", "Journal of Benchmarks" }, { "abstractNote", "We measure what a sync pass costs." },
        { "tags", FakeZoteroWeb::Json::array({ { { "tag", "graphs" } }, { { "tag", "attention" } } }) },
        { "creators",
            FakeZoteroWeb::Json::array({ { { "creatorType", "author" }, { "firstName", "Ada" }, { "lastName", "Lovelace" } },
                { { "creatorType", "author" }, { "name", "The Benchmark Group" } } }) } };
}

/// The newest modification time of any file under `root`.
fs::file_time_type newest_write(fs::path const& root)
{
    auto newest = fs::file_time_type::min();
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        // The sync state file and the index may be written without counting as a paper change. The
        // index is matched as a substring, so files beside it such as index.db-wal are left out
        // too.
        if (entry.is_regular_file() && entry.path().filename() != "zotero-sync.json"
            && !entry.path().string().contains("/.orvantis/index.db"))
            newest = std::max(newest, entry.last_write_time());
    }
    return newest;
}

/// The library, the universe linked to it, and what a pass needs.
struct SyncBenchWorld {
    SyncBenchWorld()
    {
        // Requests meant for these two services would go to a loopback port instead of the public
        // arXiv hosts.
        urls.set(net::Service::Arxiv, "http://127.0.0.1:1");
        urls.set(net::Service::ArxivExport, "http://127.0.0.1:1");
        for (int i = 0; i < kSyncBenchPapers; ++i)
            fake.put_item(bench::zotero_bench_key('I', i), sync_bench_item(i, 0));
        args.root_path = root.path().string();
        args.source = "web";
        args.user_id = fake.user_id();
        args.api_key = fake.api_key();
        args.mode = "pull";
        // The pass can run here because all members are initialized before the constructor body. A
        // failure is kept in error, not thrown, so that each benchmark can report it and skip.
        auto const first = sync();
        if (!first.ok || first.imported != static_cast<std::uint64_t>(kSyncBenchPapers))
            error = "the first pass made " + std::to_string(first.imported) + " papers: " + first.error.value_or("");
    }

    // The services hold pointers into this object, and args stays the same, so every pass
    // continues from the state the previous one left under root.
    zotero::ZoteroSyncSummary sync()
    {
        zotero::ZoteroSyncServices const services { .tasks = nullptr,
            .events = nullptr,
            .imports = &imports,
            .web = &recording.web,
            .env = fixed_environment({ { "HOME", (root / ".no-home").string() } }),
            .busy = &busy,
            .state_writes = &state_writes,
            .clock = nullptr };
        return zotero::zotero_sync_with_state(args, services, {}, nullptr);
    }

    // Members are built in declaration order: recording needs fake, and imports stores the
    // addresses of runtime and urls.
    FakeZoteroWeb fake;
    RecordingZoteroWeb recording { fake };
    test::TempFolder root { "quorval-sync-bench" };
    rt::Runtime runtime { rt::Runtime::Options { .workers = 2 } };
    net::ServiceUrls urls;
    imports::ImportServices imports { .runtime = &runtime, .urls = &urls,
        .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };
    rt::KeyedLocks busy;
    rt::KeyedLocks state_writes;
    zotero::ZoteroSyncArgs args;
    std::string error;
    int revision = 0;
};

SyncBenchWorld& sync_bench_world()
{
    // Built by the first benchmark that asks, before its loop and so untimed. It is never deleted,
    // so its runtime is not torn down during static destruction.
    static auto* world = new SyncBenchWorld();
    return *world;
}

void NoChangePass(benchmark::State& state)
{
    auto& world = sync_bench_world();
    if (!world.error.empty()) {
        state.SkipWithError(world.error.c_str());
        return;
    }
    auto const before = newest_write(world.root.path());
    std::size_t requests = 0;
    for (auto _ : state) {
        world.fake.clear_requests();
        auto const summary = world.sync();
        requests = world.fake.requests().size();
        // Exactly one request is expected; a pass that sent none would fail as well.
        if (!summary.ok || requests != 1) {
            state.SkipWithError("a quiet pass asked more than the version probe");
            return;
        }
    }
    // Compared after the loop, where walking the tree is untimed. One check covers all iterations,
    // since a later write to any counted file raises the newest time.
    if (newest_write(world.root.path()) != before)
        state.SkipWithError("a quiet pass wrote a paper file");
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["papers"] = kSyncBenchPapers;
}

void IncrementalPass(benchmark::State& state)
{
    auto& world = sync_bench_world();
    if (!world.error.empty()) {
        state.SkipWithError(world.error.c_str());
        return;
    }
    auto const changed = static_cast<int>(state.range(0));
    std::size_t requests = 0;
    std::uint64_t updated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The number keeps growing across calls, so each edit gives a title the universe has not
        // seen yet.
        ++world.revision;
        // The same first items are edited each time. The count must not exceed kSyncBenchPapers,
        // or keys new to the library would be added instead of edited.
        for (int i = 0; i < changed; ++i)
            world.fake.put_item(bench::zotero_bench_key('I', i), sync_bench_item(i, world.revision));
        world.fake.clear_requests();
        state.ResumeTiming();
        auto const summary = world.sync();
        state.PauseTiming();
        requests = world.fake.requests().size();
        updated = summary.updated;
        if (!summary.ok || summary.updated != static_cast<std::uint64_t>(changed)) {
            state.SkipWithError("the pass did not update every changed paper");
            return;
        }
        // The timer must be running again when the loop comes round, because the next PauseTiming,
        // or the end of the loop, stops it.
        state.ResumeTiming();
    }
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["updated"] = static_cast<double>(updated);
    // The rate is changed items times iterations over seconds, then inverted: 3 passes of 1,000
    // items in 6 s give 500 per second, reported as 0.002 s per item.
    state.counters["per_item"] = benchmark::Counter(static_cast<double>(changed),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(NoChangePass)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time is used because work on the runtime's workers would not show in the CPU time of the
// main thread.
BENCHMARK(IncrementalPass)->Arg(1'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
