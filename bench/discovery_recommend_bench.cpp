// The recommendations on a generated library of 100,000 papers with 30
// citation rows each (about 3 million): a third cite library papers by
// arXiv id, a third by DOI, a sixth outside works drawn from 50,001 shared
// DOIs, a sixth library papers matched by title. Seed papers carry an
// `openalex.json` whose resolved references describe their outside works.
//
// - load_seed_folders and load_cocitation_candidates for 100 and 1,901 seeds,
//   each paired with the same statements run on the raw sqlite3 API
//   (prepared once, as the index's statement cache keeps them; the
//   candidates gathered into a plain map of the same records): over a
//   connection of its own on the calling thread, "x_anchor", and over the
//   index's connection inside a closure on its thread, "x_anchor_on_thread",
//   which pays the same hand-over to the connection thread.
// - recommend_by_cocitation for 100 seeds, whole: index, ranking, seed
//   lookup and the seeds' files.
// - rank_recommendations on 20,000 candidates (100 seeds, 200 candidates
//   each, one to three seeds per candidate) with limit 100, paired with a
//   bare loop of the k·n set intersections the greedy pick needs, each
//   member of the smaller set looked up in the larger; the direct k²·n loop
//   runs once beside them for the record.
//
// Each pairing is one warm-up pair, then pairs in alternating order (ours
// first in even rounds, the anchors first in odd ones); the "x_" counters
// are the medians of the per-pair ratios, whose median and range are also
// printed.
//
// The library's papers rows hold ids and folders only (no text): the reads
// measured here touch `papers` by id and `connections` by seed, never the
// text. QV_BENCH_PAPERS sets another paper count; QV_BENCH_LIBRARY names a
// folder to build the library in and keep, or to reuse.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "bench_timing.h"
#include "pairs.h"
#include "db/index_db.h"
#include "db/recommendation_queries.h"
#include "discovery/recommend.h"
#include "discovery/recommend_cocitation.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using namespace quorval;
using bench::median;

namespace {

constexpr int kDefaultPapers = 100'000;
constexpr int kRowsPerPaper = 30;
constexpr int kOutsideWorks = 50'001;

int recommend_paper_count()
{
    static int const count = [] {
        char const* text = std::getenv("QV_BENCH_PAPERS");
        return text != nullptr ? std::max(1, std::atoi(text)) : kDefaultPapers;
    }();
    return count;
}

std::string bench_paper_uuid(std::mt19937_64& random)
{
    std::uint64_t const high = random();
    std::uint64_t const low = random();
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xffff, high & 0xfff,
        0x8000 | (low >> 48 & 0x3fff), low & 0xffffffffffff);
}

std::string outside_doi(int work)
{
    return fmt::format("10.9999/outside.{}", work);
}

// An OpenAlex work as the resolved references of a stored record hold one.
nlohmann::ordered_json outside_work_record(int work)
{
    nlohmann::ordered_json authorships = nlohmann::ordered_json::array();
    for (int a = 0; a < 5; ++a)
        authorships.push_back({ { "author", { { "display_name", fmt::format("Author {} of {}", a, work) } } } });
    nlohmann::ordered_json abstract = nlohmann::ordered_json::object();
    for (int w = 0; w < 120; ++w)
        abstract[fmt::format("word{}", w)] = { w };
    return { { "id", fmt::format("https://openalex.org/W{}", 100'000'000 + work) },
        { "doi", "https://doi.org/" + outside_doi(work) },
        { "title", fmt::format("An Outside Work Number {}", work) }, { "publication_year", 1990 + work % 30 },
        { "authorships", authorships }, { "abstract_inverted_index", abstract } };
}

