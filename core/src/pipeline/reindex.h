// Bringing the index rows of one paper in line with its folder: load the
// record from the sidecars, write it in one transaction, then read back what
// the index holds for the paper and log whether that matches what was meant
// to be written. Writes no file.
#pragma once

#include "base/error.h"
#include "db/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::rt {
class Runtime;
} // namespace quorval::rt

namespace quorval::db {
class IndexDb;
struct PaperIndexRecord;
} // namespace quorval::db

namespace quorval::pipeline {

/// What the index holds for one paper after a write.
struct PersistedCounts {
    std::int64_t authors = 0;
    std::int64_t tags = 0;
    std::int64_t categories = 0;
    std::int64_t links = 0;
    std::int64_t fulltext_chars = 0; ///< The stored text's length as SQLite's LENGTH counts it.
    bool fts_indexed = false;        ///< The paper has a full-text search row.

    friend bool operator==(PersistedCounts const&, PersistedCounts const&) = default;
};

/// The result of reindexing one paper: the counts read back, not the ones
/// meant to be written.
struct ReindexOutcome {
    std::string paper_id;
    std::optional<std::string> title;
    std::int64_t authors = 0;
    std::int64_t tags = 0;
    std::int64_t categories = 0;
    std::int64_t links = 0;
    std::int64_t fulltext_chars = 0;
    bool fts_indexed = false;

    friend bool operator==(ReindexOutcome const&, ReindexOutcome const&) = default;
};

/// Counts the paper's rows on the connection's thread. A failing row count
/// is returned; a failing length or search-row query reads as 0 or false,
/// since a paper without a full-text row is normal.
[[nodiscard]] db::IndexResult<PersistedCounts> read_persisted_counts(db::Connection& connection,
                                                                     std::string_view paper_id);

/// Reindexes the paper whose folder is `root` / `paper_id`, through the
/// universe's shared index. Errors: "invalid paper id: " and the id when it is
/// not one plain folder name; "paper folder not found: " and the folder path;
/// the loader's errors (a bad `metadata.yaml` leaves the index as it was);
/// the index's own error text. Logs an INFO record with the counts, preceded
/// by a WARN record when they differ from the record that was written. Blocks
/// on files and on the index: call it off the runtime's worker threads.
[[nodiscard]] Result<ReindexOutcome> reindex_paper_blocking(std::filesystem::path const& root,
                                                            std::string_view paper_id);

/// As above, on an index the caller already holds, with every row stamped
/// `updated_at_ms` instead of the time of the write. A caller that compares
/// file times with the stamp takes it before the sidecars are read, so a file
/// changed while they are read is newer than the stamp. `after_load`, when
/// set, runs between the read and the write.
[[nodiscard]] Result<ReindexOutcome> reindex_paper_blocking(std::filesystem::path const& root,
    std::string_view paper_id, db::IndexDb& index, std::int64_t updated_at_ms,
    std::function<void()> const& after_load = {});

/// A paper's rows written inside a transaction the caller holds, with what
/// its record meant to write, for the log once the transaction commits.
struct StagedReindex {
    ReindexOutcome outcome;
    std::uint64_t record_authors = 0;
    std::uint64_t record_tags = 0;
    std::uint64_t record_categories = 0;
    std::uint64_t record_links = 0;
    std::uint64_t record_fulltext_chars = 0;
};

/// The checks and the read of reindex_paper_blocking: the folder's record,
/// or the errors it gives for them.
[[nodiscard]] Result<db::PaperIndexRecord> load_reindex_record(std::filesystem::path const& root,
    std::string_view paper_id);

/// What a write of `record`, the record of `paper_id`, left in the index,
/// read on the connection's thread (inside the caller's transaction, before
/// or after its commit); the index's error text when the row count fails.
[[nodiscard]] Result<StagedReindex> read_back_reindex(db::Connection& connection, std::string_view paper_id,
    db::PaperIndexRecord const& record);

/// Logs a staged reindex as reindex_paper_blocking logs its own.
void log_reindex_committed(StagedReindex const& staged);

using ReindexDone = std::move_only_function<void(Result<ReindexOutcome>)>;

/// Runs reindex_paper_blocking on the runtime's blocking pool and calls
/// `done` once, on a pool thread; "background task failed" when the job
/// cannot run.
void reindex_paper(rt::Runtime& runtime, std::filesystem::path root, std::string paper_id, ReindexDone done);

} // namespace quorval::pipeline
