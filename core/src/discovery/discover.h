// Multi-source discovery: several queries run on several outside sources at
// once, their ranked lists fused into one by reciprocal-rank fusion (a hit
// that several sources or several queries find rises), and each fused hit
// marked when the library already holds the paper. This header holds the
// records, the fusion, the library marks and the fan-out that runs the
// searches; the command supplies the searches themselves.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"
#include "discovery/search_hit.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorval::rt {
class Runtime;
}

namespace quorval::db {
struct PaperMatchRow;
}

namespace quorval::discovery {

/// The log target of discovery's own records.
inline constexpr std::string_view kDiscoverLogTarget = "orvantis_lib::commands::discover";

/// The sources in the order their names are listed.
enum class DiscoverSource : std::uint8_t { Arxiv, OpenAlex, Crossref, SemanticScholar, Epo, Alphaxiv };

/// "arxiv", "openalex", "crossref", "semanticScholar", "epo", "alphaxiv".
[[nodiscard]] std::string_view discover_source_name(DiscoverSource source);
/// The source of exactly that name (case matters), or none.
[[nodiscard]] std::optional<DiscoverSource> match_discover_source_name(std::string_view name);
/// Whether the source's search needs an open universe (its settings).
[[nodiscard]] bool discover_source_needs_root(DiscoverSource source);

/// What one search of one query on one source gave.
struct DiscoverSourceRun {
    std::string query;
    std::vector<SearchHit> hits; ///< In the source's order; empty on failure.
    std::optional<std::string> error;
    DiscoverSource source = DiscoverSource::Arxiv;
};

struct DiscoverHit {
    SearchHit hit; ///< The first hit seen under the key, completed by later ones.
    std::string key;
    std::vector<DiscoverSource> sources;
    std::vector<std::string> matched_queries;
    double score = 0;
    bool in_library = false;
};

struct DiscoverSourceError {
    DiscoverSource source = DiscoverSource::Arxiv;
    std::string message;
};

struct DiscoverResponse {
    std::vector<std::string> queries;
    std::vector<DiscoverSource> sources;
    std::vector<DiscoverHit> papers;
    std::size_t known_count = 0;
    std::vector<DiscoverSourceError> source_errors;
};

/// What the task of one call shows beside its label.
struct DiscoverTaskMeta {
    std::size_t query_count = 0;
    std::size_t source_count = 0;
};

/// The key under which hits of one work fuse: the patent family (else the
/// publication number), the DOI, the arXiv id, the title's words, and
/// failing all of them the hit's source and value.
[[nodiscard]] std::string discover_fusion_key(SearchHit const& hit);

/// The runs' hits fused by key, each adding 1 / (rank + 60) to its entry's
/// score, ordered by score, then by number of sources, then by year (none
/// counts as 0), then by first appearance. The runs' hits move into the
/// answer.
[[nodiscard]] std::vector<DiscoverHit> fuse_discover_hits(std::vector<DiscoverSourceRun> runs);

/// Each run's source the first time a run of it has a hit, in run order.
[[nodiscard]] std::vector<DiscoverSource> sources_with_hits(std::vector<DiscoverSourceRun> const& runs);
/// The first error of each source that failed, in run order.
[[nodiscard]] std::vector<DiscoverSourceError> collect_source_errors(std::vector<DiscoverSourceRun> const& runs);

/// An arXiv id as matching compares it: trimmed, without an "arxiv:" prefix
/// (any case), slashes at either end or a version suffix, trailing
/// punctuation stripped, lower-cased. "arXiv:2301.00001v2" gives
/// "2301.00001"; an old-style "hep-th/9901001" stays as it is.
[[nodiscard]] std::string normalize_arxiv_id(std::string_view text);
/// A DOI as matching compares it: trimmed, trailing punctuation stripped,
/// lower-cased.
[[nodiscard]] std::string doi_match_form(std::string_view text);

/// What the library holds, in the match forms above and the title words of
/// normalize_title_words (titles too short or of one word left out).
struct LibraryMatchKeys {
    std::unordered_set<std::string> arxiv_ids;
    std::unordered_set<std::string> dois;
    std::unordered_set<std::string> titles;
};

/// The keys of the index's papers; a paper whose id is "arxiv:<id>" or
/// "doi:<doi>" counts by its id too.
[[nodiscard]] LibraryMatchKeys library_match_keys(std::vector<db::PaperMatchRow> const& papers);
/// The keys of the universe at `root`, read once from its index; empty sets
/// when the index cannot be opened or read (the marks are a convenience).
/// Blocking.
[[nodiscard]] LibraryMatchKeys load_library_match_keys(std::filesystem::path const& root);
/// Whether the library holds the hit's paper: by arXiv id, by DOI, or, for
/// anything but a patent, by a distinctive title.
[[nodiscard]] bool is_in_library(LibraryMatchKeys const& keys, SearchHit const& hit);

/// Sets every paper's inLibrary, counts them, and puts the papers not yet in
/// the library first, each group keeping its order.
void mark_library_papers(LibraryMatchKeys const& keys, DiscoverResponse& response);

/// "Discovering papers (2 queries, 1 source)".
[[nodiscard]] std::string discover_task_label(std::size_t queries, std::size_t sources);

/// One search to run: a query, numbered from 0, on one source.
struct DiscoverPair {
    std::size_t query_index = 0;
    std::string query;
    DiscoverSource source = DiscoverSource::Arxiv;
};

/// Every query with every source, query by query; alphaXiv with the first
/// query only.
[[nodiscard]] std::vector<DiscoverPair> discover_pairs(std::vector<std::string> const& queries,
    std::vector<DiscoverSource> const& sources);

/// The most searches a call may run at once, whatever it asks for.
inline constexpr std::uint32_t kDiscoverMaxConcurrency = 16;
/// How many run at once when the call does not say.
inline constexpr std::uint32_t kDiscoverDefaultConcurrency = 6;

/// What the fan-out needs from its caller. Every hook may be called from
/// several threads at once.
struct DiscoverFanOutHooks {
    /// Runs one pair's search (blocking): the hits or the error sentence.
    std::function<Result<std::vector<SearchHit>>(DiscoverPair const&)> search;
    /// Blocks before the pair asks for a permit, until the pair may go (a
    /// source's pace); must give up early on a cancel. Unset: no wait.
    std::function<void(DiscoverPair const&)> before_permit;
    /// Whether the task was asked to stop.
    std::function<bool()> cancelled;
    /// Each finished pair: how many have finished, of how many. Calls come in
    /// the order of their counts.
    std::function<void(std::uint64_t completed, std::uint64_t total)> progress;
};

/// Runs every pair on `runtime`'s blocking pool, at most `concurrency` (1 to
/// kDiscoverMaxConcurrency) searches at a time, and waits for all of them.
/// A pair whose turn comes after a cancel is skipped; a search that throws
/// is logged and loses its run. The runs come back in pair order, whatever
/// order they finished in.
[[nodiscard]] std::vector<DiscoverSourceRun> discover_fan_out(rt::Runtime& runtime,
    std::vector<DiscoverPair> const& pairs, std::uint32_t concurrency, DiscoverFanOutHooks hooks);

} // namespace quorval::discovery

