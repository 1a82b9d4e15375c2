/*
 * Finds the Markdown notes of a universe that match the words of a query and ranks them. A search
 * checks the scope, walks and sorts the files, reads each one directly or through NoteTextCache,
 * and hands views of the texts to the ranking. There the query becomes distinct lower-case terms,
 * TermCounter counts them in the lower-cased note, and matches in name and path add to the score.
 * Snippets come last, cut from the note's Markdown reduced to plain prose. The cache is the state
 * that outlives a search: a mutex guards it, and a file stamp decides whether a kept text still
 * stands for its file.
 */
#include "graph/notes_search.h"

#include "base/json_record.h"
#include "base/text.h"
#include "base/utf8.h"
#include "graph/notes_scan.h"

#include <unicode/uchar.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace quorval::graph {
namespace fs = std::filesystem;
}

namespace quorval::json {

// Only limit and scopePath are marked to keep the struct's defaults when the caller leaves them
// out; rootPath and query carry no such mark.
template <>
struct Record<graph::NotesSearchArgs> {
    static constexpr auto description = describe<graph::NotesSearchArgs>("NotesSearchArgs", ArrayForm::Allowed,
        field("rootPath", &graph::NotesSearchArgs::root_path), field("query", &graph::NotesSearchArgs::query),
        field("limit", &graph::NotesSearchArgs::limit, WhenAbsent::KeepDefault),
        field("scopePath", &graph::NotesSearchArgs::scope_path, WhenAbsent::KeepDefault));
};

} // namespace quorval::json

namespace quorval::graph {

Result<NotesSearchArgs> decode_notes_search_args(Json const& value)
{
    return json::decode<NotesSearchArgs>(value);
}

Json notes_search_result_to_json(NotesSearchResult const& result)
{
    // Made an array before the loop, so a search without hits still answers with an empty list
    // under "hits".
    Json hits = Json::array();
    for (auto const& hit : result.hits) {
        Json item = Json::object();
        item["path"] = hit.path;
        item["absPath"] = hit.abs_path;
        item["title"] = hit.title;
        item["snippet"] = hit.snippet;
        item["score"] = hit.score;
        hits.push_back(std::move(item));
    }
    Json answer = Json::object();
    answer["hits"] = std::move(hits);
    answer["scanned"] = result.scanned;
    answer["truncated"] = result.truncated;
    return answer;
}

std::uint32_t effective_notes_search_limit(std::uint32_t limit)
{
    // A limit of 0 becomes 1, and one above kNotesSearchMaxLimit becomes that maximum.
    return std::clamp(limit, std::uint32_t { 1 }, kNotesSearchMaxLimit);
}

// ---------------------------------------------------------------------------
// Characters

static std::size_t search_count_characters(std::string_view text)
{
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per
    // character in valid text: "é" is C3 A9 and counts once.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(),
        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The byte offset of character `n` of valid UTF-8 text (its size past the end).
static std::size_t search_character_offset(std::string_view text, std::size_t n)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Compared before counting, so `seen` is the index of the character starting here. In
            // "aéb", character 2 is found at byte 3, because "é" takes bytes 1 and 2.
            if (seen == n)
                return i;
            ++seen;
        }
    }
    return text.size();
}

static std::string_view search_first_characters(std::string_view text, std::size_t n)
{
    // This shortcut also spares short notes the walk over their bytes.
    if (text.size() <= n)
        return text; // No more characters than bytes.
    return text.substr(0, search_character_offset(text, n));
}

static std::string_view search_trim_end(std::string_view line)
{
    // Trims both ends and then puts the front back by pointer distance, which works because the
    // trimmed view points into `line`. For "  ab  " that is 2 + 2 = 4 bytes, "  ab". The empty
    // case is answered first, so the distance is never taken from an empty view.
    auto const trimmed = trim_unicode_white_space(line);
    if (trimmed.empty())
        return {};
    return line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
}

// The words of `text` joined by single spaces.
static std::string search_join_words(std::string_view text)
{
    std::string joined;
    joined.reserve(text.size());
    bool gap = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t const start = i;
        char32_t const c = next_code_point(text, i);
        if (is_unicode_white_space(c)) {
            // White space is only remembered here and written before the next word, so runs shrink
            // to one space and neither leading nor trailing white space reaches the result.
            gap = !joined.empty();
            continue;
        }
        if (gap)
            joined += ' ';
        gap = false;
        joined.append(text.substr(start, i - start));
    }
    return joined;
}

static bool search_is_alphanumeric(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Past ASCII, ICU decides: alphabetic characters and the three number categories count, so "²"
    // is alphanumeric as well as "é".
    auto const code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    auto const type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

static std::vector<std::string_view> search_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    // The bound is inclusive so that text ending in a newline yields a last empty line: "a\n"
    // gives "a" and "", and empty text gives one empty line. After the last line `from` is size +
    // 1, which ends the loop.
    for (std::size_t from = 0; from <= text.size();) {
        auto to = text.find('\n', from);
        if (to == std::string_view::npos)
            to = text.size();
        auto line = text.substr(from, to - from);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        from = to + 1;
    }
    return lines;
}

