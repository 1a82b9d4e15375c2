// The library index on a synthetic library of 10,000 papers (3 to 8 authors,
// 1 to 4 tags, about 20 KB of full text each), written once with plain SQL
// into a temporary universe: the first and the last list page of 50 papers,
// and a two-word full-text search as the search box runs it. Writes are
// measured apart, on universes of their own: papers through the upsert (one
// transaction per paper, authors resolved to profiles) against the same rows
// inserted with plain prepared statements in one transaction; then the author
// listing over the profiles the upserts made.
//
// Building the library takes a minute or two (FTS5 indexes some 200 MB of
// text); QV_BENCH_PAPERS sets another paper count.
#include <benchmark/benchmark.h>

#include "base/error.h"
#include "db/index_db.h"
#include "db/authors.h"
#include "db/fts_query.h"
#include "db/paper_list.h"
#include "db/papers.h"
#include "db/search.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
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
    WordSource()
        : m_random(20261217)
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

db::IndexResult<void> insert_papers(db::Connection& connection, WordSource& words, int first, int count)
{
    static constexpr char const* kTags[] = { "ml", "graphs", "vision", "nlp", "theory", "systems", "reading",
        "to-read", "survey", "benchmark", "robotics", "security", "databases", "hci", "bio", "physics" };
    auto paper = QV_TRY(connection.prepare(
        "INSERT INTO papers (id, folder_path, arxiv_id, doi, title, year, abstract, imported_at, updated_at,"
        " main_attachment_kind, added_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'pdf', ?)"));
    auto author = QV_TRY(connection.prepare("INSERT INTO authors (paper_id, position, name) VALUES (?, ?, ?)"));
    auto tag = QV_TRY(connection.prepare("INSERT OR IGNORE INTO tags (paper_id, tag) VALUES (?, ?)"));
    auto fulltext = QV_TRY(connection.prepare("INSERT INTO fulltext (paper_id, text, extracted_at) VALUES (?, ?, ?)"));
    auto fts_key = QV_TRY(connection.prepare("INSERT INTO papers_fts_rowids (fts_rowid, paper_id) VALUES (?, ?)"));
    auto fts = QV_TRY(connection.prepare(
        "INSERT INTO papers_fts (rowid, id, title, abstract, fulltext, authors) VALUES (?, ?, ?, ?, ?, ?)"));

    auto run = [](db::Statement& statement) -> db::IndexResult<void> {
        QV_TRY(statement.step());
        statement.reset();
        return {};
    };
    return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
        for (int i = first; i < first + count; ++i) {
            std::string const id = fmt::format("00000000-0000-4000-8000-{:012}", i);
            std::string const title = words.words(words.between(5, 12));
            std::string const abstract = words.words(words.between(120, 200));
            std::string const text = words.text(kFulltextBytes);
            // Four papers share each import time, as a batch import gives.
            std::int64_t const imported_at = 1'700'000'000'000 + i / 4;

            QV_TRY(paper.bind_all(id, "papers/" + id, fmt::format("2301.{:05}", i), fmt::format("10.5555/{}", i),
                title, 1990 + i % 35, abstract, imported_at, imported_at, imported_at));
            QV_TRY(run(paper));

            std::string author_names;
            int const author_count = words.between(3, 8);
            for (int position = 0; position < author_count; ++position) {
                std::string name = words.word_at(static_cast<std::size_t>(words.between(100, 2000))) + " "
                    + words.word_at(static_cast<std::size_t>(words.between(100, 5999)));
                name[0] = static_cast<char>(name[0] - 'a' + 'A');
                QV_TRY(author.bind_all(id, position, name));
                QV_TRY(run(author));
                author_names += (position > 0 ? ", " : "") + name;
            }
            int const tag_count = words.between(1, 4);
            for (int t = 0; t < tag_count; ++t) {
                QV_TRY(tag.bind_all(id, kTags[words.between(0, static_cast<int>(std::size(kTags)) - 1)]));
                QV_TRY(run(tag));
            }
            QV_TRY(fulltext.bind_all(id, text, imported_at));
            QV_TRY(run(fulltext));
            QV_TRY(fts_key.bind_all(i + 1, id));
            QV_TRY(run(fts_key));
            QV_TRY(fts.bind_all(i + 1, id, title, abstract, text, author_names));
            QV_TRY(run(fts));
        }
        return {};
    });
}

