#include "pipeline/connection_rebuild.h"
#include "base/cores.h"

#include "base/clock.h"
#include "base/error.h"
#include "base/read_file.h"
#include "db/connections.h"
#include "db/index_db.h"
#include "db/paper_rows.h"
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
    auto rows = QV_TRY(db::read_paper_folders(connection));
    std::vector<PaperFolder> folders;
    folders.reserve(rows.size());
    for (auto& row : rows)
        folders.push_back(PaperFolder { std::move(row.id), std::move(row.folder_path) });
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

// A rebuild rewrites every row of the table and its indexes in one
// transaction. In a large library the changed pages outgrow the connection's
// usual page cache, spill to the journal and are read back over and over
// before the commit, so the cache is raised for the rebuild and set back
// afterwards.
static constexpr std::int64_t kRebuildCacheSize = -65536; // 64 MiB.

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

namespace {

// The distinct keys of the outside works the rows cite. Whoever makes a
// paper's rows adds them, so the threads that read the reference files count
// them while the writer inserts.
class ExternalKeys {
public:
    void add(std::span<ConnectionRow const> rows)
    {
        std::lock_guard const lock(m_mutex);
        for (auto const& row : rows) {
            if (!row.dst_paper_id)
                m_keys.insert(row.dst_canon);
        }
    }
    std::size_t count()
    {
        std::lock_guard const lock(m_mutex);
        return m_keys.size();
    }

private:
    std::mutex m_mutex;
    std::unordered_set<std::string> m_keys;
};

} // namespace

// Rows go in in primary-key order (papers by id, each paper's rows by key) and
// the secondary indexes are made once at the end: in a large library random
// insertions into three b-trees were most of the rebuild. `rows_of(i, rows)`
// puts the rows of the i-th paper in id order into `rows`, for i = 0, 1, ...
// `paper_count` - 1, and may keep what `rows` held before to free it
// elsewhere; whoever makes the rows adds them to `externals`.
template <class RowsOf>
static IndexResult<ConnectionRebuildStats> write_refs_rows(Connection& connection, std::size_t paper_count,
                                                           RowsOf&& rows_of, ExternalKeys& externals,
                                                           rt::Clock const& clock)
{
    return with_transaction(connection, [&]() -> IndexResult<ConnectionRebuildStats> {
        QV_TRY(delete_refs_connections(connection));
        QV_TRY(drop_connection_indexes(connection));
        auto inserter = QV_TRY(ConnectionInserter::prepare(connection));
        ConnectionRebuildStats stats;
        std::vector<ConnectionRow> rows;
        for (std::size_t i = 0; i < paper_count; ++i) {
            rows_of(i, rows);
            for (auto const& row : rows)
                QV_TRY(inserter.insert(row));
            stats.rows += rows.size();
        }
        QV_TRY(create_connection_indexes(connection));
        QV_TRY(stamp_connections_rebuilt(connection, epoch_ms(clock)));
        stats.externals_tracked = externals.count();
        return stats;
    });
}

