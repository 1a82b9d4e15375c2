// Multi-source discovery's three costs, each beside a bare anchor written
// here and timed in the same run: after a warm-up, pairs in alternating
// order, with the medians and the median and range of the per-pair ratios:
//
// - fuse: fuse_discover_hits on 6 sources x 10 queries x 50 hits (3,000
//   hits, about a third of them works that every source of the query
//   returns; keyed by DOI, arXiv id or title, with authors and abstracts of a
//   few hundred bytes), against one pass of the same key strings into a
//   std::unordered_map<std::string, std::size_t> plus one stable sort.
// - marks: load_library_match_keys over a generated index of 100,000 papers
//   and mark_library_papers on 1,000 hits, against the raw SELECT of the same
//   columns through sqlite3, the three set inserts of the strings as read
//   and three lookups per hit.
// - fan-out: 60 pairs, each one GET of a zero-latency loopback fake through
//   net::HttpClient, through discover_fan_out at concurrency 6, against the
//   same 60 GETs from 6 plain std::threads; wall time.
//
// Aims: fuse at most 1.5x its anchor, marks and fan-out at most 1.3x.
// QV_BENCH_PAPERS sets another library size, QV_BENCH_ROUNDS another
// number of rounds; QV_BENCH_ONLY (fuse, marks or fan-out) runs one part.
#include "bench_timing.h"
#include "pairs.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/utf8.h"
#include "db/index_db.h"
#include "discovery/discover.h"
#include "net/http_client.h"
#include "support/fake_http_server.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace quorval;
using bench::median;

namespace {

constexpr int kDiscoverBenchSources = 6;
constexpr int kDiscoverBenchQueries = 10;
constexpr int kDiscoverBenchHitsPerRun = 50;
// Works of a query that every source returns: 17 of each run's 50 hits.
constexpr int kDiscoverBenchSharedPerQuery = 17;
constexpr int kDiscoverBenchDefaultPapers = 100'000;
constexpr int kDiscoverBenchMarkedHits = 1'000;
constexpr int kDiscoverBenchPairs = 60;
constexpr std::uint32_t kDiscoverBenchConcurrency = 6;

int discover_bench_env_int(char const* name, int fallback)
{
    char const* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::max(1, std::atoi(text)) : fallback;
}

void discover_bench_report(char const* what, bench::PairTimes const& times, double aim)
{
    bench::print_pairs(what, "ours", "anchor", times, aim);
}

// Title words drawn from syllables, a few common and most rare, as
// index_bench draws them.
class DiscoverBenchWords {
public:
    explicit DiscoverBenchWords(std::uint64_t seed)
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

    std::string const& next()
    {
        double const u = m_uniform(m_random);
        return m_words[static_cast<std::size_t>(u * u * u * static_cast<double>(m_words.size()))];
    }

