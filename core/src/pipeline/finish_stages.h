// The last three stages of the per-paper job: adding the universe's known
// tags that the abstract mentions to the paper's `tags.yaml`, shrinking the
// PDF losslessly, and writing the paper's index rows from its folder. Each
// stage writes its own log records and hands back an outcome; the job keeps
// the counters, emits the progress events and records the failed step that
// an outcome carries.
//
// `tags.yaml` is written as
//
//     tags:
//       - "a"
//       - "b \"quoted\""
//
// and an empty list as the single line `tags: []`. It is read as YAML: the
// sequence under `tags`, or the whole document when that is a sequence.
#pragma once

#include "base/error.h"
#include "pdf/compress_entry.h"
#include "pipeline/reindex.h"
#include "pipeline/stage_failure.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::rt {
class KeyedLocks;
class Runtime;
}

namespace quorval::pipeline {

inline constexpr std::string_view kTagsFileName = "tags.yaml";

// ---------------------------------------------------------------------------
// Auto-tag

/// The known tags that `text` mentions, in the order of `known_tags`. A tag's
/// words are its parts between hyphens; it matches when every word occurs in
/// the text lower-cased with full Unicode lower-casing. The words themselves
/// are not lower-cased, so a tag with an upper-case letter never matches, and
/// an empty word (a doubled hyphen, an empty name) occurs in every text.
[[nodiscard]] std::vector<std::string> autotag_match_keywords(std::string_view text,
    std::span<std::string const> known_tags);

/// The tag with a backslash before every double quote and every backslash.
[[nodiscard]] std::string escape_tag_text(std::string_view tag);

/// The text of `tags.yaml` holding `tags` as given (see the top of this file).
[[nodiscard]] std::string render_tags_yaml(std::span<std::string const> tags);

/// The tags of the folder's `tags.yaml`: the text items of its list, each
/// trimmed of white space, blank ones dropped, in file order; other items
/// (numbers, mappings) are skipped. No file, or a document without such a
/// list, gives an empty list. Errors: "read tags.yaml: <reason>" when the file
/// is there but cannot be read or is not UTF-8, "parse tags.yaml: <reason>"
/// when it is not YAML. Blocking.
[[nodiscard]] Result<std::vector<std::string>> read_tags_file_blocking(std::filesystem::path const& paper_folder);

enum class AutoTagOutcome {
    NoAbstract, ///< `metadata.yaml` is not YAML, or has no abstract text, or a blank one.
    NoMatch,    ///< No known tag matches; `tags.yaml` was not touched.
    Unchanged,  ///< Every match was already listed, in order; nothing written.
    Rewritten,  ///< `tags.yaml` was replaced with the merged list.
    Failed,     ///< See `failure`; `tags.yaml` is as it was.
};

struct AutoTagStageResult {
    AutoTagOutcome outcome = AutoTagOutcome::NoAbstract;
    /// The known tags the abstract matched, in the order of the known list.
    std::vector<std::string> matched;
    /// The list of `tags.yaml` after the stage (Rewritten and Unchanged).
    std::vector<std::string> tags;
    /// The step to count as failed ("auto-tag failed"), for Failed only.
    std::optional<StageFailure> failure;

    /// Whether the job counts a rewritten tag file.
    [[nodiscard]] bool rewritten() const { return outcome == AutoTagOutcome::Rewritten; }
};

/// Adds the known tags that the abstract of the folder's `metadata.yaml`
/// mentions to its `tags.yaml`. The new list is every listed tag and every
/// match, trimmed, blank ones dropped, without duplicates, in byte order; it
/// is written through the atomic write only when it differs from the list
/// read. Only adds: a tag already listed stays.
///
/// Failures, logged at error level as "auto-tag failed" with `paper` and
/// `error` and handed back for the job to record: "read metadata.yaml:
/// <reason>" (also for a missing file), "write tags.yaml: <reason>", and the
/// errors of read_tags_file_blocking. An existing `tags.yaml` that cannot be
/// read or parsed is never replaced, so tags it holds are not lost to this
/// run's matches. The tags are read and written under the folder's lock in
/// `folder_locks`. Blocking: run it on the blocking pool.
[[nodiscard]] AutoTagStageResult run_autotag_stage_blocking(rt::KeyedLocks& folder_locks,
    std::filesystem::path const& paper_folder, std::string_view paper_id, std::span<std::string const> known_tags);

// ---------------------------------------------------------------------------
// PDF compression

enum class CompressStageOutcome {
    Shrank,  ///< The PDF was replaced by a smaller rewrite; see `stats`.
    NoGain,  ///< The PDF was left as it is: nothing worth saving.
    Skipped, ///< The compression failed; the PDF is as it was. Not a failed step.
};

struct CompressStageResult {
    CompressStageOutcome outcome = CompressStageOutcome::NoGain;
    /// The sizes and re-encoded images of the rewrite (Shrank only).
    std::optional<pdf::CompressStats> stats;
    /// Size before minus size after; 0 unless the file got smaller.
    std::uint64_t bytes_saved = 0;
    /// Why the compression was skipped (Skipped only).
    std::string error;

    /// Whether the job counts a compressed PDF.
    [[nodiscard]] bool shrank() const { return outcome == CompressStageOutcome::Shrank; }
};

using CompressStageDone = std::move_only_function<void(CompressStageResult)>;

/// Compresses the PDF at `pdf_path` in place under a permit of `permits` (the
/// runtime's heavy_job_permits() when null), on
/// the runtime's blocking pool, and calls `done` once, on a pool thread. A
/// rewrite is logged at info level as "pdf compress: shrank" with `paper`,
/// `original`, `new` and `images`; an error at warning level as "pdf compress
/// skipped" with `paper` and `error`. Never a failed step.
void run_compress_stage(rt::Runtime& runtime, std::string paper_id, std::filesystem::path pdf_path,
    CompressStageDone done, pdf::CompressPermits* permits = nullptr,
    pdf::CompressOptions options = {});

// ---------------------------------------------------------------------------
// Reindex

struct ReindexStageResult {
    /// What the index holds for the paper now; nothing when the reindex failed.
    std::optional<ReindexOutcome> report;
    /// The step to count as failed ("reindex failed") when it did.
    std::optional<StageFailure> failure;

    /// Whether the job counts an indexed paper.
    [[nodiscard]] bool indexed() const { return report.has_value(); }
    /// Full-text characters the index holds for the paper; 0 after a failure.
    [[nodiscard]] std::uint64_t fulltext_chars() const;
};

using ReindexStageDone = std::move_only_function<void(ReindexStageResult)>;

/// Rewrites the index rows of the paper `paper_id` (its current id, after any
/// move to a new folder) under `root` through reindex_paper, and calls `done`
/// once, on a pool thread. A failure is logged at error level as "reindex
/// failed" with `paper` and `error`, and handed back for the job to record.
void run_reindex_stage(rt::Runtime& runtime, std::filesystem::path root, std::string paper_id,
    ReindexStageDone done);

} // namespace quorval::pipeline
