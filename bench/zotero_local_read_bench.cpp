// The whole read of a Zotero desktop database into the library model, on a
// generated real-schema library: 10,000 items of about 20 field values each
// (3 creators, 2 tags, a collection), 5,000 child PDFs carrying 5,000
// annotations, 2,000 child notes and 500 items in the trash.
//
//   ReadZoteroSqlite     read_zotero_sqlite, connection and model included
//   PlainSqliteSameRows  the same statements run once each with plain
//                        SQLite on the same immutable connection form, every
//                        column of every row read (texts as pointer and
//                        length), nothing kept
//   ReadAgainstPlainInTurns  the two as a warm-up pair, then 21 pairs in
//                        alternating order: their medians and the median
//                        and range of the per-pair ratios, steadier than
//                        two separate runs on a busy machine
//
// The database is built once, untimed, in a temporary folder (the shared
// Zotero schema fixtures are needed; without them the benchmarks skip).
#include <benchmark/benchmark.h>

#include "pairs.h"
#include "zotero_bench_data.h"

#include "zotero/local_sqlite.h"
#include "zotero/zotero_db_maker.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Lazily builds one generated database on disk and times two ways of reading it, the library's
// reader and a bare SQLite loop over kZoteroBenchStatements. ZoteroBenchLibrary::get() owns the
// folder, and the benchmarks share it, checking ready() before they touch data_dir(). Nothing
// writes to the database after build() returns, so the order in which the benchmarks run does not
// change what they read. The paired benchmark wraps the same two reads as lambdas and leaves the
// turn-taking to run_pairs.
constexpr int kItems = 10'000;
// PDF p hangs on item p * 2 and note k on item k * 5, so the last parents are 9,998 and 9,995.
// Raising kPdfs or kNotes without raising kItems would index past the end of the items vector.
constexpr int kPdfs = 5'000;
constexpr int kNotes = 2'000;
constexpr int kTrashed = 500;

/// The generated data folder, made on first use and removed at exit.
class ZoteroBenchLibrary {
public:
    // The first benchmark to call this pays for the build, before its timed loop starts; later
    // calls get the same object, or the same not-ready result.
    static ZoteroBenchLibrary& get()
    {
        static ZoteroBenchLibrary library;
        return library;
    }
    bool ready() const { return m_ready; }
    fs::path const& data_dir() const { return m_data_dir; }

