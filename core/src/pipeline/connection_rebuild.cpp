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
#include <atomic>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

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

static IndexResult<ConnectionRebuildStats> rewrite_refs_rows(Connection& connection,
                                                             std::span<PaperReferences const> papers,
                                                             LibraryCanonMap const& map, rt::Clock const& clock)
{
    // Rows go in in primary-key order (papers by id, each paper's rows by
    // key) and the secondary indexes are made once at the end: in a large
    // library random insertions into three b-trees were most of the rebuild.
    std::vector<PaperReferences const*> by_id;
    by_id.reserve(papers.size());
    for (auto const& paper : papers)
        by_id.push_back(&paper);
    std::stable_sort(by_id.begin(), by_id.end(),
        [](PaperReferences const* a, PaperReferences const* b) { return a->paper_id < b->paper_id; });

    return with_transaction(connection, [&]() -> IndexResult<ConnectionRebuildStats> {
        QV_TRY(delete_refs_rows(connection));
        QV_TRY(drop_connection_indexes(connection));
        auto inserter = QV_TRY(ConnectionInserter::prepare(connection));
        std::set<std::string, std::less<>> external_keys;
        ConnectionRebuildStats stats;
        for (auto const* paper : by_id) {
            auto rows = build_paper_connections(paper->paper_id, paper->references, map, kRefsSource);
            std::stable_sort(rows.begin(), rows.end(),
                [](ConnectionRow const& a, ConnectionRow const& b) { return a.dst_canon < b.dst_canon; });
            for (auto& row : rows) {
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

IndexResult<ConnectionRebuildStats> rewrite_refs_connections(Connection& connection,
                                                             std::span<PaperReferences const> papers,
                                                             rt::Clock const& clock)
{
    auto const map = QV_TRY(build_library_canon_map(connection));
    auto const cache_size = QV_TRY(current_cache_size(connection));
    QV_TRY(connection.exec(kRebuildCacheSize));
    // The two indexes made at the end sort every row; SQLite may share each
    // sort out to helper threads.
    (void)connection.exec("PRAGMA threads = 4");
    auto stats = rewrite_refs_rows(connection, papers, map, clock);
    // Failing to set these back costs memory or threads, not correctness:
    // the rebuild's own result stands.
    (void)connection.exec("PRAGMA threads = 0");
    (void)connection.exec("PRAGMA cache_size = " + std::to_string(cache_size));
    return stats;
}

// A large library has one reference file per paper; reading and parsing them
// on a few threads takes a fraction of the time of one. Each thread fills its
// own slots, and a thread that cannot be started leaves its share to the rest.
static void read_reference_rows_in_parallel(std::span<PaperFolder const> folders, std::span<PaperReferences> out)
{
    std::atomic<std::size_t> next { 0 };
    auto const work = [&] {
        for (std::size_t i = next.fetch_add(1); i < folders.size(); i = next.fetch_add(1))
            out[i] = PaperReferences { folders[i].id, read_paper_reference_rows(folders[i].folder_path) };
    };
    std::size_t const helpers
        = std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u) - 1, folders.size() / 256);
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (std::system_error const&) {
            break;
        }
    }
    work();
}

IndexResult<ConnectionRebuildStats> rebuild_connections_from_disk(std::filesystem::path const& universe_root,
                                                                  rt::Clock const& clock)
{
    auto index = QV_TRY(open_index_db(universe_root));
    auto const folders
        = QV_TRY(index->call([](Connection& connection) { return list_paper_folders(connection); }));
    std::vector<PaperReferences> papers(folders.size());
    read_reference_rows_in_parallel(folders, papers);
    return index->call([&](Connection& connection) { return rewrite_refs_connections(connection, papers, clock); });
}

IndexResult<ConnectionRebuildStats> rebuild_connections_from_disk(std::filesystem::path const& universe_root)
{
    return rebuild_connections_from_disk(universe_root, *rt::system_clock());
}

} // namespace quorval::pipeline
