/*
 * Counts failed steps, sums one paper's counters into a batch's totals and turns counters into
 * JSON. Two constant tables pair a JSON key with a pointer to a counter member, and both the
 * summing and the JSON output loop over them, so a new counter needs one row to take part in both.
 * The number of failures and the list describing them are kept apart, because only the list is cut
 * off at kMaxFailureDetails.
 */
#include "pipeline/paper_job.h"

#include "base/json_record.h"

#include <initializer_list>
#include <limits>
#include <span>

namespace quorval::pipeline {

namespace {

// The counters in the answer's order, each with its key. The failed-step
// list sits between `failures` and `papersMigratedToUuid` and is written
// apart.
struct PaperJobCounter {
    std::string_view key;
    std::uint64_t PipelineCounts::*member;
};

constexpr PaperJobCounter kPaperJobCountersBeforeDetails[] = {
    { "textsExtracted", &PipelineCounts::texts_extracted },
    { "figuresExtracted", &PipelineCounts::figures_extracted },
    { "referencesParsed", &PipelineCounts::references_parsed },
    { "crossrefFetched", &PipelineCounts::crossref_fetched },
    { "openalexFetched", &PipelineCounts::openalex_fetched },
    { "metadataBackfilled", &PipelineCounts::metadata_backfilled },
    { "autoTagsUpdated", &PipelineCounts::auto_tags_updated },
    { "externalsTracked", &PipelineCounts::externals_tracked },
    { "sqliteIndexed", &PipelineCounts::sqlite_indexed },
    { "sqliteFulltextChars", &PipelineCounts::sqlite_fulltext_chars },
    { "arxivHtmlUsed", &PipelineCounts::arxiv_html_used },
    { "sourceArchivesDownloaded", &PipelineCounts::source_archives_downloaded },
    { "sourceFiguresUsed", &PipelineCounts::source_figures_used },
    { "bibEntriesParsed", &PipelineCounts::bib_entries_parsed },
    { "bibEntriesLinked", &PipelineCounts::bib_entries_linked },
    { "bibEntriesUnmatched", &PipelineCounts::bib_entries_unmatched },
    { "bibEntriesSkipped", &PipelineCounts::bib_entries_skipped },
    { "openalexRefsMerged", &PipelineCounts::openalex_refs_merged },
    { "failures", &PipelineCounts::failures },
};

constexpr PaperJobCounter kPaperJobCountersAfterDetails[] = {
    { "papersMigratedToUuid", &PipelineCounts::papers_migrated_to_uuid },
    { "pdfsRedownloaded", &PipelineCounts::pdfs_redownloaded },
    { "pdfsCompressed", &PipelineCounts::pdfs_compressed },
    { "pdfBytesSaved", &PipelineCounts::pdf_bytes_saved },
};

std::uint64_t paper_job_saturating_add(std::uint64_t a, std::uint64_t b)
{
    // Comparing `b` with the room left above `a` avoids computing a sum that could wrap. With `a`
    // two below the maximum, `b` = 2 gives the maximum exactly and `b` = 3 stops there instead of
    // becoming 0.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

} // namespace

void record_step_failure(PipelineCounts& counts, std::optional<std::string_view> paper_id, std::string_view step,
    std::string_view error)
{
    counts.failures = paper_job_saturating_add(counts.failures, 1);
    if (counts.failure_details.size() < kMaxFailureDetails) {
        // The views are copied into owned strings, so the record can outlive the caller's buffers.
        counts.failure_details.push_back(StepFailure {
            paper_id ? std::optional<std::string>(*paper_id) : std::nullopt, std::string(step), std::string(error) });
    }
}

void add_paper_counts(PipelineCounts& totals, PipelineCounts const& paper)
{
    for (std::span<PaperJobCounter const> const table :
        { std::span<PaperJobCounter const>(kPaperJobCountersBeforeDetails),
            std::span<PaperJobCounter const>(kPaperJobCountersAfterDetails) }) {
        for (auto const& counter : table) {
            // The row is in the table for the JSON output's sake and has to be passed over when
            // summing.
            if (counter.member != &PipelineCounts::externals_tracked) {
                totals.*counter.member = paper_job_saturating_add(totals.*counter.member, paper.*counter.member);
            }
        }
    }
    // `failures` was already added as a table row above, so copying the details must not count
    // them again. With 18 listed in the totals and 5 in the paper, the first 2 are copied and 3
    // are dropped.
    for (auto const& failure : paper.failure_details) {
        if (totals.failure_details.size() >= kMaxFailureDetails) {
            break;
        }
        totals.failure_details.push_back(failure);
    }
}

Json pipeline_counts_to_json(PipelineCounts const& counts)
{
    Json out = Json::object();
    for (auto const& counter : kPaperJobCountersBeforeDetails) {
        out[std::string(counter.key)] = counts.*counter.member;
    }
    Json details = Json::array();
    for (auto const& failure : counts.failure_details) {
        details.push_back(json::encode(failure));
    }
    out["failureDetails"] = std::move(details);
    for (auto const& counter : kPaperJobCountersAfterDetails) {
        out[std::string(counter.key)] = counts.*counter.member;
    }
    return out;
}

} // namespace quorval::pipeline
