#include "events/pipeline_progress.h"

#include "base/json_value.h"
#include "events/event_sink.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval::events {

std::string_view pipeline_phase_name(PipelinePhase phase)
{
    switch (phase) {
    case PipelinePhase::ArxivSource:
        return "arxivSource";
    case PipelinePhase::ArxivHtml:
        return "arxivHtml";
    case PipelinePhase::Text:
        return "text";
    case PipelinePhase::References:
        return "references";
    case PipelinePhase::Crossref:
        return "crossref";
    case PipelinePhase::OpenAlex:
        return "openAlex";
    case PipelinePhase::AutoTag:
        return "autoTag";
    case PipelinePhase::Compress:
        return "compress";
    case PipelinePhase::Reindex:
        return "reindex";
    case PipelinePhase::Externals:
        return "externals";
    case PipelinePhase::Done:
        return "done";
    }
    std::unreachable();
}

Json to_json(PipelineProgress const& progress)
{
    Json out = Json::object();
    out["batchId"] = progress.batch_id;
    out["phase"] = pipeline_phase_name(progress.phase);
    out["paperId"] = json::value_or_null(progress.paper_id);
    out["completed"] = progress.completed;
    out["total"] = progress.total;
    return out;
}

PaperProgressReporter::PaperProgressReporter(EventSink& sink, std::uint64_t batch_id, std::string const& paper_id,
    std::uint64_t total)
    : m_sink(&sink)
    , m_batch_id(batch_id)
    , m_paper_id(&paper_id)
    , m_total(total)
{
}

void PaperProgressReporter::operator()(PipelinePhase phase, std::uint64_t completed) const
{
    PipelineProgress const progress {
        .batch_id = m_batch_id,
        .phase = phase,
        .paper_id = *m_paper_id,
        .completed = completed,
        .total = m_total,
    };
    emit_core_event(*m_sink, kPipelineProgressEvent, progress);
}

void emit_batch_progress(EventSink& sink, std::uint64_t batch_id, PipelinePhase phase, std::uint64_t total)
{
    PipelineProgress const progress {
        .batch_id = batch_id,
        .phase = phase,
        .paper_id = std::nullopt,
        .completed = total,
        .total = total,
    };
    emit_core_event(sink, kPipelineProgressEvent, progress);
}

} // namespace quorval::events
