#include "pipeline/connection_rebuild.h"

#include "base/clock.h"
#include "base/error.h"
#include "base/read_file.h"
#include "db/connections.h"
#include "db/index_db.h"
#include "db/schema.h"
#include "records/references.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorval::pipeline {

using namespace db;

Json connection_rebuild_stats_json(ConnectionRebuildStats const& stats)
{
    Json out = Json::object();
    out["externalsTracked"] = stats.externals_tracked;
    out["rows"] = stats.rows;
    return out;
}

IndexResult<std::vector<PaperFolder>> list_paper_folders(Connection& connection)
{
    auto statement = QV_TRY(connection.prepare("SELECT id, folder_path FROM papers"));
    std::vector<PaperFolder> folders;
    while (QV_TRY(statement.step()))
        folders.push_back(PaperFolder { QV_TRY(statement.text_at(0)), QV_TRY(statement.text_at(1)) });
    return folders;
}

std::vector<RefRow> read_paper_reference_rows(std::filesystem::path const& paper_folder)
{
    // A file that cannot be used only costs its paper its rows: the rebuild
    // is about the library as a whole, and one damaged sidecar must not stop it.
    auto const text = files::read_file(paper_folder / "references.json");
    if (!text || !*text)
        return {};
    auto file = records::parse_refs_file(**text);
    if (!file)
        return {};
    std::vector<RefRow> rows;
    rows.reserve(file->references.size());
    for (auto& reference : file->references) {
        rows.push_back(RefRow { std::move(reference.arxiv_id), std::move(reference.doi), std::move(reference.title),
            reference.year });
    }
    return rows;
}

static std::int64_t epoch_ms(rt::Clock const& clock)
{
    auto const ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// "DELETE FROM connections" without a WHERE clause lets SQLite drop the
// table's pages wholesale instead of removing every row from three b-trees,
// which is most of a rebuild's delete. It is used when every row is a "refs"
// row, so the result is the same.
static IndexResult<void> delete_refs_rows(Connection& connection)
{
    auto others = QV_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM connections WHERE source <> 'refs')"));
    bool const has_other_sources = QV_TRY(others.step()) && others.column_int64(0) != 0;
    return connection.exec(has_other_sources ? "DELETE FROM connections WHERE source = 'refs'"
                                             : "DELETE FROM connections");
}

// A rebuild rewrites every row of the table and its indexes in one
// transaction. In a large library the changed pages outgrow the connection's
// usual page cache, spill to the journal and are read back over and over
// before the commit, so the cache is raised for the rebuild and set back
// afterwards.
static constexpr std::string_view kRebuildCacheSize = "PRAGMA cache_size = -65536"; // 64 MiB.

static IndexResult<std::int64_t> current_cache_size(Connection& connection)
{
    auto statement = QV_TRY(connection.prepare("PRAGMA cache_size"));
    if (!QV_TRY(statement.step()))
        return std::unexpected(IndexError::other("PRAGMA cache_size returned no row"));
    return statement.column_int64(0);
}

// One paper's rows in the order they go in: by key, so that with papers
// taken by id every row lands at the end of the primary key's b-tree.
static std::vector<ConnectionRow> paper_rows_in_key_order(std::string_view paper_id,
                                                          std::span<RefRow const> references,
                                                          LibraryCanonMap const& map)
{
    auto rows = build_paper_connections(paper_id, references, map, kRefsSource);
    std::stable_sort(rows.begin(), rows.end(),
        [](ConnectionRow const& a, ConnectionRow const& b) { return a.dst_canon < b.dst_canon; });
    return rows;
}