namespace quorval::json {

/// The source's name (discover_source_name).
template <>
struct Encoder<discovery::DiscoverSource> {
    [[nodiscard]] static Json encode(discovery::DiscoverSource source);
};

template <>
struct Record<discovery::DiscoverHit> {
    using S = discovery::DiscoverHit;
    static constexpr auto description = describe<S>("DiscoverHit", ArrayForm::Refused, field("hit", &S::hit),
        field("key", &S::key), field("sources", &S::sources), field("matchedQueries", &S::matched_queries),
        field("score", &S::score), field("inLibrary", &S::in_library));
};

template <>
struct Record<discovery::DiscoverSourceError> {
    using S = discovery::DiscoverSourceError;
    static constexpr auto description = describe<S>("DiscoverSourceError", ArrayForm::Refused,
        field("source", &S::source), field("message", &S::message));
};

/// Every key is written, also for a call that ran no search.
template <>
struct Record<discovery::DiscoverResponse> {
    using S = discovery::DiscoverResponse;
    static constexpr auto description = describe<S>("DiscoverResponse", ArrayForm::Refused,
        field("queries", &S::queries), field("sources", &S::sources), field("papers", &S::papers),
        field("knownCount", &S::known_count), field("sourceErrors", &S::source_errors));
};

template <>
struct Record<discovery::DiscoverTaskMeta> {
    using S = discovery::DiscoverTaskMeta;
    static constexpr auto description = describe<S>("DiscoverTaskMeta", ArrayForm::Refused,
        field("queryCount", &S::query_count), field("sourceCount", &S::source_count));
};

} // namespace quorval::json
