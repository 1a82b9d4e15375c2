// The library index on a synthetic library of 10,000 papers (3 to 8 authors,
// 1 to 4 tags, about 20 KB of full text each), written once with plain SQL
// into a temporary universe: the first and the last list page of 50 papers,
// and two-word full-text searches as the search box runs them (two very
// common words, two rarer ones, and a mix drawn at the text's own word
// frequencies). Writes are measured apart, on universes of their own: papers
// through the upsert (one transaction per paper, authors resolved to
// profiles), through the upsert as the index build batches it (one commit,
// each paper nested in its own transaction, the search rows after them),
// and the same rows inserted with plain prepared statements in one
// transaction; the run ends (unless a filter leaves the writes out) with
// each upsert paired with the plain insert (a warm-up pair, then alternating
// pairs of one batch each, on universes of their own), with the median and
// range of the per-pair ratios. The author listing runs over the library's
// profiles.
//
// Building the library takes a minute or two (FTS5 indexes some 200 MB of
// text); QV_BENCH_PAPERS sets another paper count. QV_BENCH_LIBRARY names a
// folder to build the library in and keep, or to reuse when it already holds
// one, so a large library is built once across runs.
#include <benchmark/benchmark.h>

#include "base/error.h"
#include "db/authors.h"
#include "db/fts_query.h"
#include "db/index_db.h"
#include "db/names.h"
#include "db/paper_list.h"
#include "db/papers.h"
#include "db/search.h"

#include "pairs.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using namespace quorval;

namespace {

constexpr int kDefaultPapers = 10'000;
constexpr std::size_t kFulltextBytes = 20 * 1024;
constexpr int kPapersPerTransaction = 250;

// Synthetic words from syllables, drawn with a skewed distribution so that a
// few words are in nearly every paper and most are rare, as in real text.
class WordSource {
public:
    explicit WordSource(std::uint64_t seed = 20261217)
        : m_random(seed)
    {
        static constexpr char const* kSyllables[] = { "ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "qua",
            "bre", "dor", "fin", "gal", "hep", "jus", "kor", "lin", "mor", "nex", "pra", "sil", "tor", "ul" };
        constexpr std::size_t kCount = std::size(kSyllables);
        for (std::size_t a = 0; a < kCount && m_words.size() < 6000; ++a) {
            for (std::size_t b = 0; b < kCount && m_words.size() < 6000; ++b) {
                for (std::size_t c = 0; c < kCount && m_words.size() < 6000; ++c)
                    m_words.push_back(std::string(kSyllables[(a * 7 + b) % kCount]) + kSyllables[b] + kSyllables[c]);
            }
        }
    }

    std::string const& word_at(std::size_t rank) const { return m_words[rank]; }

    std::string const& next()
    {
        double const u = m_uniform(m_random);
        return m_words[static_cast<std::size_t>(u * u * u * static_cast<double>(m_words.size()))];
    }

    std::string text(std::size_t bytes)
    {
        std::string out;
        out.reserve(bytes + 16);
        while (out.size() < bytes) {
            out += next();
            out += m_uniform(m_random) < 0.07 ? ". " : " ";
        }
        return out;
    }

