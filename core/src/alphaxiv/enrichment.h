// alphaXiv's answers name papers thinly (an id, often a title, sometimes a
// date, a summary, a byline, a section and a vote count); the feeds and the
// alphaXiv search answer feed items with a full hit. This completes each
// entry from one of two places, chosen by the shape of its id: an id shaped
// like a modern arXiv identifier from arXiv's query API (all such ids in one
// request, at the program's one arXiv pace), any other id from the meta tags
// of its alphaXiv paper page (at most four pages at a time). Both run at once
// and neither can fail the enrichment: a lookup that fails leaves its entries
// with what the alphaXiv answer gave.
#pragma once

#include "alphaxiv/answers.h"
#include "base/cancel.h"
#include "discovery/arxiv_atom.h"
#include "discovery/feed.h"
#include "discovery/search_hit.h"
#include "fetch/arxiv_limiter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorval::rt {
class Runtime;
}

namespace quorval::net {
class SharedHttpClient;
}

namespace quorval::alphaxiv {

/// The limit of the one arXiv request of an enrichment.
inline constexpr std::chrono::seconds kAlphaxivArxivTimeout { 30 };
/// The limit of one paper-page request.
inline constexpr std::chrono::seconds kAlphaxivPageTimeout { 15 };
/// How many paper pages are requested at once.
inline constexpr std::size_t kAlphaxivPageBatchSize = 4;
/// The largest Atom answer read; a longer one fails the lookup.
inline constexpr std::uint64_t kAlphaxivAtomMaxBytes = std::uint64_t { 16 } << 20;

/// What the enrichment reaches outside through. Production code fills it
/// from the application services; tests point the bases at loopback fakes
/// and give a limiter of their own on a ManualClock.
struct AlphaxivEnrichmentContext {
    /// The paper-page requests run as jobs of its blocking pool.
    rt::Runtime& runtime;
    /// The program's one arXiv pace and the clock its callers wait on; the
    /// waits for the page jobs are bounded on the same clock.
    fetch::ArxivPacing arxiv_pacing;
    /// The program's shared client (60 s per request), for the paper pages;
    /// each page request sets its own 15 s.
    net::SharedHttpClient& page_client;
    /// The base of arXiv's query API (the service table's arxiv_export).
    std::string arxiv_export_base;
    /// alphaXiv's web site (the service table's alphaxiv_site), the base of
    /// the paper pages and of every item's links.
    std::string site_base;
    /// Cancelling ends the waits and requests early; the entries then keep
    /// what their answer gave.
    std::optional<rt::CancellationToken> cancel {};
};

/// Page metadata by the exact alphaXiv id; only pages that gave a title.
using AlphaxivPageMap = std::unordered_map<std::string, AlphaxivPageMeta>;

/// Whether `id` has the shape of a modern arXiv identifier: four digits, a
/// full stop, four or five digits, an optional version ("v" and digits),
/// all ASCII, and nothing after.
[[nodiscard]] bool is_arxiv_style_id(std::string_view id);

/// `text` as one path segment: every byte but the ASCII letters, digits and
/// "-._~" percent-encoded, and "." or ".." encoded whole, so that no id can
/// leave "/abs/" or add a query.
[[nodiscard]] std::string alphaxiv_path_segment(std::string_view text);

/// The paper page of `id` on the site: `site_base` + "/abs/" + the id as one
/// path segment.
[[nodiscard]] std::string alphaxiv_abs_url(std::string_view site_base, std::string_view id);

/// A title made from an id: the part after its first "." (the whole id when
/// it has none) with "-" as blanks and its first character upper-cased
/// ("x1.graph-neural-nets" gives "Graph neural nets"); the id unchanged when
/// that part is empty.
[[nodiscard]] std::string alphaxiv_slug_title(std::string_view id);

/// The hit of an alphaXiv-only paper: the page's facts where it gave them,
/// else the entry's, the title last from the id.
[[nodiscard]] discovery::SearchHit alphaxiv_only_hit(AlphaxivEntry const& entry, AlphaxivPageMeta const* meta,
    std::string_view site_base);

/// One item per entry, in order (duplicates kept): arXiv-style ids from
/// `arxiv` (under the id lower-cased and without its version), the others
/// from `pages` (under the exact id), each falling back to the entry.
[[nodiscard]] std::vector<discovery::FeedItem> alphaxiv_feed_items(std::vector<AlphaxivEntry> entries,
    discovery::ArxivEntryIndex const& arxiv, AlphaxivPageMap const& pages, std::string_view site_base);

/// The arXiv request for `ids` (all of them, in one request, versions kept):
/// waits for the arXiv pace, then GET /api/query with id_list and
/// max_results. The error is "arXiv: <client's error>" or "arXiv HTTP
/// <status>". No ids: an empty index at once, no request, no pace taken.
[[nodiscard]] std::expected<discovery::ArxivEntryIndex, std::string> fetch_arxiv_entries(
    AlphaxivEnrichmentContext const& context, std::span<std::string const> ids);

/// fetch_arxiv_entries with a failure logged at debug level ("alphaxiv:
/// arXiv lookup failed") and answered as an empty index.
[[nodiscard]] discovery::ArxivEntryIndex lookup_arxiv_entries(AlphaxivEnrichmentContext const& context,
    std::span<std::string const> ids);

/// The metadata of one paper page: GET /abs/<id> with 15 s, the head (up to
/// "</head>", at most 1 MiB) read for its meta tags. None for a failed
/// request, a status outside 2xx, or a head without a citation title.
[[nodiscard]] std::optional<AlphaxivPageMeta> fetch_alphaxiv_page_meta(AlphaxivEnrichmentContext const& context,
    std::string_view id);

/// The pages of `ids`, in batches of four jobs on the runtime's blocking
/// pool: a batch starts once every job of the one before has ended, so at
/// most four pages are requested at once. A later result for an id replaces
/// an earlier one; a job that is dropped or gives no metadata adds nothing.
[[nodiscard]] AlphaxivPageMap fetch_alphaxiv_page_metas(AlphaxivEnrichmentContext const& context,
    std::span<std::string const> ids);

/// The feed items of `entries`, one per entry in order: the arXiv lookup and
/// the page batches run at once, then each entry is completed. Blocks the
/// calling thread (a job of the blocking pool) until both have ended.
[[nodiscard]] std::vector<discovery::FeedItem> enrich_alphaxiv_entries(AlphaxivEnrichmentContext const& context,
    std::vector<AlphaxivEntry> entries);

} // namespace quorval::alphaxiv
