// The full rebuild of citation connections on a generated universe of 10,000
// paper folders, each with metadata.yaml and a references.json of 30 entries:
// a third cite library papers by arXiv id, a third by DOI, the rest outside
// works (some shared between papers) and identifier-less titles.
// QV_BENCH_PAPERS sets another paper count.
//
// The anchor is the floor the rebuild is judged against: the same rows, read
// and matched beforehand, inserted in key order in one transaction with the
// two secondary indexes made after. The pair runs in one benchmark as a
// warm-up pair and then alternating pairs (the rebuild side first in even
// rounds, the anchor first in odd ones), so that a change in the machine's
// load hits both alike; the median of the per-pair ratios is the counter
// "x_anchor", and their median and range are printed. Two integer-keyed
// layouts of the same rows are timed on the rebuild's side of each pair to
// show what a smaller key would buy: canonical keys as integers into a table
// of keys, and also paper ids as integers.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "base/error.h"
#include "db/connections.h"
#include "db/index_db.h"
#include "db/schema.h"
#include "pipeline/connection_rebuild.h"

#include "pairs.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using namespace quorval;

namespace {

// Generates a temporary library of paper folders with an SQLite index and times how its
// connections table is filled. universe() builds that library on first use, and both benchmarks
// share it. The first benchmark times the disk rebuild alone. The second reads the rows once,
// derives integer-keyed copies, and then times the rebuild and two integer layouts against a plain
// insert of the ready rows. Setup errors are kept as text and turned into skipped benchmarks.
constexpr int kDefaultPapers = 10'000;
constexpr int kReferencesPerPaper = 30;

int paper_count()
{
    // Read once, so the folders written and the range of cited papers use the same count. Text
    // that atoi reads as 0, such as "abc", becomes 1 paper, which keeps the range 0 to count - 1
    // valid.
    static int const count = [] {
        char const* text = std::getenv("QV_BENCH_PAPERS");
        return text != nullptr ? std::max(1, std::atoi(text)) : kDefaultPapers;
    }();
    return count;
}

// Used for both the library row and the cites of it, so the two agree. Paper 13 gives 13 % 12 + 1
// = 2, hence "2302.00013". The month stays within 01 to 12.
std::string arxiv_id(int paper)
{
    return fmt::format("23{:02}.{:05}", paper % 12 + 1, paper);
}

std::string doi(int paper)
{
    return fmt::format("10.5555/paper.{}", paper);
}

std::string title(int paper)
{
    return fmt::format("A Generated Study of Citation Graphs Number {}", paper);
}

// Random version-4 UUIDs, as paper ids are: ids sharing a long prefix would
// make every key comparison slower than in a real library.
std::string paper_uuid(std::mt19937& random)
{
    std::uniform_int_distribution<std::uint64_t> bits;
    std::uint64_t const high = bits(random);
    std::uint64_t const low = bits(random);
    // The first number fills the digits before the variant group, with a fixed 4 as the version
    // digit. In the second, the mask and 0x8000 force the group into 8000 to bfff: top bits ffff
    // become 3fff and then bfff. The low 48 bits make the last twelve digits.
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xffff, high & 0xfff,
        0x8000 | (low >> 48 & 0x3fff), low & 0xffffffffffff);
}