    // An empty m_root means the constructor returned before it had a folder, so there is nothing
    // to remove. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    ~ZoteroBenchLibrary()
    {
        std::error_code ignored;
        if (!m_root.empty())
            fs::remove_all(m_root, ignored);
    }

private:
    ZoteroBenchLibrary()
    {
        if (!quorval::test::ZoteroDbMaker::find_schema_dir())
            return;
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable string, and
        // m_root takes its value only after the call.
        std::string pattern = (fs::temp_directory_path() / "zotero-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        m_root = pattern;
        m_data_dir = m_root / "Zotero";
        fs::create_directories(m_data_dir);
        build();
        // Set last, so ready() is true only once the database has been completely written.
        m_ready = true;
    }

    void build()
    {
        // The fixed seed gives the same text on every run. Each call for words advances this one
        // generator, so adding, dropping or reordering such a call changes all the text generated
        // after it.
        std::mt19937 random(20240301);
        quorval::test::ZoteroDbMaker db;
        db.create(m_data_dir / "zotero.sqlite");
        db.set_user_id(123456);
        db.begin();
        std::vector<std::int64_t> collections;
        // The first ten collections are top-level and the others are nested under one of them:
        // number 37 goes under number 7. The parent's id is already in the vector, because c % 10
        // is below c from 10 on.
        for (int c = 0; c < 50; ++c)
            collections.push_back(db.add_collection(quorval::bench::zotero_bench_key('C', c), "Collection " + std::to_string(c),
                c >= 10 ? std::optional(collections[static_cast<std::size_t>(c % 10)]) : std::nullopt));
        // Database ids by item index, kept so that the later loops can attach children and pick
        // items for the trash.
        std::vector<std::int64_t> items;
        for (int i = 0; i < kItems; ++i) {
            std::string const n = std::to_string(i);
            // Values ending in n are unique to an item, while volume, issue or language repeat
            // across many. The date has Zotero's two parts, a sortable form and the text as typed:
            // item 20 gets "2015-03-00 3/2015". The month stays within 1 to 9 so that the literal
            // 0 before it always gives two digits, and the seconds of accessDate stay within 10 to
            // 59.
            quorval::test::ZoteroDbMaker::Fields const fields {
                { "title", "A study of " + quorval::bench::zotero_bench_words(random, 60) + " " + n },
                { "abstractNote", quorval::bench::zotero_bench_words(random, 700) + " " + n },
                { "publicationTitle", "Journal of " + quorval::bench::zotero_bench_words(random, 12) },
                { "volume", std::to_string(i % 60) },
                { "issue", std::to_string(i % 12) },
                { "pages", std::to_string(i % 300) + "-" + std::to_string(i % 300 + 12) },
                { "date", "20" + std::to_string(10 + i % 15) + "-0" + std::to_string(1 + i % 9) + "-00 "
                        + std::to_string(1 + i % 9) + "/20" + std::to_string(10 + i % 15) },
                { "DOI", "10.1000/bench." + n },
                { "url", "https://example.org/paper/" + n },
                { "ISSN", "1234-" + std::to_string(1000 + i % 9000) },
                { "language", i % 3 ? "en" : "de" },
                { "extra", "arXiv: 2101." + std::to_string(10000 + i) },
                { "accessDate", "2024-01-01 10:00:" + std::to_string(10 + i % 50) },
                { "libraryCatalog", "Bench Catalog" },
                { "shortTitle", "Study " + n },
                { "journalAbbreviation", "J. Bench " + std::to_string(i % 40) },
                { "series", "Series " + std::to_string(i % 25) },
                { "archive", "Archive " + std::to_string(i % 7) },
                { "callNumber", "QA" + n },
                { "rights", "CC-BY " + std::to_string(i % 4) },
            };
            auto const item = db.add_item("journalArticle", quorval::bench::zotero_bench_key('I', i), fields);
            items.push_back(item);
            // Names wrap at 2,000, so authors recur across the library: item 2,000 gets the same
            // three names as item 0.
            for (int a = 0; a < 3; ++a)
                db.add_creator(item, "author", "Given" + std::to_string((i * 7 + a) % 2000),
                    "Family" + std::to_string((i * 13 + a) % 2000));
            // The different prefixes keep an item's two tags distinct even when the numbers agree,
            // as for item 100 with tag100 and topic100.
            db.add_tag(item, "tag" + std::to_string(i % 200));
            db.add_tag(item, "topic" + std::to_string((i * 3) % 200));
            db.add_to_collection(collections[static_cast<std::size_t>(i % 50)], item);
        }
        for (int p = 0; p < kPdfs; ++p) {
            auto const pdf = db.add_attachment(items[static_cast<std::size_t>(p * 2)], quorval::bench::zotero_bench_key('P', p), 0,
                "application/pdf", "storage:paper.pdf", { { "title", "Full Text PDF" } });
            db.add_annotation(pdf, quorval::bench::zotero_bench_key('A', p),
                { .type = 1 + p % 6, .text = quorval::bench::zotero_bench_words(random, 120), .comment = "comment " + std::to_string(p) });
        }
        for (int k = 0; k < kNotes; ++k)
            db.add_note(items[static_cast<std::size_t>(k * 5)], quorval::bench::zotero_bench_key('N', k),
                "<div><p>" + quorval::bench::zotero_bench_words(random, 400) + "</p></div>");
        // Trashes items 1, 21, 41 and so on to 9,981. These indexes are odd and never multiples of
        // 5, so no trashed item is the parent of a PDF or a note, and all the children stay under
        // live items.
        for (int t = 0; t < kTrashed; ++t)
            db.trash(items[static_cast<std::size_t>(t * 20 + 1)]);
        // The file must be complete and closed before a benchmark opens it: on an immutable
        // connection SQLite takes no locks and does not look for changes.
        db.commit();
        db.close();
    }

    fs::path m_root;
    fs::path m_data_dir;
    bool m_ready = false;
};

// The statements of a full read, in the reader's order.
constexpr std::string_view kZoteroBenchStatements[] = {
    "SELECT fieldID, fieldName FROM fields",
    "SELECT itemTypeID, typeName FROM itemTypes",
    "SELECT itemID, key, itemTypeID, libraryID, version FROM items WHERE itemID NOT IN (SELECT itemID FROM "
    "deletedItems)",
    "SELECT id.itemID, id.fieldID, idv.value FROM itemData id JOIN itemDataValues idv ON id.valueID = idv.valueID",
    "SELECT creatorTypeID, creatorType FROM creatorTypes",
    "SELECT ic.itemID, ic.creatorTypeID, c.firstName, c.lastName, c.fieldMode FROM itemCreators ic JOIN creators c "
    "ON ic.creatorID = c.creatorID ORDER BY ic.itemID, ic.orderIndex",
    "SELECT it.itemID, t.name FROM itemTags it JOIN tags t ON it.tagID = t.tagID",
    "SELECT ia.parentItemID, i.key, ia.type, ia.text, ia.comment, ia.color, ia.pageLabel, ia.sortIndex, "
    "ia.position, i.dateAdded FROM itemAnnotations ia JOIN items i ON i.itemID = ia.itemID WHERE ia.isExternal = 0 "
    "AND ia.itemID NOT IN (SELECT itemID FROM deletedItems)",
    "SELECT ia.itemID, ia.parentItemID, ia.contentType, ia.path, ia.linkMode FROM itemAttachments ia WHERE "
    "ia.itemID NOT IN (SELECT itemID FROM deletedItems)",
    "SELECT itemID, parentItemID, note FROM itemNotes WHERE parentItemID IS NOT NULL AND itemID NOT IN (SELECT "
    "itemID FROM deletedItems)",
    "SELECT ci.itemID, c.key FROM collectionItems ci JOIN collections c ON ci.collectionID = c.collectionID",
    "SELECT value FROM settings WHERE setting = 'account' AND key = 'userID'",
    "SELECT libraryID, type FROM libraries",
    "SELECT libraryID, groupID FROM groups",
    "SELECT collectionID, key, collectionName, parentCollectionID FROM collections",
    "SELECT ci.collectionID, i.key FROM collectionItems ci JOIN items i ON ci.itemID = i.itemID WHERE i.itemID NOT "
    "IN (SELECT itemID FROM deletedItems)",
};

void ReadZoteroSqlite(benchmark::State& state)
{
    auto& library = ZoteroBenchLibrary::get();
    if (!library.ready()) {
        state.SkipWithError("the shared Zotero schema fixtures are absent");
        return;
    }
    std::size_t items = 0;
    for (auto _ : state) {
        // The model is destroyed at the end of each loop body, so the time includes freeing it as
        // well as building it.
        auto read = quorval::zotero::read_zotero_sqlite(library.data_dir(), std::nullopt);
        if (!read.has_value()) {
            state.SkipWithError(read.error().c_str());
            return;
        }
        items = read->items.size();
        benchmark::DoNotOptimize(read);
    }
    state.counters["items"] = static_cast<double>(items);
}

/// Every statement of a full read stepped once with plain SQLite, every
/// column read; the number of rows, or nothing when a statement fails.
std::optional<std::size_t> zotero_bench_plain_read(std::string const& uri, std::uint64_t& sum)
{
    sqlite3* db = nullptr;
    // SQLITE_OPEN_URI lets SQLite parse the string as a URI with its parameters instead of taking
    // it as a plain file name.
    sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    std::size_t rows = 0;
    for (auto const sql : kZoteroBenchStatements) {
        sqlite3_stmt* statement = nullptr;
        // The length is passed because a string_view does not promise a terminating null. When
        // prepare fails, no statement is left to finalize, and the earlier ones are already gone,
        // so closing the connection is enough.
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db);
            return std::nullopt;
        }
        int const columns = sqlite3_column_count(statement);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            ++rows;
            for (int c = 0; c < columns; ++c) {
                // The type is asked first, since it is undefined after a conversion, and the text
                // before its byte count, so that the count is that of the UTF-8 form. The text
                // "en" adds 2 + 101 = 103 to the sum; a NULL column takes the other branch and
                // adds 0.
                if (sqlite3_column_type(statement, c) == SQLITE_TEXT) {
                    auto const* text = sqlite3_column_text(statement, c);
                    sum += static_cast<std::uint64_t>(sqlite3_column_bytes(statement, c)) + (text ? text[0] : 0);
                } else {
                    sum += static_cast<std::uint64_t>(sqlite3_column_int64(statement, c));
                }
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return rows;
}

void PlainSqliteSameRows(benchmark::State& state)
{
    auto& library = ZoteroBenchLibrary::get();
    if (!library.ready()) {
        state.SkipWithError("the shared Zotero schema fixtures are absent");
        return;
    }
    // Built once outside the loop, so only opening, reading and closing are timed.
    std::string const uri = quorval::zotero::zotero_sqlite_uri(library.data_dir() / "zotero.sqlite");
    std::size_t rows = 0;
    for (auto _ : state) {
        std::uint64_t sum = 0;
        auto const read = zotero_bench_plain_read(uri, sum);
        if (!read) {
            state.SkipWithError("a statement failed");
            return;
        }
        rows = *read;
        benchmark::DoNotOptimize(sum);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

/// The two reads as alternating pairs, so that both meet the same machine
/// load: the medians of each and the per-pair ratios.
void ReadAgainstPlainInTurns(benchmark::State& state)
{
    auto& library = ZoteroBenchLibrary::get();
    if (!library.ready()) {
        state.SkipWithError("the shared Zotero schema fixtures are absent");
        return;
    }
    std::string const uri = quorval::zotero::zotero_sqlite_uri(library.data_dir() / "zotero.sqlite");
    auto const read_side = [&] {
        auto read = quorval::zotero::read_zotero_sqlite(library.data_dir(), std::nullopt);
        benchmark::DoNotOptimize(read);
        // Emptied inside the lambda, so that freeing the model counts as part of this side's time.
        read = {};
    };
    auto const plain_side = [&] {
        std::uint64_t sum = 0;
        benchmark::DoNotOptimize(zotero_bench_plain_read(uri, sum));
        benchmark::DoNotOptimize(sum);
    };
    quorval::bench::PairTimes times;
    for (auto _ : state)
        times = quorval::bench::run_pairs(1, 21, read_side, plain_side);
    auto const ratios = times.ratios();
    state.counters["read_ms"] = quorval::bench::median(times.a_ms);
    state.counters["plain_ms"] = quorval::bench::median(times.b_ms);
    // The median of the ratios, not the ratio of the medians: pairs of 30/10, 40/20 and 90/30 ms
    // give 3, while their medians, 40 and 20, would give 2.
    state.counters["ratio"] = quorval::bench::median(ratios);
    quorval::bench::print_ratios("read_zotero_sqlite / plain SQLite", ratios);
}

BENCHMARK(ReadZoteroSqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(PlainSqliteSameRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// One iteration is enough because run_pairs does its own repeating; the time the library prints
// for this benchmark spans all the pairs, so the counters are the result.
BENCHMARK(ReadAgainstPlainInTurns)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    quorval::bench::print_load_average("zotero_local_read_bench");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
