// The OpenAlex stage of the per-paper job: finds the paper's work in
// OpenAlex and stores it with the works it cites as `openalex.json`. Up to
// six strategies run in a fixed order, each only while nothing has matched:
// the DOI of `metadata.yaml`, the arXiv DOI built from the paper's arXiv id,
// OpenAlex's arXiv lookup, an arXiv search, the DOI the Crossref stage stored
// in `crossref.json`, and a search by title checked against title
// similarity, authors and year. Every step is logged, so the log of one paper
// tells which strategies ran and why candidates were turned down.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorval::net {
class HttpClient;
class ServiceUrls;
} // namespace quorval::net

namespace quorval::universe {
struct OpenAlexCreds;
}

namespace quorval::pipeline {

class OpenAlexWorksCache;

/// The lowest title similarity at which a fuzzy candidate is accepted.
inline constexpr double kOpenAlexFuzzyMinSimilarity = 0.92;

/// Matches the paper in `folder` against OpenAlex and, on a match, writes
/// `openalex.json` (see openalex_finish_match). True when a work matched and
/// the file was written, false when no strategy found one (nothing written).
/// Fails when `metadata.yaml` cannot be read ("read metadata.yaml: ..."),
/// when OpenAlex answers 429 or an answer cannot be read (the run stops at
/// once and writes nothing), or with the errors of openalex_finish_match.
/// Blocks until done.
[[nodiscard]] Result<bool> openalex_match_and_enrich(std::filesystem::path const& folder, OpenAlexWorksCache& cache,
    universe::OpenAlexCreds const& creds, net::HttpClient const& client, net::ServiceUrls const& urls);

/// Whether the trimmed text has the shape of an arXiv id: after a "/", five
/// or more digits ("hep-th/9901001"); without one, four digits, a "." and
/// four or more digits ("2301.01234", "2301.01234v3").
[[nodiscard]] bool looks_like_arxiv(std::string_view text);

/// The trimmed text without a trailing version: the part before the last
/// "v" when only digits follow it ("2301.01234v3" gives "2301.01234").
[[nodiscard]] std::string strip_arxiv_version(std::string_view text);

/// Whether a family-name key (author_family_key) of one of the paper's
/// authors equals that of one of the work's `authorships[].author.display_name`.
/// False when the paper has no authors with a key.
[[nodiscard]] bool openalex_authors_overlap(std::span<std::string const> paper_authors, Json const& work);

} // namespace quorval::pipeline
