// The index built from real paper folders, and the reconcile over them, on a
// generated universe shaped like index_bench's library: 10,000 papers (3 to 8
// authors, 1 to 4 tags, about 20 KB of full text each) written as folders
// with metadata.yaml, tags.yaml, attachments.json and fulltext.txt.
//
//   BuildFromFolders          a clean build (reset, read, one write per paper,
//                             connections rebuilt), papers per second
//   PlainInsertSameRows/N     the rows of the same records inserted with plain
//                             prepared statements, N papers per transaction
//                             (0: all in one); records read from the folders
//                             beforehand, untimed
//   BuildAgainstAnchor/N      the build and PlainInsertSameRows/N in
//                             alternating pairs after a warm-up; medians and
//                             the median and range of the per-pair ratios
//   ReadRecords, UpsertSameRows, RebuildConnections  the build's parts apart
//   ReconcileUnchanged        a reconcile that finds nothing to do
//   PlainReconcileOnePercent  the least a reconcile after tags.yaml of 1% of
//                             the folders was rewritten can do: walk the
//                             folders, read the rows' stamps, read the changed
//                             folders again and rewrite their rows with plain
//                             statements in one transaction
//   ReconcileOnePercentChanged  the reconcile itself after the same change
//   ReconcileOnePercentDeleted  a reconcile after 1% of the folders went away
//
// The run ends with each measured path over its plain peer, both timed in
// the same run.
//
// QV_BENCH_PAPERS sets another paper count (100000 for the large library),
// QV_BENCH_FULLTEXT_BYTES another text size, QV_BENCH_PAIRS the timed pairs of
// each BuildAgainstAnchor (5; a pair at 100,000 papers takes minutes).
// QV_BENCH_UNIVERSE names a folder to write the universe in and keep, or to
// reuse when it holds one of that many papers, so a large universe and its
// index are made once across runs (the reconcile benches build the index
// only when it lacks papers).
#include <benchmark/benchmark.h>

#include "base/error.h"
#include "db/index_db.h"
#include "db/names.h"
#include "db/papers.h"
#include "events/capturing_event_sink.h"
#include "pipeline/connection_rebuild.h"
#include "pipeline/index_activity.h"
#include "pipeline/index_build.h"
#include "pipeline/index_record.h"
#include "pipeline/reconcile.h"
#include "records/metadata_yaml.h"
#include "tasks/task_registry.h"

#include "pairs.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// An unset variable gives the fallback, and a set one is clamped to at least 1. Text that is not a
// number reads as 0 through atoi and so becomes 1, not the fallback. Callers lean on that floor:
// the paper count, and with it the batch size taken from the records, is never zero.
int env_int(char const* name, int fallback)
{
    char const* text = std::getenv(name);
    return text != nullptr ? std::max(1, std::atoi(text)) : fallback;
}

