// What the feeds make of their services' answers: the arXiv new-submissions
// query and its entries, the Hugging Face daily papers and their windows,
// Europe PMC's preprints and the Hacker News stories that link arXiv papers.
// Pure functions of the answers and of the day: the requests are the
// commands' business. A record an answer cannot give is left out, never an
// error.
#pragma once

#include "base/json.h"
#include "discovery/arxiv_atom.h"
#include "discovery/feed.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::discovery {

/// Identity values, not service-table entries: what an item says about its
/// work and where it is discussed, whichever server answered.
inline constexpr std::string_view kArxivDomain = "arxiv.org";
inline constexpr std::string_view kHuggingFacePaperPrefix = "https://huggingface.co/papers/";
inline constexpr std::string_view kHackerNewsItemPrefix = "https://news.ycombinator.com/item?id=";
inline constexpr std::string_view kEuropePmcPreprintPrefix = "https://europepmc.org/article/PPR/";

// ---------------------------------------------------------------------------
// Text

/// Markup taken out of a title or abstract: every tag removed, a blank for
/// each block-level tag (p, br, li, ul, ol, h1-h6, div, title, section, in
/// either form, any case, attributes ignored), an unclosed tag dropped with
/// its content, then &lt; &gt; &quot; &#39; &amp; decoded once, in that
/// order. White space is left as it is.
[[nodiscard]] std::string strip_feed_html(std::string_view text);

/// The topics a feed searches for: in each text every character other than
/// a Unicode letter, number or "-" becomes a space and the words are joined
/// by single spaces; empty results and repeats (ignoring ASCII case) are
/// dropped; at most eight, in input order, letter case kept.
[[nodiscard]] std::vector<std::string> normalize_feed_keywords(std::span<std::string const> keywords);

// ---------------------------------------------------------------------------
// arXiv new submissions

/// 1 to 24 bytes, an ASCII lower-case letter first, then ASCII letters,
/// digits, "-" and "." only ("cs.LG", "astro-ph.CO", "hep-th").
[[nodiscard]] bool is_arxiv_category(std::string_view text);

/// None for no terms, the term alone for one, "(a OR b ...)" for more.
[[nodiscard]] std::optional<std::string> or_group(std::span<std::string const> terms);

/// The search_query of the new-submissions feed: the first eight valid
/// categories (trimmed) as cat: terms, the normalised keywords as all:"..."
/// terms, each part OR-grouped and the two joined by " AND "; none when
/// neither part has a term.
[[nodiscard]] std::optional<std::string> arxiv_new_query(std::span<std::string const> categories,
    std::span<std::string const> keywords);

/// One item per entry, in order: the entry's hit and categories, and its
/// published date as YYYY-MM-DD when it starts with one.
[[nodiscard]] std::vector<FeedItem> arxiv_entries_to_feed_items(std::vector<ArxivAtomEntry> entries);

// ---------------------------------------------------------------------------
// Dates

/// "YYYY-MM-DD", the year zero-padded to four digits.
[[nodiscard]] std::string feed_date_text(std::chrono::year_month_day day);
/// "YYYY-Www": the ISO week-numbering year (the year of the week's Thursday)
/// and the week number ("2025-W01" for 31 December 2024).
[[nodiscard]] std::string iso_week_text(std::chrono::sys_days day);
/// The UTC calendar day of a wall-clock time.
[[nodiscard]] std::chrono::year_month_day utc_day(std::chrono::system_clock::time_point time);

// ---------------------------------------------------------------------------
// Hugging Face daily papers

enum class HfPeriod { Trending, Today, Week, Month };

/// "Trending", "Today", "Week", "Month": the period's name in cache keys.
[[nodiscard]] std::string_view hf_period_name(HfPeriod period);

/// One query pair of the daily-papers request ("week", "2024-W03").
struct HfWindow {
    std::string key;
    std::string value;

    friend bool operator==(HfWindow const&, HfWindow const&) = default;
};

struct HfWindows {
    HfWindow primary;
    HfWindow fallback;

    friend bool operator==(HfWindows const&, HfWindows const&) = default;
};

/// The window of `today` and the one before it: the day and yesterday, this
/// ISO week and the week of the day seven days back, this month and the one
/// before. None for the trending list, which has no window.
[[nodiscard]] std::optional<HfWindows> hf_period_query(HfPeriod period, std::chrono::year_month_day today);

/// Whether a media value is a picture a card can show: an https text whose
/// part before "?" or "#" ends in .png, .jpg, .gif, .jpeg or .webp (any case).
[[nodiscard]] bool hf_image_url(Json const& value);

/// The `name` texts of the author objects, white space collapsed, blanks and
/// other elements skipped.
[[nodiscard]] std::vector<std::string> hf_author_names(Json const& authors);

/// One element of the daily-papers array as an item, or none when it has no
/// paper with an arXiv identifier and a title.
[[nodiscard]] std::optional<FeedItem> parse_hf_daily_paper(Json const& element);

/// The items of a daily-papers answer, in order; an answer that is not an
/// array has none.
[[nodiscard]] std::vector<FeedItem> hf_daily_paper_items(Json const& answer);

// ---------------------------------------------------------------------------
// Europe PMC preprints

/// "first last" when both trimmed parts are there, else the trimmed
/// `fullName`, else none.
[[nodiscard]] std::optional<std::string> europepmc_author_name(Json const& author);
[[nodiscard]] std::vector<std::string> europepmc_author_names(Json const& authors);

/// The search text: the keywords quoted and OR-ed in parentheses, preprints
/// only, first published from `start` to `today` (both as YYYY-MM-DD).
[[nodiscard]] std::string europepmc_search_query(std::span<std::string const> keywords, std::string_view start,
    std::string_view today);

/// One element of the result list as an item, or none when it is not an
/// object or has no title left after clean-up.
[[nodiscard]] std::optional<FeedItem> parse_europepmc_result(Json const& result);

/// The service's own complaint in an answer (a text `errMsg`), if any.
[[nodiscard]] std::optional<std::string> europepmc_error_message(Json const& answer);

/// The items of /resultList/result, in order; none when that is no array.
[[nodiscard]] std::vector<FeedItem> europepmc_result_items(Json const& answer);

// ---------------------------------------------------------------------------
// Hacker News

/// A story that links an arXiv paper.
struct HnHit {
    /// Without version, in the letter case of the story's link.
    std::string arxiv_id;
    std::string title;
    std::string object_id;
    std::uint32_t points = 0;
    std::uint32_t num_comments = 0;

    friend bool operator==(HnHit const&, HnHit const&) = default;
};

/// The stories of a search answer whose link is an arXiv abstract, PDF or
/// HTML page (on the arXiv domain or its export host, any "www." ignored),
/// one per paper (the one with the most points; the first of equals), by
/// points, highest first, then by identifier.
[[nodiscard]] std::vector<HnHit> parse_hn_hit(Json const& answer);

/// The story as an item: arXiv's record of the paper when `index` has it,
/// else a hit made from the identifier and the story's title; with the
/// story's points, comments and discussion page.
[[nodiscard]] FeedItem hn_feed_item(HnHit const& story, ArxivEntryIndex const& index);

} // namespace quorval::discovery