    std::string words(int count)
    {
        std::string out;
        for (int i = 0; i < count; ++i) {
            if (i > 0)
                out += ' ';
            out += next();
        }
        return out;
    }

    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

private:
    std::vector<std::string> m_words;
    std::mt19937_64 m_random;
    std::uniform_real_distribution<double> m_uniform { 0.0, 1.0 };
};

// Papers as the upsert takes them. Author names come from a small pool, so
// profiles are shared across papers as real co-authorship makes them.
std::vector<db::PaperIndexRecord> make_records(WordSource& words, int first, int count)
{
    static constexpr char const* kTags[] = { "ml", "graphs", "vision", "nlp", "theory", "systems", "reading",
        "to-read", "survey", "benchmark", "robotics", "security", "databases", "hci", "bio", "physics" };
    std::vector<db::PaperIndexRecord> records;
    for (int i = first; i < first + count; ++i) {
        db::PaperIndexRecord record;
        record.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
        record.folder_path = "papers/" + record.id;
        record.arxiv_id = fmt::format("2301.{:05}", i);
        record.doi = fmt::format("10.5555/{}", i);
        record.title = words.words(words.between(5, 12));
        record.year = 1990 + i % 35;
        record.abstract = words.words(words.between(120, 200));
        record.main_attachment_kind = "pdf";
        int const author_count = words.between(3, 8);
        for (int position = 0; position < author_count; ++position) {
            std::string name = words.word_at(static_cast<std::size_t>(words.between(100, 400))) + " "
                + words.word_at(static_cast<std::size_t>(words.between(100, 1500)));
            name[0] = static_cast<char>(name[0] - 'a' + 'A');
            record.author_names.push_back(std::move(name));
        }
        int const tag_count = words.between(1, 4);
        for (int t = 0; t < tag_count; ++t)
            record.tags.emplace_back(kTags[words.between(0, static_cast<int>(std::size(kTags)) - 1)]);
        record.fulltext = words.text(kFulltextBytes);
        records.push_back(std::move(record));
    }
    return records;
}

// The rows the upsert writes for `records`, inserted with plain prepared
// statements in one transaction: papers, author profiles (one per name key,
// as name-only authors resolve), authors, tags, full text and the search row.
// `profiles` carries the profile ids across calls.
using ProfileIds = std::unordered_map<std::string, std::string>;

db::IndexResult<void> insert_records(db::Connection& connection, std::span<db::PaperIndexRecord const> records,
    std::int64_t imported_at, ProfileIds& profiles)
{
    auto paper = QV_TRY(connection.prepare(
        "INSERT INTO papers (id, folder_path, arxiv_id, doi, title, year, abstract, imported_at, updated_at,"
        " main_attachment_kind) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    auto profile = QV_TRY(connection.prepare(
        "INSERT INTO author_profiles (id, display_name, name_key, identity_tier, family_name, given_names,"
        " aliases_json, created_at, updated_at) VALUES (?, ?, ?, 'name', ?, ?, ?, ?, ?)"));
    auto author = QV_TRY(connection.prepare(
        "INSERT INTO authors (paper_id, position, name, author_id, source) VALUES (?, ?, ?, ?, 'arxiv')"));
    auto tag = QV_TRY(connection.prepare("INSERT OR IGNORE INTO tags (paper_id, tag) VALUES (?, ?)"));
    auto fulltext = QV_TRY(connection.prepare("INSERT INTO fulltext (paper_id, text, extracted_at) VALUES (?, ?, ?)"));
    auto fts_key = QV_TRY(connection.prepare("INSERT INTO papers_fts_rowids (paper_id) VALUES (?)"));
    auto fts = QV_TRY(connection.prepare(
        "INSERT INTO papers_fts (rowid, id, title, abstract, fulltext, authors) VALUES (?, ?, ?, ?, ?, ?)"));

    auto run = [](db::Statement& statement) -> db::IndexResult<void> {
        QV_TRY(statement.step());
        statement.reset();
        return {};
    };
    return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
        for (auto const& r : records) {
            QV_TRY(paper.bind_all(r.id, r.folder_path, r.arxiv_id, r.doi, r.title, r.year, r.abstract, imported_at,
                imported_at, r.main_attachment_kind));
            QV_TRY(run(paper));
            std::string author_names;
            for (std::size_t position = 0; position < r.author_names.size(); ++position) {
                auto const& name = r.author_names[position];
                auto person = db::split_person_name(name);
                auto [found, created] = profiles.try_emplace(person.name_key, fmt::format("name-{}", profiles.size()));
                if (created) {
                    QV_TRY(profile.bind_all(found->second, name, person.name_key, person.family_name,
                        person.given_names, fmt::format("[\"{}\"]", name), imported_at, imported_at));
                    QV_TRY(run(profile));
                }
                QV_TRY(author.bind_all(r.id, static_cast<std::int64_t>(position), name, found->second));
                QV_TRY(run(author));
                author_names += (position > 0 ? ", " : "") + name;
            }
            for (auto const& t : r.tags) {
                QV_TRY(tag.bind_all(r.id, t));
                QV_TRY(run(tag));
            }
            QV_TRY(fulltext.bind_all(r.id, *r.fulltext, imported_at));
            QV_TRY(run(fulltext));
            QV_TRY(fts_key.bind_all(r.id));
            QV_TRY(run(fts_key));
            QV_TRY(fts.bind_all(connection.last_insert_rowid(), r.id, r.title, r.abstract, *r.fulltext, author_names));
            QV_TRY(run(fts));
        }
        return {};
    });
}