struct Library {
    std::filesystem::path root;
    std::shared_ptr<db::IndexDb> db;
    int papers = 0;
    std::string common_query; // Two words found in most papers.
    std::string rare_query;   // Two words found in few papers.
};

Library* g_library = nullptr;

Library& library()
{
    if (g_library != nullptr)
        return *g_library;
    auto* built = new Library;
    char const* count = std::getenv("QV_BENCH_PAPERS");
    built->papers = count != nullptr ? std::max(1, std::atoi(count)) : kDefaultPapers;
    std::string pattern = (std::filesystem::temp_directory_path() / "quorval-index-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    built->root = pattern;
    auto opened = db::open_index_db(built->root);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
        std::exit(1);
    }
    built->db = *opened;

    auto const started = std::chrono::steady_clock::now();
    WordSource words;
    for (int first = 0; first < built->papers; first += kPapersPerTransaction) {
        int const count = std::min(kPapersPerTransaction, built->papers - first);
        auto done = built->db->call([&](db::Connection& c) { return insert_papers(c, words, first, count); });
        if (!done) {
            std::fprintf(stderr, "insert: %s\n", done.error().text().c_str());
            std::exit(1);
        }
    }
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "built %d papers in %.1f s under %s\n", built->papers, seconds, built->root.c_str());

    built->common_query = words.word_at(2) + " " + words.word_at(30);
    built->rare_query = words.word_at(3000) + " " + words.word_at(5000);
    for (auto const* query : { &built->common_query, &built->rare_query }) {
        auto const match = db::build_fts_match_query(*query, " ").value_or("");
        auto const matching = built->db->call([&](db::Connection& c) -> db::IndexResult<std::int64_t> {
            auto statement = QV_TRY(c.prepare("SELECT COUNT(*) FROM papers_fts WHERE papers_fts MATCH ?"));
            QV_TRY(statement.bind(1, match));
            QV_TRY(statement.step());
            return statement.column_int64(0);
        });
        std::fprintf(stderr, "%s matches %lld papers\n", match.c_str(),
            static_cast<long long>(matching.value_or(-1)));
    }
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
std::shared_ptr<db::IndexDb> g_upserted; // Kept for the author listing.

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

// The same papers insert_papers writes, as the upsert takes them. Author
// names come from a smaller pool than the library's, so profiles are shared
// across papers as real co-authorship makes them.
std::vector<db::PaperIndexRecord> make_records(WordSource& words, int first, int count)
{
    static constexpr char const* kTags[] = { "ml", "graphs", "vision", "nlp", "theory", "systems", "reading" };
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

constexpr int kWriteBatch = 100;

void UpsertPapers(benchmark::State& state)
{
    auto universe = open_write_universe();
    WordSource words;
    for (auto _ : state) {
        state.PauseTiming();
        auto records = make_records(words, universe.next, kWriteBatch);
        universe.next += kWriteBatch;
        state.ResumeTiming();
        for (auto& record : records) {
            auto written = db::upsert_paper(*universe.db, std::move(record));
            if (!written) {
                state.SkipWithError(written.error().text().c_str());
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kWriteBatch);
    g_upserted = universe.db;
}

void PlainInsertPapers(benchmark::State& state)
{
    auto universe = open_write_universe();
    WordSource words;
    for (auto _ : state) {
        auto done = universe.db->call([&](db::Connection& c) { return insert_papers(c, words, universe.next, kWriteBatch); });
        universe.next += kWriteBatch;
        if (!done) {
            state.SkipWithError(done.error().text().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kWriteBatch);
}

void ListAuthorProfiles(benchmark::State& state)
{
    if (!g_upserted) {
        state.SkipWithError("run UpsertPapers first");
        return;
    }
    std::size_t profiles = 0;
    for (auto _ : state) {
        auto listed = g_upserted->call([](db::Connection& c) { return db::list_author_profiles(c); });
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

BENCHMARK(UpsertPapers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(PlainInsertPapers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(ListAuthorProfiles)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ListFirstPage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ListLastPage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SearchTwoCommonWords)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SearchTwoRareWords)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    if (g_library != nullptr)
        std::filesystem::remove_all(g_library->root, ignored);
    g_upserted.reset();
    for (auto const& root : g_write_roots)
        std::filesystem::remove_all(root, ignored);
    return 0;
}