// The text after a heading marker (1 to 6 "#" and white space) at the start
// of `line`, trimmed; nullopt when the line has no such marker.
static std::optional<std::string_view> search_after_heading_marker(std::string_view line)
{
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#')
        ++hashes;
    // Seven or more "#" make no heading, nor does a line of nothing but "#". The size test also
    // guarantees a character for next_code_point to read below.
    if (hashes == 0 || hashes > 6 || hashes == line.size())
        return std::nullopt;
    std::size_t i = hashes;
    // "#tag" stops here: without white space after the marker it is ordinary text.
    if (!is_unicode_white_space(next_code_point(line, i)))
        return std::nullopt;
    return trim_unicode_white_space(line.substr(hashes));
}

// ---------------------------------------------------------------------------
// Markdown to plain text

static std::string search_to_utf8(std::u32string_view text)
{
    std::string out;
    for (char32_t c : text)
        append_utf8(out, c);
    return out;
}

static void search_strip_inline(std::u32string_view s, std::string& out);

// The end (one past the closing bracket) of a link "[text](...)" or
// "[text][...]" whose "[" is at `open`, and the end of its text; nullopt when
// no such link starts there.
static std::optional<std::pair<std::size_t, std::size_t>> search_inline_link(std::u32string_view s, std::size_t open)
{
    // The first "]" ends the link text, so brackets nested in the text are not matched up. For
    // "[ab](c)" with `open` at 0, the text closes at 3, the ")" is at 6, and the result is { 7, 3
    // }.
    auto const close = s.find(U']', open + 1);
    if (close == std::u32string_view::npos || close + 1 >= s.size())
        return std::nullopt;
    char32_t const next = s[close + 1];
    char32_t const want = next == U'(' ? U')' : next == U'[' ? U']' : 0;
    if (want == 0)
        return std::nullopt;
    auto const end = s.find(want, close + 2);
    if (end == std::u32string_view::npos)
        return std::nullopt;
    return std::pair { end + 1, close };
}

// Appends `s` to `out` without inline markup, in one pass from left to right. A branch that
// recognises markup advances `i` itself and continues; whatever is not recognised, such as a "["
// that starts no link, falls through to the end and is copied as it stands. The recursion ends
// because the inner text is always shorter than `s`.
static void search_strip_inline(std::u32string_view s, std::string& out)
{
    for (std::size_t i = 0; i < s.size();) {
        char32_t const c = s[i];
        char32_t const next = i + 1 < s.size() ? s[i + 1] : 0;
        if (c == U'[' && next == U'[') {
            auto const close = s.find(U"]]", i + 2);
            if (close != std::u32string_view::npos) {
                auto inside = s.substr(i + 2, close - i - 2);
                // The part after the last bar is the text shown: "[[a.md|my *note*]]" leaves "my
                // note". Without a bar the link's target itself is kept.
                if (auto const bar = inside.rfind(U'|'); bar != std::u32string_view::npos)
                    inside = inside.substr(bar + 1);
                search_strip_inline(inside, out);
                i = close + 2;
                continue;
            }
        } else if (c == U'[') {
            if (auto const link = search_inline_link(s, i)) {
                // Only the link's text is kept, with its own markup stripped in turn; the address
                // or reference is skipped by jumping to link->first.
                search_strip_inline(s.substr(i + 1, link->second - i - 1), out);
                i = link->first;
                continue;
            }
        } else if (c == U'!') {
            // An image's "!" goes with its link.
            if (next == U'[' && (i + 2 >= s.size() || s[i + 2] != U'[') && search_inline_link(s, i + 1)) {
                ++i;
                continue;
            }
        } else if (c == U'<') {
            // "<" opens a tag only before an ASCII letter, "/" or "!", so the sign in "a < b"
            // survives. A tag that is never closed is copied as text too.
            bool const tag_like = (next >= U'a' && next <= U'z') || (next >= U'A' && next <= U'Z') || next == U'/'
                || next == U'!';
            auto const close = tag_like ? s.find(U'>', i + 1) : std::u32string_view::npos;
            if (close != std::u32string_view::npos) {
                auto const inside = s.substr(i + 1, close - i - 1);
                // An address in angle brackets is content and not a tag, so it is written out
                // without the brackets.
                if (inside.starts_with(U"http://") || inside.starts_with(U"https://"))
                    out += search_to_utf8(inside);
                i = close + 1;
                continue;
            }
        } else if (c == U'*' || c == U'`') {
            ++i;
            continue;
        } else if (c == U'~' && next == U'~') {
            i += 2;
            continue;
        } else if (c == U'\\' && i + 1 < s.size()) {
            // An escaped character is copied at once, before the branches can read it as markup:
            // "\*" gives "*". A backslash at the very end escapes nothing and is copied.
            append_utf8(out, next);
            i += 2;
            continue;
        } else if (c == U'_') {
            // An underscore between two alphanumeric characters belongs to a word, as in
            // "snake_case", and stays; those around "_word_" go. The bounds are tested first
            // because s[i - 1] needs a character before this one.
            bool const inside_word = i > 0 && i + 1 < s.size() && search_is_alphanumeric(s[i - 1])
                && search_is_alphanumeric(next);
            if (!inside_word) {
                ++i;
                continue;
            }
        }
        append_utf8(out, c);
        ++i;
    }
}