class RecommendLibrary {
public:
    RecommendLibrary()
    {
        char const* kept = std::getenv("QV_BENCH_LIBRARY");
        if (kept != nullptr && *kept != '\0') {
            m_root = kept;
            m_keep = true;
        } else {
            std::string pattern = (std::filesystem::temp_directory_path() / "quorval-recommend-bench-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                std::perror("mkdtemp");
                std::exit(1);
            }
            m_root = pattern;
        }
        std::filesystem::create_directories(m_root);
        bool const reuse = std::filesystem::exists(m_root / ".orvantis" / "index.db");
        auto opened = db::open_index_db(m_root);
        if (!opened) {
            std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
            std::exit(1);
        }
        m_db = *opened;
        if (!reuse)
            generate();
        auto ids = m_db->call([](db::Connection& c) -> db::IndexResult<std::vector<std::string>> {
            auto statement = QV_TRY(c.prepare("SELECT id FROM papers ORDER BY rowid"));
            return db::collect_text_rows(statement);
        });
        if (!ids) {
            std::fprintf(stderr, "ids: %s\n", ids.error().text().c_str());
            std::exit(1);
        }
        m_ids = std::move(*ids);
        std::fprintf(stderr, "library: %zu papers at %s\n", m_ids.size(), m_root.c_str());
    }
    ~RecommendLibrary()
    {
        m_db.reset();
        db::close_index_db(m_root);
        if (!m_keep) {
            std::error_code ignored;
            std::filesystem::remove_all(m_root, ignored);
        }
    }

    std::filesystem::path const& root() const { return m_root; }
    std::shared_ptr<db::IndexDb> const& index() const { return m_db; }
    /// `count` seed ids spread over the library, the same on every call.
    std::vector<std::string> seeds(std::size_t count) const
    {
        std::vector<std::string> chosen;
        std::size_t const step = std::max<std::size_t>(1, m_ids.size() / count);
        for (std::size_t i = 0; chosen.size() < count && i < m_ids.size(); i += step)
            chosen.push_back(m_ids[i]);
        return chosen;
    }

private:
    void generate()
    {
        int const papers = recommend_paper_count();
        std::mt19937_64 random(60);
        std::vector<std::string> ids;
        ids.reserve(papers);
        for (int i = 0; i < papers; ++i)
            ids.push_back(bench_paper_uuid(random));
        std::uniform_int_distribution<int> library(0, papers - 1);
        std::uniform_int_distribution<int> outside(0, kOutsideWorks - 1);
        // The outside works of each paper, for the records of the seeds.
        std::vector<std::vector<int>> outside_of(papers);
        auto written = m_db->call([&](db::Connection& connection) {
            return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
                auto paper = QV_TRY(connection.prepare(
                    "INSERT INTO papers (id, folder_path, arxiv_id, doi, title) VALUES (?, ?, ?, ?, ?)"));
                for (int i = 0; i < papers; ++i) {
                    paper.reset();
                    QV_TRY(paper.bind_all(ids[i], (m_root / ids[i]).string(), fmt::format("23{:02}.{:05}", i % 12 + 1, i),
                        fmt::format("10.5555/paper.{}", i), fmt::format("A Generated Study Number {}", i)));
                    QV_TRY(paper.step());
                }
                auto row = QV_TRY(connection.prepare("INSERT OR IGNORE INTO connections (src_paper_id, dst_canon, "
                                                     "dst_paper_id, dst_kind, dst_label, dst_year) VALUES (?, ?, ?, ?, ?, ?)"));
                for (int i = 0; i < papers; ++i) {
                    for (int r = 0; r < kRowsPerPaper; ++r) {
                        row.reset();
                        int const target = library(random);
                        switch (r % 6) {
                        case 0:
                        case 1:
                            QV_TRY(row.bind_all(ids[i], fmt::format("arxiv:23{:02}.{:05}", target % 12 + 1, target),
                                ids[target], "arxiv", fmt::format("A Generated Study Number {}", target), 2023));
                            break;
                        case 2:
                        case 3:
                        case 5:
                            QV_TRY(row.bind_all(ids[i], fmt::format("doi:10.5555/paper.{}", target), ids[target], "doi",
                                fmt::format("A Generated Study Number {}", target), 2022));
                            break;
                        default: {
                            int const work = outside(random);
                            outside_of[i].push_back(work);
                            QV_TRY(row.bind_all(ids[i], "doi:" + outside_doi(work), nullptr, "doi", nullptr, nullptr));
                            break;
                        }
                        }
                        QV_TRY(row.step());
                    }
                }
                return {};
            });
        });
        if (!written) {
            std::fprintf(stderr, "generate: %s\n", written.error().text().c_str());
            std::exit(1);
        }
        // Folders with a stored record for the papers a benchmark takes as
        // seeds; the other papers' folders are never read.
        m_ids = ids;
        std::unordered_map<std::string, std::size_t> position;
        for (std::size_t i = 0; i < ids.size(); ++i)
            position.emplace(ids[i], i);
        for (auto count : { std::size_t { 100 }, std::size_t { 1901 } }) {
            for (auto const& id : seeds(count)) {
                auto const index = position.at(id);
                nlohmann::ordered_json resolved = nlohmann::ordered_json::array();
                for (int work : outside_of[index])
                    resolved.push_back(outside_work_record(work));
                nlohmann::ordered_json record = { { "version", 1 }, { "match_method", "doi" },
                    { "matched_id", fmt::format("https://openalex.org/W{}", index) },
                    { "work", { { "id", fmt::format("https://openalex.org/W{}", index) } } },
                    { "referenced_works_resolved", resolved } };
                std::filesystem::create_directories(m_root / id);
                std::ofstream(m_root / id / "openalex.json") << record.dump(2);
            }
        }
    }

    std::filesystem::path m_root;
    bool m_keep = false;
    std::shared_ptr<db::IndexDb> m_db;
    std::vector<std::string> m_ids;
};

