// The references stage of the per-paper job: the paper's `references.json`
// rebuilt from what this run read (the bibliography of the arXiv HTML page and
// the entries of the LaTeX bibliography files of the paper's source), and the
// paper's citation connections in the index replaced to follow that list.
//
// What the stage refuses to destroy:
// - A run that read no reference source at all (no HTML page and no
//   bibliography file) leaves `references.json` and the connections as they
//   were: having looked nowhere says nothing about what the paper cites.
// - A `references.json` that is there but cannot be read as a reference list
//   is never replaced (it may be hand-edited); the refusal is a failed step.
// - Without the batch's library snapshot the connections are not touched:
//   matching against an empty library would turn every cited library paper
//   into an outside work.
//
// The stage blocks on files, the bibliography parser and the index thread:
// run it on the blocking pool. It writes its own log records; the job adds
// the outcome's counters to its run and records the failed steps it lists.
#pragma once

#include "fetch/arxiv_html.h"
#include "pipeline/stage_failure.h"
#include "records/references.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {
class LibraryCanonMap;
}

namespace quorval::rt {
class KeyedLocks;
}

namespace quorval::pipeline {

struct PipelineCounts;

/// The folder whose bibliography files the stage reads: the folder this run
/// unpacked a source into, when there is one; else the paper folder's
/// `source` when it is a folder (links followed); else nothing.
[[nodiscard]] std::optional<std::filesystem::path> references_stage_bib_folder(
    std::filesystem::path const& paper_folder, std::optional<std::filesystem::path> const& unpacked_source);

struct ReferencesStageInput {
    std::string_view paper_id; ///< For the log records, the failures and the connection rows.
    std::filesystem::path paper_folder;
    std::filesystem::path universe_root; ///< Whose index holds the connections.
    /// The bibliography of the arXiv HTML page, when this run read a page
    /// (possibly empty); nothing when the page was not asked for or not read.
    std::optional<std::span<fetch::ArxivHtmlReference const>> html_references;
    /// The folder this run's source stage unpacked, when it unpacked one.
    std::optional<std::filesystem::path> unpacked_source;
    /// The batch's library snapshot; null when it could not be read.
    std::shared_ptr<db::LibraryCanonMap const> library;
};

enum class ReferencesFileOutcome {
    NoSource,       ///< Nothing was read, so nothing was written.
    Written,        ///< `references.json` now holds the list (possibly empty).
    KeptUnreadable, ///< The file there cannot be read and was left alone (a failure).
    Failed,         ///< Serializing or writing failed; the old file is as it was (a failure).
};

enum class ConnectionsOutcome {
    NoSource,         ///< Nothing was read, so the rows were left alone.
    Replaced,         ///< The paper's "refs" rows now follow the list.
    SkippedNoLibrary, ///< No library snapshot: the rows were left alone (logged, not a failure).
    Failed,           ///< The index refused; the old rows stay (a failure).
};

/// What the stage did, with the counters to add to the run's.
struct ReferencesStageResult {
    ReferencesFileOutcome file = ReferencesFileOutcome::NoSource;
    ConnectionsOutcome connections = ConnectionsOutcome::NoSource;
    /// The list the stage built, in order (also when it could not be written).
    std::vector<records::RichReference> references;
    /// Connection rows written (Replaced only).
    std::size_t connection_rows = 0;

    std::uint64_t references_parsed = 0; ///< 1 when a non-empty list was written.
    std::uint64_t bib_entries_parsed = 0;
    std::uint64_t bib_entries_linked = 0;
    std::uint64_t bib_entries_unmatched = 0; ///< Entries appended as new references.
    std::uint64_t bib_entries_skipped = 0;

    /// In the order they happened; at most one per step.
    std::vector<StageFailure> failures;
};

/// Runs the stage: builds the list from the HTML references, merges the
/// entries of the bibliography folder (references_stage_bib_folder) into it,
/// logs the collection's report and, with entries, "bib: merged into
/// references.json"; then, when a reference source was read (an HTML page,
/// or at least one bibliography file), replaces `references.json` with the
/// list (version 2, two-space indent) unless the file there cannot be read,
/// and replaces the paper's connections from the list in memory, whatever
/// became of the file, unless there is no library snapshot. Failures are
/// logged at error level with `paper` and `error` and handed back with their
/// step texts ("references serialize failed", "references.json write
/// failed", "connections upsert failed"); none stops the stage. The file is
/// written under the folder's lock in `folder_locks`.
[[nodiscard]] ReferencesStageResult run_references_stage_blocking(rt::KeyedLocks& folder_locks,
    ReferencesStageInput const& input);

/// Adds the outcome's counters to the run's and records each of its failures
/// for `paper_id`.
void add_references_stage_result(PipelineCounts& counts, std::string_view paper_id,
    ReferencesStageResult const& result);

} // namespace quorval::pipeline