int paper_count()
{
    // Read from the environment once and kept, so the check for a reusable universe, the writing
    // loop and the closing report all work with the same count.
    static int const count = env_int("QV_BENCH_PAPERS", 10'000);
    return count;
}

// Skewed synthetic words, as index_bench draws them.
class Words {
public:
    Words()
    {
        static constexpr char const* kSyllables[] = { "ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "qua",
            "bre", "dor", "fin", "gal", "hep", "jus", "kor", "lin", "mor", "nex", "pra", "sil", "tor", "ul" };
        // 24 syllables in three places could give 13,824 words; the size check stops at 6,000,
        // after which the loops run on without adding. The last syllable turns fastest, so rank 0
        // is "kakaka" and rank 1 "kakalo", and ranks 0 to 575 all begin with "ka".
        for (auto const* a : kSyllables)
            for (auto const* b : kSyllables)
                for (auto const* c : kSyllables)
                    if (m_words.size() < 6000)
                        m_words.push_back(std::string(a) + b + c);
    }
    std::string const& next()
    {
        double const u = m_uniform(m_random);
        // Cubing a uniform draw crowds the picks toward the low ranks: u = 0.5 gives 0.125 * 6000,
        // rank 750, so about half of all draws come from the first 750 words. As u stays below 1,
        // the index stays inside the list.
        return m_words[static_cast<std::size_t>(u * u * u * static_cast<double>(m_words.size()))];
    }
    std::string text(std::size_t bytes)
    {
        std::string out;
        // The loop stops at the first word that reaches the wanted size, so the text can run over
        // by part of a word and its separator. The longest word has 9 letters and the longest
        // separator 2, which the 16 spare bytes cover without a reallocation.
        out.reserve(bytes + 16);
        while (out.size() < bytes)
            out += next() + (m_uniform(m_random) < 0.07 ? ". " : " ");
        return out;
    }
    std::string words(int count)
    {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += (i > 0 ? " " : "") + next();
        return out;
    }
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    // Picks by rank without a random draw. The rank has to be below the 6,000 words held, as
    // nothing checks it here.
    std::string const& word_at(std::size_t rank) const { return m_words[rank]; }

private:
    std::vector<std::string> m_words;
    // The fixed seed makes each run draw the same sequence, so timings from separate runs are
    // taken over the same text. The numbers follow the order of the calls: an added draw anywhere
    // in the generation changes every word after it.
    std::mt19937_64 m_random { 20261217 };
    std::uniform_real_distribution<double> m_uniform { 0.0, 1.0 };
};

void write_file(fs::path const& path, std::string const& text)
{
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // file is complete on disk, with its new modification time, before the caller goes on. Binary
    // mode keeps newlines as they are written.
    std::ofstream(path, std::ios::binary) << text;
}

// The folder and the ids of the papers in it, in the order they were generated. Each id is also
// the name of its paper's folder, and the change and delete rounds choose their papers by position
// in this list.
struct Universe {
    fs::path root;
    std::vector<std::string> ids;
};

// Made by the first benchmark that asks for it and shared by the rest, so a filtered run that
// needs no papers writes none. It is not freed; main removes the folder behind it when it is a
// temporary one.
Universe* g_universe = nullptr;

// Seconds per iteration of each benchmark, for the ratios printed at the end.
std::unordered_map<std::string, double> g_seconds;

// Stores the mean under a name that print_ratios looks up, so the two spellings have to agree. A
// later run under the same name replaces the earlier figure, and a benchmark that returns early on
// an error stores nothing.
void record_seconds(benchmark::State const& state, std::string const& name, double total_seconds)
{
    if (state.iterations() > 0)
        g_seconds[name] = total_seconds / static_cast<double>(state.iterations());
}

// The steady clock does not jump when the system time is set, so a long run cannot come out
// negative or stretched.
double seconds_since(std::chrono::steady_clock::time_point started)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Returns the shared universe, making it on the first call: either the ids of a kept folder are
// read back, or the whole set is generated and written. Benchmarks call this before their timed
// loops, so the cost of writing stays out of their figures.
Universe& universe()
{
    if (g_universe != nullptr)
        return *g_universe;
    auto* made = new Universe;
    if (char const* kept = std::getenv("QV_BENCH_UNIVERSE")) {
        made->root = kept;
        std::ifstream listed(made->root / ".bench-ids");
        for (std::string id; std::getline(listed, id);)
            made->ids.push_back(id);
        // The number of ids listed is all that decides on reuse. The text size is not compared, so
        // a folder kept from an earlier run stays with the texts it was written with, whatever
        // QV_BENCH_FULLTEXT_BYTES now says.
        if (static_cast<int>(made->ids.size()) == paper_count()) {
            g_universe = made;
            return *made;
        }
        // A list of another length is dropped before generating, since the loop below appends and
        // would otherwise mix the old ids with the new ones.
        made->ids.clear();
        fs::create_directories(made->root);
    } else {
        // mkdtemp writes the name it chose over the trailing X characters, so the pattern has to
        // be a mutable string of our own and holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "quorval-build-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        made->root = pattern;
    }
    auto const fulltext_bytes = static_cast<std::size_t>(env_int("QV_BENCH_FULLTEXT_BYTES", 20 * 1024));
    static constexpr char const* kTags[] = { "ml", "graphs", "vision", "nlp", "theory", "systems", "reading",
        "to-read", "survey", "benchmark", "robotics", "security", "databases", "hci", "bio", "physics" };
    Words words;
    // Ids come from a generator of their own, apart from the one behind the words. Changing the
    // text size or the number of words drawn therefore leaves the ids as they are, and a larger
    // universe begins with the same ids as a smaller one.
    std::mt19937_64 ids(7);
    auto const started = std::chrono::steady_clock::now();
    for (int i = 0; i < paper_count(); ++i) {
        std::uint64_t const high = ids();
        std::uint64_t const low = ids();
        // Lays two 64-bit draws out as a version 4 UUID. The literal 4 is the version digit, and
        // 0x8000 over a 14-bit value sets the variant, so the fourth group always begins with 8,
        // 9, a or b. The last group is the low 48 bits of the second draw.
        auto id = fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xffff, high & 0xfff,
            0x8000 | (low >> 48 & 0x3fff), low & 0xffffffffffff);
        auto const folder = made->root / id;
        fs::create_directory(folder);
        records::PaperMetadata metadata;
        metadata.id = id;
        metadata.title = words.words(words.between(5, 12));
        metadata.arxiv_id = fmt::format("2301.{:05}", i);
        metadata.doi = fmt::format("10.5555/{}", i);
        // The years cycle through 1990 to 2024: paper 0 gets 1990, paper 34 gets 2024 and paper 35
        // is back at 1990.
        metadata.published = fmt::format("{}-03-01", 1990 + i % 35);
        metadata.abstract = words.words(words.between(120, 200));
        int const authors = words.between(3, 8);
        for (int a = 0; a < authors; ++a) {
            // Names are drawn evenly from bands of ranks: 301 first words times 1,401 second
            // words, 421,701 pairs. With some 55,000 author entries in 10,000 papers a share of
            // the names recurs, so some author profiles serve several papers.
            std::string name = words.word_at(static_cast<std::size_t>(words.between(100, 400))) + " "
                + words.word_at(static_cast<std::size_t>(words.between(100, 1500)));
            // The words are all lower-case ASCII, so moving the first letter by the distance from
            // 'a' to 'A' capitalises it. The second word stays in lower case.
            name[0] = static_cast<char>(name[0] - 'a' + 'A');
            metadata.authors.push_back(std::move(name));
        }
        write_file(folder / "metadata.yaml", records::render_metadata_yaml(metadata));
        std::string tags = "tags:\n";
        // The count is drawn once, when the loop starts. The tags are drawn independently, so one
        // paper can list the same tag twice.
        for (int t = words.between(1, 4); t > 0; --t)
            tags += fmt::format("  - \"{}\"\n", kTags[words.between(0, static_cast<int>(std::size(kTags)) - 1)]);
        write_file(folder / "tags.yaml", tags);
        // Doubled braces are fmt's escape for a single brace in the JSON. The entry names a PDF,
        // but no such file is written; the folder holds the four text files only.
        write_file(folder / "attachments.json",
            fmt::format(R"({{"version": 1, "items": [{{"id": "{}", "kind": "pdf", "path": "{}.pdf", "url": null,)"
                        R"( "title": null, "isMain": true, "order": 0, "mimeType": "application/pdf", "addedAt": {}}}]}})",
                id, id, 1'700'000'000 + i));
        write_file(folder / "fulltext.txt", words.text(fulltext_bytes));
        made->ids.push_back(std::move(id));
    }
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "wrote %d paper folders in %.1f s under %s\n", paper_count(), seconds, made->root.c_str());
    // The list is written after all the folders, so a generation cut short in a new folder leaves
    // no list behind and the next run does not take the partial set for a whole one.
    std::ofstream listed(made->root / ".bench-ids");
    for (auto const& id : made->ids)
        listed << id << "\n";
    g_universe = made;
    return *made;
}

void BuildFromFolders(benchmark::State& state)
{
    auto& u = universe();
    events::CapturingEventSink sink;
    pipeline::IndexActivity activity;
    std::uint64_t imported = 0;
    double total = 0;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        // Starting with a reset makes each pass a full build, whatever index the folder held
        // before. The finished index stays in the universe folder, where ensure_built finds it for
        // the reconcile benchmarks.
        auto built = pipeline::migrate_sidecars_to_index(u.root.string(), pipeline::ResetFirst::Yes, sink, nullptr,
            &activity);
        total += seconds_since(started);
        if (!built) {
            state.SkipWithError(built.error().c_str());
            return;
        }
        imported = built->imported;
    }
    record_seconds(state, "build", total);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * imported));
    state.counters["papers"] = static_cast<double>(imported);
}

