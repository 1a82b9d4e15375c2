// The records a reprocessing batch and its per-paper jobs share: the step
// switches of a batch, the counters of one paper's run (summed into the
// batch's totals), and the failed steps those counters list. Every stage of
// the job writes into a run's counters; a failing stage is recorded here and
// the job goes on.
#pragma once

#include "base/json.h"
#include "base/json_record_fields.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::pipeline {

/// The step switches of a batch. Absent keys take these defaults: every step
/// off except reading the arXiv HTML version when there is one.
struct ReprocessOptions {
    bool text = false;
    bool figures = false; ///< Accepted and carried; no step reads it.
    bool references = false;
    bool crossref = false;
    bool openalex = false;
    bool auto_tag = false;
    bool prefer_arxiv_html = true;
    bool download_source = false;
    bool compress = false;

    friend bool operator==(ReprocessOptions const&, ReprocessOptions const&) = default;
};

/// One failed step: the paper it ran for (none for the batch's own steps),
/// the step's failure text and the error's text.
struct StepFailure {
    std::optional<std::string> paper_id;
    std::string step;
    std::string error;

    friend bool operator==(StepFailure const&, StepFailure const&) = default;
};

/// A run lists at most this many failed steps, and so does a batch; the
/// `failures` counter counts them all.
inline constexpr std::size_t kMaxFailureDetails = 20;

/// The counters of one paper's run, and, summed, of a batch.
struct PipelineCounts {
    std::uint64_t texts_extracted = 0;
    std::uint64_t figures_extracted = 0; ///< No step counts it; stays 0.
    std::uint64_t references_parsed = 0;
    std::uint64_t crossref_fetched = 0;
    std::uint64_t openalex_fetched = 0;
    std::uint64_t metadata_backfilled = 0;
    std::uint64_t auto_tags_updated = 0;
    std::uint64_t externals_tracked = 0; ///< Set by the batch after its connection rebuild; never summed.
    std::uint64_t sqlite_indexed = 0;
    std::uint64_t sqlite_fulltext_chars = 0;
    std::uint64_t arxiv_html_used = 0;
    std::uint64_t source_archives_downloaded = 0;
    std::uint64_t source_figures_used = 0; ///< No step counts it; stays 0.
    std::uint64_t bib_entries_parsed = 0;
    std::uint64_t bib_entries_linked = 0;
    std::uint64_t bib_entries_unmatched = 0;
    std::uint64_t bib_entries_skipped = 0;
    std::uint64_t openalex_refs_merged = 0;
    std::uint64_t failures = 0;
    std::vector<StepFailure> failure_details; ///< At most kMaxFailureDetails.
    std::uint64_t papers_migrated_to_uuid = 0;
    std::uint64_t pdfs_redownloaded = 0;
    std::uint64_t pdfs_compressed = 0;
    std::uint64_t pdf_bytes_saved = 0;

    friend bool operator==(PipelineCounts const&, PipelineCounts const&) = default;
};

/// Counts one failed step: `failures` grows by one, and the step is listed
/// while fewer than kMaxFailureDetails are.
void record_step_failure(PipelineCounts& counts, std::optional<std::string_view> paper_id, std::string_view step,
    std::string_view error);

/// Adds a finished paper's counters into the batch's totals: every counter
/// but `externals_tracked`, and the paper's failed steps until the batch
/// lists kMaxFailureDetails. Counters stop at their maximum rather than wrap.
void add_paper_counts(PipelineCounts& totals, PipelineCounts const& paper);

/// The camelCase object of the batch's answer, every key always present, in
/// the order textsExtracted ... pdfBytesSaved.
[[nodiscard]] Json pipeline_counts_to_json(PipelineCounts const& counts);

} // namespace quorval::pipeline

namespace quorval::json {

/// Every key optional; a value that is not a boolean, or a key given twice,
/// makes the options unreadable; unknown keys are skipped.
template <>
struct Record<pipeline::ReprocessOptions> {
    static constexpr auto description = describe<pipeline::ReprocessOptions>("ReprocessOptions", ArrayForm::Allowed,
        field("text", &pipeline::ReprocessOptions::text, WhenAbsent::KeepDefault),
        field("figures", &pipeline::ReprocessOptions::figures, WhenAbsent::KeepDefault),
        field("references", &pipeline::ReprocessOptions::references, WhenAbsent::KeepDefault),
        field("crossref", &pipeline::ReprocessOptions::crossref, WhenAbsent::KeepDefault),
        field("openalex", &pipeline::ReprocessOptions::openalex, WhenAbsent::KeepDefault),
        field("autoTag", &pipeline::ReprocessOptions::auto_tag, WhenAbsent::KeepDefault),
        field("preferArxivHtml", &pipeline::ReprocessOptions::prefer_arxiv_html, WhenAbsent::KeepDefault),
        field("downloadSource", &pipeline::ReprocessOptions::download_source, WhenAbsent::KeepDefault),
        field("compress", &pipeline::ReprocessOptions::compress, WhenAbsent::KeepDefault));
};

/// `paperId` (null for a failure of the batch itself), `step`, `error`.
template <>
struct Record<pipeline::StepFailure> {
    static constexpr auto description = describe<pipeline::StepFailure>("StepFailure", ArrayForm::Allowed,
        field("paperId", &pipeline::StepFailure::paper_id), field("step", &pipeline::StepFailure::step),
        field("error", &pipeline::StepFailure::error));
};

} // namespace quorval::json
