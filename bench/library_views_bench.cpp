// The author listing and the duplicate finder as their commands run them, on
// the synthetic library index_bench generates (3 to 8 authors per paper from
// a shared pool of names, titles of 5 to 12 words). Build the library once
// with index_bench and keep it:
//
//     QV_BENCH_PAPERS=100000 QV_BENCH_LIBRARY=/tmp/lib index_bench --benchmark_filter=ListAuthorProfiles
//     QV_BENCH_LIBRARY=/tmp/lib library_views_bench
//
// The duplicate finder is also timed in its two halves, the read of every
// titled paper (with the first authors of those that share a title key) and
// the grouping in memory, to show which one dominates.
#include <benchmark/benchmark.h>

#include "base/error.h"
#include "db/authors.h"
#include "db/index_db.h"
#include "pipeline/duplicates.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

using namespace quorval;

namespace {

std::filesystem::path g_root;
std::shared_ptr<db::IndexDb> g_db;

void AuthorsList(benchmark::State& state)
{
    std::size_t profiles = 0;
    for (auto _ : state) {
        auto listed = g_db->call([](db::Connection& c) { return db::list_author_profiles(c); });
        if (!listed) {
            state.SkipWithError(listed.error().text().c_str());
            return;
        }
        Json answer = Json::array();
        for (auto const& item : *listed)
            answer.push_back(db::to_json(item));
        profiles = listed->size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["profiles"] = static_cast<double>(profiles);
}

void FindDuplicates(benchmark::State& state)
{
    std::size_t groups = 0;
    for (auto _ : state) {
        auto found = pipeline::find_duplicate_groups(g_root);
        if (!found) {
            state.SkipWithError(found.error().c_str());
            return;
        }
        auto answer = pipeline::duplicate_groups_json(*found);
        groups = found->size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["groups"] = static_cast<double>(groups);
}

void DuplicateRowsQuery(benchmark::State& state)
{
    for (auto _ : state) {
        auto rows = g_db->call([](db::Connection& c) { return pipeline::read_duplicate_rows(c); });
        if (!rows) {
            state.SkipWithError(rows.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(rows);
    }
}

void DuplicateGrouping(benchmark::State& state)
{
    auto rows = g_db->call([](db::Connection& c) { return pipeline::read_duplicate_rows(c); });
    if (!rows) {
        state.SkipWithError(rows.error().text().c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = rows->rows;
        state.ResumeTiming();
        auto groups = pipeline::split_duplicate_buckets(std::move(copy), rows->buckets);
        benchmark::DoNotOptimize(groups);
    }
    state.counters["rows"] = static_cast<double>(rows->rows.size());
}

} // namespace

BENCHMARK(AuthorsList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FindDuplicates)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DuplicateRowsQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DuplicateGrouping)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    char const* library = std::getenv("QV_BENCH_LIBRARY");
    if (library == nullptr || !std::filesystem::exists(std::filesystem::path(library) / ".orvantis" / "index.db")) {
        std::fprintf(stderr, "QV_BENCH_LIBRARY must name a library index_bench built and kept.\n");
        return 1;
    }
    g_root = library;
    auto opened = db::open_index_db(g_root);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
        return 1;
    }
    g_db = *opened;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