    // Title case on some words, as sources write titles.
    std::string title(int count)
    {
        std::string out;
        for (int i = 0; i < count; ++i) {
            if (i > 0)
                out += i % 4 == 3 ? ": " : " ";
            auto word = next();
            if (i == 0 || m_uniform(m_random) < 0.4)
                word[0] = static_cast<char>(word[0] - 'a' + 'A');
            out += word;
        }
        return out;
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

    std::string person()
    {
        auto given = next();
        auto family = next();
        given[0] = static_cast<char>(given[0] - 'a' + 'A');
        family[0] = static_cast<char>(family[0] - 'a' + 'A');
        return given + " " + family;
    }

    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    double uniform() { return m_uniform(m_random); }
    std::mt19937_64& random() { return m_random; }

private:
    std::vector<std::string> m_words;
    std::mt19937_64 m_random;
    std::uniform_real_distribution<double> m_uniform { 0.0, 1.0 };
};

// One work as the sources know it. Half have a DOI (which every source then
// reports, in its own case), a third of the others an arXiv id only, the
// rest a title only.
struct DiscoverBenchWork {
    std::string title;
    std::string doi;
    std::string arxiv_id;
    std::vector<std::string> authors;
    std::string abstract;
    int year = 0;
};

DiscoverBenchWork discover_bench_work(DiscoverBenchWords& words, int number)
{
    DiscoverBenchWork work;
    work.title = words.title(words.between(5, 12));
    double const kind = words.uniform();
    if (kind < 0.5)
        work.doi = fmt::format("10.{}/Bench.{}.{}", 1000 + number % 900, number, words.between(10, 99));
    else if (kind < 0.8)
        work.arxiv_id = fmt::format("{:02}{:02}.{:05}", 15 + number % 10, 1 + number % 12, number);
    int const authors = words.between(3, 8);
    for (int a = 0; a < authors; ++a)
        work.authors.push_back(words.person());
    work.abstract = words.text(static_cast<std::size_t>(words.between(250, 600)));
    work.year = 2000 + number % 25;
    return work;
}

discovery::SearchHit discover_bench_hit(DiscoverBenchWork const& work, discovery::DiscoverSource source)
{
    discovery::SearchHit hit;
    hit.title = work.title;
    hit.authors = work.authors;
    hit.year = work.year;
    hit.source = std::string(discovery::discover_source_name(source));
    // Crossref and OpenAlex write DOIs in capitals, the others as registered.
    bool const upper = source == discovery::DiscoverSource::Crossref || source == discovery::DiscoverSource::OpenAlex;
    if (!work.doi.empty()) {
        std::string doi = work.doi;
        if (upper)
            std::transform(doi.begin(), doi.end(), doi.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
        discovery::set_doi_identity(hit, doi);
        hit.url = discovery::doi_resolver_url(doi);
    } else if (!work.arxiv_id.empty()) {
        discovery::set_arxiv_identity(hit, work.arxiv_id);
        hit.url = discovery::arxiv_abs_url(work.arxiv_id);
    } else {
        hit.canonical_id = "ss:" + std::to_string(std::hash<std::string> {}(work.title));
        hit.kind = "ss";
        hit.value = hit.canonical_id.substr(3);
    }
    // Not every source carries the abstract.
    if (source != discovery::DiscoverSource::Crossref)
        hit.abstract = work.abstract;
    return hit;
}

std::vector<discovery::DiscoverSourceRun> discover_bench_runs()
{
    DiscoverBenchWords words(170);
    std::vector<discovery::DiscoverSourceRun> runs;
    int number = 0;
    for (int q = 0; q < kDiscoverBenchQueries; ++q) {
        std::string const query = fmt::format("query {} {}", q, words.next());
        std::vector<DiscoverBenchWork> shared;
        for (int i = 0; i < kDiscoverBenchSharedPerQuery; ++i)
            shared.push_back(discover_bench_work(words, number++));
        for (int s = 0; s < kDiscoverBenchSources; ++s) {
            auto const source = static_cast<discovery::DiscoverSource>(s);
            std::vector<discovery::SearchHit> hits;
            for (auto const& work : shared)
                hits.push_back(discover_bench_hit(work, source));
            while (hits.size() < kDiscoverBenchHitsPerRun)
                hits.push_back(discover_bench_hit(discover_bench_work(words, number++), source));
            // Each source ranks the shared works where it likes.
            std::shuffle(hits.begin(), hits.end(), words.random());
            runs.push_back({ query, std::move(hits), std::nullopt, source });
        }
    }
    return runs;
}

// The anchor's key of a hit: the same rules and the same lower-casing and
// white-space calls as the fusion's key (the hits here hold no patents), so
// both hash equal strings and forming them costs both the same. What the
// anchor leaves out is everything the fusion does beyond keying, scoring
// and sorting: the sources and queries per entry, the merged fields and the
// copied hits.
std::string discover_bench_anchor_key(discovery::SearchHit const& hit)
{
    if (hit.doi && !hit.doi->empty())
        return "doi:" + text::unicode_lower(*hit.doi);
    if (hit.arxiv_id && !hit.arxiv_id->empty())
        return "arxiv:" + text::unicode_lower(*hit.arxiv_id);
    if (auto words = collapse_unicode_white_space(text::unicode_lower(hit.title)); !words.empty())
        return "title:" + words;
    return hit.source + ":" + hit.value;
}

struct DiscoverBenchAnchorEntry {
    double score = 0;
    std::size_t first = 0;
};

std::size_t discover_bench_anchor_fuse(std::vector<discovery::DiscoverSourceRun> const& runs)
{
    std::size_t total = 0;
    for (auto const& run : runs)
        total += run.hits.size();
    std::unordered_map<std::string, std::size_t> positions;
    positions.reserve(total);
    std::vector<DiscoverBenchAnchorEntry> entries;
    entries.reserve(total);
    for (auto const& run : runs) {
        for (std::size_t rank = 0; rank < run.hits.size(); ++rank) {
            double const contribution = 1.0 / (static_cast<double>(rank) + 60.0);
            auto const [at, fresh] = positions.try_emplace(discover_bench_anchor_key(run.hits[rank]), entries.size());
            if (fresh)
                entries.push_back({ contribution, entries.size() });
            else
                entries[at->second].score += contribution;
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
        [](DiscoverBenchAnchorEntry const& a, DiscoverBenchAnchorEntry const& b) { return a.score > b.score; });
    return entries.size();
}

void discover_bench_fuse(int rounds)
{
    auto const runs = discover_bench_runs();
    std::size_t hits = 0;
    for (auto const& run : runs)
        hits += run.hits.size();
    auto const check = discovery::fuse_discover_hits(runs);
    std::size_t const anchor_entries = discover_bench_anchor_fuse(runs);
    std::size_t shared = 0;
    for (auto const& entry : check)
        shared += entry.sources.size() > 1 ? 1 : 0;
    std::printf("fuse: %zu hits in %zu runs, %zu fused (%zu by several sources), anchor %zu keys\n", hits,
        runs.size(), check.size(), shared, anchor_entries);
    if (anchor_entries != check.size()) {
        std::fprintf(stderr, "the anchor's keys differ from the fusion's\n");
        std::exit(1);
    }
    auto const ours = [&] {
        // The fusion takes its runs, as the command hands them over; the copy
        // made for each round is not timed.
        auto input = runs;
        bench::Stopwatch const watch;
        auto fused = discovery::fuse_discover_hits(std::move(input));
        double const took = watch.ms();
        if (fused.size() != check.size())
            std::exit(1);
        return took;
    };
    auto const anchor = [&] {
        bench::Stopwatch const watch;
        auto const entries = discover_bench_anchor_fuse(runs);
        double const took = watch.ms();
        if (entries != check.size())
            std::exit(1);
        return took;
    };
    auto const times = bench::run_timed_pairs(5, rounds * 10, ours, anchor);
    discover_bench_report("fuse", times, 1.5);
}

// A temporary universe whose index holds `papers` generated rows: ids as the
// import names folders (a uuid, or "arxiv:<id>" / "doi:<doi>" for some),
// two thirds with an arXiv id (some with a version), two thirds with a DOI,
// titles of 5 to 12 words and abstracts of 900 to 1,500 bytes.
class DiscoverBenchLibrary {
public:
    explicit DiscoverBenchLibrary(int papers)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorval-discover-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        m_root = pattern;
        auto opened = db::open_index_db(m_root);
        if (!opened) {
            std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
            std::exit(1);
        }
        generate(**opened, papers);
    }
    DiscoverBenchLibrary(DiscoverBenchLibrary const&) = delete;
    DiscoverBenchLibrary& operator=(DiscoverBenchLibrary const&) = delete;
    ~DiscoverBenchLibrary()
    {
        db::close_index_db(m_root);
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    std::filesystem::path const& root() const { return m_root; }
    std::vector<DiscoverBenchWork> const& works() const { return m_works; }

private:
    void generate(db::IndexDb& index, int papers)
    {
        DiscoverBenchWords words(20261220);
        m_works.reserve(static_cast<std::size_t>(papers));
        auto written = index.call([&](db::Connection& connection) {
            return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
                auto paper = QV_TRY(connection.prepare("INSERT INTO papers (id, folder_path, arxiv_id, doi, title,"
                                                       " year, abstract) VALUES (?, ?, ?, ?, ?, ?, ?)"));
                for (int i = 0; i < papers; ++i) {
                    DiscoverBenchWork work;
                    work.title = words.title(words.between(5, 12));
                    work.year = 1990 + i % 35;
                    if (i % 3 != 0)
                        work.arxiv_id = fmt::format("{:02}{:02}.{:05}{}", 10 + i % 15, 1 + i % 12, i,
                            i % 5 == 0 ? "v2" : "");
                    if (i % 3 != 1)
                        work.doi = fmt::format("10.{}/Lib.{}", 1000 + i % 900, i);
                    std::string id = fmt::format("00000000-0000-4000-8000-{:012}", i);
                    if (i % 10 == 7 && !work.arxiv_id.empty())
                        id = "arxiv:" + work.arxiv_id;
                    else if (i % 10 == 8 && !work.doi.empty())
                        id = "doi:" + work.doi;
                    auto const abstract = words.text(static_cast<std::size_t>(words.between(900, 1500)));
                    paper.reset();
                    auto const present = [](std::string const& text) {
                        return text.empty() ? std::nullopt : std::optional<std::string>(text);
                    };
                    QV_TRY(paper.bind_all(id, "papers/" + id, present(work.arxiv_id), present(work.doi), work.title,
                        work.year, abstract));
                    QV_TRY(paper.step());
                    m_works.push_back(std::move(work));
                }
                return {};
            });
        });
        if (!written) {
            std::fprintf(stderr, "generate: %s\n", written.error().text().c_str());
            std::exit(1);
        }
    }

    std::filesystem::path m_root;
    std::vector<DiscoverBenchWork> m_works;
};

// 1,000 fused hits: a third found in the library (by arXiv id, DOI or title,
// in turn), the others new works.
discovery::DiscoverResponse discover_bench_marked_response(DiscoverBenchLibrary const& library)
{
    DiscoverBenchWords words(23170);
    auto const& works = library.works();
    discovery::DiscoverResponse response;
    for (int i = 0; i < kDiscoverBenchMarkedHits; ++i) {
        discovery::DiscoverHit entry;
        if (i % 3 == 0) {
            auto work = works[static_cast<std::size_t>(i) * 37 % works.size()];
            if (i % 9 == 3)
                work.doi.clear();
            else if (i % 9 == 6)
                work.doi.clear(), work.arxiv_id.clear();
            entry.hit = discover_bench_hit(work, discovery::DiscoverSource::OpenAlex);
            entry.hit.authors = { words.person(), words.person() };
        } else {
            entry.hit = discover_bench_hit(discover_bench_work(words, 500'000 + i), discovery::DiscoverSource::Arxiv);
        }
        entry.key = discovery::discover_fusion_key(entry.hit);
        entry.sources = { discovery::DiscoverSource::OpenAlex };
        entry.score = 1.0 / (60.0 + i);
        response.papers.push_back(std::move(entry));
    }
    return response;
}

std::string_view discover_bench_column(sqlite3_stmt* statement, int column)
{
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, column));
    return text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// The anchor: the same five columns stepped through a statement prepared
// once (the index keeps its statements too), the three columns inserted as
// read, and the three lookups per hit of the raw hit strings.
std::size_t discover_bench_anchor_marks(sqlite3_stmt* select, std::size_t papers,
    discovery::DiscoverResponse const& response)
{
    std::unordered_set<std::string> arxiv_ids;
    std::unordered_set<std::string> dois;
    std::unordered_set<std::string> titles;
    arxiv_ids.reserve(papers);
    dois.reserve(papers);
    titles.reserve(papers);
    sqlite3_reset(select);
    std::size_t bytes = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
        bytes += discover_bench_column(select, 0).size() + discover_bench_column(select, 1).size();
        if (auto title = discover_bench_column(select, 2); !title.empty())
            titles.emplace(title);
        if (auto doi = discover_bench_column(select, 3); !doi.empty())
            dois.emplace(doi);
        if (auto arxiv = discover_bench_column(select, 4); !arxiv.empty())
            arxiv_ids.emplace(arxiv);
    }
    std::size_t known = 0;
    for (auto const& paper : response.papers) {
        auto const& hit = paper.hit;
        known += (hit.arxiv_id && arxiv_ids.contains(*hit.arxiv_id)) || (hit.doi && dois.contains(*hit.doi))
                || titles.contains(hit.title)
            ? 1
            : 0;
    }
    return known + (bytes == 0 ? 1 : 0);
}

void discover_bench_marks(int rounds)
{
    int const papers = discover_bench_env_int("QV_BENCH_PAPERS", kDiscoverBenchDefaultPapers);
    bench::Stopwatch built;
    DiscoverBenchLibrary library(papers);
    auto const response = discover_bench_marked_response(library);
    std::printf("marks: library of %d papers built in %.1f s, %zu hits to mark\n", papers, built.ms() / 1000.0,
        response.papers.size());

    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(db::index_db_path(library.root()).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "raw open failed\n");
        std::exit(1);
    }
    // The index's own connection keeps a cache of this size.
    sqlite3_exec(raw, "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(raw, "SELECT id, folder_path, title, doi, arxiv_id FROM papers", -1, &select, nullptr);

    std::size_t known = 0;
    auto const ours = [&] {
        auto marked = response;
        bench::Stopwatch const watch;
        auto const keys = discovery::load_library_match_keys(library.root());
        discovery::mark_library_papers(keys, marked);
        double const took = watch.ms();
        known = marked.known_count;
        return took;
    };
    auto const anchor = [&] {
        bench::Stopwatch const watch;
        auto const anchor_known = discover_bench_anchor_marks(select, static_cast<std::size_t>(papers), response);
        double const took = watch.ms();
        if (anchor_known > response.papers.size())
            std::exit(1);
        return took;
    };
    auto const times = bench::run_timed_pairs(1, rounds, ours, anchor);
    sqlite3_finalize(select);
    sqlite3_close(raw);
    std::printf("marks: %zu of %zu hits in the library\n", known, response.papers.size());
    discover_bench_report("marks", times, 1.3);
}

void discover_bench_fan_out(int rounds)
{
    quorval::testing::FakeHttpServer server;
    std::string const body = R"({"results":[]})";
    server.serve("/search", body);
    net::HttpClient client;
    std::string const url = server.url("/search");
    rt::Runtime runtime;

    std::vector<discovery::DiscoverPair> pairs;
    for (int i = 0; i < kDiscoverBenchPairs; ++i)
        pairs.push_back({ static_cast<std::size_t>(i / kDiscoverBenchSources), fmt::format("query {}", i / 6),
            static_cast<discovery::DiscoverSource>(i % kDiscoverBenchSources) });
    discovery::DiscoverFanOutHooks hooks;
    hooks.search = [&](discovery::DiscoverPair const&) -> Result<std::vector<discovery::SearchHit>> {
        auto answer = client.get(url);
        if (!answer || answer->body != body)
            return std::unexpected(std::string("request failed"));
        return std::vector<discovery::SearchHit> {};
    };
    hooks.cancelled = [] { return false; };
    hooks.progress = [](std::uint64_t, std::uint64_t) {};

    auto anchor_round = [&] {
        std::atomic<int> next { 0 };
        std::atomic<int> failed { 0 };
        std::vector<std::thread> threads;
        for (std::uint32_t t = 0; t < kDiscoverBenchConcurrency; ++t) {
            threads.emplace_back([&] {
                while (next.fetch_add(1) < kDiscoverBenchPairs) {
                    auto answer = client.get(url);
                    if (!answer || answer->body != body)
                        ++failed;
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        return failed.load();
    };

    auto const ours = [&] {
        bench::Stopwatch const watch;
        auto const runs = discovery::discover_fan_out(runtime, pairs, kDiscoverBenchConcurrency, hooks);
        double const took = watch.ms();
        std::size_t const failed
            = std::count_if(runs.begin(), runs.end(), [](auto const& run) { return run.error.has_value(); });
        if (runs.size() != pairs.size() || failed != 0) {
            std::fprintf(stderr, "fan-out: %zu runs, %zu failed\n", runs.size(), failed);
            std::exit(1);
        }
        return took;
    };
    auto const anchor = [&] {
        bench::Stopwatch const watch;
        int const anchor_failed = anchor_round();
        double const took = watch.ms();
        if (anchor_failed != 0) {
            std::fprintf(stderr, "fan-out: anchor %d failed\n", anchor_failed);
            std::exit(1);
        }
        return took;
    };
    // The warm-up pair warms the runtime's blocking threads and the client's
    // set-up.
    auto const times = bench::run_timed_pairs(1, rounds * 4, ours, anchor);
    std::printf("fan-out: %d GETs per round, %u at once\n", kDiscoverBenchPairs, kDiscoverBenchConcurrency);
    discover_bench_report("fan-out", times, 1.3);
}

} // namespace

int main()
{
    bench::print_load_average("discovery_discover_bench");
    int const rounds = discover_bench_env_int("QV_BENCH_ROUNDS", 50);
    char const* only = std::getenv("QV_BENCH_ONLY");
    auto const wanted = [&](std::string_view part) { return only == nullptr || *only == '\0' || part == only; };
    if (wanted("fuse"))
        discover_bench_fuse(rounds);
    if (wanted("marks"))
        discover_bench_marks(rounds / 5 > 0 ? rounds / 5 : 1);
    if (wanted("fan-out"))
        discover_bench_fan_out(rounds);
    return 0;
}
