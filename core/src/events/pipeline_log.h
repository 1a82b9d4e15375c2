// The log records of the reprocess pipeline: every record the per-paper job
// and the batch write, with its level, fixed message and, for the failures
// that count against a run, the step text its StepFailure carries. Keeping
// them in one table keeps the messages and step texts from drifting apart.
#pragma once

#include "base/log.h"

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorval::events {

inline constexpr std::string_view kPipelineLogTarget = "orvantis_core::pipeline";

struct PipelineLogEvent {
    log::Level level;
    std::string_view message;
    /// The step text of the StepFailure recorded with this record; empty for
    /// records that are not counted as a failure.
    std::string_view failed_step;

    constexpr bool counted() const { return !failed_step.empty(); }
};

namespace pipeline_log {

using log::Level;

// The per-paper job, in the order of its stages. Fields are given by the caller:
// `paper` and `error` for every failure, the others as each record's name says.
inline constexpr PipelineLogEvent kRedownloadFailed { Level::Error, "redownload step failed", "redownload step failed" };
// The arXiv source fetch's own attempts; the job writes the stage's outcome.
inline constexpr PipelineLogEvent kArxivSourceNetworkError { Level::Warn, "arxiv-src network error; retrying if attempts remain", {} }; // error, url, attempt
inline constexpr PipelineLogEvent kArxivSourceClientError { Level::Warn, "arxiv-src client error; treating as no source", {} }; // status, url
inline constexpr PipelineLogEvent kArxivSourceBodyReadFailed { Level::Warn, "arxiv-src body read failed; retrying if attempts remain", {} }; // error, url, attempt
inline constexpr PipelineLogEvent kArxivSourceNon2xx { Level::Warn, "arxiv-src non-2xx; retrying if attempts remain", {} }; // status, url, attempt
inline constexpr PipelineLogEvent kArxivSourceGaveUp { Level::Warn, "arxiv-src gave up after retries; no source downloaded", {} }; // url, attempts
inline constexpr PipelineLogEvent kArxivSourceMissing { Level::Debug, "arxiv-src: no source archive available", {} };
inline constexpr PipelineLogEvent kArxivSourceFetchFailed { Level::Warn, "arxiv-src fetch failed", {} };
inline constexpr PipelineLogEvent kArxivSourceUnpacked { Level::Info, "arxiv-src: unpacked", {} }; // paper, arxiv_id
// The OpenReview source fetch's own attempts.
inline constexpr PipelineLogEvent kOpenreviewSourceMetaFailed { Level::Warn, "openreview-src meta fetch failed", {} }; // error
inline constexpr PipelineLogEvent kOpenreviewSourceNoAttachments { Level::Debug, "openreview-src: no attachments to try", {} }; // id
inline constexpr PipelineLogEvent kOpenreviewSourceUnavailable { Level::Debug, "openreview-src: attachment unavailable", {} }; // code
inline constexpr PipelineLogEvent kOpenreviewSourceNotArchive { Level::Debug, "openreview-src: attachment not a usable archive", {} }; // id, name
inline constexpr PipelineLogEvent kOpenreviewSourceAttachmentUnpacked { Level::Info, "openreview-src: unpacked", {} }; // id, name
inline constexpr PipelineLogEvent kOpenreviewSourceAttemptFailed { Level::Warn, "openreview-src: attempt failed", {} }; // id, name, error
inline constexpr PipelineLogEvent kOpenreviewSourceMissing { Level::Debug, "openreview-src: no source archive available", {} };
inline constexpr PipelineLogEvent kOpenreviewSourceUnpacked { Level::Info, "openreview-src: unpacked", {} }; // paper, openreview_id
inline constexpr PipelineLogEvent kArxivHtmlMissing { Level::Debug, "arxiv-html: no HTML version, falling back to PDF", {} };
inline constexpr PipelineLogEvent kArxivHtmlFetchFailed { Level::Warn, "arxiv-html fetch failed; falling back to PDF", {} };
/// Writing fulltext.txt from the HTML text, the PDF text or a document's text.
inline constexpr PipelineLogEvent kFulltextWriteFailed { Level::Error, "fulltext write failed", "fulltext write failed" };
inline constexpr PipelineLogEvent kArxivHtmlUsed { Level::Info, "arxiv-html: used HTML version for fulltext/references", {} }; // paper, arxiv_id, version
inline constexpr PipelineLogEvent kFulltextExtractFailed { Level::Error, "fulltext extract failed", "fulltext extract failed" };
/// The one record whose step text differs from its message.
inline constexpr PipelineLogEvent kDocumentTextExtractFailed { Level::Error, "document text extract failed", "fulltext extract failed" };
inline constexpr PipelineLogEvent kBibMerged { Level::Info, "bib: merged into references.json", {} }; // paper, linked, unmatched, total
// Neither is a failed step: the first means there was nothing to act on, the
// second that the batch already logged and counted its failed snapshot.
inline constexpr PipelineLogEvent kReferencesNoSource {
    Level::Info, "references: no reference source read; references.json and connections left as they were", {}
}; // paper
inline constexpr PipelineLogEvent kConnectionsUpsertSkipped {
    Level::Warn, "connections upsert skipped: no library index snapshot", {}
}; // paper
inline constexpr PipelineLogEvent kReferencesSerializeFailed { Level::Error, "references serialize failed", "references serialize failed" };
inline constexpr PipelineLogEvent kReferencesWriteFailed { Level::Error, "references.json write failed", "references.json write failed" };
inline constexpr PipelineLogEvent kConnectionsUpsertFailed { Level::Error, "connections upsert failed", "connections upsert failed" };
inline constexpr PipelineLogEvent kCrossrefFetchFailed { Level::Error, "crossref fetch failed", "crossref fetch failed" };
/// Written only when at least one reference was added.
inline constexpr PipelineLogEvent kOpenalexRefsMerged { Level::Info, "openalex: merged hydrated refs into references.json", {} }; // paper, added
inline constexpr PipelineLogEvent kOpenalexRefsMergeFailed { Level::Error, "openalex refs merge failed", "openalex refs merge failed" };
inline constexpr PipelineLogEvent kOpenalexFetchFailed { Level::Error, "openalex fetch failed", "openalex fetch failed" };
inline constexpr PipelineLogEvent kMetadataBackfilled { Level::Info, "metadata.yaml backfilled from sidecars", {} };
inline constexpr PipelineLogEvent kMetadataBackfillFailed { Level::Error, "metadata backfill failed", "metadata backfill failed" };
inline constexpr PipelineLogEvent kAutoTagFailed { Level::Error, "auto-tag failed", "auto-tag failed" };
inline constexpr PipelineLogEvent kPdfCompressShrank { Level::Info, "pdf compress: shrank", {} }; // paper, original, new, images
inline constexpr PipelineLogEvent kPdfCompressSkipped { Level::Warn, "pdf compress skipped", {} };
inline constexpr PipelineLogEvent kReindexFailed { Level::Error, "reindex failed", "reindex failed" };
inline constexpr PipelineLogEvent kUuidMigrated { Level::Info, "uuid-migrate: paper migrated to UUID folder", {} }; // old_id, new_id, inbound_rewrites
inline constexpr PipelineLogEvent kUuidLinksRewriteFailed { Level::Warn, "uuid-migrate: failed to rewrite inbound links.yaml", {} }; // paper, folder, error
inline constexpr PipelineLogEvent kUuidMigrateFailed { Level::Error, "uuid-migrate failed", "uuid-migrate failed" };

// The per-paper task around the job.
inline constexpr PipelineLogEvent kPaperRetry { Level::Warn, "pipeline: paper finished with failures; retrying once", {} }; // paper, failures

// The batch. Its failures carry no paper.
inline constexpr PipelineLogEvent kTextWithoutPdf {
    Level::Warn, "reprocess: text requested but no PDF on disk; skipping text for these, running all other steps", {}
}; // papers

inline constexpr PipelineLogEvent kLibrarySnapshotFailed {
    Level::Error, "library index snapshot failed; per-paper connections upserts will be skipped", {}
};
inline constexpr PipelineLogEvent kConnectionsRebuildFailed {
    Level::Error, "rebuild_connections_from_disk failed", "connections rebuild failed"
};
inline constexpr PipelineLogEvent kMarkStaleFailed { Level::Warn, "could not mark connections stale after a cancelled batch", {} };

} // namespace pipeline_log

/// Writes the record under the pipeline's log target.
void log_pipeline_event(PipelineLogEvent const& event, std::initializer_list<log::Field> fields);

/// The context of a failed backfill write: "metadata.yaml backfill write: " + cause.
[[nodiscard]] std::string metadata_backfill_write_error(std::string_view cause);

/// The error of a failed rename in the job: "rename <from> → <to>: <cause>".
[[nodiscard]] std::string rename_error(std::filesystem::path const& from, std::filesystem::path const& to,
    std::string_view cause);
/// The same for the job's rename of a PDF: "rename pdf <from> → <to>: <cause>".
[[nodiscard]] std::string rename_pdf_error(std::filesystem::path const& from, std::filesystem::path const& to,
    std::string_view cause);

} // namespace quorval::events
