// The "pipeline:progress" event: which step of a reprocess batch is about to
// run for which paper, and how far the batch has got.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::events {

class EventSink;

/// In the order the per-paper job runs its steps; "externals" and "done"
/// belong to the batch itself.
enum class PipelinePhase : std::uint8_t {
    ArxivSource,
    ArxivHtml,
    Text,
    References,
    Crossref,
    OpenAlex,
    AutoTag,
    Compress,
    Reindex,
    Externals,
    Done,
};

/// "arxivSource", "arxivHtml", "text", "references", "crossref", "openAlex",
/// "autoTag", "compress", "reindex", "externals" or "done".
std::string_view pipeline_phase_name(PipelinePhase);

struct PipelineProgress {
    std::uint64_t batch_id = 0;
    PipelinePhase phase = PipelinePhase::ArxivSource;
    std::optional<std::string> paper_id; ///< Absent for the batch's own reports; written as null.
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
};

/// Keys `batchId`, `phase`, `paperId` (null when absent, never left out),
/// `completed` and `total`.
[[nodiscard]] Json to_json(PipelineProgress const& progress);

/// The per-paper job's reporter for one paper. It holds the paper id by
/// reference: the job moves a paper to a new id midway, and later reports
/// must carry the new one. The sink and the id must outlive the reporter.
class PaperProgressReporter {
public:
    PaperProgressReporter(EventSink& sink, std::uint64_t batch_id, std::string const& paper_id, std::uint64_t total);
    PaperProgressReporter(EventSink&, std::uint64_t, std::string&&, std::uint64_t) = delete;

    /// Emits `phase` for the paper; `completed` is the batch's count of
    /// finished papers at the moment of the call.
    void operator()(PipelinePhase phase, std::uint64_t completed) const;

private:
    EventSink* m_sink;
    std::uint64_t m_batch_id;
    std::string const* m_paper_id;
    std::uint64_t m_total;
};

/// A report of the batch itself ("externals", "done"): no paper, and
/// `completed` equal to `total`.
void emit_batch_progress(EventSink& sink, std::uint64_t batch_id, PipelinePhase phase, std::uint64_t total);

} // namespace quorval::events
