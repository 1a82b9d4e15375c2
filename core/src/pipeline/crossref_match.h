// Linking a paper to its Crossref work: by its DOI at Crossref, then by DOI
// content negotiation at the resolver, then by a bibliographic search accepted
// only on a close title, a shared author family name and a near year; and the
// `crossref.json` record that keeps the link beside the paper.
//
// This header carries <nlohmann/json.hpp> for the record's message; only the
// per-paper job and its tests include it.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "pipeline/metadata_views.h"

#include <nlohmann/json.hpp>

#include <cstdint>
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

/// The file name of the record in a paper folder.
inline constexpr std::string_view kCrossrefMatchFileName = "crossref.json";
/// The lowest title similarity a search hit may have.
inline constexpr double kCrossrefMinTitleSimilarity = 0.92;

inline constexpr std::string_view kCrossrefMethodDoi = "doi";
inline constexpr std::string_view kCrossrefMethodContentNegotiation = "doi-content-negotiation";
inline constexpr std::string_view kCrossrefMethodFuzzy = "fuzzy-title-author-year";

/// The record of `crossref.json`, its members in the file's key order.
struct CrossrefMatch {
    std::uint32_t version = 1;
    std::string fetched_at;                 ///< "2024-03-05T07:08:09Z".
    std::string match_method;               ///< One of the kCrossrefMethod names.
    std::optional<double> match_confidence; ///< Only for the fuzzy method.
    std::string matched_doi;
    Json message; ///< The work as received, its object keys in byte order.

    friend bool operator==(CrossrefMatch const&, CrossrefMatch const&) = default;
};

/// The record as JSON: keys in declared order, `match_confidence` left out
/// when absent.
[[nodiscard]] Json crossref_match_to_json(CrossrefMatch const& match);

/// The text of `crossref.json`: two-space pretty JSON, no final line break.
[[nodiscard]] std::string crossref_match_text(CrossrefMatch const& match);

/// Replaces `crossref.json` in `paper_folder` as a whole through the atomic
/// write. Fails with "crossref.json write: <cause>".
[[nodiscard]] Result<void> write_crossref_match(std::filesystem::path const& paper_folder, CrossrefMatch const& match);

/// A title similarity as stored: rounded half away from zero to four
/// decimals (0.923456 gives 0.9235).
[[nodiscard]] double crossref_match_confidence(double similarity);

/// Where the chain asks and through which client.
struct CrossrefLookup {
    net::ServiceUrls const& urls;
    net::HttpClient const& client; ///< See fetch::crossref_http_client.
    rt::Clock const& clock;          ///< For `fetched_at`.
};

/// Finds the paper's Crossref work: with a DOI (trimmed, not empty) the work
/// by DOI at Crossref, else the resolver's CSL record by content
/// negotiation; then, with a title, the bibliographic search's best hit that
/// scores at least 0.92, shares an author family name, lies within a year of
/// the paper's year when both are known, and has a `DOI` (the earlier hit
/// wins a tie). nullopt when nothing matched; nothing is written. Fails only
/// when the body of an answer cannot be read. Blocks until done.
[[nodiscard]] Result<std::optional<CrossrefMatch>> find_crossref_match(CrossrefLookup const& lookup, PaperMeta const& paper);

} // namespace quorval::pipeline