// Rows go in in primary-key order (papers by id, each paper's rows by key) and
// the secondary indexes are made once at the end: in a large library random
// insertions into three b-trees were most of the rebuild. `rows_of(i)` gives
// the rows of the i-th paper in id order, for i = 0, 1, ... `paper_count` - 1.
template <class RowsOf>
static IndexResult<ConnectionRebuildStats> write_refs_rows(Connection& connection, std::size_t paper_count,
                                                           RowsOf&& rows_of, rt::Clock const& clock)
{
    return with_transaction(connection, [&]() -> IndexResult<ConnectionRebuildStats> {
        QV_TRY(delete_refs_rows(connection));
        QV_TRY(drop_connection_indexes(connection));
        auto inserter = QV_TRY(ConnectionInserter::prepare(connection));
        std::unordered_set<std::string> external_keys;
        ConnectionRebuildStats stats;
        for (std::size_t i = 0; i < paper_count; ++i) {
            for (auto& row : rows_of(i)) {
                QV_TRY(inserter.insert(row));
                ++stats.rows;
                if (!row.dst_paper_id)
                    external_keys.insert(std::move(row.dst_canon));
            }
        }
        QV_TRY(create_connection_indexes(connection));
        QV_TRY(stamp_connections_rebuilt(connection, epoch_ms(clock)));
        stats.externals_tracked = external_keys.size();
        return stats;
    });
}

template <class Body>
static IndexResult<ConnectionRebuildStats> with_rebuild_settings(Connection& connection, Body&& body)
{
    auto const cache_size = QV_TRY(current_cache_size(connection));
    QV_TRY(connection.exec(kRebuildCacheSize));
    // The two indexes made at the end sort every row; SQLite may share each
    // sort out to helper threads.
    (void)connection.exec("PRAGMA threads = 4");
    auto stats = body();
    // Failing to set these back costs memory or threads, not correctness:
    // the rebuild's own result stands.
    (void)connection.exec("PRAGMA threads = 0");
    (void)connection.exec("PRAGMA cache_size = " + std::to_string(cache_size));
    return stats;
}

IndexResult<ConnectionRebuildStats> rewrite_refs_connections(Connection& connection,
                                                             std::span<PaperReferences const> papers,
                                                             rt::Clock const& clock)
{
    auto const map = QV_TRY(build_library_canon_map(connection));
    std::vector<PaperReferences const*> by_id;
    by_id.reserve(papers.size());
    for (auto const& paper : papers)
        by_id.push_back(&paper);
    std::stable_sort(by_id.begin(), by_id.end(),
        [](PaperReferences const* a, PaperReferences const* b) { return a->paper_id < b->paper_id; });
    return with_rebuild_settings(connection, [&] {
        return write_refs_rows(connection, by_id.size(),
            [&](std::size_t i) { return paper_rows_in_key_order(by_id[i]->paper_id, by_id[i]->references, map); },
            clock);
    });
}

namespace {

// Reads and matches the papers' reference files on helper threads while the
// one writer inserts, handing each paper's rows to the writer in the writer's
// order. In a large library reading and parsing the files costs about as much
// as the inserts, so doing both at once hides most of it.
//
// At most `window` papers are read ahead of the writer, which bounds the rows
// held in memory and the files open at once (one per helper). Helpers parse a
// file as soon as they claim it but need the library's key map, which the
// writer builds on the index connection, to turn it into rows. When no helper
// has claimed the paper the writer wants next (none could be started, or all
// are busy further ahead), the writer reads it itself, so it never waits on a
// thread that does not exist.
class ReferenceReadAhead {
public:
    ReferenceReadAhead(std::span<PaperFolder const> folders, std::size_t window)
        : m_folders(folders)
        , m_slots(std::max<std::size_t>(window, 1))
    {
    }
    ReferenceReadAhead(ReferenceReadAhead const&) = delete;
    ReferenceReadAhead& operator=(ReferenceReadAhead const&) = delete;
    ~ReferenceReadAhead() { stop(); }

    // A thread that cannot be started leaves its share to the rest.
    void start_helpers(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            try {
                m_helpers.emplace_back([this] { help(); });
            } catch (std::system_error const&) {
                break;
            }
        }
    }

    void publish_map(std::shared_ptr<LibraryCanonMap const> map)
    {
        {
            std::lock_guard const lock(m_mutex);
            m_map = std::move(map);
        }
        m_space.notify_all();
    }

    // The rows of paper `position`; called with 0, 1, 2, ... after publish_map.
    std::vector<ConnectionRow> take(std::size_t position)
    {
        std::unique_lock lock(m_mutex);
        auto& slot = m_slots[position % m_slots.size()];
        for (;;) {
            if (slot.ready) {
                auto rows = std::move(slot.rows);
                slot = Slot {};
                ++m_taken;
                lock.unlock();
                m_space.notify_one();
                return rows;
            }
            if (m_next_claim == position) {
                ++m_next_claim;
                auto map = m_map;
                lock.unlock();
                auto rows = rows_of(position, *map);
                lock.lock();
                ++m_taken;
                lock.unlock();
                m_space.notify_one();
                return rows;
            }
            m_ready.wait(lock);
        }
    }

