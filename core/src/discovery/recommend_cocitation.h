// Co-citation recommendations: the works outside the library that several
// seeds cite, read from the index's citation rows, ranked, and described by
// the resolved reference records stored beside the seeds. No request leaves
// the program.
#pragma once

#include "base/error.h"
#include "discovery/recommend.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quorval::discovery {

/// The citation keys under which one OpenAlex work can stand for a cited
/// work, each once: the DOI key of `doi`, then the arXiv keys found in
/// `ids.arxiv`, `doi` and each location's `landing_page_url` and `pdf_url`
/// (only texts that mention "arxiv" in any case). None for a non-object.
[[nodiscard]] std::vector<std::string> work_citation_keys(Json const& work);

/// A co-citation row: the candidate's identity, label and year first; the
/// work (when it is an object) adds authors and abstract, and title and year
/// where the candidate has none.
[[nodiscard]] Recommendation cocitation_recommendation(RecommendationCandidate candidate, Json const* work,
    std::uint32_t seed_count);

/// The whole command past its argument record: trims the seeds (none
/// answers at once, with nothing opened), reads and ranks the candidates of
/// the universe's index at `root`, and resolves the ranked works from at
/// most three unread seeds' `openalex.json` each (smallest paper ids first).
/// Fails only with the index's text when it cannot be opened or read; a
/// failed seed lookup or file only leaves rows without work data.
/// `seedsWithData` is the seed count.
[[nodiscard]] Result<RecommendationResult> recommend_by_cocitation(std::filesystem::path const& root,
    std::span<std::string const> seed_ids, std::uint32_t limit);

} // namespace quorval::discovery