struct Library {
    std::filesystem::path root;
    std::shared_ptr<db::IndexDb> db;
    int papers = 0;
    bool keep = false;
    ProfileIds profiles;
    std::string common_query; // Two words found in most papers.
    std::string rare_query;   // Two words found in few papers.
    std::vector<std::string> query_mix; // Two words each, drawn as the papers' words are.
};

Library* g_library = nullptr;

Library& library()
{
    if (g_library != nullptr)
        return *g_library;
    auto* built = new Library;
    char const* count = std::getenv("QV_BENCH_PAPERS");
    built->papers = count != nullptr ? std::max(1, std::atoi(count)) : kDefaultPapers;
    char const* kept = std::getenv("QV_BENCH_LIBRARY");
    bool reuse = false;
    if (kept != nullptr && *kept != '\0') {
        built->root = kept;
        built->keep = true;
        std::error_code ignored;
        std::filesystem::create_directories(built->root, ignored);
        reuse = std::filesystem::exists(built->root / ".orvantis" / "index.db");
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorval-index-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        built->root = pattern;
    }
    auto opened = db::open_index_db(built->root);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
        std::exit(1);
    }
    built->db = *opened;

    WordSource words;
    if (reuse) {
        auto const papers = built->db->call([](db::Connection& c) -> db::IndexResult<std::int64_t> {
            auto statement = QV_TRY(c.prepare("SELECT COUNT(*) FROM papers"));
            QV_TRY(statement.step());
            return statement.column_int64(0);
        });
        built->papers = static_cast<int>(papers.value_or(0));
        std::fprintf(stderr, "reusing %d papers under %s\n", built->papers, built->root.c_str());
    } else {
        auto const started = std::chrono::steady_clock::now();
        for (int first = 0; first < built->papers; first += kPapersPerTransaction) {
            int const batch = std::min(kPapersPerTransaction, built->papers - first);
            auto const records = make_records(words, first, batch);
            // A batch shares its import time, as a batch import gives.
            std::int64_t const imported_at = 1'700'000'000'000 + first;
            auto done = built->db->call(
                [&](db::Connection& c) { return insert_records(c, records, imported_at, built->profiles); });
            if (!done) {
                std::fprintf(stderr, "insert: %s\n", done.error().text().c_str());
                std::exit(1);
            }
        }
        auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "built %d papers in %.1f s under %s\n", built->papers, seconds, built->root.c_str());
    }

    built->common_query = words.word_at(2) + " " + words.word_at(30);
    built->rare_query = words.word_at(3000) + " " + words.word_at(5000);
    // Words drawn as the papers' own text has them: very common words come
    // up often, as they would if users typed stop words.
    WordSource query_words(7);
    for (int i = 0; i < 40; ++i)
        built->query_mix.push_back(query_words.next() + " " + query_words.next());

    auto matching = [&](std::string const& query) {
        auto const match = db::build_fts_match_query(query, " ").value_or("");
        auto const count = built->db->call([&](db::Connection& c) -> db::IndexResult<std::int64_t> {
            auto statement = QV_TRY(c.prepare("SELECT COUNT(*) FROM papers_fts WHERE papers_fts MATCH ?"));
            QV_TRY(statement.bind(1, match));
            QV_TRY(statement.step());
            return statement.column_int64(0);
        });
        return count.value_or(-1);
    };
    for (auto const* query : { &built->common_query, &built->rare_query })
        std::fprintf(stderr, "\"%s\" matches %lld papers\n", query->c_str(), static_cast<long long>(matching(*query)));
    std::vector<std::int64_t> mix_matches;
    for (auto const& query : built->query_mix)
        mix_matches.push_back(matching(query));
    std::sort(mix_matches.begin(), mix_matches.end());
    std::fprintf(stderr, "query mix: %zu queries matching %lld to %lld papers, median %lld\n", mix_matches.size(),
        static_cast<long long>(mix_matches.front()), static_cast<long long>(mix_matches.back()),
        static_cast<long long>(mix_matches[mix_matches.size() / 2]));
    g_library = built;
    return *g_library;
}