std::string references_json(int paper, std::mt19937& random)
{
    // Targets are drawn independently, so one paper can cite the same target twice or cite itself.
    std::uniform_int_distribution<int> library(0, paper_count() - 1);
    // Both ends are included, giving 50,001 possible works. With 10,000 papers there are 5 outside
    // cites each, 50,000 draws in all, so repeats between papers are expected.
    std::uniform_int_distribution<int> outside(0, 50'000);
    std::string text = "{\n  \"version\": 2,\n  \"references\": [\n";
    for (int i = 0; i < kReferencesPerPaper; ++i) {
        int const target = library(random);
        std::string entry;
        // Thirty entries are five rounds of six cases: 10 by arXiv id, 10 by DOI, 5 outside works
        // and 5 with a title only.
        switch (i % 6) {
        case 0:
        case 1:
            // The library row holds the id without "v2", so this cite finds its paper only when
            // the matching ignores the version.
            entry = fmt::format(R"("arxivId": "{}v2", "title": "{}", "year": 2023)", arxiv_id(target), title(target));
            break;
        case 2:
        case 3:
            entry = fmt::format(R"("doi": "{}", "title": "{}", "year": 2022)", doi(target), title(target));
            break;
        case 4:
            entry = fmt::format(R"("doi": "10.9999/outside.{}", "title": "An Outside Work", "year": 2010)",
                outside(random));
            break;
        default:
            entry = fmt::format(R"("title": "{}")", title(target));
            break;
        }
        text += fmt::format(R"(    {{ "raw": "Reference {} of paper {}", "authors": ["A. Author", "B. Author"], {} }})",
            i, paper, entry);
        text += i + 1 < kReferencesPerPaper ? ",\n" : "\n";
    }
    return text + "  ]\n}";
}

// The universe is built once per process and left for the run.
class GeneratedUniverse {
public:
    // Failures are stored in m_error instead of thrown, so callers must check that error() is
    // empty before using the root.
    GeneratedUniverse()
    {
        // mkdtemp replaces the X characters in place, so it needs a writable string of its own.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorval-connections-bench-XXXXXX").string();
        m_root = ::mkdtemp(pattern.data());
        // The fixed seed repeats the same draws in each run. Ids and references share this one
        // generator, so one more draw anywhere changes all the papers that follow.
        std::mt19937 random(42);
        auto index = db::open_index_db(m_root);
        if (!index) {
            m_error = index.error().text();
            return;
        }
        auto written = (*index)->call([&](db::Connection& connection) {
            // One transaction covers all the inserts, which spares a commit per paper. The folders
            // are not part of it: a database error leaves them on disk until the destructor
            // removes the tree.
            return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
                auto insert = QV_TRY(connection.prepare(
                    "INSERT INTO papers (id, folder_path, arxiv_id, doi, title) VALUES (?, ?, ?, ?, ?)"));
                for (int paper = 0; paper < paper_count(); ++paper) {
                    auto const id = paper_uuid(random);
                    auto const folder = m_root / id;
                    std::filesystem::create_directories(folder);
                    std::ofstream(folder / "metadata.yaml") << "title: " << title(paper) << "\n";
                    std::ofstream(folder / "references.json") << references_json(paper, random);
                    // An SQLite statement that has been stepped must be reset before new values
                    // can be bound.
                    insert.reset();
                    QV_TRY(insert.bind_all(id, folder.string(), arxiv_id(paper), doi(paper), title(paper)));
                    QV_TRY(insert.step());
                }
                return {};
            });
        });
        if (!written)
            m_error = written.error().text();
    }
    ~GeneratedUniverse()
    {
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument, so a leftover
        // file does not raise an exception while the process is exiting.
        std::filesystem::remove_all(m_root, ignored);
    }

    std::filesystem::path const& root() const { return m_root; }
    std::string const& error() const { return m_error; }

private:
    std::filesystem::path m_root;
    std::string m_error;
};

GeneratedUniverse& universe()
{
    // Created by whichever benchmark asks first and destroyed at exit. A command-line filter that
    // selects no benchmark therefore writes no folders.
    static GeneratedUniverse instance;
    return instance;
}

} // namespace