// The rows upsert_paper would write, with plain statements (as index_bench's
// PlainInsertPapers): papers, one profile per name key, authors, tags, full
// text and the search row.
db::IndexResult<void> insert_rows(db::Connection& connection, std::span<db::PaperIndexRecord const> records,
    std::unordered_map<std::string, std::string>& profiles, std::int64_t now)
{
    // Each statement is prepared once per call and reused for every record in the batch. With 250
    // papers to a call the cost of preparing is spread over 250 papers; with all in one call it is
    // paid once.
    auto paper = QV_TRY(connection.prepare(
        "INSERT INTO papers (id, folder_path, arxiv_id, doi, title, year, published, abstract, imported_at,"
        " updated_at, main_attachment_kind, added_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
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
    // The reset after each step is what lets the same statement be bound again for the next row;
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    auto run = [](db::Statement& statement) -> db::IndexResult<void> {
        QV_TRY(statement.step());
        statement.reset();
        return {};
    };
    return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
        for (auto const& r : records) {
            QV_TRY(paper.bind_all(r.id, r.folder_path, r.arxiv_id, r.doi, r.title, r.year, r.published, r.abstract,
                now, now, r.main_attachment_kind, r.added_at));
            QV_TRY(run(paper));
            std::string names;
            for (std::size_t position = 0; position < r.author_names.size(); ++position) {
                auto const& name = r.author_names[position];
                auto person = db::split_person_name(name);
                // The map is the caller's and outlives the batch, so a name first met in an
                // earlier transaction is found again and its profile is not inserted twice. The
                // new id uses the map's size before the insertion: the first key gets name-0, the
                // next new one name-1, and a repeated key keeps the id it has.
                auto [found, created] = profiles.try_emplace(person.name_key, fmt::format("name-{}", profiles.size()));
                if (created) {
                    // The alias list is put together as JSON by hand, which works because the
                    // generated names hold only letters and a space and need no escaping.
                    QV_TRY(profile.bind_all(found->second, name, person.name_key, person.family_name,
                        person.given_names, fmt::format("[\"{}\"]", name), now, now));
                    QV_TRY(run(profile));
                }
                QV_TRY(author.bind_all(r.id, static_cast<std::int64_t>(position), name, found->second));
                QV_TRY(run(author));
                names += (position > 0 ? ", " : "") + name;
            }
            for (auto const& t : r.tags) {
                QV_TRY(tag.bind_all(r.id, t));
                QV_TRY(run(tag));
            }
            QV_TRY(fulltext.bind_all(r.id, r.fulltext.value_or(""), now));
            QV_TRY(run(fulltext));
            QV_TRY(fts_key.bind_all(r.id));
            QV_TRY(run(fts_key));
            // The search row takes the rowid that the key insert just before it was given. No
            // other insert may come between the two, or last_insert_rowid would name a different
            // row and the key would no longer lead to this paper's search row.
            QV_TRY(fts.bind_all(connection.last_insert_rowid(), r.id, r.title, r.abstract, r.fulltext.value_or(""),
                names));
            QV_TRY(run(fts));
        }
        return {};
    });
}