RecommendLibrary& recommend_library()
{
    static RecommendLibrary library;
    return library;
}

double bench_time_ms(std::function<void()> const& run)
{
    bench::Stopwatch watch;
    run();
    return watch.ms();
}

// The raw connection of the anchors, with its statements prepared once per
// placeholder count, as the index's statement cache keeps them.
class RawIndex {
public:
    explicit RawIndex(std::filesystem::path const& file)
        : m_owned(true)
    {
        if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "raw open failed\n");
            std::exit(1);
        }
    }
    // The raw API on the index's own connection, used only inside its
    // closures on the connection thread.
    explicit RawIndex(sqlite3* borrowed)
        : m_db(borrowed)
    {
    }
    ~RawIndex() { finalize(); }
    void finalize()
    {
        for (auto& [sql, statement] : m_statements)
            sqlite3_finalize(statement);
        m_statements.clear();
        if (m_owned && m_db != nullptr)
            sqlite3_close(m_db);
        m_db = nullptr;
    }

    // Runs the chunked statements of `head` ... `tail` over `ids`, handing
    // each row to `row`.
    template <class Row>
    void chunked(std::vector<std::string> const& ids, std::string const& head, std::string const& tail, Row&& row)
    {
        for (std::size_t start = 0; start < ids.size(); start += db::kSeedIdsPerStatement) {
            std::size_t const n = std::min(db::kSeedIdsPerStatement, ids.size() - start);
            std::string sql = head;
            for (std::size_t i = 0; i < n; ++i)
                sql += i == 0 ? "?" : ",?";
            sql += tail;
            auto& statement = m_statements[sql];
            if (statement == nullptr)
                sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr);
            sqlite3_reset(statement);
            for (std::size_t i = 0; i < n; ++i)
                sqlite3_bind_text(statement, static_cast<int>(i + 1), ids[start + i].data(),
                    static_cast<int>(ids[start + i].size()), SQLITE_STATIC);
            while (sqlite3_step(statement) == SQLITE_ROW)
                row(statement);
        }
    }

private:
    bool m_owned = false;
    sqlite3* m_db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> m_statements;
};