static void RebuildConnectionsFromDisk(benchmark::State& state)
{
    auto& generated = universe();
    if (!generated.error().empty()) {
        state.SkipWithError(generated.error().c_str());
        return;
    }
    pipeline::ConnectionRebuildStats stats;
    // Generation has finished by now and is not timed. Each pass rebuilds the same library again,
    // and the counters below show the stats of the last pass.
    for (auto _ : state) {
        auto rebuilt = pipeline::rebuild_connections_from_disk(generated.root());
        if (!rebuilt) {
            state.SkipWithError(rebuilt.error().text().c_str());
            return;
        }
        stats = *rebuilt;
    }
    state.counters["rows"] = static_cast<double>(stats.rows);
    state.counters["externals"] = static_cast<double>(stats.externals_tracked);
}
// Real time rather than this thread's CPU time, so waits for the disk and work on other threads
// count.
BENCHMARK(RebuildConnectionsFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

namespace {

// Every row the rebuild writes, in the order it writes them.
db::IndexResult<std::vector<db::ConnectionRow>> rebuild_rows(db::Connection& connection)
{
    // The map of library papers must exist before the first folder is read, because a paper can
    // cite one that comes later in the list.
    auto const map = QV_TRY(db::build_library_canon_map(connection));
    auto folders = QV_TRY(pipeline::list_paper_folders(connection));
    std::stable_sort(folders.begin(), folders.end(),
        [](pipeline::PaperFolder const& a, pipeline::PaperFolder const& b) { return a.id < b.id; });
    std::vector<db::ConnectionRow> all;
    for (auto const& folder : folders) {
        auto const references = pipeline::read_paper_reference_rows(folder.folder_path);
        auto rows = db::build_paper_connections(folder.id, references, map, db::kRefsSource);
        // With folders already ordered by id, this gives the whole list the order (source paper,
        // canonical key). Inserting in key order appends to the table's key tree instead of
        // landing at scattered places.
        std::stable_sort(rows.begin(), rows.end(),
            [](db::ConnectionRow const& a, db::ConnectionRow const& b) { return a.dst_canon < b.dst_canon; });
        std::move(rows.begin(), rows.end(), std::back_inserter(all));
    }
    return all;
}

db::IndexResult<void> with_rebuild_settings(db::Connection& connection, auto&& body)
{
    // A negative cache_size is in KiB, so this is 64 MiB. If it fails, the body is not run; the
    // results of the other settings are ignored.
    QV_TRY(connection.exec("PRAGMA cache_size = -65536"));
    (void)connection.exec("PRAGMA threads = 4");
    // The result is held rather than returned at once, so the settings are put back even when the
    // body reports an error.
    auto result = body();
    (void)connection.exec("PRAGMA threads = 0");
    (void)connection.exec("PRAGMA cache_size = -2000");
    return result;
}

db::IndexResult<void> insert_anchor(db::Connection& connection, std::vector<db::ConnectionRow> const& rows)
{
    return with_rebuild_settings(connection, [&] {
        return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
            QV_TRY(connection.exec("DELETE FROM connections"));
            // With the indexes gone, each insert maintains only the table and its key. They are
            // built from the full table at the end, inside the same transaction.
            QV_TRY(db::drop_connection_indexes(connection));
            auto inserter = QV_TRY(db::ConnectionInserter::prepare(connection));
            for (auto const& row : rows)
                QV_TRY(inserter.insert(row));
            return db::create_connection_indexes(connection);
        });
    });
}

// The rows with their canonical keys (and, for the second layout, paper ids)
// as integers, numbered in first-seen order.
struct IntegerRows {
    struct Key {
        std::string canon;
        std::string kind;
    };
    struct Row {
        std::int64_t src;
        std::int64_t canon;
        // Empty when the cited work is not a library paper.
        std::optional<std::int64_t> dst;
        std::optional<std::string> label;
        std::optional<std::int32_t> year;
    };
    // The entry at position i has the id i + 1; insert_integer_layout relies on this when it
    // writes the key tables.
    std::vector<Key> keys;
    std::vector<Row> rows;
    std::vector<std::string> papers;
    // Points at the caller's vector without owning it, and rows[i] corresponds to its element i.
    // That vector must outlive this object and keep its order.
    std::vector<db::ConnectionRow> const* text_rows = nullptr;
};

IntegerRows integer_rows(std::vector<db::ConnectionRow> const& rows)
{
    IntegerRows out;
    out.text_rows = &rows;
    std::unordered_map<std::string, std::int64_t> canon_ids;
    std::unordered_map<std::string, std::int64_t> paper_ids;
    auto const paper_id = [&](std::string const& id) {
        // The size is read before anything is appended, and a known id keeps its old number: P, Q,
        // P gives 1, 2, 1.
        auto const [it, added] = paper_ids.try_emplace(id, static_cast<std::int64_t>(out.papers.size()) + 1);
        if (added)
            out.papers.push_back(id);
        return it->second;
    };
    for (auto const& row : rows) {
        auto const [it, added] = canon_ids.try_emplace(row.dst_canon, static_cast<std::int64_t>(out.keys.size()) + 1);
        if (added)
            out.keys.push_back({ row.dst_canon, row.dst_kind });
        std::optional<std::int64_t> dst;
        // The cited paper is numbered before the citing one below. If the first row is P citing Q,
        // then Q becomes 1 and P becomes 2, so numbers do not follow the order of the source
        // papers.
        if (row.dst_paper_id)
            dst = paper_id(*row.dst_paper_id);
        out.rows.push_back({ paper_id(row.src_paper_id), it->second, dst, row.dst_label, row.dst_year });
    }
    return out;
}

enum class PaperKeys : bool { Text, Integer };

