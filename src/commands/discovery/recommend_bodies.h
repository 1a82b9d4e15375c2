// The two recommendation commands that reach OpenAlex, without their command
// shell: citation chasing asks OpenAlex for the works citing each seed's
// matched work; related works ranks the works the seeds' stored records list
// as related and, when asked, fetches the records of those the stored files
// do not describe. Both read the seeds' `openalex.json` inside `root` only.
//
// They block the calling thread for the index, the files and each request
// (one at a time, each within 30 s): run them on the blocking pool.
#pragma once

#include "base/error.h"
#include "discovery/recommend.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace quorval {

struct AppServices;

/// The citing works a seed may contribute when the caller names no number,
/// and the most.
inline constexpr std::uint32_t kCitingWorksPerSeedDefault = 50;
inline constexpr std::uint32_t kCitingWorksPerSeedMax = 200;

/// Fails with the seed lookup's text, or, when no row results and OpenAlex
/// refused a request with 429, with that answer's sentence. Any other
/// OpenAlex failure only ends or drops a seed's pages.
[[nodiscard]] Result<discovery::RecommendationResult> recommend_by_citation_chasing_body(
    AppServices const& services, std::filesystem::path const& root, std::span<std::string const> seed_ids,
    std::uint32_t limit, std::uint32_t per_seed);

enum class EnrichRows : bool { No, Yes };

/// Fails only with the seed lookup's text. Without enrichment nothing is
/// sent; with it, one request per ranked row that no seed's resolved
/// references describe, failures dropped.
[[nodiscard]] Result<discovery::RecommendationResult> recommend_by_related_works_body(AppServices const& services,
    std::filesystem::path const& root, std::span<std::string const> seed_ids, std::uint32_t limit, EnrichRows enrich);

} // namespace quorval
