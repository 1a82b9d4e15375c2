// The reprocessing batch: the user picks papers (or none, meaning the whole
// universe) and the steps to run, and every picked paper folder is brought up
// to date by its per-paper job, several at a time. The batch resolves the
// selection, tracks itself as a task, prepares what all jobs share, runs the
// jobs behind a concurrency limit (each retried once when it ended with failed
// steps), rebuilds the universe's citation connections and answers with the
// summed counters.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_record_fields.h"
#include "pipeline/lookups.h"
#include "pipeline/paper_job.h"
#include "pipeline/process_paper.h"
#include "pipeline/reconcile.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorval::platform {
class CredentialStore;
}
namespace quorval::tasks {
class TaskRegistry;
}

namespace quorval::pipeline {

/// Concurrency is clamped to 1 ..= this.
inline constexpr std::uint64_t kMaxBatchConcurrency = 32;
/// The pause before a paper's second run.
inline constexpr std::chrono::seconds kPaperRetryPause { 1 };

/// The command's argument record.
struct ReprocessBatchArgs {
    std::string root_path;
    /// Absent, null or empty: every paper of the universe.
    std::optional<std::vector<std::string>> paper_ids;
    ReprocessOptions options;
    std::uint64_t concurrency = 4;
    bool rebuild_externals = true;
};

struct ReprocessResult {
    std::uint64_t batch_id = 0;
    std::uint64_t processed = 0; ///< Papers the batch was given, whatever became of them.
    PipelineCounts counts;
};

/// `batchId`, `processed`, `counts`.
[[nodiscard]] Json reprocess_result_to_json(ReprocessResult const& result);

/// The next id of the process's one counter for pipeline runs (this batch,
/// the Zotero imports and syncs), starting at 1.
[[nodiscard]] std::uint64_t take_pipeline_batch_id();

/// What a batch reaches the program through.
struct ReprocessEnvironment {
    std::shared_ptr<tasks::TaskRegistry> tasks;
    std::shared_ptr<events::EventSink> sink;
    /// Where the universe's credentials are kept, for its settings.
    std::shared_ptr<platform::CredentialStore> credentials;
    /// Shared by every job; `runtime`, `urls` and the lock tables must be set.
    PaperJobServices services;
    /// The per-paper job; empty: process_paper_job_blocking. Tests put a
    /// scripted job here to drive the batch's own rules.
    std::function<void(PaperRef&, PaperJobContext const&, PipelineCounts&)> job;
    /// Where a batch that rebuilds the externals registers; must be set for one.
    IndexActivity* activity = nullptr;
};

/// Runs the batch and waits for it. Errors are the sentences the command
/// answers with; once the task has been started, the batch always completes
/// and answers with its counts. Blocking.
[[nodiscard]] Result<ReprocessResult> reprocess_batch(ReprocessBatchArgs const& args,
    ReprocessEnvironment const& environment);

/// A job target for a paper folder the index does not know: the folder
/// `name` directly in `root`, holding a `metadata.yaml`. Its arXiv id is the
/// record's `arxiv_id`, else its `id` when that is itself an arXiv id, else
/// the one found in `name`. Nothing when `name` is not one plain path
/// component, the entry is not a real folder or has no `metadata.yaml`.
/// Blocking.
[[nodiscard]] std::optional<PaperRef> find_paper_folder_on_disk(std::filesystem::path const& root,
    std::string_view name);

/// The tag names of `.orvantis/tag-registry.json`: every string of its
/// `tags` array and of the arrays under `papers`, trimmed, without empty ones
/// and duplicates, in byte order. Empty when the file is missing or unreadable.
[[nodiscard]] std::vector<std::string> read_known_tag_names(std::filesystem::path const& root);

} // namespace quorval::pipeline

namespace quorval::json {

template <>
struct Record<pipeline::ReprocessBatchArgs> {
    static constexpr auto description = describe<pipeline::ReprocessBatchArgs>("ReprocessBatchArgs",
        ArrayForm::Allowed, field("rootPath", &pipeline::ReprocessBatchArgs::root_path),
        field("paperIds", &pipeline::ReprocessBatchArgs::paper_ids, WhenAbsent::KeepDefault),
        field("options", &pipeline::ReprocessBatchArgs::options),
        field("concurrency", &pipeline::ReprocessBatchArgs::concurrency, WhenAbsent::KeepDefault,
            [](Json const& value) { return decode_integer<std::uint64_t>(value, "usize"); }),
        field("rebuildExternals", &pipeline::ReprocessBatchArgs::rebuild_externals, WhenAbsent::KeepDefault));
};

} // namespace quorval::json