db::IndexResult<void> create_integer_tables(db::Connection& connection)
{
    return connection.exec(R"sql(
CREATE TABLE IF NOT EXISTS bench_canon_keys (id INTEGER PRIMARY KEY, canon TEXT NOT NULL UNIQUE, kind TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS bench_paper_keys (id INTEGER PRIMARY KEY, paper_id TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS bench_connections_canon_int (
    src_paper_id TEXT NOT NULL, dst_canon INTEGER NOT NULL, dst_paper_id TEXT, source TEXT NOT NULL,
    dst_label TEXT, dst_year INTEGER, PRIMARY KEY (src_paper_id, dst_canon, source));
CREATE TABLE IF NOT EXISTS bench_connections_all_int (
    src_paper INTEGER NOT NULL, dst_canon INTEGER NOT NULL, dst_paper INTEGER, source TEXT NOT NULL,
    dst_label TEXT, dst_year INTEGER, PRIMARY KEY (src_paper, dst_canon, source));
)sql");
}

// Fills one of the two integer tables from scratch. The key tables, the sort and the final indexes
// are all inside the caller's timing, so they count as part of the layout's cost.
db::IndexResult<void> insert_integer_layout(db::Connection& connection, IntegerRows const& data, PaperKeys papers)
{
    bool const integer_papers = papers == PaperKeys::Integer;
    std::string const table = integer_papers ? "bench_connections_all_int" : "bench_connections_canon_int";
    return with_rebuild_settings(connection, [&] {
        return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
            // Both layouts share the key tables and the two index names, and SQLite index names
            // are unique within a database. Whatever the other layout left must go first, or the
            // inserts and CREATE INDEX below would collide with it.
            QV_TRY(connection.exec("DELETE FROM bench_canon_keys; DELETE FROM bench_paper_keys; DELETE FROM " + table
                + "; DROP INDEX IF EXISTS bench_idx_dst_canon; DROP INDEX IF EXISTS bench_idx_dst_paper;"));
            auto key = QV_TRY(connection.prepare("INSERT INTO bench_canon_keys (id, canon, kind) VALUES (?, ?, ?)"));
            for (std::size_t i = 0; i < data.keys.size(); ++i) {
                key.reset();
                QV_TRY(key.bind_all(static_cast<std::int64_t>(i) + 1, data.keys[i].canon, data.keys[i].kind));
                QV_TRY(key.step());
            }
            if (integer_papers) {
                auto paper = QV_TRY(connection.prepare("INSERT INTO bench_paper_keys (id, paper_id) VALUES (?, ?)"));
                for (std::size_t i = 0; i < data.papers.size(); ++i) {
                    paper.reset();
                    QV_TRY(paper.bind_all(static_cast<std::int64_t>(i) + 1, data.papers[i]));
                    QV_TRY(paper.step());
                }
            }
            // Rows go in in each layout's key order, as the rebuild's do.
            std::vector<std::size_t> order(data.rows.size());
            // Positions are sorted instead of rows, because the same position must also find the
            // matching text row when paper ids stay text.
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                auto const& x = data.rows[a];
                auto const& y = data.rows[b];
                if (x.src != y.src)
                    return x.src < y.src;
                return x.canon < y.canon;
            });
            // No columns are named, so the values must follow the column order in
            // create_integer_tables. The source is the constant 'refs', which leaves five values
            // to bind.
            auto insert = QV_TRY(connection.prepare("INSERT INTO " + table + " VALUES (?, ?, ?, 'refs', ?, ?)"));
            auto const& text = *data.text_rows;
            for (auto const i : order) {
                auto const& row = data.rows[i];
                insert.reset();
                if (integer_papers)
                    QV_TRY(insert.bind_all(row.src, row.canon, row.dst, row.label, row.year));
                else
                    QV_TRY(insert.bind_all(text[i].src_paper_id, row.canon, text[i].dst_paper_id, row.label, row.year));
                QV_TRY(insert.step());
            }
            return connection.exec(integer_papers
                    ? "CREATE INDEX bench_idx_dst_canon ON bench_connections_all_int(dst_canon);"
                      "CREATE INDEX bench_idx_dst_paper ON bench_connections_all_int(dst_paper);"
                    : "CREATE INDEX bench_idx_dst_canon ON bench_connections_canon_int(dst_canon);"
                      "CREATE INDEX bench_idx_dst_paper ON bench_connections_canon_int(dst_paper_id);");
        });
    });
}

