// The DOI and Crossref stage of the per-paper job: reads the paper's
// `metadata.yaml`, runs the Crossref match (by DOI, by DOI content
// negotiation, then by a strict title search) and stores the record it finds
// as `crossref.json` beside the paper. A run that finds nothing leaves an
// earlier `crossref.json` as it was; a run that finds a record replaces it
// whole.
//
// The stage writes its own log records; the job counts the outcome and
// records the failed step the result hands back. It blocks on the network and
// the file system: run it on the blocking pool.
#pragma once

#include "pipeline/stage_failure.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::net {
class HttpClient;
class ServiceUrls;
} // namespace quorval::net

namespace quorval::rt {
class Clock;
}

namespace quorval::pipeline {

struct CrossrefStageInput {
    std::string_view paper_id; ///< For the log records.
    std::filesystem::path paper_folder;
};

enum class CrossrefStageOutcome {
    Written, ///< A record was found and `crossref.json` written: one more `crossrefFetched`.
    NoMatch, ///< Nothing matched (or the paper has neither DOI nor title); nothing written.
    Failed,  ///< The step failed; see CrossrefStageResult::failure.
};

struct CrossrefStageResult {
    CrossrefStageOutcome outcome = CrossrefStageOutcome::NoMatch;
    /// The method of the stored record ("doi", "doi-content-negotiation",
    /// "fuzzy-title-author-year"); empty unless written.
    std::string match_method;
    /// Only for Failed: step "crossref fetch failed" and the error, such as
    /// "read metadata.yaml: No such file or directory (os error 2)" or
    /// "crossref.json write: <cause>".
    std::optional<StageFailure> failure;

    friend bool operator==(CrossrefStageResult const&, CrossrefStageResult const&) = default;
};

/// Runs the stage on the paper folder. `metadata.yaml` is required (missing,
/// unreadable or not UTF-8 fails the step) but a text that does not read as
/// the paper's facts is treated as a paper with no title, DOI, authors or
/// dates. A stored DOI that does not begin with a DOI ("10.1000/...") is not
/// asked for (a warning names it): the paper is searched by title as a paper
/// without a DOI is. Network errors, non-2xx answers and bodies that are not JSON count
/// as nothing found (logged as warnings by the clients); a body that cannot be
/// read and a failed write fail the step, logged at error level as
/// "crossref fetch failed" with `paper` and `error`.
/// `client` is the batch's Crossref client (fetch::crossref_http_client).
[[nodiscard]] CrossrefStageResult run_crossref_stage_blocking(CrossrefStageInput const& input,
    net::HttpClient const& client, net::ServiceUrls const& urls, rt::Clock const& clock);

} // namespace quorval::pipeline
