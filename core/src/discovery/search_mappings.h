// The answers of the Crossref, OpenAlex and Semantic Scholar searches turned
// into hits. Each mapper takes one record of the service's answer as JSON and
// gives a hit, or nothing when the record cannot stand for a paper (no title,
// no identifier the service requires); such records are left out of a list,
// never an error. The OpenAlex mapper is also what the rising-works feed, an
// author's works and discovery use for every OpenAlex work they list.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "discovery/search_hit.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::discovery {

/// A Crossref work: the first `title` (non-empty), the `DOI` (non-empty, as
/// written), the first year of `issued.date-parts`, the authors, the
/// `abstract` with its markup dropped and trimmed (present, maybe empty, when
/// it is a string), and `URL` or else the resolver link of the DOI.
[[nodiscard]] std::optional<SearchHit> crossref_item_to_hit(Json const& item);

/// The names of a Crossref `author` array, in order: "given family", or
/// whichever of the two is not empty; elements that are not objects, or have
/// neither, give nothing (an organisation with only a `name`, for one).
[[nodiscard]] std::vector<std::string> crossref_author_names(Json const& authors);

/// An OpenAlex work: `title` (or `display_name` when the work has no `title`
/// key), the DOI without its resolver prefix, the arXiv id of `ids.arxiv`
/// without its version, the year, the authorships' display names and the
/// abstract rebuilt from the inverted index. Identified by the arXiv id, else
/// the DOI, else nothing (empty identity, still a hit).
[[nodiscard]] std::optional<SearchHit> openalex_work_to_hit(Json const& work);

/// A Semantic Scholar paper: identified by its arXiv id (as the service
/// writes it), else its DOI, else its paper id (kind "ss"); no hit without a
/// title or any of them. The link is the open-access PDF, else the arXiv
/// abstract page, else the resolver link.
[[nodiscard]] std::optional<SearchHit> semantic_scholar_paper_to_hit(Json const& paper);

/// The hits of a Crossref search answer: `message.items`, in order.
[[nodiscard]] std::vector<SearchHit> crossref_answer_hits(Json const& answer);
/// The hits of an OpenAlex list answer: `results`, in order.
[[nodiscard]] std::vector<SearchHit> openalex_answer_hits(Json const& answer);
/// The hits of a Semantic Scholar search answer: `data`, in order.
[[nodiscard]] std::vector<SearchHit> semantic_scholar_answer_hits(Json const& answer);

/// The same from the answer's text: a text that is not JSON fails with the
/// JSON reader's sentence (with its line and column).
[[nodiscard]] Result<std::vector<SearchHit>> parse_crossref_answer(std::string_view body);
[[nodiscard]] Result<std::vector<SearchHit>> parse_openalex_answer(std::string_view body);
[[nodiscard]] Result<std::vector<SearchHit>> parse_semantic_scholar_answer(std::string_view body);

} // namespace quorval::discovery
