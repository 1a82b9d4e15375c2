/*
 * Runs the Crossref match for one paper folder and reduces every ending to a CrossrefStageResult.
 * The metadata text becomes a PaperMeta, a stored DOI of the wrong form is dropped from it, and
 * find_crossref_match works on what is left. The record is written only when one came back, and
 * errors from reading, matching or writing all leave through crossref_stage_failed.
 */
#include "pipeline/crossref_stage.h"

#include "base/error.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "events/pipeline_log.h"
#include "pipeline/crossref_match.h"
#include "pipeline/metadata_views.h"
#include "records/identifiers.h"

#include <system_error>
#include <utility>

namespace quorval::pipeline {

namespace {

namespace crossref_stage_log = events::pipeline_log;

CrossrefStageResult crossref_stage_failed(std::string_view paper_id, std::string error)
{
    // Logged before `error` is moved into the result, which would leave nothing reliable to log.
    events::log_pipeline_event(crossref_stage_log::kCrossrefFetchFailed, { { "paper", paper_id }, { "error", error } });
    CrossrefStageResult result;
    result.outcome = CrossrefStageOutcome::Failed;
    result.failure = StageFailure { crossref_stage_log::kCrossrefFetchFailed.failed_step, std::move(error) };
    return result;
}

} // namespace

CrossrefStageResult run_crossref_stage_blocking(CrossrefStageInput const& input, net::HttpClient const& client,
    net::ServiceUrls const& urls, rt::Clock const& clock)
{
    auto text = read_metadata_yaml_text(input.paper_folder);
    if (!text)
        return crossref_stage_failed(input.paper_id, std::move(text).error());
    // A file that does not read as the paper's facts still lets the stage run:
    // with no DOI and no title it simply finds nothing.
    auto parsed = parse_paper_meta(*text);
    auto paper = parsed ? std::move(*parsed) : PaperMeta {};
    if (paper.doi) {
        auto const doi = trim_unicode_white_space(*paper.doi);
        // A blank DOI gives no warning; find_crossref_match skips it by itself.
        if (!doi.empty() && !records::starts_with_doi(doi)) {
            log::warn(events::kPipelineLogTarget, "crossref: stored DOI is not a DOI; searching by title instead",
                { { "paper", input.paper_id }, { "doi", doi } });
            paper.doi.reset();
        }
    }

    auto match = find_crossref_match(CrossrefLookup { urls, client, clock }, paper);
    if (!match)
        return crossref_stage_failed(input.paper_id, std::move(match).error());
    // Two layers: the outer one held no error, and the inner one is empty when nothing matched.
    // The default result already says NoMatch.
    if (!*match)
        return CrossrefStageResult {};

    // Written before the result is built, so Written is reported only once the file is in place.
    if (auto written = write_crossref_match(input.paper_folder, **match); !written)
        return crossref_stage_failed(input.paper_id, std::move(written).error());
    CrossrefStageResult result;
    result.outcome = CrossrefStageOutcome::Written;
    result.match_method = (*match)->match_method;
    return result;
}

} // namespace quorval::pipeline