static std::u32string search_to_utf32(std::string_view text)
{
    // Inline markup is stripped on code points, so that looking at the neighbour of a character
    // means one index step and not a UTF-8 decode.
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
        out.push_back(next_code_point(text, i));
    return out;
}

static bool search_is_table_rule(std::string_view line)
{
    bool const has_dash = line.find('-') != std::string_view::npos;
    bool const has_bar = line.find('|') != std::string_view::npos;
    // Needs both a dash and a bar: "|---|:-:|" is a rule, while "---" is left to
    // search_is_thematic_break.
    return has_dash && has_bar && line.find_first_not_of(" -:|") == std::string_view::npos;
}

static bool search_is_thematic_break(std::string_view line)
{
    // `mark` is 0 until the first mark is seen and then fixes which one the rest must repeat: "- -
    // -" is a break, "-*-" and "--" are not. A blank line has no marks and is not a break either.
    char32_t mark = 0;
    std::size_t marks = 0;
    for (std::size_t i = 0; i < line.size();) {
        char32_t const c = next_code_point(line, i);
        if (is_unicode_white_space(c))
            continue;
        if (c != U'-' && c != U'*' && c != U'_')
            return false;
        if (mark != 0 && c != mark)
            return false;
        mark = c;
        ++marks;
    }
    return marks >= 3;
}

// One trimmed body line without its block markers (quotes, heading, list,
// task box), then without inline markup.
static void search_append_body_line(std::string_view line, std::string& body)
{
    // Markers are peeled from the outside in, so the order of these steps matters: "> - [ ] buy
    // milk" becomes "- [ ] buy milk", then "[ ] buy milk", then "buy milk". Quotes may be nested,
    // hence the loop.
    while (line.starts_with('>'))
        line = trim_unicode_white_space(line.substr(1));
    if (auto const heading = search_after_heading_marker(line))
        line = *heading;
    if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ "))
        line = trim_unicode_white_space(line.substr(2));
    // Counts up to ten digits so that a number of ten or more can be told from one of nine, the
    // longest accepted as a list number: "12. " is removed, "1234567890. " stays.
    std::size_t digits = 0;
    while (digits < line.size() && digits < 10 && line[digits] >= '0' && line[digits] <= '9')
        ++digits;
    if (digits >= 1 && digits <= 9
        && (line.substr(digits).starts_with(". ") || line.substr(digits).starts_with(") ")))
        line = trim_unicode_white_space(line.substr(digits + 2));
    if (line.starts_with("[ ] ") || line.starts_with("[x] ") || line.starts_with("[X] "))
        line.remove_prefix(4);
    // Declared outside the branch because `line` becomes a view of it and is read after the branch
    // ends.
    std::string cells;
    if (line.starts_with('|')) {
        cells = std::string(line);
        std::replace(cells.begin(), cells.end(), '|', ' ');
        line = cells;
    }
    search_strip_inline(search_to_utf32(line), body);
    // The newline keeps the last word of this line apart from the first of the next;
    // search_join_words later turns it into a space.
    body += '\n';
}

// The note's text as plain prose: no front matter, fence lines, table rules,
// thematic breaks or Markdown markup.
static std::string search_body_text(std::string_view text)
{
    auto const lines = search_lines(text);
    std::size_t first = 0;
    // Front matter counts only when the first line is "---" and a closing line follows. Without
    // one, `first` stays 0 and the whole text is treated as body.
    if (!lines.empty() && search_trim_end(lines[0]) == "---") {
        for (std::size_t i = 1; i < lines.size(); ++i) {
            auto const closing = search_trim_end(lines[i]);
            if (closing == "---" || closing == "...") {
                first = i + 1;
                break;
            }
        }
    }
    std::string body;
    body.reserve(text.size());
    for (std::size_t i = first; i < lines.size(); ++i) {
        auto const line = trim_unicode_white_space(lines[i]);
        // Only the fence lines themselves are dropped; the lines between two fences go through as
        // prose, so code can appear in a snippet.
        if (line.starts_with("```") || line.starts_with("~~~") || search_is_table_rule(line)
            || search_is_thematic_break(line))
            continue;
        search_append_body_line(line, body);
    }
    return body;
}