void PlainInsertSameRows(benchmark::State& state)
{
    auto& u = universe();
    std::vector<db::PaperIndexRecord> records;
    for (auto const& id : u.ids) {
        auto record = pipeline::load_paper_record_blocking(u.root / id);
        if (!record) {
            state.SkipWithError(record.error().c_str());
            return;
        }
        records.push_back(std::move(*record));
    }
    // An argument of 0 stands for one batch of everything. There is at least one record, because
    // paper_count is at least 1, so the step of the batch loop below cannot be zero.
    auto const per_transaction = state.range(0) > 0 ? static_cast<std::size_t>(state.range(0)) : records.size();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string pattern = (fs::temp_directory_path() / "quorval-plain-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            state.SkipWithError("mkdtemp");
            return;
        }
        // Every iteration inserts into a new database in its own temporary folder. Making it is
        // left out of the timing, and the profile map starts empty along with it, since its ids
        // refer to rows of that database.
        auto index = db::open_index_db(pattern);
        if (!index) {
            state.SkipWithError(index.error().text().c_str());
            return;
        }
        std::unordered_map<std::string, std::string> profiles;
        state.ResumeTiming();
        auto const started = std::chrono::steady_clock::now();
        for (std::size_t first = 0; first < records.size(); first += per_transaction) {
            // The last batch is cut to what remains. 10,000 papers at 250 make 40 full
            // transactions; with 10,100 papers the 41st would hold 100.
            std::span<db::PaperIndexRecord const> batch(records.data() + first,
                std::min<std::size_t>(per_transaction, records.size() - first));
            auto done = (*index)->call([&](db::Connection& c) { return insert_rows(c, batch, profiles, db::unix_now_ms()); });
            if (!done) {
                state.SkipWithError(done.error().text().c_str());
                return;
            }
        }
        // This total, which goes into the closing ratios, covers the inserts alone: it is read
        // before the folder is removed.
        total += seconds_since(started);
        state.PauseTiming();
        std::error_code ignored;
        fs::remove_all(pattern, ignored);
        state.ResumeTiming();
    }
    record_seconds(state, "plain insert/" + std::to_string(state.range(0)), total);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}

