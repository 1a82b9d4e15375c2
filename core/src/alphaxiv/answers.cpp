/*
 * Reads alphaXiv's answers by three routes: Markdown lists are cut into lines and matched against
 * patterns, JSON goes through lookups that treat a missing member and one of the wrong type alike,
 * and page heads are walked from meta tag to meta tag. Each reader builds its records from local
 * data and returns them by value, so calls need no order between them. A line, element or tag that
 * does not fit is passed over and the rest is still read. The last function goes the other way and
 * cuts a search text into sub-queries to send.
 */
#include "alphaxiv/answers.h"

#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "discovery/feed.h"
#include "discovery/search_hit.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

namespace quorval::alphaxiv {

namespace {

// The patterns, each compiled on first use; function-local statics are
// built once under the language's own guard and only read afterwards.
Regex const& alphaxiv_numbered_item_pattern()
{
    // Group 1 is the id, group 2 the title up to the next "**", group 3 the rest of the line. `3.
    // [ID=2401.01234] **A Title** (x). Published 2024-01-05 by Ann: Text` leaves "Published
    // 2024-01-05 by Ann: Text" in group 3, because the bracketed part and one full stop after it
    // are eaten before the group starts.
    static Regex const pattern("alphaxiv numbered item",
        R"(^\s*\d+\.\s+\[ID=([^\]\s]+)\]\s+\*\*(.+?)\*\*(?:\s+\([^)]*\))?\.?\s*(.*)$)");
    return pattern;
}

Regex const& alphaxiv_published_pattern()
{
    // Checks the shape of digits and dashes, not whether the date exists in the calendar.
    static Regex const pattern("alphaxiv published", R"(Published\s+(\d{4}-\d{2}-\d{2}))");
    return pattern;
}

Regex const& alphaxiv_count_pattern()
{
    // The units in group 2 are also spelled out in alphaxiv_may_hold_count, which decides whether
    // this pattern is run at all, so a unit added here must be added there too.
    static Regex const pattern("alphaxiv count", R"((\d[\d,]*)\s+(votes?|views?))");
    return pattern;
}

Regex const& alphaxiv_heading_pattern()
{
    // The "[SLUG=" is required: a line such as "## Notes" is no heading, and the section before it
    // goes on.
    static Regex const pattern("alphaxiv heading", R"(^##\s+(.+?)\s+\[SLUG=)");
    return pattern;
}

Regex const& alphaxiv_sectioned_item_pattern()
{
    // The pattern is not anchored at its end, so an item with no date, or with other text in the
    // brackets, still matches and just leaves group 3 unset.
    static Regex const pattern("alphaxiv sectioned item",
        R"(^\s*-\s+\[ID=([^\]\s]+)\]\s+\*\*(.+?)\*\*\s*(?:\((\d{4}-\d{2}-\d{2})\))?)");
    return pattern;
}

Regex const& alphaxiv_meta_pattern()
{
    // The raw string needs its own delimiter because the pattern itself contains `)"`, which would
    // end a plain raw string early. An empty content does match here; read_page_meta drops it.
    static Regex const pattern("alphaxiv meta tag",
        R"re(<meta\s+(?:name|property)="([a-z_:]+)"\s+content="([^"]*)")re");
    return pattern;
}

Regex const& alphaxiv_quoted_phrase_pattern()
{
    static Regex const pattern("alphaxiv quoted phrase", R"re("([^"]+)")re");
    return pattern;
}

Regex const& alphaxiv_separator_pattern()
{
    // The words need white space on both sides, so "A and B" is cut but "sandy" is not. Commas and
    // semicolons cut with or without blanks around them.
    static Regex const pattern("alphaxiv query separator", R"((?i)\s*(?:[,;]|\s(?:and|vs\.?|versus)\s)\s*)");
    return pattern;
}

// The first `needle` in `text`: glibc's memmem, which unlike
// string_view::find does not stop at every blank of a line for a needle that
// begins with one.
std::size_t alphaxiv_find(std::string_view text, std::string_view needle)
{
    // Both lengths are passed, so neither view has to end in a null byte. The pointer found is
    // turned into an offset, with npos for no match, so callers can use it as they would the
    // result of string_view::find.
    auto const* found = ::memmem(text.data(), text.size(), needle.data(), needle.size());
    return found == nullptr ? std::string_view::npos : static_cast<char const*>(found) - text.data();
}

// Whether the count pattern can match at all: it needs one of its units.
bool alphaxiv_may_hold_count(std::string_view text)
{
    // A yes is only a hint: "review" holds "view" but no count, so callers still run the pattern.
    // A no is certain and saves the regex search.
    return alphaxiv_find(text, "vote") != std::string_view::npos || alphaxiv_find(text, "view") != std::string_view::npos;
}

std::optional<std::string> alphaxiv_non_empty(std::string text)
{
    if (text.empty())
        return std::nullopt;
    return text;
}

// A count as written before its unit ("1,234,567"): the commas dropped, the
// rest ASCII digits that fit 32 bits; anything else (a digit of another
// script, an overflow) is no value.
std::optional<std::uint32_t> alphaxiv_count_value(std::string_view written)
{
    // The digits are copied because from_chars stops at a comma: "1,204" becomes "1204" and then
    // 1204.
    std::string digits;
    digits.reserve(written.size());
    for (char const c : written) {
        if (c != ',')
            digits += c;
    }
    std::uint32_t value = 0;
    auto const* const end = digits.data() + digits.size();
    auto const [stop, error] = std::from_chars(digits.data(), end, value);
    // Stopping short of the end means a character that is no ASCII digit was among them.
    // "4,294,967,296" is one above the largest 32-bit value and comes back as a range error.
    if (error != std::errc() || stop != end || digits.empty())
        return std::nullopt;
    return value;
}

// The byline, published date and counts of a numbered line's head.
void alphaxiv_read_numbered_head(std::string_view head, AlphaxivEntry& entry)
{
    // Date, byline and counts are each searched for in the whole head, so none depends on another
    // being there or on their order.
    if (auto const published = alphaxiv_published_pattern().find(head))
        entry.published = std::string(published->group(1));

    constexpr std::string_view kBy = " by ";
    constexpr std::string_view kMiddleDot = " \u00b7 ";
    // "Published 2024-01-05 by Ann Lee · 12 votes" gives "Ann Lee". The dot is looked for after "
    // by ", so one that stands earlier does not matter; with no dot the author runs to the end of
    // the head.
    if (auto const by = alphaxiv_find(head, kBy); by != std::string_view::npos) {
        auto author = head.substr(by + kBy.size());
        if (auto const dot = alphaxiv_find(author, kMiddleDot); dot != std::string_view::npos)
            author = author.substr(0, dot);
        author = trim_unicode_white_space(author);
        // Without a dot, "by Ann 12 votes" would make the count part of the name, so such a piece
        // is left out as a whole.
        if (!author.empty() && !(alphaxiv_may_hold_count(author) && alphaxiv_count_pattern().is_match(author)))
            entry.byline = std::string(author);
    }

    // No match of the count pattern is empty, so each search goes on where
    // the last one ended, and none starts where no unit is left.
    std::size_t start = 0;
    // In "1,204 votes · 3 views" the first pass sets votes to 1204, the second starts at " · 3
    // views" and sets views to 3, and the third finds no unit left and stops.
    while (alphaxiv_may_hold_count(head.substr(start))) {
        auto const count = alphaxiv_count_pattern().find(head, start);
        if (!count)
            break;
        start = count->end();
        auto const value = alphaxiv_count_value(count->group(1));
        // Group 2 can be nothing but "vote", "votes", "view" or "views", so whatever does not
        // start with "vote" is a view count.
        if (count->group(2).starts_with("vote"))
            entry.votes = value;
        else
            entry.views = value;
    }
}

std::string alphaxiv_replace_all(std::string text, std::string_view from, std::string_view to)
{
    // `from` must not be empty: an empty needle is found again at the same place and the loop
    // below would not end.
    std::size_t at = text.find(from);
    if (at == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    while (at != std::string::npos) {
        out.append(text, done, at - done);
        out.append(to);
        // The search goes on in the source text behind the replaced piece, so a `to` that contains
        // `from` is not replaced again.
        done = at + from.size();
        at = text.find(from, done);
    }
    out.append(text, done, std::string::npos);
    return out;
}

// One level of the references a page writes into an attribute: "&amp;lt;"
// stays "&lt;", since "&amp;" goes last.
std::string alphaxiv_decode_content(std::string_view content)
{
    std::string text(content);
    if (text.find('&') == std::string::npos)
        return text;
    text = alphaxiv_replace_all(std::move(text), "&quot;", "\"");
    text = alphaxiv_replace_all(std::move(text), "&#x27;", "'");
    text = alphaxiv_replace_all(std::move(text), "&#39;", "'");
    text = alphaxiv_replace_all(std::move(text), "&lt;", "<");
    text = alphaxiv_replace_all(std::move(text), "&gt;", ">");
    return alphaxiv_replace_all(std::move(text), "&amp;", "&");
}

std::optional<std::string> alphaxiv_text_member(Json const& value, std::string_view key)
{
    // A missing member, a value that is no object and a member that is no string all give nothing;
    // callers cannot tell them apart.
    auto const* member = alphaxiv_json_member(value, key);
    if (member == nullptr || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

// The text `key` of each object element of an array, in order, at most
// `max_count`.
std::vector<std::string> alphaxiv_texts_of(Json const* array, std::string_view key, std::size_t max_count)
{
    std::vector<std::string> texts;
    if (array == nullptr || !array->is_array())
        return texts;
    for (auto const& element : *array) {
        // The limit counts the texts taken, not the elements looked at: with a limit of 2, an
        // element without the key does not use up a place. A limit of 0 gives an empty list, and
        // SIZE_MAX serves as no limit.
        if (texts.size() >= max_count)
            break;
        if (auto text = alphaxiv_text_member(element, key))
            texts.push_back(std::move(*text));
    }
    return texts;
}

// Calls `visit` with each line of `text`, as alphaxiv_answer_lines splits
// them, without collecting them first.
template <class Visit>
void alphaxiv_for_each_line(std::string_view text, Visit&& visit)
{
    std::size_t start = 0;
    // "a\r\nb\n" gives "a" and "b"; `start` then equals the size, so no empty line follows.
    while (start < text.size()) {
        auto const end = text.find('\n', start);
        if (end == std::string_view::npos) {
            visit(text.substr(start));
            // Leaving here is needed as well as quick: npos + 1 wraps to 0 and the loop would
            // begin again at the top. This last line keeps a carriage return at its end, since no
            // line feed follows it.
            return;
        }
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        visit(line);
        start = end + 1;
    }
}

} // namespace

// The lines are views into `text` and hold no copy, so the buffer behind it must outlive them.
std::vector<std::string_view> alphaxiv_answer_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    alphaxiv_for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
    return lines;
}

std::vector<AlphaxivEntry> parse_numbered_entries(std::string_view answer)
{
    std::vector<AlphaxivEntry> entries;
    alphaxiv_for_each_line(answer, [&](std::string_view line) {
        auto const match = alphaxiv_numbered_item_pattern().find(line);
        if (!match)
            return;
        AlphaxivEntry entry;
        entry.id = std::string(match->group(1));
        entry.title = collapse_unicode_white_space(match->group(2));
        auto head = match->group(3);
        constexpr std::string_view kSummaryMark = ": ";
        // The summary is cut off before the head is read, so its words cannot pass for facts: "by
        // Ann: 5 votes were cast" yields the byline "Ann" and no votes. A colon without a blank
        // after it, as in "12:30", does not cut.
        if (auto const colon = alphaxiv_find(head, kSummaryMark); colon != std::string_view::npos) {
            entry.summary = alphaxiv_non_empty(
                std::string(trim_unicode_white_space(head.substr(colon + kSummaryMark.size()))));
            head = head.substr(0, colon);
        }
        alphaxiv_read_numbered_head(head, entry);
        entries.push_back(std::move(entry));
    });
    return entries;
}

std::vector<AlphaxivEntry> parse_sectioned_entries(std::string_view answer)
{
    std::vector<AlphaxivEntry> entries;
    // Lives outside the visitor so that a heading holds for all items after it, until the next
    // heading replaces it.
    std::optional<std::string> section;
    alphaxiv_for_each_line(answer, [&](std::string_view line) {
        // The prefix test spares other lines the heading pattern. A "##" line that is no heading
        // goes on to the item pattern, which refuses it for want of a leading dash.
        if (line.starts_with("##")) {
            if (auto const heading = alphaxiv_heading_pattern().find(line)) {
                section = std::string(heading->group(1));
                return;
            }
        }
        auto const match = alphaxiv_sectioned_item_pattern().find(line);
        if (!match)
            return;
        AlphaxivEntry entry;
        entry.id = std::string(match->group(1));
        entry.title = collapse_unicode_white_space(match->group(2));
        if (match->matched(3))
            entry.published = std::string(match->group(3));
        // Copied, not moved, because the following items of the section need it too.
        entry.section = section;
        entries.push_back(std::move(entry));
    });
    return entries;
}

Json const* alphaxiv_json_member(Json const& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    auto const found = value.find(key);
    if (found == value.end())
        return nullptr;
    // Points into `value`, so it is good only while that lives unchanged. A member holding JSON
    // null gives a pointer to that null, not a null pointer, which is why callers also check the
    // type.
    return &*found;
}

std::vector<AlphaxivEntry> entries_from_paper_ids(Json const& answer)
{
    std::vector<AlphaxivEntry> entries;
    for (auto& id : alphaxiv_texts_of(alphaxiv_json_member(answer, "papers"), "universal_paper_id", SIZE_MAX)) {
        AlphaxivEntry entry;
        entry.id = std::move(id);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<AlphaxivEntry> parse_alphaxiv_paper_entry(Json const& value)
{
    auto id = alphaxiv_text_member(value, "universal_paper_id");
    if (!id)
        return std::nullopt;
    AlphaxivEntry entry;
    entry.id = std::move(*id);
    if (auto const title = alphaxiv_text_member(value, "title"))
        entry.title = collapse_unicode_white_space(*title);
    if (auto const date = alphaxiv_text_member(value, "publication_date"))
        entry.published = discovery::iso_date_prefix(*date);
    return entry;
}

std::optional<std::vector<AlphaxivEntry>> folder_entries(Json const& answer, std::string_view folder_id)
{
    auto const* folders = alphaxiv_json_member(answer, "folders");
    if (folders == nullptr || !folders->is_array())
        return std::nullopt;
    for (auto const& folder : *folders) {
        auto const id = alphaxiv_text_member(folder, "folder_id");
        // A folder without a text id is passed over like one with another id, so it cannot hide
        // the right folder further on.
        if (!id || *id != folder_id)
            continue;
        std::vector<AlphaxivEntry> entries;
        auto const* papers = alphaxiv_json_member(folder, "papers");
        if (papers == nullptr || !papers->is_array())
            return entries;
        for (auto const& paper : *papers) {
            // A paper without an id is left out without spoiling the rest of the folder.
            if (auto entry = parse_alphaxiv_paper_entry(paper))
                entries.push_back(std::move(*entry));
        }
        return entries;
    }
    return std::nullopt;
}

std::optional<AlphaxivFolder> parse_alphaxiv_folder(Json const& value)
{
    auto id = alphaxiv_text_member(value, "folder_id");
    auto name = alphaxiv_text_member(value, "name");
    if (!id || !name)
        return std::nullopt;
    AlphaxivFolder folder;
    folder.id = std::move(*id);
    folder.name = std::move(*name);
    // A `type` that is there but is no text also ends up as "custom".
    folder.kind = alphaxiv_text_member(value, "type").value_or("custom");
    folder.parent_id = alphaxiv_text_member(value, "parent_id");
    if (auto const* count = alphaxiv_json_member(value, "paper_count"))
        folder.paper_count = discovery::json_count(*count).value_or(0);
    return folder;
}

std::vector<AlphaxivFolder> parse_alphaxiv_folders(Json const* folders)
{
    std::vector<AlphaxivFolder> result;
    if (folders == nullptr || !folders->is_array())
        return result;
    for (auto const& element : *folders) {
        if (auto folder = parse_alphaxiv_folder(element))
            result.push_back(std::move(*folder));
    }
    return result;
}

std::vector<std::string> researcher_slugs(Json const* researchers, std::size_t max_count)
{
    return alphaxiv_texts_of(researchers, "slug", max_count);
}

std::vector<std::string> folder_ids(Json const* folders)
{
    return alphaxiv_texts_of(folders, "folder_id", SIZE_MAX);
}

std::vector<std::string> paper_membership_folder_ids(Json const& answer)
{
    auto const* membership = alphaxiv_json_member(answer, "paper_membership");
    // The test for empty must come before front(), which is undefined on an empty array.
    if (membership == nullptr || !membership->is_array() || membership->empty())
        return {};
    auto const* in_folders = alphaxiv_json_member(membership->front(), "in_folders");
    if (in_folders == nullptr || !in_folders->is_array())
        return {};
    return folder_ids(in_folders);
}

AlphaxivPageMeta read_page_meta(std::string_view head)
{
    AlphaxivPageMeta meta;
    auto const& pattern = alphaxiv_meta_pattern();
    std::size_t start = 0;
    // Matches never overlap and none is empty, so each search goes on where
    // the last one ended, without collecting them all first.
    while (auto const match = pattern.find(head, start)) {
        // Moved on before any `continue` below; otherwise a skipped tag would be found again
        // without end.
        start = match->end();
        auto const name = match->group(1);
        bool const description = name == "description" || name == "og:description";
        // Most tags of a scholarly page (references, links, viewport) are
        // not read, and their contents need no decoding.
        if (!(description || name == "citation_title" || name == "citation_author"
                || name == "citation_publication_date"))
            continue;
        auto const content = collapse_unicode_white_space(alphaxiv_decode_content(match->group(2)));
        // Being skipped here, an empty later title or date cannot wipe out one already read.
        if (content.empty())
            continue;
        if (description) {
            if (!meta.description)
                meta.description = content;
        } else if (name == "citation_title") {
            meta.title = content;
        } else if (name == "citation_author") {
            meta.authors.push_back(content);
        } else if (name == "citation_publication_date") {
            // "2024/01/05" is turned into "2024-01-05" first, so that the date reader sees dashes.
            meta.published = discovery::iso_date_prefix(alphaxiv_replace_all(content, "/", "-"));
        }
    }
    return meta;
}

std::vector<std::string> split_discover_query(std::string_view query)
{
    std::vector<std::string> pieces;
    // Once a quoted phrase is found, the text outside the quotes is ignored: `"graph nets" for
    // "vision"` gives "graph nets" and "vision". Quotes around blanks alone add nothing, and the
    // query is then split at its separators.
    for (auto const& phrase : alphaxiv_quoted_phrase_pattern().find_all(query)) {
        if (auto text = collapse_unicode_white_space(phrase.group(1)); !text.empty())
            pieces.push_back(std::move(text));
    }
    if (pieces.empty()) {
        std::size_t start = 0;
        auto const take = [&](std::string_view piece) {
            if (auto text = collapse_unicode_white_space(piece); !text.empty())
                pieces.push_back(std::move(text));
        };
        for (auto const& separator : alphaxiv_separator_pattern().find_all(query)) {
            take(query.substr(start, separator.begin() - start));
            start = separator.end();
        }
        // The piece behind the last separator, or the whole query when there is none. "A, B and C"
        // yields "A" and "B" in the loop and "C" here.
        take(query.substr(start));
    }

    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    constexpr std::size_t kMaxSubQueries = 4;
    for (auto& piece : pieces) {
        if (result.size() == kMaxSubQueries)
            break;
        // The lower-case form serves only for comparing; the piece keeps its own case. "BERT,
        // bert, GPT" gives "BERT" and "GPT", and the dropped repeat takes none of the four places.
        if (seen.insert(text::unicode_lower(piece)).second)
            result.push_back(std::move(piece));
    }
    // Keeps the promise of at least one sub-query: "," splits into nothing and comes back as ",",
    // and a blank query as one empty text.
    if (result.empty())
        result.push_back(collapse_unicode_white_space(query));
    return result;
}

} // namespace quorval::alphaxiv