void list_page(benchmark::State& state, bool last)
{
    auto& lib = library();
    std::uint32_t const page = last ? static_cast<std::uint32_t>((lib.papers - 1) / 50) : 0;
    for (auto _ : state) {
        auto items = db::list_papers(*lib.db, {}, page, 50);
        if (!items || items->empty()) {
            state.SkipWithError(items ? "empty page" : items.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(items);
    }
}

void search(benchmark::State& state, bool common)
{
    auto& lib = library();
    db::SearchArgs const args { .root_path = lib.root.string(), .query = common ? lib.common_query : lib.rare_query };
    std::size_t hits = 0;
    for (auto _ : state) {
        auto found = db::papers_search_fts(args);
        if (!found) {
            state.SkipWithError(found.error().c_str());
            return;
        }
        hits = found->size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.SetLabel(args.query);
}

// Each iteration runs the next query of the mix; the counters give the
// median, 90th percentile and slowest time over all runs, in milliseconds.
void SearchQueryMix(benchmark::State& state)
{
    auto& lib = library();
    std::vector<double> times;
    std::size_t next = 0;
    for (auto _ : state) {
        db::SearchArgs const args { .root_path = lib.root.string(), .query = lib.query_mix[next] };
        next = (next + 1) % lib.query_mix.size();
        auto const started = std::chrono::steady_clock::now();
        auto found = db::papers_search_fts(args);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        if (!found) {
            state.SkipWithError(found.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(found);
    }
    std::sort(times.begin(), times.end());
    auto const at = [&](double fraction) {
        return times[std::min(times.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(times.size())))];
    };
    state.counters["median_ms"] = at(0.5);
    state.counters["p90_ms"] = at(0.9);
    state.counters["max_ms"] = times.back();
}

void ListFirstPage(benchmark::State& state)
{
    list_page(state, /*last=*/false);
}
void ListLastPage(benchmark::State& state)
{
    list_page(state, /*last=*/true);
}
void SearchTwoCommonWords(benchmark::State& state)
{
    search(state, /*common=*/true);
}
void SearchTwoRareWords(benchmark::State& state)
{
    search(state, /*common=*/false);
}

// A fresh universe for the write benchmarks, removed at exit.
struct WriteUniverse {
    std::filesystem::path root;
    std::shared_ptr<db::IndexDb> db;
    int next = 0;
};

std::vector<std::filesystem::path> g_write_roots;

WriteUniverse open_write_universe()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quorval-index-write-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    g_write_roots.emplace_back(pattern);
    auto opened = db::open_index_db(pattern);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
        std::exit(1);
    }
    return { pattern, *opened, 0 };
}

constexpr int kWriteBatch = 100;

// The three ways of writing a batch; each answers the error, empty when the
// batch was written.
std::string upsert_each(WriteUniverse& universe, std::vector<db::PaperIndexRecord> records)
{
    for (auto& record : records) {
        auto written = db::upsert_paper(*universe.db, std::move(record));
        if (!written)
            return written.error().text();
    }
    return {};
}

// The same papers as the index build and the reconcile write them: a batch
// to a commit, each paper in a nested transaction of its own, the batch's
// search rows after its papers.
std::string upsert_batched(WriteUniverse& universe, std::vector<db::PaperIndexRecord> const& records)
{
    auto done = universe.db->call([&](db::Connection& c) {
        return db::with_transaction(c, [&]() -> db::IndexResult<void> {
            std::vector<db::PendingSearchRow> search;
            for (auto const& record : records) {
                if (auto row = db::upsert_paper_rows_but_search(c, record, db::unix_now_ms()))
                    search.push_back(std::move(*row));
            }
            return db::write_search_rows(c, search);
        });
    });
    return done ? std::string() : done.error().text();
}

std::string plain_insert(
    WriteUniverse& universe, std::vector<db::PaperIndexRecord> const& records, ProfileIds& profiles)
{
    auto done = universe.db->call(
        [&](db::Connection& c) { return insert_records(c, records, db::unix_now_ms(), profiles); });
    return done ? std::string() : done.error().text();
}

template <class Write>
void write_batches(benchmark::State& state, Write const& write)
{
    auto universe = open_write_universe();
    WordSource words;
    for (auto _ : state) {
        state.PauseTiming();
        auto records = make_records(words, universe.next, kWriteBatch);
        universe.next += kWriteBatch;
        state.ResumeTiming();
        if (auto const error = write(universe, std::move(records)); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kWriteBatch);
}

void UpsertPapers(benchmark::State& state)
{
    write_batches(state, [](WriteUniverse& u, std::vector<db::PaperIndexRecord> r) { return upsert_each(u, std::move(r)); });
}

void UpsertPapersBatched(benchmark::State& state)
{
    write_batches(state, [](WriteUniverse& u, std::vector<db::PaperIndexRecord> r) { return upsert_batched(u, r); });
}

void PlainInsertPapers(benchmark::State& state)
{
    ProfileIds profiles;
    write_batches(state, [&](WriteUniverse& u, std::vector<db::PaperIndexRecord> r) { return plain_insert(u, r, profiles); });
}

// Each upsert paired with the plain insert, one batch a side, each side on a
// universe of its own with its own words; the records are made untimed.
void print_write_pairs()
{
    auto plain_universe = open_write_universe();
    WordSource plain_words;
    ProfileIds profiles;
    auto const timed_batch = [](WriteUniverse& universe, WordSource& words, auto const& write) {
        auto records = make_records(words, universe.next, kWriteBatch);
        universe.next += kWriteBatch;
        bench::Stopwatch const watch;
        auto const error = write(universe, std::move(records));
        double const took = watch.ms();
        if (!error.empty()) {
            std::fprintf(stderr, "write: %s\n", error.c_str());
            std::exit(1);
        }
        return took;
    };
    auto const plain = [&] {
        return timed_batch(plain_universe, plain_words,
            [&](WriteUniverse& u, std::vector<db::PaperIndexRecord> r) { return plain_insert(u, r, profiles); });
    };
    {
        auto universe = open_write_universe();
        WordSource words;
        auto const times = bench::run_timed_pairs(1, 30,
            [&] {
                return timed_batch(universe, words,
                    [](WriteUniverse& u, std::vector<db::PaperIndexRecord> r) { return upsert_each(u, std::move(r)); });
            },
            plain);
        bench::print_pairs("upsert, one per commit / plain insert", "upsert", "plain", times);
    }
    {
        auto universe = open_write_universe();
        WordSource words;
        auto const times = bench::run_timed_pairs(1, 30,
            [&] {
                return timed_batch(universe, words,
                    [](WriteUniverse& u, std::vector<db::PaperIndexRecord> r) { return upsert_batched(u, r); });
            },
            plain);
        bench::print_pairs("upsert, batched / plain insert", "upsert", "plain", times);
    }
}

void ListAuthorProfiles(benchmark::State& state)
{
    auto& lib = library();
    std::size_t profiles = 0;
    for (auto _ : state) {
        auto listed = lib.db->call([](db::Connection& c) { return db::list_author_profiles(c); });
        if (!listed) {
            state.SkipWithError(listed.error().text().c_str());
            return;
        }
        profiles = listed->size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["profiles"] = static_cast<double>(profiles);
}

} // namespace

BENCHMARK(UpsertPapers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(UpsertPapersBatched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(PlainInsertPapers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(ListAuthorProfiles)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ListFirstPage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ListLastPage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SearchTwoCommonWords)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SearchTwoRareWords)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SearchQueryMix)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

int main(int argc, char** argv)
{
    // The write pairs follow the write benchmarks: a filter that leaves those
    // out (as when only the library is being built) leaves the pairs out too.
    bool writes = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view const argument(argv[i]);
        if (argument.starts_with("--benchmark_filter=")) {
            std::regex const filter(std::string(argument.substr(std::string_view("--benchmark_filter=").size())));
            writes = std::regex_search("UpsertPapers", filter) || std::regex_search("PlainInsertPapers", filter);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    quorval::bench::print_load_average("index_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (writes)
        print_write_pairs();
    std::error_code ignored;
    if (g_library != nullptr && !g_library->keep)
        std::filesystem::remove_all(g_library->root, ignored);
    for (auto const& root : g_write_roots)
        std::filesystem::remove_all(root, ignored);
    return 0;
}