// The build and its anchor (the same rows inserted raw into a fresh index,
// N papers to a transaction, 0 for all in one) timed in alternating pairs
// after a warm-up pair, the order flipped every pair so that a drift in the
// machine's load hits both alike. Printed: the load average at the start,
// both medians and the median and range of the per-pair ratios; the
// counters repeat them.
void BuildAgainstAnchor(benchmark::State& state)
{
    // The records are read once before any pair is timed, so the anchor's time is for inserting
    // only, while the build reads the folders itself in each of its runs.
    auto& u = universe();
    auto const per_transaction = static_cast<std::size_t>(state.range(0));
    std::vector<db::PaperIndexRecord> records;
    for (auto const& id : u.ids) {
        auto record = pipeline::load_paper_record_blocking(u.root / id);
        if (!record) {
            state.SkipWithError(record.error().c_str());
            return;
        }
        records.push_back(std::move(*record));
    }
    auto const batch_size = per_transaction > 0 ? per_transaction : records.size();
    events::CapturingEventSink sink;
    // Shared by both lambdas, because they can only hand back a time. After a failure the anchor
    // inserts nothing more, and the text is checked once the pairs are done, before any median is
    // taken from the times.
    std::string failure;
    auto const anchor = [&] {
        std::string pattern = (fs::temp_directory_path() / "quorval-plain-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            failure = "mkdtemp";
            return 0.0;
        }
        double ms = 0;
        {
            // The inner block closes the index before its folder is removed. The time is read
            // inside the block, so neither the closing nor the removal counts toward the anchor.
            auto index = db::open_index_db(pattern);
            if (!index) {
                failure = index.error().text();
                return 0.0;
            }
            std::unordered_map<std::string, std::string> profiles;
            // Started after the database is open, so creating the schema is not charged to the
            // plain inserts.
            bench::Stopwatch watch;
            for (std::size_t first = 0; first < records.size() && failure.empty(); first += batch_size) {
                std::span<db::PaperIndexRecord const> batch(
                    records.data() + first, std::min<std::size_t>(batch_size, records.size() - first));
                auto done = (*index)->call(
                    [&](db::Connection& c) { return insert_rows(c, batch, profiles, db::unix_now_ms()); });
                if (!done)
                    failure = done.error().text();
            }
            ms = watch.ms();
        }
        std::error_code ignored;
        fs::remove_all(pattern, ignored);
        return ms;
    };
    auto const build = [&] {
        bench::Stopwatch watch;
        pipeline::IndexActivity activity;
        // Resets first, like BuildFromFolders, so every pair times a whole build. The time is
        // taken before the result is looked at.
        auto built = pipeline::migrate_sidecars_to_index(u.root.string(), pipeline::ResetFirst::Yes, sink, nullptr,
            &activity);
        auto const ms = watch.ms();
        if (!built)
            failure = built.error();
        return ms;
    };
    auto const label = per_transaction > 0 ? fmt::format("build / plain insert, {} per transaction", per_transaction)
                                           : std::string("build / plain insert, one transaction");
    bench::print_load_average(label.c_str());
    bench::PairTimes times;
    for (auto _ : state) {
        // One warm-up pair, then the timed ones. The build goes in first and the anchor second,
        // which makes a_ms the build's times and b_ms the anchor's in the counters below.
        times = bench::run_timed_pairs(1, env_int("QV_BENCH_PAIRS", 5), build, anchor);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    bench::print_pairs(label.c_str(), "build", "plain", times, per_transaction > 0 ? 0 : 1.3);
    // stdout is fully buffered when it goes to a file or a pipe; without the flush the figures
    // could sit there through the long benchmarks that follow.
    std::fflush(stdout);
    auto const ratios = times.ratios();
    state.counters["anchor_ms"] = bench::median(times.b_ms);
    state.counters["build_ms"] = bench::median(times.a_ms);
    state.counters["x_anchor"] = bench::median(ratios);
    // The smallest and largest ratio are dereferenced straight away, which needs at least one
    // timed pair; env_int gives no fewer than 1 for QV_BENCH_PAIRS.
    state.counters["x_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["x_max"] = *std::max_element(ratios.begin(), ratios.end());
}

// The build's parts apart, on the same folders: reading every folder's
// record, the upsert of the records read beforehand (256 to a commit, no
// nested transactions, the search rows after each batch's papers, as the
// build writes them when no paper fails), and the connection rebuild.
void ReadRecords(benchmark::State& state)
{
    auto& u = universe();
    double total = 0;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        for (auto const& id : u.ids)
            benchmark::DoNotOptimize(pipeline::load_paper_record_blocking(u.root / id));
        total += seconds_since(started);
    }
    record_seconds(state, "read records", total);
}

void UpsertSameRows(benchmark::State& state)
{
    auto& u = universe();
    std::vector<db::PaperIndexRecord> records;
    for (auto const& id : u.ids)
        records.push_back(*pipeline::load_paper_record_blocking(u.root / id));
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string pattern = (fs::temp_directory_path() / "quorval-upsert-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            state.SkipWithError("mkdtemp");
            return;
        }
        // A new database for each iteration, so the upserts meet no earlier rows and every
        // iteration does the same work.
        auto index = db::open_index_db(pattern);
        state.ResumeTiming();
        auto const started = std::chrono::steady_clock::now();
        for (std::size_t first = 0; first < records.size(); first += 256) {
            auto done = (*index)->call([&](db::Connection& c) {
                return db::with_transaction(c, [&]() -> db::IndexResult<void> {
                    std::vector<db::PendingSearchRow> search;
                    // The bound cuts the last batch short: with 10,000 papers the 40th starts at
                    // 9,984 and holds 16. The paper rows go in first and each leaves a pending
                    // search row, which are then written together in the same transaction, so a
                    // batch commits its papers and their search rows as one.
                    for (std::size_t i = first; i < std::min(records.size(), first + 256); ++i)
                        search.push_back(QV_TRY(db::upsert_paper_rows_but_search(c, records[i], db::unix_now_ms(),
                            db::OwnSavepoint::No)));
                    return db::write_search_rows(c, search, db::OwnSavepoint::No);
                });
            });
            if (!done) {
                state.SkipWithError(done.error().text().c_str());
                return;
            }
        }
        total += seconds_since(started);
        state.PauseTiming();
        std::error_code ignored;
        fs::remove_all(pattern, ignored);
        state.ResumeTiming();
    }
    record_seconds(state, "upsert", total);
}

void RebuildConnections(benchmark::State& state)
{
    auto& u = universe();
    double total = 0;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        auto rebuilt = pipeline::rebuild_connections_from_disk(u.root);
        total += seconds_since(started);
        if (!rebuilt) {
            state.SkipWithError(rebuilt.error().text().c_str());
            return;
        }
    }
    record_seconds(state, "rebuild connections", total);
}

// Builds the index unless it already holds every paper (a kept universe, or
// one BuildFromFolders built); the error text, or empty.
std::string ensure_built(Universe const& u)
{
    auto index = db::open_index_db(u.root);
    if (!index)
        return index.error().text();
    auto const count = (*index)->call([](db::Connection& c) -> db::IndexResult<std::int64_t> {
        auto statement = QV_TRY(c.prepare("SELECT COUNT(*) FROM papers"));
        QV_TRY(statement.step());
        return statement.column_int64(0);
    });
    // Only the number of rows is compared, so changed sidecars do not lead to a build; the
    // reconcile benchmarks deal with those. If the count itself fails, control falls through to
    // the build.
    if (count && *count == static_cast<std::int64_t>(u.ids.size()))
        return {};
    // The sink is a temporary that lives until this call returns, long enough for a build that
    // runs to its end here. Going through the pointer gives the modifiable object the parameter
    // needs.
    auto const built = pipeline::migrate_sidecars_to_index(u.root.string(), pipeline::ResetFirst::No,
        *std::make_shared<events::CapturingEventSink>());
    return built ? std::string() : built.error();
}

// Every change round writes new tags into every `every`th folder, so each
// iteration of either reconcile bench finds the same papers changed.
int g_round = 0;

void change_tags(Universe const& u, std::size_t every)
{
    // The counter is shared by the plain and the real reconcile, so within one run no round writes
    // the text of an earlier one.
    ++g_round;
    // Starts at position 0, so even a small universe has one folder changed: with a step of 100,
    // 10,000 papers give 100 changes and 150 papers give 2. The step must not be zero, or the loop
    // would not advance. The generated tags are replaced for good, in a kept universe too.
    for (std::size_t i = 0; i < u.ids.size(); i += every)
        write_file(u.root / u.ids[i] / "tags.yaml", fmt::format("tags:\n  - \"round-{}\"\n", g_round));
}