// A RawIndex over the index's own connection, made and finalized on its
// thread.
std::unique_ptr<RawIndex> raw_on_index_thread(db::IndexDb& index)
{
    auto made = index.call([](db::Connection& connection) -> db::IndexResult<std::unique_ptr<RawIndex>> {
        return std::make_unique<RawIndex>(connection.handle());
    });
    return std::move(*made);
}

void finalize_on_index_thread(db::IndexDb& index, std::unique_ptr<RawIndex> raw)
{
    (void)index.call([&](db::Connection&) -> db::IndexResult<void> {
        raw.reset();
        return {};
    });
}

std::string column_string(sqlite3_stmt* statement, int column)
{
    return std::string(reinterpret_cast<char const*>(sqlite3_column_text(statement, column)),
        static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// One side of a pair against the raw statements: ours, or both anchors (on
// the calling thread, then on the index's thread).
struct RecommendSide {
    double ours = 0;
    double anchor = 0;
    double on_thread = 0;
};

void report_recommend_pairs(benchmark::State& state, std::string const& what, std::string const& anchor,
    bench::SamplePairs<RecommendSide> const& pairs)
{
    using Pairs = bench::SamplePairs<RecommendSide>;
    std::vector<double> over_anchor;
    std::vector<double> over_on_thread;
    for (std::size_t i = 0; i < pairs.a.size(); ++i) {
        over_anchor.push_back(pairs.b[i].anchor > 0 ? pairs.a[i].ours / pairs.b[i].anchor : 0);
        over_on_thread.push_back(pairs.b[i].on_thread > 0 ? pairs.a[i].ours / pairs.b[i].on_thread : 0);
    }
    state.counters["ours_ms"] = median(Pairs::figures(pairs.a, [](RecommendSide const& s) { return s.ours; }));
    state.counters["anchor_ms"] = median(Pairs::figures(pairs.b, [](RecommendSide const& s) { return s.anchor; }));
    state.counters["x_anchor"] = median(over_anchor);
    bench::print_ratios((what + ": ours / " + anchor).c_str(), over_anchor);
    if (pairs.b.front().on_thread > 0) {
        state.counters["x_anchor_on_thread"] = median(over_on_thread);
        bench::print_ratios((what + ": ours / " + anchor + " on the index thread").c_str(), over_on_thread);
    }
}

void SeedFoldersAgainstRawSqlite(benchmark::State& state)
{
    auto& library = recommend_library();
    auto const seeds = library.seeds(static_cast<std::size_t>(state.range(0)));
    RawIndex raw(db::index_db_path(library.root()));
    auto on_thread = raw_on_index_thread(*library.index());
    std::size_t found = 0;
    auto const raw_folders = [&](RawIndex& index) {
        std::vector<db::SeedFolder> folders;
        index.chunked(seeds, "SELECT id, folder_path FROM papers WHERE id IN (", ")", [&](sqlite3_stmt* row) {
            folders.push_back({ column_string(row, 0), std::filesystem::path(column_string(row, 1)) });
        });
        return folders;
    };
    auto const ours_side = [&] {
        RecommendSide side;
        side.ours = bench_time_ms([&] {
            auto folders = db::load_seed_folders(library.root(), seeds);
            found = folders ? folders->size() : 0;
            benchmark::DoNotOptimize(folders);
        });
        return side;
    };
    auto const anchor_side = [&] {
        RecommendSide side;
        side.anchor = bench_time_ms([&] { benchmark::DoNotOptimize(raw_folders(raw).data()); });
        side.on_thread = bench_time_ms([&] {
            auto folders = library.index()->call([&](db::Connection&) -> db::IndexResult<std::vector<db::SeedFolder>> {
                return raw_folders(*on_thread);
            });
            benchmark::DoNotOptimize(folders);
        });
        return side;
    };
    bench::SamplePairs<RecommendSide> pairs;
    for (auto _ : state)
        pairs = bench::run_sample_pairs(1, 200, ours_side, anchor_side);
    finalize_on_index_thread(*library.index(), std::move(on_thread));
    state.counters["seeds"] = static_cast<double>(seeds.size());
    state.counters["found"] = static_cast<double>(found);
    report_recommend_pairs(state, fmt::format("load_seed_folders, {} seeds", seeds.size()), "raw sqlite3", pairs);
}
BENCHMARK(SeedFoldersAgainstRawSqlite)->Arg(100)->Arg(1901)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void CocitationCandidatesAgainstRawSqlite(benchmark::State& state)
{
    auto& library = recommend_library();
    auto const seeds = library.seeds(static_cast<std::size_t>(state.range(0)));
    RawIndex raw(db::index_db_path(library.root()));
    auto on_thread = raw_on_index_thread(*library.index());
    std::size_t candidates_found = 0;
    auto const raw_candidates = [&](RawIndex& index) {
            std::unordered_map<std::string, db::RecommendationCandidate> candidates;
            index.chunked(seeds,
                "SELECT dst_canon, dst_kind, dst_label, dst_year, src_paper_id FROM connections WHERE src_paper_id IN (",
                ") AND +dst_paper_id IS NULL", [&](sqlite3_stmt* row) {
                    auto [found, added] = candidates.try_emplace(column_string(row, 0));
                    auto& candidate = found->second;
                    if (added) {
                        candidate.canonical_id = found->first;
                        candidate.kind = column_string(row, 1);
                    }
                    if (!candidate.label && sqlite3_column_type(row, 2) != SQLITE_NULL)
                        candidate.label = column_string(row, 2);
                    if (!candidate.year && sqlite3_column_type(row, 3) != SQLITE_NULL)
                        candidate.year = static_cast<std::int32_t>(sqlite3_column_int64(row, 3));
                    candidate.add_citing_paper(column_string(row, 4));
                });
            std::vector<db::RecommendationCandidate> taken;
            taken.reserve(candidates.size());
            for (auto& [key, candidate] : candidates)
                taken.push_back(std::move(candidate));
            return taken;
    };
    auto const ours_side = [&] {
        RecommendSide side;
        side.ours = bench_time_ms([&] {
            auto candidates = library.index()->call(
                [&](db::Connection& connection) { return db::load_cocitation_candidates(connection, seeds); });
            candidates_found = candidates ? candidates->size() : 0;
            benchmark::DoNotOptimize(candidates);
        });
        return side;
    };
    auto const anchor_side = [&] {
        RecommendSide side;
        side.anchor = bench_time_ms([&] { benchmark::DoNotOptimize(raw_candidates(raw).data()); });
        side.on_thread = bench_time_ms([&] {
            auto taken = library.index()->call(
                [&](db::Connection&) -> db::IndexResult<std::vector<db::RecommendationCandidate>> {
                    return raw_candidates(*on_thread);
                });
            benchmark::DoNotOptimize(taken);
        });
        return side;
    };
    bench::SamplePairs<RecommendSide> pairs;
    for (auto _ : state)
        pairs = bench::run_sample_pairs(1, 100, ours_side, anchor_side);
    finalize_on_index_thread(*library.index(), std::move(on_thread));
    state.counters["seeds"] = static_cast<double>(seeds.size());
    state.counters["candidates"] = static_cast<double>(candidates_found);
    report_recommend_pairs(
        state, fmt::format("load_cocitation_candidates, {} seeds", seeds.size()), "raw sqlite3", pairs);
}
BENCHMARK(CocitationCandidatesAgainstRawSqlite)->Arg(100)->Arg(1901)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void RecommendByCocitation(benchmark::State& state)
{
    auto& library = recommend_library();
    auto const seeds = library.seeds(100);
    std::vector<double> samples;
    std::size_t rows = 0;
    std::size_t titled = 0;
    for (auto _ : state) {
        samples.push_back(bench_time_ms([&] {
            auto result = discovery::recommend_by_cocitation(library.root(), seeds, 20);
            if (!result) {
                state.SkipWithError(result.error().c_str());
                return;
            }
            rows = result->rows.size();
            titled = static_cast<std::size_t>(
                std::count_if(result->rows.begin(), result->rows.end(), [](auto const& row) { return row.abstract.has_value(); }));
            benchmark::DoNotOptimize(result);
        }));
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["rows_described"] = static_cast<double>(titled);
    state.counters["median_ms"] = median(samples);
    state.counters["p90_ms"] = bench::percentile(samples, 0.9);
}
BENCHMARK(RecommendByCocitation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// 100 seeds each leading to 200 candidates; a candidate is reached by one to
// three seeds, so sets overlap as citing works of neighbouring papers do.
std::vector<discovery::RecommendationCandidate> ranking_candidates()
{
    std::mt19937 random(131);
    std::uniform_int_distribution<int> extra(0, 2);
    std::uniform_int_distribution<int> seed(0, 99);
    std::uniform_int_distribution<int> year(1995, 2025);
    std::vector<discovery::RecommendationCandidate> candidates;
    for (int s = 0; s < 100; ++s) {
        for (int c = 0; c < 200; ++c) {
            discovery::RecommendationCandidate candidate;
            candidate.canonical_id = fmt::format("openalex:W{}", 1'000'000 + s * 200 + c);
            candidate.kind = "openalex";
            candidate.year = year(random);
            candidate.add_citing_paper(fmt::format("seed-{:02}-4a1b-8c2d-{:012}", s, s));
            for (int e = extra(random); e > 0; --e) {
                int const other = seed(random);
                candidate.add_citing_paper(fmt::format("seed-{:02}-4a1b-8c2d-{:012}", other, other));
            }
            candidates.push_back(std::move(candidate));
        }
    }
    return candidates;
}

// The set work of the k·n form and nothing else: for each of the first
// `picks` candidates, its intersection with every candidate.
std::size_t bare_intersections(std::vector<discovery::RecommendationCandidate> const& candidates, std::size_t picks)
{
    std::size_t total = 0;
    for (std::size_t p = 0; p < picks; ++p) {
        auto const& picked = candidates[p].citing_paper_ids;
        for (auto const& candidate : candidates) {
            auto const& other = candidate.citing_paper_ids;
            auto const& small = picked.size() <= other.size() ? picked : other;
            auto const& large = &small == &picked ? other : picked;
            for (auto const& id : small)
                total += std::find(large.begin(), large.end(), id) != large.end() ? 1 : 0;
        }
    }
    return total;
}

void RankAgainstBareIntersections(benchmark::State& state)
{
    auto const candidates = ranking_candidates();
    auto const ours_side = [&] {
        // The ranking takes its candidates; the copy is not timed.
        auto copy = candidates;
        RecommendSide side;
        side.ours = bench_time_ms([&] { benchmark::DoNotOptimize(discovery::rank_recommendations(std::move(copy), 100)); });
        return side;
    };
    auto const anchor_side = [&] {
        RecommendSide side;
        side.anchor = bench_time_ms([&] { benchmark::DoNotOptimize(bare_intersections(candidates, 100)); });
        return side;
    };
    bench::SamplePairs<RecommendSide> pairs;
    for (auto _ : state)
        pairs = bench::run_sample_pairs(1, 20, ours_side, anchor_side);
    auto copy = candidates;
    double const direct = bench_time_ms(
        [&] { benchmark::DoNotOptimize(discovery::rank_recommendations_against_every_pick(std::move(copy), 100)); });
    state.counters["candidates"] = static_cast<double>(candidates.size());
    report_recommend_pairs(state, "rank_recommendations", "bare intersections", pairs);
    state.counters["direct_loop_ms"] = direct;
}
BENCHMARK(RankAgainstBareIntersections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    bench::print_load_average("discovery_recommend_bench");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