    // Wakes every helper and waits for them to finish.
    void stop()
    {
        {
            std::lock_guard const lock(m_mutex);
            m_stopped = true;
        }
        m_space.notify_all();
        m_helpers.clear();
    }

private:
    struct Slot {
        bool ready = false;
        std::vector<ConnectionRow> rows;
    };

    std::vector<ConnectionRow> rows_of(std::size_t position, LibraryCanonMap const& map)
    {
        auto const& folder = m_folders[position];
        return paper_rows_in_key_order(folder.id, read_paper_reference_rows(folder.folder_path), map);
    }

    void help()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_space.wait(lock, [&] {
                return m_stopped || m_next_claim >= m_folders.size() || m_next_claim < m_taken + m_slots.size();
            });
            if (m_stopped || m_next_claim >= m_folders.size())
                return;
            auto const position = m_next_claim++;
            lock.unlock();
            auto const& folder = m_folders[position];
            auto references = read_paper_reference_rows(folder.folder_path);
            lock.lock();
            m_space.wait(lock, [&] { return m_stopped || m_map != nullptr; });
            if (m_stopped)
                return;
            auto map = m_map;
            lock.unlock();
            auto rows = paper_rows_in_key_order(folder.id, references, *map);
            lock.lock();
            auto& slot = m_slots[position % m_slots.size()];
            slot.rows = std::move(rows);
            slot.ready = true;
            m_ready.notify_one();
        }
    }

    std::span<PaperFolder const> m_folders;
    std::vector<Slot> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_space; ///< Helpers wait here for room, the map or the stop.
    std::condition_variable m_ready; ///< The writer waits here for its next paper.
    std::size_t m_next_claim = 0;
    std::size_t m_taken = 0;
    std::shared_ptr<LibraryCanonMap const> m_map;
    bool m_stopped = false;
    std::vector<std::jthread> m_helpers; ///< Last, so they are joined before the rest goes.
};

} // namespace

// Papers per helper below which another thread costs more than it reads.
static constexpr std::size_t kPapersPerHelper = 64;
// Papers read ahead of the writer per helper: enough that the writer rarely
// waits, few enough that the rows held stay a few megabytes.
static constexpr std::size_t kReadAheadPerHelper = 64;

IndexResult<ConnectionRebuildStats> rebuild_connections_from_disk(std::filesystem::path const& universe_root,
                                                                  rt::Clock const& clock)
{
    auto index = QV_TRY(open_index_db(universe_root));
    auto folders
        = QV_TRY(index->call([](Connection& connection) { return list_paper_folders(connection); }));
    std::stable_sort(
        folders.begin(), folders.end(), [](PaperFolder const& a, PaperFolder const& b) { return a.id < b.id; });

    // The writer holds the index connection's thread, so every core but one
    // is free to read.
    std::size_t const cores = std::max(std::thread::hardware_concurrency(), 2u);
    std::size_t const helpers = std::min(cores - 1, folders.size() / kPapersPerHelper);
    ReferenceReadAhead read_ahead(folders, std::max<std::size_t>(helpers, 1) * kReadAheadPerHelper);
    read_ahead.start_helpers(helpers);
    return index->call([&](Connection& connection) -> IndexResult<ConnectionRebuildStats> {
        read_ahead.publish_map(
            std::make_shared<LibraryCanonMap const>(QV_TRY(build_library_canon_map(connection))));
        return with_rebuild_settings(connection, [&] {
            return write_refs_rows(
                connection, folders.size(), [&](std::size_t i) { return read_ahead.take(i); }, clock);
        });
    });
}

IndexResult<ConnectionRebuildStats> rebuild_connections_from_disk(std::filesystem::path const& universe_root)
{
    return rebuild_connections_from_disk(universe_root, *rt::system_clock());
}

} // namespace quorval::pipeline