std::int64_t mtime_ms(struct stat const& info)
{
    // Whole milliseconds, with the rest cut off: 5 s and 1,999,999 ns gives 5001. The rows'
    // updated_at is compared with this value, so both have to be in the same unit.
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

// The folders' newest sidecar times, stat'ed as a reconcile has to: the
// metadata and the six sidecars that decide a row.
std::unordered_map<std::string, std::int64_t> walk_folders(fs::path const& root)
{
    static constexpr char const* kSidecars[] = { "tags.yaml", "links.json", "attachments.json", "openalex.json",
        "fulltext.txt", "references.json" };
    std::unordered_map<std::string, std::int64_t> newest;
    DIR* listing = ::opendir(root.c_str());
    if (listing == nullptr)
        return newest;
    // Folders are opened relative to the listing, and their files relative to the folder, which
    // spares building and resolving a full path for each file. The descriptor belongs to the
    // listing and is closed with it.
    int const root_fd = ::dirfd(listing);
    while (dirent* entry = ::readdir(listing)) {
        // Leaves out "." and ".." along with hidden entries such as the .bench-ids list.
        if (entry->d_name[0] == '.')
            continue;
        // O_DIRECTORY makes the open fail for plain files, so whatever else lies in the root is
        // passed over without a separate stat.
        int const folder = ::openat(root_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            continue;
        struct stat info = {};
        // A folder counts as a paper only if it has a metadata.yaml; the other files are optional
        // and a missing one is ignored. With metadata.yaml at 1000, tags.yaml at 5000 and
        // fulltext.txt at 3000 the stamp is 5000.
        if (::fstatat(folder, "metadata.yaml", &info, 0) == 0) {
            auto stamp = mtime_ms(info);
            for (char const* sidecar : kSidecars)
                if (::fstatat(folder, sidecar, &info, 0) == 0)
                    stamp = std::max(stamp, mtime_ms(info));
            // The name is copied into the map here, which matters because the next readdir may
            // reuse the entry.
            newest.emplace(entry->d_name, stamp);
        }
        ::close(folder);
    }
    ::closedir(listing);
    return newest;
}

// A changed paper's rows rewritten with plain statements: the papers row
// updated, authors and tags replaced, the full text updated and the search
// row replaced under its key.
db::IndexResult<void> rewrite_rows(db::Connection& connection, std::span<db::PaperIndexRecord const> records,
    std::int64_t now)
{
    // Numbered parameters let the id be bound first although it stands last in the statement, so
    // the values go in nearly the same order as in insert_rows. An id without a row updates
    // nothing and raises no error here.
    auto paper = QV_TRY(connection.prepare(
        "UPDATE papers SET folder_path = ?2, arxiv_id = ?3, doi = ?4, title = ?5, year = ?6, published = ?7,"
        " abstract = ?8, updated_at = ?9, main_attachment_kind = ?10, added_at = ?11 WHERE id = ?1"));
    auto drop_authors = QV_TRY(connection.prepare("DELETE FROM authors WHERE paper_id = ?"));
    // The profile is looked up by its name key instead of being created, as a change of tags
    // brings no new authors. A name with no profile would get a NULL author_id.
    auto author = QV_TRY(connection.prepare("INSERT INTO authors (paper_id, position, name, author_id, source)"
                                            " VALUES (?, ?, ?, (SELECT id FROM author_profiles WHERE name_key = ?), 'arxiv')"));
    auto drop_tags = QV_TRY(connection.prepare("DELETE FROM tags WHERE paper_id = ?"));
    auto tag = QV_TRY(connection.prepare("INSERT OR IGNORE INTO tags (paper_id, tag) VALUES (?, ?)"));
    auto fulltext = QV_TRY(connection.prepare("UPDATE fulltext SET text = ?2, extracted_at = ?3 WHERE paper_id = ?1"));
    auto fts_key = QV_TRY(connection.prepare("SELECT fts_rowid FROM papers_fts_rowids WHERE paper_id = ?"));
    auto drop_fts = QV_TRY(connection.prepare("DELETE FROM papers_fts WHERE rowid = ?"));
    auto fts = QV_TRY(connection.prepare(
        "INSERT INTO papers_fts (rowid, id, title, abstract, fulltext, authors) VALUES (?, ?, ?, ?, ?, ?)"));
    auto run = [](db::Statement& statement) -> db::IndexResult<void> {
        QV_TRY(statement.step());
        statement.reset();
        return {};
    };
    return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
        for (auto const& r : records) {
            QV_TRY(paper.bind_all(r.id, r.folder_path, r.arxiv_id, r.doi, r.title, r.year, r.published, r.abstract,
                now, r.main_attachment_kind, r.added_at));
            QV_TRY(run(paper));
            // The old authors go first, since the new list may be shorter and would leave rows
            // behind at the higher positions. The tags below are replaced the same way.
            QV_TRY(drop_authors.bind_all(r.id));
            QV_TRY(run(drop_authors));
            std::string names;
            for (std::size_t position = 0; position < r.author_names.size(); ++position) {
                auto const& name = r.author_names[position];
                QV_TRY(author.bind_all(r.id, static_cast<std::int64_t>(position), name,
                    db::split_person_name(name).name_key));
                QV_TRY(run(author));
                names += (position > 0 ? ", " : "") + name;
            }
            QV_TRY(drop_tags.bind_all(r.id));
            QV_TRY(run(drop_tags));
            for (auto const& t : r.tags) {
                QV_TRY(tag.bind_all(r.id, t));
                QV_TRY(run(tag));
            }
            QV_TRY(fulltext.bind_all(r.id, r.fulltext.value_or(""), now));
            QV_TRY(run(fulltext));
            QV_TRY(fts_key.bind_all(r.id));
            // The step tells whether a row was found. A paper without a search key ends the whole
            // rewrite with an error, since there would be no rowid to replace its search row
            // under.
            if (!QV_TRY(fts_key.step()))
                return std::unexpected(db::index_other_error("no search key for " + r.id));
            // The value is copied out before the reset, which ends the result row it comes from.
            auto const rowid = fts_key.column_int64(0);
            fts_key.reset();
            QV_TRY(drop_fts.bind_all(rowid));
            QV_TRY(run(drop_fts));
            // The new search row takes the rowid of the one just deleted, so the entry in
            // papers_fts_rowids stays right and needs no write.
            QV_TRY(fts.bind_all(rowid, r.id, r.title, r.abstract, r.fulltext.value_or(""), names));
            QV_TRY(run(fts));
        }
        return {};
    });
}