// Cuts a window of 120 characters on either side of the earliest term in the body and joins its
// words by single spaces. With the term at character 300 of 1,000, the window is 180 to 420 with
// an ellipsis at both ends; at character 50 of 100 it is the whole body with none.
static std::string search_snippet(std::string_view text, std::vector<std::string> const& terms)
{
    constexpr std::size_t kSide = 120;
    auto const body = search_body_text(text);
    auto const lower = text::unicode_lower(body);
    std::optional<std::size_t> first;
    for (auto const& term : terms) {
        auto const at = lower.find(term);
        if (at == std::string::npos)
            continue;
        // The place is carried over to `body` as a character count, since lower-casing can change
        // how many bytes a character takes and a byte offset could then land inside one.
        auto const position = search_count_characters(std::string_view(lower).substr(0, at));
        first = first ? std::min(*first, position) : position;
    }
    // A note can match by its name or path alone, or in markup the body no longer has. Its snippet
    // is then the first 240 characters.
    if (!first)
        return search_join_words(search_first_characters(body, 2 * kSide));
    std::size_t const length = search_count_characters(body);
    std::size_t const p = *first;
    std::size_t const from = p > kSide ? p - kSide : 0;
    std::size_t const to = std::min(p + kSide, length);
    auto const begin = search_character_offset(body, from);
    auto const end = search_character_offset(body, to);
    std::string snippet;
    if (p > kSide)
        snippet += "\u2026";
    // Lower-casing can also change the number of characters, so `from` may lie beyond the body;
    // both offsets are then its size, and the length becomes 0 instead of wrapping round.
    snippet += search_join_words(std::string_view(body).substr(begin, end > begin ? end - begin : 0));
    if (p + kSide < length)
        snippet += "\u2026";
    return snippet;
}

// ---------------------------------------------------------------------------
// Counting terms

static constexpr std::uint32_t kTermNone = std::numeric_limits<std::uint32_t>::max();

// Builds an Aho-Corasick automaton over bytes, so that count() finds all terms in one pass: first
// a trie, then failure links that fill the missing transitions, then a renumbering for speed.
// Terms must be distinct and not empty, as search_terms makes them: a repeated term would take
// over the end state of the earlier one.
TermCounter::TermCounter(std::vector<std::string> const& terms)
    : m_terms(terms)
{
    std::size_t bytes = 0;
    for (auto const& term : m_terms)
        bytes += term.size();
    // The root plus one state per byte is the most the trie can need. Past the limit m_next stays
    // empty, which count() takes as the sign to search for each term separately.
    if (bytes + 1 > kMaxStates)
        return;

    // The trie first, with kTermNone for transitions not taken yet.
    std::vector<std::array<std::uint32_t, 256>> trie(1);
    trie[0].fill(kTermNone);
    std::vector<std::uint32_t> ends(1, kTermNone); // The term ending exactly here.
    for (std::size_t t = 0; t < m_terms.size(); ++t) {
        std::uint32_t state = 0;
        for (unsigned char const c : m_terms[t]) {
            if (trie[state][c] == kTermNone) {
                // The new state's number is the trie's size before it grows. States are held by
                // number and not by reference, because growth can move the rows.
                trie[state][c] = static_cast<std::uint32_t>(trie.size());
                trie.emplace_back().fill(kTermNone);
                ends.push_back(kTermNone);
            }
            state = trie[state][c];
        }
        ends[state] = static_cast<std::uint32_t>(t);
    }

    // Breadth first: a state's failure state is shallower, so it is complete
    // when the state's own transitions and outputs are filled in.
    std::size_t const states = trie.size();
    m_next.assign(states * 256, 0);
    m_term_at.assign(states, kTermNone);
    m_more_at.assign(states, kTermNone);
    std::vector<std::uint32_t> failure(states, 0);
    std::vector<std::uint32_t> queue;
    queue.reserve(states);
    for (std::size_t c = 0; c < 256; ++c) {
        auto const child = trie[0][c];
        // At the root a byte that starts no term leads back to the root. Its children keep failure
        // state 0, and they seed the queue.
        m_next[c] = child == kTermNone ? 0 : child;
        if (child != kTermNone)
            queue.push_back(child);
    }
    m_term_at[0] = kTermNone;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        auto const state = queue[head];
        auto const fail = failure[state];
        // The terms ending here: its own, then those of its failure chain.
        auto const inherited = m_term_at[fail] != kTermNone ? fail : m_more_at[fail];
        // m_term_at names one term ending in a state and m_more_at the next state to look at for
        // others. With "she" and "he", the state for "she" holds "she" and points to the state for
        // "he". A state that ends no term itself copies both entries of the one it inherits from,
        // so no failure link is followed while counting.
        if (ends[state] != kTermNone) {
            m_term_at[state] = ends[state];
            m_more_at[state] = inherited;
        } else if (inherited != kTermNone) {
            m_term_at[state] = m_term_at[inherited];
            m_more_at[state] = m_more_at[inherited];
        }
        for (std::size_t c = 0; c < 256; ++c) {
            auto const child = trie[state][c];
            if (child == kTermNone) {
                // Borrowing the failure state's transition makes the table complete, so a scan
                // never steps back in the text. With "he" and "she", the state for "sh" fails to
                // "h", whose "e" leads on to "he".
                m_next[state * 256 + c] = m_next[fail * 256 + c];
                continue;
            }
            m_next[state * 256 + c] = child;
            failure[child] = m_next[fail * 256 + c];
            queue.push_back(child);
        }
    }

    // Numbered again, the states where terms end last, and each transition
    // holding its target's row offset: the scan then costs one load a byte
    // and tells a state with terms by its number alone.
    std::vector<std::uint32_t> renumbered(states);
    // The root ends no term and is visited first, so it keeps number 0, the row where count()
    // starts.
    std::uint32_t quiet = 0;
    for (std::size_t state = 0; state < states; ++state) {
        if (m_term_at[state] == kTermNone)
            renumbered[state] = quiet++;
    }
    std::uint32_t loud = quiet;
    for (std::size_t state = 0; state < states; ++state) {
        if (m_term_at[state] != kTermNone)
            renumbered[state] = loud++;
    }
    std::vector<std::uint32_t> next(states * 256);
    std::vector<std::uint32_t> term_at(states);
    std::vector<std::uint32_t> more_at(states);
    for (std::size_t state = 0; state < states; ++state) {
        auto const to = renumbered[state];
        // The table holds row offsets in 32 bits, so kMaxStates must not exceed 2^24, or number
        // times 256 would overflow.
        for (std::size_t c = 0; c < 256; ++c)
            next[static_cast<std::size_t>(to) * 256 + c] = renumbered[m_next[state * 256 + c]] * 256;
        // m_term_at holds indexes of terms and is only moved to the new row, while m_more_at holds
        // state numbers and has to be translated, except for kTermNone.
        term_at[to] = m_term_at[state];
        more_at[to] = m_more_at[state] == kTermNone ? kTermNone : renumbered[m_more_at[state]];
    }
    m_next = std::move(next);
    m_term_at = std::move(term_at);
    m_more_at = std::move(more_at);
    // Rows from here on end at least one term. "he" and "she" make six states, two of which end a
    // term, so `quiet` is 4, the bound is 1024, and the rows with terms are 1024 and 1280.
    m_terms_from = quiet * 256;
}

