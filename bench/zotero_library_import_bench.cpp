// The Zotero import of a generated local library into an empty universe,
// through the route that makes each paper from the item's own fields: 1,000
// journal articles, each with a DOI, an abstract, three creators (one of
// them a single-field name), three tags and a collection, none naming an
// arXiv paper and none with a file. One run reads zotero.sqlite, loads the
// universe's duplicate index, and for every item makes a paper folder with
// metadata.yaml, tags.yaml and zotero.json, then reports the collections.
//
//   ImportIntoEmptyUniverse  import_zotero_library, in items per second
//   ReadLocalLibrary         read_zotero_local_library alone, the run's first step
//
// Nothing may leave this machine: every service of the table, and
// QUORVAL_SERVICE_URLS of the process, name one loopback server that counts
// what it is asked, and the benchmark fails if it was asked anything (the
// counter outside_requests stays 0). HOME is a folder without a Zotero
// profile. The library is built once, untimed; each iteration imports into
// a universe folder of its own, made untimed, and every universe is removed
// only at exit, so that no run makes its files where thousands were just
// deleted. The shared Zotero schema fixtures are needed; without them the
// benchmarks skip.
#include <benchmark/benchmark.h>

#include "base/keyed_lock.h"
#include "zotero_bench_data.h"

#include "base/env.h"
#include "base/runtime.h"
#include "net/service_urls.h"
#include "imports/import_steps.h"
#include "support/fake_http_server.h"
#include "support/temp_folder.h"
#include "tasks/task_registry.h"
#include "zotero/library_import.h"
#include "zotero/local_sqlite.h"
#include "zotero/zotero_db_maker.h"

#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

constexpr int kImportBenchItems = 1'000;

/// Every base URL of the table, and the process's override, pointed at one
/// loopback server that answers 404 and counts.
class LoopbackOnly {
public:
    LoopbackOnly()
    {
        nlohmann::json overrides = nlohmann::json::object();
        for (std::size_t i = 0; i < net::kServiceCount; ++i)
            overrides[std::string(net::service_name(static_cast<net::Service>(i)))] = m_server.base_url();
        ::setenv(std::string(net::kServiceUrlsVariable).c_str(), overrides.dump().c_str(), 1);
        urls.apply_environment(process_environment());
        for (std::size_t i = 0; i < net::kServiceCount; ++i)
            urls.set(static_cast<net::Service>(i), m_server.base_url());
    }

    std::size_t requests() const { return m_server.requests().size(); }

    net::ServiceUrls urls;

private:
    quorval::testing::FakeHttpServer m_server;
};

/// The generated data folder, made on first use, and the universes beside it.
class ImportBenchWorld {
public:
    static ImportBenchWorld& get()
    {
        static ImportBenchWorld world;
        return world;
    }
    bool ready() const { return m_ready; }
    fs::path const& data_dir() const { return m_data_dir; }
    /// A new empty universe folder.
    fs::path new_universe()
    {
        auto const root = m_temp / ("Universe-" + std::to_string(++m_universes));
        fs::create_directories(root);
        return root;
    }
    fs::path const& home() const { return m_home; }

    /// The first sidecar that a paper folder of `universe` lacks, if any.
    static std::optional<std::string> first_paper_lacks_a_file(fs::path const& universe)
    {
        std::error_code error;
        std::size_t papers = 0;
        for (auto const& entry : fs::directory_iterator(universe, error)) {
            if (entry.path().filename() == ".orvantis")
                continue;
            ++papers;
            for (char const* name : { "metadata.yaml", "tags.yaml", "zotero.json" }) {
                if (!fs::is_regular_file(entry.path() / name, error))
                    return name;
            }
        }
        if (papers != kImportBenchItems)
            return std::to_string(kImportBenchItems - papers) + " of the paper folders";
        return std::nullopt;
    }

private:
    ImportBenchWorld()
    {
        if (!quorval::test::ZoteroDbMaker::find_schema_dir())
            return;
        m_data_dir = m_temp / "Zotero";
        m_home = m_temp / "home";
        fs::create_directories(m_data_dir);
        fs::create_directories(m_home);
        build();
        m_ready = true;
    }