template <class Body>
static IndexResult<ConnectionRebuildStats> with_rebuild_settings(Connection& connection, Body&& body)
{
    auto const usual_cache_size = QV_TRY(db::cache_size(connection));
    QV_TRY(db::set_cache_size(connection, kRebuildCacheSize));
    // The two indexes made at the end sort every row; SQLite may share each
    // sort out to helper threads.
    (void)db::set_helper_threads(connection, 4);
    auto stats = body();
    // Failing to set these back costs memory or threads, not correctness:
    // the rebuild's own result stands.
    (void)db::set_helper_threads(connection, 0);
    (void)db::set_cache_size(connection, usual_cache_size);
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
    ExternalKeys externals;
    return with_rebuild_settings(connection, [&] {
        return write_refs_rows(connection, by_id.size(),
            [&](std::size_t i, std::vector<ConnectionRow>& rows) {
                rows = paper_rows_in_key_order(by_id[i]->paper_id, by_id[i]->references, map);
                externals.add(rows);
            },
            externals, clock);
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
    ReferenceReadAhead(std::span<PaperFolder const> folders, std::size_t window, ExternalKeys& externals)
        : m_folders(folders)
        , m_slots(std::max<std::size_t>(window, 1))
        , m_externals(externals)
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

    // Puts the rows of paper `position` into `rows`; called with 0, 1, 2, ...,
    // once the map is published or while another thread publishes it. What `rows` held is left in the paper's slot, and
    // the helper that fills the slot next frees it, so the writer spends its
    // time on the inserts rather than on freeing millions of strings.
    void take(std::size_t position, std::vector<ConnectionRow>& rows)
    {
        std::unique_lock lock(m_mutex);
        auto& slot = m_slots[position % m_slots.size()];
        for (;;) {
            if (slot.ready) {
                std::swap(rows, slot.rows);
                slot.ready = false;
                taken_one(lock);
                return;
            }
            if (m_next_claim == position) {
                ++m_next_claim;
                m_space.wait(lock, [&] { return m_map != nullptr; });
                auto map = m_map;
                lock.unlock();
                rows = rows_of(position, *map);
                m_externals.add(rows);
                lock.lock();
                taken_one(lock);
                return;
            }
            m_waited = position;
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

    // Waking a helper costs the writer a system call, so one helper is woken
    // for every run of this many slots the writer frees, and claims them.
    static constexpr std::size_t kWakeEvery = 16;

    void taken_one(std::unique_lock<std::mutex>& lock)
    {
        ++m_taken;
        bool const wake = m_taken % kWakeEvery == 0;
        lock.unlock();
        if (wake)
            m_space.notify_one();
    }

    std::vector<ConnectionRow> rows_of(std::size_t position, LibraryCanonMap const& map)
    {
        auto const& folder = m_folders[position];
        return paper_rows_in_key_order(folder.id, read_paper_reference_rows(folder.folder_path), map);
    }

    // A helper claims a run of papers at a time and fills their slots in
    // turn: with every helper taking the lock for each paper, the writer's
    // own turns at the lock waited behind theirs.
    void help()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_space.wait(lock, [&] {
                return m_stopped || m_next_claim >= m_folders.size() || m_next_claim < m_taken + m_slots.size();
            });
            if (m_stopped || m_next_claim >= m_folders.size())
                return;
            auto const first = m_next_claim;
            auto const end = std::min({ first + kWakeEvery, m_taken + m_slots.size(), m_folders.size() });
            m_next_claim = end;
            lock.unlock();
            std::vector<std::vector<RefRow>> references;
            references.reserve(end - first);
            for (auto position = first; position < end; ++position)
                references.push_back(read_paper_reference_rows(m_folders[position].folder_path));
            lock.lock();
            m_space.wait(lock, [&] { return m_stopped || m_map != nullptr; });
            if (m_stopped)
                return;
            auto map = m_map;
            lock.unlock();
            for (auto position = first; position < end; ++position) {
                auto rows = paper_rows_in_key_order(m_folders[position].id, references[position - first], *map);
                m_externals.add(rows);
                lock.lock();
                auto& slot = m_slots[position % m_slots.size()];
                std::swap(slot.rows, rows);
                slot.ready = true;
                bool const wanted = m_waited == position;
                lock.unlock();
                if (wanted)
                    m_ready.notify_one();
                rows = {}; // The rows the writer left in the slot, freed outside the lock.
            }
            lock.lock();
        }
    }

    std::span<PaperFolder const> m_folders;
    std::vector<Slot> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_space; ///< Helpers wait here for room, the map or the stop.
    std::condition_variable m_ready; ///< The writer waits here for its next paper.
    std::size_t m_next_claim = 0;
    std::size_t m_taken = 0;
    std::size_t m_waited = static_cast<std::size_t>(-1); ///< The paper the writer last waited for.
    ExternalKeys& m_externals;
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
    return rebuild_connections_from_disk(*index, clock);
}

IndexResult<ConnectionRebuildStats> rebuild_connections_from_disk(IndexDb& index, rt::Clock const& clock)
{
    auto folders
        = QV_TRY(index.call([](Connection& connection) { return list_paper_folders(connection); }));
    std::stable_sort(
        folders.begin(), folders.end(), [](PaperFolder const& a, PaperFolder const& b) { return a.id < b.id; });

    // The writer holds the index connection's thread, so every core but one
    // is free to read.
    std::size_t const cores = std::max(usable_cores(), 2u);
    std::size_t const helpers = std::min(cores - 1, folders.size() / kPapersPerHelper);
    ExternalKeys externals;
    ReferenceReadAhead read_ahead(folders, std::max<std::size_t>(helpers, 1) * kReadAheadPerHelper, externals);
    read_ahead.start_helpers(helpers);
    return index.call([&](Connection& connection) -> IndexResult<ConnectionRebuildStats> {
        auto const papers = QV_TRY(read_library_paper_keys(connection));
        auto const publish_map = [&] {
            read_ahead.publish_map(std::make_shared<LibraryCanonMap const>(
                build_library_canon_map(std::span<LibraryPaperKeys const>(papers))));
        };
        // In a large library the map takes a second to build, about as long as
        // emptying the table, so a thread of its own builds it meanwhile.
        std::jthread mapper;
        try {
            mapper = std::jthread(publish_map);
        } catch (std::system_error const&) {
            publish_map();
        }
        return with_rebuild_settings(connection, [&] {
            return write_refs_rows(
                connection, folders.size(),
                [&](std::size_t i, std::vector<ConnectionRow>& rows) { read_ahead.take(i, rows); }, externals, clock);
        });
    });
}

IndexResult<ConnectionRebuildStats> rebuild_connections_from_disk(std::filesystem::path const& universe_root)
{
    return rebuild_connections_from_disk(universe_root, *rt::system_clock());
}

} // namespace quorval::pipeline