void PlainReconcileOnePercent(benchmark::State& state)
{
    auto& u = universe();
    // Has to come before the index is opened for the rounds: it builds the rows that this
    // benchmark only updates.
    if (auto built = ensure_built(u); !built.empty()) {
        state.SkipWithError(built.c_str());
        return;
    }
    auto index = db::open_index_db(u.root);
    if (!index) {
        state.SkipWithError(index.error().text().c_str());
        return;
    }
    std::size_t changed = 0;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Rewrites the tags of every hundredth folder outside the timing, so the measured part
        // starts with the changes already on disk.
        change_tags(u, 100);
        state.ResumeTiming();
        auto const started = std::chrono::steady_clock::now();
        auto const newest = walk_folders(u.root);
        auto stamps = (*index)->call([](db::Connection& c) -> db::IndexResult<std::unordered_map<std::string, std::int64_t>> {
            // A missing updated_at reads as 0, older than any file written today, so that paper is
            // read again.
            auto statement = QV_TRY(c.prepare("SELECT id, COALESCE(updated_at, 0) FROM papers"));
            std::unordered_map<std::string, std::int64_t> rows;
            while (QV_TRY(statement.step()))
                rows.emplace(QV_TRY(statement.text_at(0)), QV_TRY(statement.int64_at(1)));
            return rows;
        });
        if (!stamps) {
            state.SkipWithError(stamps.error().text().c_str());
            return;
        }
        // The time is taken before the folders are read, not when the rows are written, so a
        // sidecar changed during the reading gets a later time than its row and is picked up by
        // the next round.
        timespec now = {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        // On Linux the coarse clock is the one file times are normally taken from, so the two can
        // be compared. The extra millisecond covers a write in the same tick: for a reading of
        // 5000 the row gets 4999, and a file stamped 5000 still counts as newer.
        auto const now_ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000 - 1;
        std::vector<db::PaperIndexRecord> records;
        for (auto const& [id, stamp] : newest) {
            auto row = stamps->find(id);
            // A row at least as new as its folder's newest file is skipped. A folder without a row
            // is read as well; a row without a folder is not noticed, as no folder goes away in
            // this benchmark.
            if (row != stamps->end() && row->second >= stamp)
                continue;
            auto record = pipeline::load_paper_record_blocking(u.root / id);
            if (record)
                records.push_back(std::move(*record));
        }
        auto done = (*index)->call([&](db::Connection& c) { return rewrite_rows(c, records, now_ms); });
        total += seconds_since(started);
        if (!done) {
            state.SkipWithError(done.error().text().c_str());
            return;
        }
        changed = records.size();
    }
    record_seconds(state, "plain reconcile 1%", total);
    state.counters["reindexed"] = static_cast<double>(changed);
}

// Shared body of the unchanged and the changed benchmark; a fraction of 0 leaves the folders
// alone. The registry and the activity are handed over by address, so they are declared before the
// context and live through all the runs.
void reconcile(benchmark::State& state, double changed_fraction)
{
    auto& u = universe();
    if (auto built = ensure_built(u); !built.empty()) {
        state.SkipWithError(built.c_str());
        return;
    }
    tasks::TaskRegistry registry;
    pipeline::IndexActivity activity;
    pipeline::ReconcileContext context { &registry, std::make_shared<events::CapturingEventSink>(), {}, &activity };
    (void)pipeline::reconcile_index_run(u.root.string(), context); // Settles anything the build left.
    // Turns the fraction into a step between folders: 0.01 gives 100. Zero is kept apart, as it
    // would be a division by zero here and an endless loop in change_tags.
    auto const every = changed_fraction > 0 ? static_cast<std::size_t>(1.0 / changed_fraction) : 0;
    pipeline::ReconcileReport report;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (every > 0)
            change_tags(u, every);
        state.ResumeTiming();
        auto const started = std::chrono::steady_clock::now();
        auto done = pipeline::reconcile_index_run(u.root.string(), context);
        total += seconds_since(started);
        if (!done) {
            state.SkipWithError(done.error().c_str());
            return;
        }
        report = *done;
    }
    // Any fraction above 0 is stored under the 1% name, the one print_ratios sets against the
    // plain reconcile. A benchmark with another fraction would need a name of its own.
    record_seconds(state, every > 0 ? "reconcile 1%" : "reconcile unchanged", total);
    state.counters["scanned"] = static_cast<double>(report.scanned);
    state.counters["reindexed"] = static_cast<double>(report.reindexed);
}

