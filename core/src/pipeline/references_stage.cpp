/*
 * Builds a paper's reference list in memory, then stores it twice: as the folder's reference file
 * and as connection rows in the index. References from the HTML page come first and bibliography
 * entries are merged into them, so the order of the two reads decides the order of the list. A
 * ReferencesStageResult travels through every step and gathers the list, the outcomes, the
 * counters and the failures. A failed step is logged and noted there without stopping the run, so
 * the index can be updated after the file could not be. The caller adds the finished result to the
 * batch's counts through add_references_stage_result.
 */
#include "pipeline/references_stage.h"

#include "base/atomic_file.h"
#include "db/connections.h"
#include "db/index_db.h"
#include "events/pipeline_log.h"
#include "latex/bib_collect.h"
#include "pipeline/paper_job.h"
#include "pipeline/source_stage.h"
#include "records/bibtex.h"
#include "records/paper_folder_lock.h"

#include <exception>
#include <system_error>
#include <utility>

namespace quorval::pipeline {

namespace {

namespace references_stage_log = events::pipeline_log;

// Takes the step name from the log event itself, so the log record and the failure in the result
// cannot name different steps.
void references_stage_fail(ReferencesStageResult& result, events::PipelineLogEvent const& event,
    std::string_view paper_id, std::string error)
{
    // Logged first: the next line moves the text out of `error`.
    events::log_pipeline_event(event, { { "paper", paper_id }, { "error", error } });
    result.failures.push_back(StageFailure { event.failed_step, std::move(error) });
}

// The file's text, or nothing when it cannot be made (only an exhausted
// allocator can stop the writer here); the failure is recorded.
std::optional<std::string> references_stage_serialize(ReferencesStageResult& result, std::string_view paper_id)
{
    try {
        // The list is passed without a move because references_stage_upsert still reads it after
        // the file is written.
        return records::render_refs_file(records::RefsFile { records::kRefsFileVersion, result.references });
    } catch (std::exception const& failure) {
        references_stage_fail(result, references_stage_log::kReferencesSerializeFailed, paper_id, failure.what());
        return std::nullopt;
    }
}

void references_stage_write_file(rt::KeyedLocks& folder_locks, ReferencesStageResult& result,
    ReferencesStageInput const& input)
{
    // A file that is there but is not a reference list we can read may hold
    // work of its own (an edit by hand, a newer format): it is not replaced.
    // The lock keeps that judgement true until the write: a merge of
    // OpenAlex's references in between would otherwise be overwritten.
    records::PaperFolderLock const lock(folder_locks, input.paper_folder);
    // Returning here skips only the file; run_references_stage_blocking goes on to the connections
    // either way.
    if (auto existing = records::read_refs_file_blocking(input.paper_folder); !existing) {
        references_stage_fail(result, references_stage_log::kReferencesWriteFailed, input.paper_id,
            "the existing references.json was kept because it cannot be read: " + existing.error());
        result.file = ReferencesFileOutcome::KeptUnreadable;
        return;
    }
    auto const text = references_stage_serialize(result, input.paper_id);
    if (!text) {
        result.file = ReferencesFileOutcome::Failed;
        return;
    }
    auto const written = files::atomic_write_blocking(input.paper_folder / records::kReferencesFileName, *text);
    if (!written) {
        references_stage_fail(result, references_stage_log::kReferencesWriteFailed, input.paper_id,
            written.error().text());
        result.file = ReferencesFileOutcome::Failed;
        return;
    }
    result.file = ReferencesFileOutcome::Written;
    // A flag for the paper, not a count of references: a written list of 40 gives 1, and a written
    // empty list gives 0 although the outcome is still Written.
    if (!result.references.empty())
        result.references_parsed = 1;
}

void references_stage_upsert(ReferencesStageResult& result, ReferencesStageInput const& input)
{
    if (!input.library) {
        events::log_pipeline_event(events::pipeline_log::kConnectionsUpsertSkipped, { { "paper", input.paper_id } });
        result.connections = ConnectionsOutcome::SkippedNoLibrary;
        return;
    }
    std::vector<records::RefRow> rows;
    rows.reserve(result.references.size());
    for (auto const& reference : result.references)
        rows.push_back({ reference.arxiv_id, reference.doi, reference.title, reference.year });

    auto index = db::open_index_db(input.universe_root);
    // A failure to open the index is turned into the result type of the upsert, so the single
    // check below reports both under the same step.
    auto upserted = index ? db::upsert_paper_connections(**index, input.paper_id, rows, *input.library)
                          : db::IndexResult<std::size_t>(std::unexpect, std::move(index).error());
    if (!upserted) {
        references_stage_fail(result, references_stage_log::kConnectionsUpsertFailed, input.paper_id,
            upserted.error().text());
        result.connections = ConnectionsOutcome::Failed;
        return;
    }
    result.connections = ConnectionsOutcome::Replaced;
    result.connection_rows = *upserted;
}

} // namespace

std::optional<std::filesystem::path> references_stage_bib_folder(std::filesystem::path const& paper_folder,
    std::optional<std::filesystem::path> const& unpacked_source)
{
    // The folder unpacked by this run wins without a look at the disk; an older `source` folder is
    // considered only when nothing was unpacked.
    if (unpacked_source)
        return unpacked_source;
    auto source = paper_folder / kSourceFolderName;
    // With the error code overload, a path that cannot be examined counts as no folder instead of
    // throwing out of the stage.
    std::error_code error;
    if (std::filesystem::is_directory(source, error))
        return source;
    return std::nullopt;
}

ReferencesStageResult run_references_stage_blocking(rt::KeyedLocks& folder_locks, ReferencesStageInput const& input)
{
    ReferencesStageResult result;
    // Tells "looked and found nothing" from "did not look". A page with an empty bibliography sets
    // it, so an empty list is written; without a page or a bibliography file it stays false and
    // nothing is touched.
    bool source_read = input.html_references.has_value();
    if (input.html_references) {
        result.references.reserve(input.html_references->size());
        for (auto const& reference : *input.html_references)
            result.references.push_back(fetch::html_reference_to_rich(reference));
    }

    if (auto const folder = references_stage_bib_folder(input.paper_folder, input.unpacked_source)) {
        auto collection = latex::read_bib_files(*folder);
        records::log_bib_collection_report(input.paper_id, collection);
        // Files count here, not entries: one bibliography file without a usable entry is enough
        // for the list to be written.
        source_read = source_read || !collection.files.empty();
        for (auto const& file : collection.files)
            result.bib_entries_skipped += file.skipped.size();
        if (!collection.references.empty()) {
            result.bib_entries_parsed = collection.references.size();
            // The merge takes the list over and hands it back, so `result.references` must be
            // assigned again before anything reads it.
            auto merged = records::merge_bib_into_references(std::move(result.references), collection.references);
            result.references = std::move(merged.references);
            result.bib_entries_linked = merged.linked;
            result.bib_entries_unmatched = merged.added;
            events::log_pipeline_event(references_stage_log::kBibMerged,
                { { "paper", input.paper_id }, { "linked", merged.linked }, { "unmatched", merged.added },
                    { "total", result.references.size() } });
        }
    }

    // Both outcomes keep their NoSource defaults on this path.
    if (!source_read) {
        events::log_pipeline_event(events::pipeline_log::kReferencesNoSource, { { "paper", input.paper_id } });
        return result;
    }
    references_stage_write_file(folder_locks, result, input);
    // The connections follow the list in memory whatever became of the file,
    // so they reflect what this run found.
    references_stage_upsert(result, input);
    return result;
}

void add_references_stage_result(PipelineCounts& counts, std::string_view paper_id,
    ReferencesStageResult const& result)
{
    // Plain sums, so call this once per result; a second call would count the paper twice.
    counts.references_parsed += result.references_parsed;
    counts.bib_entries_parsed += result.bib_entries_parsed;
    counts.bib_entries_linked += result.bib_entries_linked;
    counts.bib_entries_unmatched += result.bib_entries_unmatched;
    counts.bib_entries_skipped += result.bib_entries_skipped;
    for (auto const& failure : result.failures)
        record_step_failure(counts, paper_id, failure.step, failure.error);
}

} // namespace quorval::pipeline
