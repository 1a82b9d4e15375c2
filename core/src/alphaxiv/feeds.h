// alphaXiv's lists of papers and its paper search. A list (the hot papers,
// the ones alphaXiv recommends, the recent papers of the followed
// researchers, or one library folder) answers the feed record every feed of
// the program answers and is kept a while in the program's one feed cache,
// under keys beginning with "alphaxiv:"; the search answers plain hits and is
// also discovery's alphaXiv source. Every request is a tool call; the
// entries the answers name are completed from arXiv and the paper pages.
// Every function blocks (callers run on the blocking pool).
#pragma once

#include "alphaxiv/answers.h"
#include "base/error.h"
#include "base/json.h"
#include "discovery/feed.h"
#include "discovery/search_hit.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::alphaxiv {

class AlphaxivContext;
struct AlphaxivEnrichmentContext;

enum class AlphaxivListKind { Hot, ForYou, Following, Folder };

/// Which list: {"kind":"Hot"|"ForYou"|"Following"} or {"kind":"Folder","id":…}.
struct AlphaxivList {
    AlphaxivListKind kind = AlphaxivListKind::Hot;
    /// The folder's id as given; only for Folder.
    std::string folder_id;

    friend bool operator==(AlphaxivList const&, AlphaxivList const&) = default;
};

/// The `args` of alphaxiv_feed: an object or an array of list, limit, force.
struct AlphaxivFeedArgs {
    AlphaxivList list;
    std::uint32_t limit = 30;
    bool force = false;
};

/// The `args` of alphaxiv_search: an object or an array of query, limit.
struct AlphaxivSearchArgs {
    std::string query;
    std::uint32_t limit = 25;
};

/// The readers' messages are the record reader's ("missing field `list`",
/// "unknown variant `Cold`, expected one of …").
[[nodiscard]] Result<AlphaxivList> decode_alphaxiv_list(Json const& value);
[[nodiscard]] Result<AlphaxivFeedArgs> decode_alphaxiv_feed_args(Json const& value);
[[nodiscard]] Result<AlphaxivSearchArgs> decode_alphaxiv_search_args(Json const& value);

/// The most entries a list or a search answers.
inline constexpr std::uint32_t kAlphaxivMaxCount = 50;
/// Researchers asked for in the Following list, and papers for each.
inline constexpr std::size_t kAlphaxivMaxResearchers = 25;
inline constexpr int kAlphaxivPapersPerResearcher = 5;
/// The Following list asks for papers published this many days back at most.
inline constexpr int kAlphaxivFollowingDays = 60;

/// A requested limit as the number of entries wanted: 0 counts as 1, more
/// than 50 as 50.
[[nodiscard]] std::uint32_t alphaxiv_effective_count(std::uint32_t limit);

/// The feed-cache key of a list for `count` entries ("alphaxiv:hot:30",
/// "alphaxiv:folder:<id>:30").
[[nodiscard]] std::string alphaxiv_feed_key(AlphaxivList const& list, std::uint32_t count);
/// How long a cached answer of the list serves: 30 minutes for the hot and
/// recommended papers, 3 hours for the followed researchers', 2 minutes for
/// a folder.
[[nodiscard]] std::chrono::seconds alphaxiv_feed_lifetime(AlphaxivListKind kind);

/// The entries in order, each one whose id in Unicode lower case equals an
/// earlier one's dropped.
[[nodiscard]] std::vector<AlphaxivEntry> dedupe_alphaxiv_entries(std::vector<AlphaxivEntry> entries);

/// A stable sort: entries with a date first, newest first (the YYYY-MM-DD
/// texts compared byte by byte), then those without; equal dates keep their
/// order.
void sort_entries_by_published(std::vector<AlphaxivEntry>& entries);

/// The `published_after` date of the Following list: the UTC day
/// kAlphaxivFollowingDays before `now`, "%Y-%m-%d".
[[nodiscard]] std::string alphaxiv_following_since(std::chrono::system_clock::time_point now);

/// The paper search: the collapsed query (blank: no hits, no call) sent to
/// discover_papers with its sub-queries as keywords, the numbered list cut
/// to the effective count of `limit` and completed; one hit per entry, in
/// order, repeats kept. Fails only with the tool calls' sentences.
[[nodiscard]] Result<std::vector<discovery::SearchHit>> alphaxiv_discover_papers(AlphaxivContext& context,
    AlphaxivEnrichmentContext const& enrichment, std::string_view query, std::uint32_t limit);

/// One list: the cached answer of its key while fresh (unless `force`), else
/// fetched, de-duplicated, cut, completed and stored. A folder missing from
/// the library fails with kAlphaxivFolderGoneMessage; a failed tool call with
/// its sentence, storing nothing.
[[nodiscard]] Result<discovery::FeedResult> alphaxiv_feed(AlphaxivContext& context,
    AlphaxivEnrichmentContext const& enrichment, AlphaxivFeedArgs const& args);

inline constexpr std::string_view kAlphaxivFolderGoneMessage = "That alphaXiv folder is gone.";

} // namespace quorval::alphaxiv