template <class F>
double time_ms(F&& work)
{
    auto const start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// The one iteration runs all the pairs; its time is their total, the
// counters are medians.
static void RebuildAgainstAnchor(benchmark::State& state)
{
    auto& generated = universe();
    if (!generated.error().empty()) {
        state.SkipWithError(generated.error().c_str());
        return;
    }
    auto index = db::open_index_db(generated.root());
    if (!index) {
        state.SkipWithError(index.error().text().c_str());
        return;
    }
    // Done once before the pairs start, so the anchor's time holds no file reading or matching.
    auto rows = (*index)->call([](db::Connection& connection) { return rebuild_rows(connection); });
    auto tables = (*index)->call([](db::Connection& connection) { return create_integer_tables(connection); });
    if (!rows || !tables) {
        state.SkipWithError(!rows ? rows.error().text().c_str() : tables.error().text().c_str());
        return;
    }
    auto const integers = integer_rows(*rows);
    std::string failure;
    // Keeps only the first error. Later steps still run, and the benchmark is marked as skipped
    // once the pairs are finished.
    auto const note = [&](auto const& result) {
        if (!result && failure.empty())
            failure = result.error().text();
    };
    // The rebuild's side also times the two integer layouts, after it.
    struct Side {
        // Each side fills only its own fields and leaves the others 0, so the anchor must be read
        // from pairs.b and the other three from pairs.a.
        double anchor = 0;
        double rebuild = 0;
        double canon_int = 0;
        double all_int = 0;
    };
    auto const rebuild_side = [&] {
        Side side;
        side.rebuild = time_ms([&] { note(pipeline::rebuild_connections_from_disk(generated.root())); });
        side.canon_int = time_ms([&] {
            note((*index)->call([&](db::Connection& connection) {
                return insert_integer_layout(connection, integers, PaperKeys::Text);
            }));
        });
        side.all_int = time_ms([&] {
            note((*index)->call([&](db::Connection& connection) {
                return insert_integer_layout(connection, integers, PaperKeys::Integer);
            }));
        });
        return side;
    };
    auto const anchor_side = [&] {
        Side side;
        side.anchor = time_ms([&] {
            note((*index)->call([&](db::Connection& connection) { return insert_anchor(connection, *rows); }));
        });
        return side;
    };
    bench::SamplePairs<Side> pairs;
    for (auto _ : state) {
        pairs = bench::run_sample_pairs(1, 5, rebuild_side, anchor_side);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    (void)(*index)->call([](db::Connection& connection) {
        // Removes the extra tables, and their indexes with them, from the database that the whole
        // process shares.
        return connection.exec("DROP TABLE IF EXISTS bench_connections_canon_int;"
                               "DROP TABLE IF EXISTS bench_connections_all_int;"
                               "DROP TABLE IF EXISTS bench_canon_keys; DROP TABLE IF EXISTS bench_paper_keys;");
    });
    // Each figure over the pairs' anchors: a side's own ratio to the anchor
    // of its pair.
    auto const over_anchor = [&](double Side::*field) {
        std::vector<double> out;
        // Divides within a pair: a rebuild of 1500 ms beside an anchor of 1000 ms gives 1.5. An
        // anchor of 0 gives 0 instead of a division by zero.
        for (std::size_t i = 0; i < pairs.a.size(); ++i)
            out.push_back(pairs.b[i].anchor > 0 ? pairs.a[i].*field / pairs.b[i].anchor : 0);
        return out;
    };
    auto const medians = [&](std::vector<Side> const& sides, double Side::*field) {
        return bench::median(bench::SamplePairs<Side>::figures(sides, [&](Side const& side) { return side.*field; }));
    };
    auto const x_anchor = over_anchor(&Side::rebuild);
    auto const canon_x = over_anchor(&Side::canon_int);
    auto const all_x = over_anchor(&Side::all_int);
    state.counters["rows"] = static_cast<double>(rows->size());
    state.counters["anchor_ms"] = medians(pairs.b, &Side::anchor);
    state.counters["rebuild_ms"] = medians(pairs.a, &Side::rebuild);
    // This can differ from rebuild_ms / anchor_ms. Rebuilds of 10, 20 and 30 against anchors of
    // 10, 5 and 20 have ratios 1, 4 and 1.5, median 1.5, while the medians 20 and 10 would give 2.
    state.counters["x_anchor"] = bench::median(x_anchor);
    state.counters["canon_int_ms"] = medians(pairs.a, &Side::canon_int);
    state.counters["all_int_ms"] = medians(pairs.a, &Side::all_int);
    state.counters["canon_int_x_anchor"] = bench::median(canon_x);
    state.counters["all_int_x_anchor"] = bench::median(all_x);
    bench::print_ratios("rebuild / anchor", x_anchor);
    bench::print_ratios("integer canonical keys / anchor", canon_x);
    bench::print_ratios("integer canonical keys and paper ids / anchor", all_x);
}
// A higher iteration count would repeat all the pairs but report only those of the last iteration,
// since pairs is overwritten.
BENCHMARK(RebuildAgainstAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv)
{
    // Printed before any benchmark runs, so the load figure does not include the work of
    // generating the library.
    bench::print_load_average("connections_bench");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