void TermCounter::count(std::string_view text, std::vector<std::size_t>& counts) const
{
    // Sized and zeroed here, so a caller can pass the same vector for one note after another.
    counts.assign(m_terms.size(), 0);
    if (m_next.empty()) {
        for (std::size_t t = 0; t < m_terms.size(); ++t) {
            auto const& term = m_terms[t];
            // Resuming after the whole term counts occurrences that do not overlap, the same rule
            // as the automaton below. An empty term would never move `at` forward.
            for (auto at = text.find(term); at != std::string_view::npos; at = text.find(term, at + term.size()))
                ++counts[t];
        }
        return;
    }
    // Where each term's next occurrence may start at the earliest: a match
    // that begins inside the last one counted is passed over, as the search
    // that resumes after a found term passes over it.
    std::vector<std::size_t> free_from(m_terms.size(), 0);
    std::uint32_t row = 0; // The state's number times 256.
    auto const* next = m_next.data();
    auto const terms_from = m_terms_from;
    for (std::size_t i = 0; i < text.size(); ++i) {
        row = next[row + static_cast<unsigned char>(text[i])];
        if (row < terms_from) [[likely]]
            continue;
        // Goes through every term that ends at this byte. `row` itself is left alone, since the
        // next byte continues from it.
        for (auto at = row / 256; at != kTermNone; at = m_more_at[at]) {
            auto const t = m_term_at[at];
            // For the term "aa" in "aaa", the match ending at byte 1 starts at 0 and is counted,
            // and free_from becomes 2; the one ending at byte 2 starts at 1 and is passed over.
            // The bound is kept per term, so different terms may overlap.
            auto const start = i + 1 - m_terms[t].size();
            if (start >= free_from[t]) {
                ++counts[t];
                free_from[t] = i + 1;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Ranking


// Every term costs a pass over every note, and each new one is compared with
// those before it; a pasted page of words would hold the worker for minutes.
static std::vector<std::string> search_terms(std::string_view query)
{
    // Lower-cased before splitting, so "Graph graph" yields one term and the terms can be compared
    // with text that went through the same unicode_lower.
    auto const lower = text::unicode_lower(query);
    std::vector<std::string> terms;
    std::string word;
    auto flush = [&] {
        if (!word.empty() && std::find(terms.begin(), terms.end(), word) == terms.end())
            terms.push_back(word);
        word.clear();
    };
    for (std::size_t i = 0; i < lower.size() && terms.size() < kNotesSearchTermCap;) {
        std::size_t const start = i;
        if (is_unicode_white_space(next_code_point(lower, i)))
            flush();
        else
            word.append(lower, start, i - start);
    }
    // Adds the last word, which no white space follows. When the loop ended at the cap, `word` has
    // just been cleared, so this cannot add a term beyond it.
    flush();
    return terms;
}

namespace {

// A note as the ranking reads it: its names, its text and the lower-cased
// text that is counted, which a search keeps between calls.
struct RankedNote {
    // All four are views, so the strings behind them must outlive the ranking and must not move.
    // `counted_lower` has to be search_counted_lower of the same `text`, or counts and snippets
    // would speak of different content.
    std::string_view path;
    std::string_view abs_path;
    std::string_view text;
    std::string_view counted_lower;
};

} // namespace

// Tied to kNoteReadLimitBytes, which is this many characters at four bytes each: raising this one
// alone would not bring in more of a long note.
static constexpr std::size_t kCountedCharacters = 200'000;

static std::string search_counted_lower(std::string_view text)
{
    return text::unicode_lower(search_first_characters(text, kCountedCharacters));
}

// The first line that is not blank, trimmed; empty when there is none.
static std::string_view search_first_line(std::string_view text)
{
    for (std::size_t from = 0; from <= text.size();) {
        auto to = text.find('\n', from);
        if (to == std::string_view::npos)
            to = text.size();
        auto const line = trim_unicode_white_space(text.substr(from, to - from));
        if (!line.empty())
            return line;
        from = to + 1;
    }
    return {};
}

// Scores each note and keeps the `limit` best, in falling order of score. `hits` and `sources`
// grow together, one entry per matching note, and are sorted through a list of indexes so that
// both stay aligned.
static std::vector<NoteSearchHit> search_rank(std::vector<RankedNote> const& notes, std::string_view query,
    std::uint32_t limit)
{
    constexpr std::size_t kTitleCharacters = 120;
    auto const terms = search_terms(query);
    std::vector<NoteSearchHit> hits;
    std::vector<std::string_view> sources; // The counted text of each hit.
    if (terms.empty())
        return hits;
    TermCounter const counter(terms);
    std::vector<std::size_t> counts;
    for (auto const& note : notes) {
        auto const text = search_first_characters(note.text, kCountedCharacters);

        std::string_view name = note.path;
        if (auto const cut = name.find_last_of("\\/"); cut != std::string_view::npos)
            name.remove_prefix(cut + 1);
        std::string_view stem = name;
        if (stem.size() >= 3 && text::equal_ignoring_ascii_case(stem.substr(stem.size() - 3), ".md"))
            stem.remove_suffix(3);

        std::string_view const first_line = search_first_line(text);
        auto const heading = search_after_heading_marker(first_line);
        // The title is the heading's text, else the first line that is not blank, else the file
        // name without ".md".
        std::string_view const title = heading ? *heading : !first_line.empty() ? first_line : stem;

        // Only a marked heading counts as part of the name; a plain first line can be the title
        // without earning name points. The space keeps a term from matching across the two parts,
        // as terms contain no white space.
        auto const name_text = text::unicode_lower(std::string(stem) + " " + std::string(heading.value_or("")));
        auto const path_text = text::unicode_lower(note.path);
        counter.count(note.counted_lower, counts);
        std::int64_t occurrences = 0;
        std::int64_t name_matches = 0;
        std::int64_t path_matches = 0;
        std::size_t matched = 0;
        for (std::size_t t = 0; t < terms.size(); ++t) {
            auto const& term = terms[t];
            auto const count = counts[t];
            occurrences += static_cast<std::int64_t>(count);
            if (name_text.find(term) != std::string::npos) {
                ++name_matches;
                ++matched;
                // A term in the name is not looked up in the path, which contains the file name
                // too, so it earns 3 points and not 3 + 2. Its occurrences in the text are already
                // added.
                continue;
            }
            bool const in_path = path_text.find(term) != std::string::npos;
            if (in_path)
                ++path_matches;
            if (in_path || count > 0)
                ++matched;
        }
        if (matched == 0)
            continue;
        // The bonus goes to notes where every term matched somewhere. For two terms, one in the
        // name and found 4 times, the other only in the text and found once, the score is 5 + 3 *
        // 1 + 2 * 0 + 2 = 10.
        std::int64_t const all_bonus = matched == terms.size() ? static_cast<std::int64_t>(terms.size()) : 0;
        hits.push_back(NoteSearchHit {
            .path = std::string(note.path),
            .abs_path = std::string(note.abs_path),
            .title = std::string(search_first_characters(title, kTitleCharacters)),
            .snippet = {},
            .score = occurrences + 3 * name_matches + 2 * path_matches + all_bonus,
        });
        sources.push_back(text);
    }
    std::vector<std::size_t> order(hits.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // A stable sort leaves notes of equal score in the order they were given, so the same input
    // ranks the same way each time.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return hits[a].score > hits[b].score; });
    if (order.size() > limit)
        order.resize(limit);
    // Snippets cost far more than scores; only the hits kept get one.
    std::vector<NoteSearchHit> kept;
    kept.reserve(order.size());
    for (auto const i : order) {
        // Each index occurs once in `order`, so no hit is moved from twice.
        kept.push_back(std::move(hits[i]));
        kept.back().snippet = search_snippet(sources[i], terms);
    }
    return kept;
}

std::vector<NoteSearchHit> rank_note_search_hits(std::vector<NoteFile> const& notes, std::string_view query,
    std::uint32_t limit)
{
    // All lower-cased texts are stored before any view of them is taken: a vector that grew
    // afterwards could move short strings and leave the views dangling.
    std::vector<std::string> lowers;
    lowers.reserve(notes.size());
    for (auto const& note : notes)
        lowers.push_back(search_counted_lower(note.text));
    std::vector<RankedNote> ranked;
    ranked.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i)
        ranked.push_back(RankedNote { notes[i].path, notes[i].abs_path, notes[i].text, lowers[i] });
    return search_rank(ranked, query, limit);
}

// ---------------------------------------------------------------------------
// Paths

// The named components of a path: a trailing separator's empty name and "."
// say nothing of where the path leads.
static std::vector<fs::path> search_components(fs::path const& path)
{
    std::vector<fs::path> parts;
    for (auto const& part : path) {
        if (!part.empty() && part != ".")
            parts.push_back(part);
    }
    return parts;
}

static bool search_starts_with_components(std::vector<fs::path> const& path, std::vector<fs::path> const& prefix)
{
    // Whole components are compared, so "/u/notes-old" does not count as below "/u/notes", as it
    // would by a plain text prefix. The size test comes first because std::equal reads as many
    // components of `path` as `prefix` has.
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

static std::string search_relative_path(std::vector<fs::path> const& folder, fs::path const& file)
{
    auto const parts = search_components(file);
    // A file that is not below the folder keeps its whole path. For the folder "/u/notes",
    // "/u/notes/a/b.md" becomes "a/b.md".
    if (!search_starts_with_components(parts, folder))
        return file.string();
    fs::path relative;
    for (auto i = folder.size(); i < parts.size(); ++i)
        relative /= parts[i];
    return relative.string();
}

std::string relative_note_path(fs::path const& notes_folder, fs::path const& file)
{
    return search_relative_path(search_components(notes_folder), file);
}

static fs::path search_canonical_or_given(fs::path const& path)
{
    std::error_code error;
    // fs::canonical fails for a path that does not exist; the path is then compared as it was
    // given.
    auto canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

bool path_is_inside(fs::path const& scope, fs::path const& notes_folder)
{
    // Both sides are resolved, so a symbolic link is judged by where it leads, and a universe
    // reached through a link still matches its own scopes. The notes folder itself counts as
    // inside.
    return search_starts_with_components(search_components(search_canonical_or_given(scope)),
        search_components(search_canonical_or_given(notes_folder)));
}

// ---------------------------------------------------------------------------
// The search

// ---------------------------------------------------------------------------
// The notes' text, kept between searches

namespace {

// What identifies one version of a file's bytes: a write changes the size or
// the change time, a replacement the inode.
struct NoteStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(NoteStamp const&, NoteStamp const&) = default;
};

std::int64_t search_nanoseconds(timespec const& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The file's stamp, following a final link as the read does; nullopt when it
// cannot be looked at.
std::optional<NoteStamp> search_stamp(std::string const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return NoteStamp { info.st_dev, info.st_ino, info.st_size, search_nanoseconds(info.st_mtim),
        search_nanoseconds(info.st_ctim) };
}

// The note's text and counted lower-cased text, read now; nullptr when the
// note cannot be read.
std::shared_ptr<NoteText const> search_read_note(std::string const& path)
{
    auto text = read_note_prefix(path);
    if (!text)
        return nullptr;
    // Lower-cased before the next line moves `text` away.
    auto lower = search_counted_lower(*text);
    return std::make_shared<NoteText const>(NoteText { std::move(*text), std::move(lower) });
}

} // namespace

// A least-recently-used cache with a byte budget. Each entry holds its place in `order`, each path
// in `order` has one entry, and `bytes` is the sum of the entries' sizes; these three must change
// together. find() and put() take the mutex, and drop() expects its caller to hold it.
struct NoteTextCache::Impl {
    struct Entry {
        NoteStamp stamp;
        std::shared_ptr<NoteText const> note;
        std::list<std::string>::iterator place;
        std::size_t bytes = 0;
    };
    using Entries = std::unordered_map<std::string, Entry>;

    std::shared_ptr<rt::Clock const> clock;
    std::mutex mutex;
    std::list<std::string> order; // Least recently used first.
    Entries entries;
    std::size_t bytes = 0;

    void drop(Entries::iterator entry)
    {
        // The entry is erased last, since its size and its place in the list are read from it
        // first.
        bytes -= entry->second.bytes;
        order.erase(entry->second.place);
        entries.erase(entry);
    }

    std::shared_ptr<NoteText const> find(std::string const& path, NoteStamp const& stamp)
    {
        std::lock_guard const lock(mutex);
        auto const found = entries.find(path);
        if (found == entries.end())
            return nullptr;
        // The file has changed since the text was kept, so the entry can no longer be used and
        // gives its bytes back at once.
        if (found->second.stamp != stamp) {
            drop(found);
            return nullptr;
        }
        // Splicing moves the list node to the recent end without invalidating iterators, so
        // `place` stays right. The returned pointer shares ownership, so a later eviction does not
        // take the text from a reader.
        order.splice(order.end(), order, found->second.place);
        return found->second.note;
    }

    void put(std::string const& path, NoteStamp const& stamp, std::shared_ptr<NoteText const> note)
    {
        auto const size = note->text.size() + note->counted_lower.size() + path.size();
        // A note larger than the whole budget would empty the cache and still not fit, so it is
        // not kept.
        if (size > kBudgetBytes)
            return;
        std::lock_guard const lock(mutex);
        // Files are read outside the lock, so another thread may have stored this path since
        // find() missed it. Dropping that entry first keeps one place in the list and one size per
        // path.
        if (auto const found = entries.find(path); found != entries.end())
            drop(found);
        // Evicts from the least recently used end until the note fits. This ends in time, because
        // its size alone is within the budget.
        while (bytes + size > kBudgetBytes && !order.empty())
            drop(entries.find(order.front()));
        auto const place = order.insert(order.end(), path);
        entries.emplace(path, Entry { stamp, std::move(note), place, size });
        bytes += size;
    }
};

NoteTextCache::NoteTextCache(std::shared_ptr<rt::Clock const> clock)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->clock = std::move(clock);
}

NoteTextCache::~NoteTextCache() = default;

std::shared_ptr<NoteText const> NoteTextCache::read(std::string const& path)
{
    // Taken before the read, so that it can be compared with a second stamp afterwards. A file
    // without a stamp skips the cache but is still tried.
    auto const stamp = search_stamp(path);
    if (stamp) {
        if (auto cached = m_impl->find(path, *stamp))
            return cached;
    }
    // The clock is read before the file, so the time spent reading does not make a fresh change
    // look settled.
    auto const read_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
        m_impl->clock->system_now().time_since_epoch()).count();
    auto note = search_read_note(path);
    if (!note)
        return nullptr;
    // Kept only when the stamp taken before the read still holds after it,
    // and the version was settled by then.
    auto const settled = std::chrono::duration_cast<std::chrono::nanoseconds>(kSettled).count();
    // File times have a limited resolution, so a second write soon after the first might leave the
    // stamp unchanged; a file changed within kSettled of the read is therefore returned but not
    // kept. The second stamp, taken only for settled files, catches a change during the read.
    if (stamp && std::max(stamp->modified_ns, stamp->changed_ns) + settled < read_at && search_stamp(path) == stamp)
        m_impl->put(path, *stamp, note);
    return note;
}

// ---------------------------------------------------------------------------
// The search

NotesSearchResult run_notes_search(std::string const& root_path, std::optional<std::string> const& scope,
    std::string_view query, std::uint32_t limit, NoteTextCache* cache)
{
    NotesSearchResult result;
    fs::path const notes_folder = fs::path(root_path) / "notes";
    fs::path folder = notes_folder;
    if (scope.has_value()) {
        // A scope outside the notes folder is no error: it answers with no hits and 0 scanned.
        if (!path_is_inside(*scope, notes_folder))
            return result;
        folder = *scope;
    }
    auto const walked = walk_universe_notes(folder.string());
    std::vector<fs::path> paths(walked.begin(), walked.end());
    // Sorted before the cap, so which files are kept does not depend on directory order; it also
    // makes path order the tie-break among equal scores. `truncated` tells of this cap alone, not
    // of hits cut by `limit`.
    std::sort(paths.begin(), paths.end());
    if (paths.size() > kNotesSearchFileCap) {
        paths.resize(kNotesSearchFileCap);
        result.truncated = true;
    }
    struct Read {
        std::string path;
        std::string abs_path;
        std::shared_ptr<NoteText const> note;
    };
    std::vector<Read> reads;
    reads.reserve(paths.size());
    // Relative paths start at the notes folder even when the scope is a folder below it, so
    // narrowing the scope does not rename a hit.
    auto const folder_components = search_components(notes_folder);
    for (auto const& path : paths) {
        // Without a cache, each file is read and lower-cased anew. A file that cannot be read is
        // passed over and does not count in `scanned`.
        auto note = cache ? cache->read(path.string()) : search_read_note(path.string());
        if (!note)
            continue;
        reads.push_back(Read {
            .path = note_path_text(search_relative_path(folder_components, path)),
            .abs_path = note_path_text(path.string()),
            .note = std::move(note),
        });
    }
    // Filled only once `reads` is complete, because the views point at strings inside its
    // elements.
    std::vector<RankedNote> ranked;
    ranked.reserve(reads.size());
    for (auto const& read : reads)
        ranked.push_back(RankedNote { read.path, read.abs_path, read.note->text, read.note->counted_lower });
    result.scanned = static_cast<std::uint32_t>(reads.size());
    result.hits = search_rank(ranked, query, limit);
    return result;
}

Result<NotesSearchResult> notes_search(NotesSearchArgs const& args, NoteTextCache* cache)
{
    auto const query = trim_unicode_white_space(args.query);
    // A blank query returns before the file system is touched.
    if (query.empty())
        return NotesSearchResult {};
    // Walking, reading and ranking can throw, for instance when memory runs out; callers get that
    // as an error text and not as an exception.
    try {
        return run_notes_search(args.root_path, args.scope_path, query, effective_notes_search_limit(args.limit), cache);
    } catch (std::exception const& error) {
        return std::unexpected(std::string("The notes search stopped: ") + error.what() + ".");
    }
}

Result<NotesSearchResult> notes_search_for_tools(std::string const& root_path, std::string_view query,
    std::uint32_t limit, NoteTextCache* cache)
{
    // Passes through notes_search so that trimming, the limit's clamping and error handling stay
    // the same; without a scope the whole notes folder is searched.
    return notes_search(
        NotesSearchArgs { .root_path = root_path, .query = std::string(query), .limit = limit, .scope_path = std::nullopt },
        cache);
}

} // namespace quorval::graph
