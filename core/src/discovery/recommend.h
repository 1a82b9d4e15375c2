// The frame the three recommendation commands share: the seed list, the
// candidate record and its OpenAlex work key, the ranking that picks the
// rows, the rows built from candidates and OpenAlex work records, and the
// answer. Citation chasing and related works find their candidates through
// OpenAlex; co-citation reads them from the index (recommend_cocitation.h).
#pragma once

#include "base/json.h"
#include "base/json_record_fields.h"
#include "db/recommendation_queries.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorval::discovery {

using db::RecommendationCandidate;
using db::SeedFolder;

/// The rows a command answers when the caller names no limit, and the most.
inline constexpr std::uint32_t kRecommendDefaultLimit = 20;
inline constexpr std::uint32_t kRecommendMaxLimit = 100;

/// One row of a recommendation answer.
struct Recommendation {
    std::string canonical_id;
    std::string kind;
    std::string value;
    std::optional<std::string> title;
    std::vector<std::string> authors;
    std::optional<std::int32_t> year;
    std::optional<std::string> abstract;
    std::uint32_t strength = 0;
    std::uint32_t seed_count = 0;
    std::vector<std::string> citing_paper_ids;

    friend bool operator==(Recommendation const&, Recommendation const&) = default;
};

/// The answer of the three commands.
struct RecommendationResult {
    std::uint32_t seed_count = 0;
    std::uint32_t seeds_with_data = 0;
    std::vector<Recommendation> rows;
};

/// Every seed id trimmed of White_Space, blank ones dropped; order and
/// repeats kept.
[[nodiscard]] std::vector<std::string> normalize_seed_ids(std::span<std::string const> seed_ids);

/// `limit` within 1..100.
[[nodiscard]] std::uint32_t clamp_recommend_limit(std::uint32_t limit);

/// The short form of an OpenAlex work id: the trimmed text after its last
/// "/" when that is at least two bytes and starts with "W" ("W123" from the
/// URL form and from the bare id); nothing otherwise ("W", "w1", "A1", a
/// URL ending in "/").
[[nodiscard]] std::optional<std::string> openalex_work_key(std::string_view id);

/// `canonical_id` without one leading "arxiv:", "doi:" or "openalex:"
/// (tried in that order); other texts whole.
[[nodiscard]] std::string_view candidate_lookup_key(std::string_view canonical_id);

/// OpenAlex work records by work key; the first record stored under a key
/// stays (use try_emplace).
using WorksByKey = std::unordered_map<std::string, Json>;

/// The row of a candidate found through OpenAlex. `work` counts only when it
/// is an object: its title (`title`, or `display_name` when there is no
/// `title` key; a non-string gives none), authors, year (else the
/// candidate's), abstract and identity (the arXiv id of `ids.arxiv`, else the
/// DOI, else "openalex:" + `key`). Without a work the row has the "openalex"
/// identity, the candidate's year and no title.
[[nodiscard]] Recommendation build_recommendation(std::string_view key, RecommendationCandidate candidate,
    Json const* work, std::uint32_t seed_count);

/// build_recommendation of each ranked candidate, in order, with the work
/// stored under its lookup key.
[[nodiscard]] std::vector<Recommendation> recommendations_from_candidates(
    std::vector<RecommendationCandidate> ranked, WorksByKey const& works, std::uint32_t seed_count);

/// Picks at most `limit` candidates, best first, greedily: each pick takes
/// the best of 0.75 × base − 0.25 × (the largest Jaccard overlap of its seeds
/// with a row picked before), where base is 0.85 × strength / the largest
/// strength + 0.15 × the year's place between the oldest and newest year.
/// Scores within 1e-12 tie; the greater strength, then the byte-wise smaller
/// canonical id wins a tie. Each candidate keeps its largest overlap so far
/// and updates it against the newest pick only, so the ranking costs k × n
/// overlaps for k picks among n candidates.
[[nodiscard]] std::vector<RecommendationCandidate> rank_recommendations(
    std::vector<RecommendationCandidate> candidates, std::uint32_t limit);

/// The same ranking computed as it reads: every pick compares each candidate
/// with every row picked so far (k² × n overlaps). Gives the same picks as
/// rank_recommendations; kept as the reference it is checked against.
[[nodiscard]] std::vector<RecommendationCandidate> rank_recommendations_against_every_pick(
    std::vector<RecommendationCandidate> candidates, std::uint32_t limit);

} // namespace quorval::discovery

namespace quorval::json {

/// An absent title, year or abstract is left out.
template <>
struct Record<discovery::Recommendation> {
    static constexpr auto description = describe<discovery::Recommendation>("Recommendation", ArrayForm::Refused,
        field("canonicalId", &discovery::Recommendation::canonical_id), field("kind", &discovery::Recommendation::kind),
        field("value", &discovery::Recommendation::value),
        field("title", &discovery::Recommendation::title, Written::WhenSet),
        field("authors", &discovery::Recommendation::authors),
        field("year", &discovery::Recommendation::year, Written::WhenSet),
        field("abstract_", &discovery::Recommendation::abstract, Written::WhenSet),
        field("strength", &discovery::Recommendation::strength),
        field("seedCount", &discovery::Recommendation::seed_count),
        field("citingPaperIds", &discovery::Recommendation::citing_paper_ids));
};

template <>
struct Record<discovery::RecommendationResult> {
    static constexpr auto description = describe<discovery::RecommendationResult>("RecommendationResult",
        ArrayForm::Refused, field("seedCount", &discovery::RecommendationResult::seed_count),
        field("seedsWithData", &discovery::RecommendationResult::seeds_with_data),
        field("rows", &discovery::RecommendationResult::rows));
};

} // namespace quorval::json