// A reconcile after 1% of the folders went away: it deletes their papers.
// The folders are moved aside before and back after each timed run, and an
// untimed reconcile writes their papers again.
void ReconcileOnePercentDeleted(benchmark::State& state)
{
    auto& u = universe();
    if (auto built = ensure_built(u); !built.empty()) {
        state.SkipWithError(built.c_str());
        return;
    }
    tasks::TaskRegistry registry;
    pipeline::IndexActivity activity;
    pipeline::ReconcileContext context { &registry, std::make_shared<events::CapturingEventSink>(), {}, &activity };
    (void)pipeline::reconcile_index_run(u.root.string(), context);
    // Next to the universe and not inside it: a rename works only within one file system, and the
    // folders have to be out of the root for the reconcile to count them as gone.
    auto const aside = u.root.parent_path() / (u.root.filename().string() + "-aside");
    fs::create_directories(aside);
    pipeline::ReconcileReport report;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < u.ids.size(); i += 100)
            fs::rename(u.root / u.ids[i], aside / u.ids[i]);
        state.ResumeTiming();
        auto const started = std::chrono::steady_clock::now();
        auto done = pipeline::reconcile_index_run(u.root.string(), context);
        total += seconds_since(started);
        state.PauseTiming();
        // The folders go back before the result is checked, so a failed reconcile still leaves the
        // universe whole for the benchmarks and runs that follow.
        for (std::size_t i = 0; i < u.ids.size(); i += 100)
            fs::rename(aside / u.ids[i], u.root / u.ids[i]);
        if (!done) {
            state.SkipWithError(done.error().c_str());
            return;
        }
        report = *done;
        (void)pipeline::reconcile_index_run(u.root.string(), context);
        state.ResumeTiming();
    }
    std::error_code ignored;
    // Removes the directory only if it is empty. Should a paper folder still be in it, the call
    // fails, the error is ignored and the folder is kept.
    fs::remove(aside, ignored);
    record_seconds(state, "reconcile 1% deleted", total);
    state.counters["deleted"] = static_cast<double>(report.deleted);
}

void ReconcileUnchanged(benchmark::State& state)
{
    reconcile(state, 0.0);
}

void ReconcileOnePercentChanged(benchmark::State& state)
{
    reconcile(state, 0.01);
}

} // namespace

// Benchmarks run in the order they are registered, so this one leaves the index that the
// reconciles at the end use. Real time is reported because much of the work is file and database
// I/O, which CPU time would leave out.
BENCHMARK(BuildFromFolders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// A single iteration, as the repetition is in the pairs timed within it.
BENCHMARK(BuildAgainstAnchor)->Arg(250)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// The arguments become part of the recorded names, "plain insert/250" and "plain insert/0".
// Changing one here without changing print_ratios makes its ratio lines disappear.
BENCHMARK(PlainInsertSameRows)->Arg(250)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(ReadRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(UpsertSameRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(RebuildConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(ReconcileUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(PlainReconcileOnePercent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ReconcileOnePercentChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ReconcileOnePercentDeleted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Each measured path over its plain peer of the same run.
static void print_ratios()
{
    auto ratio = [](char const* label, std::string const& ours, std::string const& peer) {
        auto a = g_seconds.find(ours);
        auto b = g_seconds.find(peer);
        // A line is printed only when both sides were measured, so a filtered run, or one where a
        // benchmark failed, shows fewer lines instead of wrong ones. With 12 s against 10 s it
        // reads 1.20x (12000 ms / 10000 ms).
        if (a != g_seconds.end() && b != g_seconds.end() && b->second > 0)
            std::fprintf(stderr, "%-44s %.2fx (%.0f ms / %.0f ms)\n", label, a->second / b->second, a->second * 1e3,
                b->second * 1e3);
    };
    std::fprintf(stderr, "ratios at %d papers:\n", paper_count());
    ratio("build / plain insert, one transaction", "build", "plain insert/0");
    ratio("build / plain insert, 250 per transaction", "build", "plain insert/250");
    ratio("upsert / plain insert, 250 per transaction", "upsert", "plain insert/250");
    ratio("reconcile 1% / plain reconcile 1%", "reconcile 1%", "plain reconcile 1%");
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // A mistyped option ends the program here, before any benchmark has asked for the universe and
    // had it written.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratios();
    std::error_code ignored;
    // Only a temporary universe is removed; one named by the variable stays for the next run. The
    // pointer is null when no benchmark asked for papers. A failed removal is ignored and does not
    // change the exit code.
    if (g_universe != nullptr && std::getenv("QV_BENCH_UNIVERSE") == nullptr)
        fs::remove_all(g_universe->root, ignored);
    return 0;
}
