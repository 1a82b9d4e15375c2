// What alphaXiv's tools and paper pages answer, as plain records: the
// numbered Markdown list of discover_papers, the sectioned Markdown list of
// get_researcher_papers, the JSON of the feeds, the followed researchers and
// the library, and the meta tags of a paper page's head. The readers never
// fail: what does not have the expected shape is skipped, and an answer with
// nothing recognisable gives an empty list. They keep no state; their
// patterns are compiled once per process and shared, so any number of
// threads may call them at once.
#pragma once

#include "base/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::alphaxiv {

/// One paper as an alphaXiv answer lists it.
struct AlphaxivEntry {
    /// The alphaXiv identifier as the answer gives it: an arXiv identifier
    /// ("2401.01234") or an alphaXiv-only one.
    std::string id;
    /// White space collapsed. Always there from the Markdown lists; absent
    /// when a JSON entry has no text title.
    std::optional<std::string> title;
    /// YYYY-MM-DD.
    std::optional<std::string> published;
    /// The text after the first ": " of a numbered line.
    std::optional<std::string> summary;
    /// The text after " by " of a numbered line, up to the next " · ".
    std::optional<std::string> byline;
    /// The heading under which a sectioned list names the paper.
    std::optional<std::string> section;
    std::optional<std::uint32_t> votes;
    std::optional<std::uint32_t> views;

    friend bool operator==(AlphaxivEntry const&, AlphaxivEntry const&) = default;
};

/// One library folder.
struct AlphaxivFolder {
    std::string id;
    std::string name;
    /// The folder's `type`; "custom" when the answer gives none.
    std::string kind;
    std::optional<std::string> parent_id;
    std::uint32_t paper_count = 0;

    friend bool operator==(AlphaxivFolder const&, AlphaxivFolder const&) = default;
};

/// The facts of one alphaXiv paper page, from the meta tags of its head.
struct AlphaxivPageMeta {
    /// In page order.
    std::vector<std::string> authors;
    std::optional<std::string> title;
    /// YYYY-MM-DD.
    std::optional<std::string> published;
    std::optional<std::string> description;

    friend bool operator==(AlphaxivPageMeta const&, AlphaxivPageMeta const&) = default;
};

/// How much of a paper page is read for its meta tags at most: the head
/// ends well before this, and a page that never closes it is cut here.
inline constexpr std::size_t kAlphaxivPageHeadMaxBytes = std::size_t { 1 } << 20;

/// The lines of an answer: split at each line feed, a carriage return just
/// before it dropped; a last line without a line feed counts, the empty
/// piece after a final one does not.
[[nodiscard]] std::vector<std::string_view> alphaxiv_answer_lines(std::string_view text);

/// The entries of discover_papers' numbered list, one per line of the form
/// `3. [ID=<id>] **<title>** (<anything>). <head>: <summary>`, in answer
/// order (an id listed twice gives two entries). The head gives the date
/// after "Published", the byline after " by " (up to " · "; none when it is
/// blank or holds a count) and the vote and view counts ("1,204 votes"); a
/// later count of a unit replaces an earlier one, also with none when it
/// does not fit 32 bits.
[[nodiscard]] std::vector<AlphaxivEntry> parse_numbered_entries(std::string_view answer);

/// The entries of get_researcher_papers' sectioned list: a line
/// `## <name> [SLUG=...` starts the section <name>, each line
/// `- [ID=<id>] **<title>** (YYYY-MM-DD)` under it is an entry of that
/// section (the date optional); entries before any heading have no section.
[[nodiscard]] std::vector<AlphaxivEntry> parse_sectioned_entries(std::string_view answer);

/// The entries of a feed answer: one per object of its `papers` array with a
/// text `universal_paper_id`, holding that id alone. Any other answer: none.
[[nodiscard]] std::vector<AlphaxivEntry> entries_from_paper_ids(Json const& answer);

/// The papers of the folder whose `folder_id` is `folder_id` byte for byte,
/// the first such element of the answer's `folders` array; an empty list
/// when it has no `papers` array. Nothing when no folder has that id.
[[nodiscard]] std::optional<std::vector<AlphaxivEntry>> folder_entries(Json const& answer,
    std::string_view folder_id);

/// One element of a folder's `papers`: an object with a text
/// `universal_paper_id`, its collapsed `title` (a blank one stays as an
/// empty text) and the date at the start of its `publication_date`.
[[nodiscard]] std::optional<AlphaxivEntry> parse_alphaxiv_paper_entry(Json const& value);

/// One folder: an object with a text `folder_id` and a text `name`.
[[nodiscard]] std::optional<AlphaxivFolder> parse_alphaxiv_folder(Json const& value);

/// The member `key` of `value`; null when `value` is no object or lacks it.
/// What the readers below take as "an optional array".
[[nodiscard]] Json const* alphaxiv_json_member(Json const& value, std::string_view key);

/// The folders of a `folders` array, in order, the elements that read as
/// none left out; no array gives an empty list.
[[nodiscard]] std::vector<AlphaxivFolder> parse_alphaxiv_folders(Json const* folders);

/// The text `slug` of each object element, in order, at most `max_count`.
[[nodiscard]] std::vector<std::string> researcher_slugs(Json const* researchers, std::size_t max_count);

/// The text `folder_id` of each object element, in order.
[[nodiscard]] std::vector<std::string> folder_ids(Json const* folders);

/// The folders a paper is saved in, from a list_library answer for that
/// paper: the folder ids of the `in_folders` array of the first element of
/// `paper_membership`; an empty list for any other shape (later elements
/// are not read).
[[nodiscard]] std::vector<std::string> paper_membership_folder_ids(Json const& answer);

/// The facts of a paper page's head from its meta tags (name or property
/// first, then content, both double-quoted): the first description or
/// og:description, the last citation_title, every citation_author and the
/// last citation_publication_date ("/" read as "-"). Contents have &quot;
/// &#x27; &#39; &lt; &gt; &amp; decoded once, in that order, and are
/// collapsed; an empty one is ignored.
[[nodiscard]] AlphaxivPageMeta read_page_meta(std::string_view head);

/// The sub-queries of a search text, one to four: its quoted phrases, or
/// when it has none its pieces between commas, semicolons and the words
/// "and", "vs", "vs." and "versus"; collapsed, blanks dropped, repeats that
/// differ only in letter case dropped, the first four kept; the whole text
/// collapsed when nothing is left.
[[nodiscard]] std::vector<std::string> split_discover_query(std::string_view query);

} // namespace quorval::alphaxiv