    void build()
    {
        std::mt19937 random(20240301);
        quorval::test::ZoteroDbMaker db;
        db.create(m_data_dir / "zotero.sqlite");
        db.set_user_id(123456);
        db.begin();
        std::vector<std::int64_t> collections;
        for (int c = 0; c < 20; ++c)
            collections.push_back(db.add_collection(bench::zotero_bench_key('C', c), "Collection " + std::to_string(c),
                c >= 5 ? std::optional(collections[static_cast<std::size_t>(c % 5)]) : std::nullopt));
        for (int i = 0; i < kImportBenchItems; ++i) {
            std::string const n = std::to_string(i);
            quorval::test::ZoteroDbMaker::Fields const fields {
                { "title", "A study of " + bench::zotero_bench_words(random, 60) + " " + n },
                { "abstractNote", bench::zotero_bench_words(random, 900) + " " + n },
                { "publicationTitle", "Journal of " + bench::zotero_bench_words(random, 12) },
                { "volume", std::to_string(i % 60) },
                { "issue", std::to_string(i % 12) },
                { "pages", std::to_string(i % 300) + "-" + std::to_string(i % 300 + 12) },
                { "date", "20" + std::to_string(10 + i % 15) + "-0" + std::to_string(1 + i % 9) + "-00 "
                        + std::to_string(1 + i % 9) + "/20" + std::to_string(10 + i % 15) },
                { "DOI", "10.5555/bench." + n },
                { "url", "https://doi.org/10.5555/bench." + n },
                { "ISSN", "1234-" + std::to_string(1000 + i % 9000) },
                { "language", i % 3 ? "en" : "de" },
                { "journalAbbreviation", "J. Bench " + std::to_string(i % 40) },
            };
            auto const item = db.add_item("journalArticle", bench::zotero_bench_key('I', i), fields);
            for (int a = 0; a < 2; ++a)
                db.add_creator(item, "author", "Given" + std::to_string((i * 7 + a) % 2000),
                    "Family" + std::to_string((i * 13 + a) % 2000));
            db.add_creator(item, "author", "", "Consortium " + std::to_string(i % 50), 1);
            db.add_tag(item, "tag" + std::to_string(i % 200));
            db.add_tag(item, "topic" + std::to_string((i * 3) % 200));
            db.add_tag(item, "field/" + std::to_string(i % 17));
            db.add_to_collection(collections[static_cast<std::size_t>(i % 20)], item);
        }
        db.commit();
        db.close();
    }

    test::TempFolder m_temp { "zotero-import-bench" };
    fs::path m_data_dir;
    int m_universes = 0;
    fs::path m_home;
    bool m_ready = false;
};

void ImportIntoEmptyUniverse(benchmark::State& state)
{
    auto& world = ImportBenchWorld::get();
    if (!world.ready()) {
        state.SkipWithError("the shared Zotero schema fixtures are absent");
        return;
    }
    LoopbackOnly loopback;
    rt::Runtime runtime { rt::Runtime::Options { .workers = 2 } };
    imports::ImportServices const imports { .runtime = &runtime, .urls = &loopback.urls,
        .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };
    tasks::TaskRegistry tasks;
    rt::KeyedLocks busy;
    zotero::ZoteroImportServices const services { .tasks = &tasks,
        .events = nullptr,
        .imports = &imports,
        .web = nullptr,
        .env = fixed_environment({ { "HOME", world.home().string() } }),
        .busy = &busy };
    zotero::ZoteroImportArgs args { .root_path = world.new_universe().string(), .source = "local", .user_id = {},
        .api_key = {}, .data_dir = world.data_dir().string() };

    std::uint64_t progress_messages = 0;
    std::uint64_t collections = 0;
    for (auto _ : state) {
        auto const summary = zotero::import_zotero_library(args, services,
            [&](zotero::ZoteroProgress const&) { ++progress_messages; });
        state.PauseTiming();
        if (!summary.ok || summary.imported != kImportBenchItems || summary.failed != 0) {
            state.SkipWithError(("the import did not make every paper: "
                + summary.error.value_or(std::to_string(summary.imported) + " imported, "
                    + std::to_string(summary.skipped_existing) + " matched, " + std::to_string(summary.failed)
                    + " failed"))
                    .c_str());
            break;
        }
        if (auto const missing = ImportBenchWorld::first_paper_lacks_a_file(args.root_path)) {
            state.SkipWithError(("a paper folder lacks " + *missing).c_str());
            break;
        }
        collections = summary.collections_imported;
        args.root_path = world.new_universe().string();
        state.ResumeTiming();
    }
    if (loopback.requests() != 0)
        state.SkipWithError("the import asked an outside service");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kImportBenchItems);
    state.counters["outside_requests"] = double(loopback.requests());
    state.counters["collections"] = double(collections);
    state.counters["progress_per_run"]
        = state.iterations() ? double(progress_messages) / double(state.iterations()) : 0.0;
}

void ReadLocalLibrary(benchmark::State& state)
{
    auto& world = ImportBenchWorld::get();
    if (!world.ready()) {
        state.SkipWithError("the shared Zotero schema fixtures are absent");
        return;
    }
    auto const env = fixed_environment({ { "HOME", world.home().string() } });
    for (auto _ : state) {
        auto library = zotero::read_zotero_local_library(world.data_dir(), env);
        if (!library || library->items.size() != kImportBenchItems) {
            state.SkipWithError(library ? "wrong item count" : library.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(library);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kImportBenchItems);
}

} // namespace

BENCHMARK(ImportIntoEmptyUniverse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(ReadLocalLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
