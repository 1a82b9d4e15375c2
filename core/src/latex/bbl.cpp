/*
 * Cuts LaTeX bibliography text into `\bibitem` entries and reads each one by position and pattern.
 * parse_bbl finds where entries start in the part that bbl_body picks, bbl_head takes the cite key
 * off, and bbl_entry splits what is left at `\newblock`: the first block gives authors, the second
 * the title, the later ones venue, pages and volume. Until a record copies them, the pieces are
 * views into the caller's text, which must stay alive and unchanged during the parse.
 */
#include "latex/bbl.h"

#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "latex/latex_markup.h"
#include "records/identifiers.h"

#include <charconv>
#include <expected>
#include <initializer_list>
#include <unordered_set>

namespace quorval::latex {

namespace {

// Also the start of longer command names, so parse_bbl checks the character that follows a hit.
constexpr std::string_view kBblBibitem = "\\bibitem";
constexpr std::string_view kBblNewblock = "\\newblock";
// Counted in code points of the entry as written, before white space is collapsed, so a snippet
// may come out shorter.
constexpr std::size_t kBblSnippetChars = 120;

// The patterns are written for Unicode-aware `\s`, `\d` and `\b`, which is
// how base/regex compiles every pattern.
Regex const& bbl_year_re()
{
    // The word boundaries keep four digits inside a longer run, as in "12017", from being taken
    // for a year.
    static Regex const regex("YEAR_RE", R"(\b((?:17|18|19|20)\d{2})\b)");
    return regex;
}

// Serves only to find where the author list ends, so just the start of the match is used. The
// optional letter admits author-year labels such as "(2017a)".
Regex const& bbl_year_paren()
{
    static Regex const regex("YEAR_PAREN", R"(\(\s*((?:17|18|19|20)\d{2})[a-z]?\s*\))");
    return regex;
}

Regex const& bbl_pages_re()
{
    static Regex const regex("PAGES_RE", "(\\d+)\\s*(?:--|\u2013|-)\\s*(\\d+)");
    return regex;
}

Regex const& bbl_volnum_re()
{
    // The closing colon, full stop or comma is required. "12(3):" gives volume 12 and number 3,
    // while "12:" gives the volume and leaves the second group unmatched.
    static Regex const regex("VOLNUM_RE", R"(\b(\d{1,4})\s*(?:\((\d{1,4})\))?\s*[:.,])");
    return regex;
}

Regex const& bbl_url_re()
{
    // Runs on to the next white space and so takes in punctuation and markup; find_url cuts those
    // off.
    static Regex const regex("URL_RE", R"(https?://\S+)");
    return regex;
}

// `chars` is a set of single bytes. Keep it ASCII: a byte of a longer character in the set could
// cut a UTF-8 sequence in half.
std::string_view bbl_trim_end_chars(std::string_view text, std::string_view chars)
{
    while (!text.empty() && chars.find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
    }
    return text;
}

// Every piece of `text` between occurrences of `separator`, as written.
std::vector<std::string_view> bbl_split(std::string_view text, std::string_view separator)
{
    // The result holds at least one piece, even for empty text, and pieces between adjacent
    // separators are kept as empty views. Callers filter these out where they matter.
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (true) {
        std::size_t const hit = text.find(separator, at);
        if (hit == std::string_view::npos) {
            break;
        }
        pieces.push_back(text.substr(at, hit - at));
        at = hit + separator.size();
    }
    pieces.push_back(text.substr(at));
    return pieces;
}

// The entry's first characters on one line with single spaces. Counting
// code points (an invalid byte run counts as one) never cuts a character.
std::string bbl_snippet(std::string_view entry)
{
    // The first pass only finds the byte offset at which the limit falls; the second copies up to
    // it.
    std::size_t end = 0;
    for (std::size_t count = 0; count < kBblSnippetChars && end < entry.size(); ++count) {
        (void)next_code_point(entry, end);
    }
    std::string snippet;
    bool pending_space = false;
    std::size_t at = 0;
    while (at < end) {
        std::size_t next = at;
        if (is_unicode_white_space(next_code_point(entry, next))) {
            // A space is written only once a later visible character arrives, so leading and
            // trailing white space vanish and a run of it becomes one space.
            pending_space = !snippet.empty();
        } else {
            if (pending_space) {
                snippet.push_back(' ');
                pending_space = false;
            }
            snippet.append(entry.substr(at, next - at));
        }
        at = next;
    }
    return snippet;
}

// Whether every byte is a capital A to Z, a space, a hyphen or a full stop,
// as the initials of an inverted "Surname, I. J." list are.
bool bbl_is_initials(std::string_view part)
{
    // The length limit keeps longer capitalised text from passing as initials; "J.-P. M." has 8
    // bytes and passes.
    if (part.empty() || part.size() > 12) {
        return false;
    }
    for (char const c : part) {
        if (!((c >= 'A' && c <= 'Z') || c == ' ' || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

void bbl_add_names(std::string_view piece, std::vector<std::string>& names)
{
    std::vector<std::string_view> const parts = bbl_split(piece, ", ");
    // An inverted list needs an even number of parts, at least four, with initials in every second
    // place. "Smith, J., Doe, A. B." splits into "Smith", "J.", "Doe" and "A. B.", and gives "J.
    // Smith" and "A. B. Doe".
    bool inverted = parts.size() >= 4 && parts.size() % 2 == 0;
    for (std::size_t i = 1; inverted && i < parts.size(); i += 2) {
        inverted = bbl_is_initials(trim_unicode_white_space(parts[i]));
    }
    if (inverted) {
        for (std::size_t i = 0; i < parts.size(); i += 2) {
            // The loop steps by two, and `i + 1` stays in range because the number of parts is
            // even.
            std::string const pair = std::string(parts[i + 1]) + " " + std::string(parts[i]);
            // `name` views into `pair`, so it must be copied into `names` before this round of the
            // loop ends.
            std::string_view const name = trim_unicode_white_space(pair);
            if (!name.empty()) {
                names.emplace_back(name);
            }
        }
        return;
    }
    if (parts.size() >= 2) {
        std::size_t const comma = piece.find(", ");
        std::string_view const before = piece.substr(0, comma);
        std::string_view const after = piece.substr(comma + 2);
        if (after.find(',') != std::string_view::npos) {
            names.emplace_back(piece);
        } else {
            names.push_back(std::string(trim_unicode_white_space(after)) + " " + std::string(trim_unicode_white_space(before)));
        }
        return;
    }
    names.emplace_back(piece);
}

// The names at the head of the stripped author block: up to a parenthesised
// year (author-year styles) or else up to the first ". ".
std::vector<std::string> bbl_authors(std::string_view block)
{
    std::string_view list = block;
    // The parenthesised year is tried first because it marks the end of the list more reliably
    // than a full stop, which also follows initials.
    if (auto const paren = bbl_year_paren().find(block)) {
        list = block.substr(0, paren->begin());
        // Commas and white space may alternate before the year, so both are stripped until a round
        // changes nothing. Each other round shortens the view, which ends the loop.
        while (!list.empty()) {
            std::string_view const trimmed = bbl_trim_end_chars(trim_unicode_white_space(list), ",");
            if (trimmed.size() == list.size()) {
                break;
            }
            list = trimmed;
        }
    } else if (std::size_t const stop = block.find(". "); stop != std::string_view::npos) {
        list = block.substr(0, stop);
    }
    list = trim_unicode_white_space(list);
    std::vector<std::string> names;
    if (list.empty()) {
        return names;
    }
    for (std::string_view piece : bbl_split(list, " and ")) {
        // In "A, B, and C" the comma before " and " is left at the end of the first piece; it goes
        // here, so that bbl_add_names does not see it as a separator.
        piece = trim_unicode_white_space(bbl_trim_end_chars(trim_unicode_white_space(piece), ","));
        if (!piece.empty()) {
            bbl_add_names(piece, names);
        }
    }
    std::erase_if(names, [](std::string const& name) { return name.empty(); });
    return names;
}

// The stripped inner text of the first `word` (`\textit`, `\emph`) when a
// balanced braced argument follows it.
std::optional<std::string> bbl_command_argument(std::string_view details, std::string_view word)
{
    std::size_t const hit = details.find(word);
    if (hit == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t open = hit + word.size();
    // White space may stand between a command and its argument, as in "\emph {Nature}". It is
    // stepped over by code point, so `open` never lands inside a character.
    while (open < details.size()) {
        std::size_t next = open;
        if (!is_unicode_white_space(next_code_point(details, next))) {
            break;
        }
        open = next;
    }
    if (open >= details.size() || details[open] != '{') {
        return std::nullopt;
    }
    auto const close = balanced_group_end(details, open, '{', '}');
    if (!close) {
        return std::nullopt;
    }
    // Both braces are left out: the text starts one past `open` and ends just before `*close`.
    return strip_latex_markup(details.substr(open + 1, *close - open - 1));
}

// The group that an old-style `{\em ...}` switch sets in italics: the first
// `\em` not followed by a letter, and the text from it to the brace that
// closes the group around it.
std::optional<std::string> bbl_em_group(std::string_view details)
{
    std::size_t at = 0;
    while ((at = details.find("\\em", at)) != std::string_view::npos) {
        std::size_t const after = at + 3;
        // In "\emph" the letter "p" follows "\em", so that hit is another command and the search
        // goes on after it.
        bool const letter = after < details.size()
            && ((details[after] >= 'A' && details[after] <= 'Z') || (details[after] >= 'a' && details[after] <= 'z'));
        if (!letter) {
            break;
        }
        at = after;
    }
    // A switch at offset 0 has no brace before it, and `at - 1` below would wrap round.
    if (at == std::string_view::npos || at == 0) {
        return std::nullopt;
    }
    std::size_t const open = details.rfind('{', at - 1);
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    auto const close = balanced_group_end(details, open, '{', '}');
    std::size_t const after = at + 3;
    // The nearest brace on the left need not enclose the switch. In "{A} \em B" its group closes
    // before the switch, so there is no group to read.
    if (!close || *close < after) {
        return std::nullopt;
    }
    return strip_latex_markup(details.substr(after, *close - after));
}

// Tries the old-style switch, then `\textit`, then `\emph`. A form that yields empty text counts
// as not found and lets the next one try.
std::optional<std::string> bbl_venue(std::string_view details)
{
    std::optional<std::string> venue = bbl_em_group(details);
    if (!venue || venue->empty()) {
        venue = bbl_command_argument(details, "\\textit");
    }
    if (!venue || venue->empty()) {
        venue = bbl_command_argument(details, "\\emph");
    }
    if (!venue || venue->empty()) {
        return std::nullopt;
    }
    // Only the size of the trimmed view is used, since the view points into the very string being
    // shortened.
    venue->resize(bbl_trim_end_chars(*venue, " ,.:;").size());
    return venue;
}

bool bbl_contains_any(std::string_view text, std::initializer_list<std::string_view> words)
{
    for (std::string_view const word : words) {
        if (text.find(word) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Expects text already in lower case and matches anywhere in it, so plurals such as "workshops"
// count as well.
bool bbl_names_proceedings(std::string_view lower)
{
    return bbl_contains_any(lower, { "conference", "workshop", "symposium", "proceedings" });
}

// Both views point into the text given to parse_bbl and own nothing.
struct BblHead {
    std::string_view key;
    std::string_view body; ///< After the key's closing brace, trimmed.
};

// The cite key of one entry (which starts with "\bibitem"), or why it has none.
std::expected<BblHead, std::string> bbl_head(std::string_view entry)
{
    static constexpr std::string_view kMissing = "missing cite key after \\bibitem";
    // The entry is trimmed, so trimming the rest only removes leading space.
    std::string_view rest = trim_unicode_white_space(entry.substr(kBblBibitem.size()));
    if (rest.empty()) {
        return std::unexpected(std::string(kMissing));
    }
    // The optional label is skipped as a balanced group, not read: "\bibitem[Doe(2017)]{doe17}
    // Jane Doe" gives the key "doe17" and the body "Jane Doe".
    if (rest.front() == '[') {
        auto const close = balanced_group_end(rest, 0, '[', ']');
        if (!close) {
            return std::unexpected("unbalanced `[` in \\bibitem label");
        }
        rest = trim_unicode_white_space(rest.substr(*close + 1));
        // Needed before `front()` is called below, as a label may be the last thing in the entry.
        if (rest.empty()) {
            return std::unexpected(std::string(kMissing));
        }
    }
    if (rest.front() != '{') {
        return std::unexpected(std::string(kMissing));
    }
    auto const close = balanced_group_end(rest, 0, '{', '}');
    if (!close) {
        return std::unexpected("unbalanced braces in cite key");
    }
    std::string_view const key = trim_unicode_white_space(rest.substr(1, *close - 1));
    if (key.empty()) {
        return std::unexpected("empty cite key");
    }
    return BblHead { key, trim_unicode_white_space(rest.substr(*close + 1)) };
}

records::BibEntry bbl_entry(BblHead const& head)
{
    records::BibEntry entry;
    entry.cite_key = std::string(head.key);

    std::vector<std::string_view> blocks;
    for (std::string_view const piece : bbl_split(head.body, kBblNewblock)) {
        // Blank blocks are dropped before positions are assigned, so an empty `\newblock` does not
        // push the title out of second place.
        if (std::string_view const block = trim_unicode_white_space(piece); !block.empty()) {
            blocks.push_back(block);
        }
    }

    std::string const authors = blocks.empty() ? std::string() : strip_latex_markup(blocks[0]);
    // A year beside the authors wins over one in the details; the latter is looked up only when
    // this is empty.
    std::optional<std::int32_t> const author_year = find_year(authors);
    entry.authors = bbl_authors(authors);

    if (blocks.size() >= 2) {
        std::string const title = strip_latex_markup(blocks[1]);
        // Styles end the title block with a full stop, which is not part of the title.
        entry.title = std::string(trim_unicode_white_space(bbl_trim_end_chars(title, ".")));
    }

    std::string details;
    for (std::size_t i = 2; i < blocks.size(); ++i) {
        if (i > 2) {
            // The separator goes back in so that the last word of one block does not run into the
            // first word of the next.
            details += " \\newblock ";
        }
        details.append(blocks[i]);
    }
    // The venue is recognised by its italics, so it must be read from the marked-up details; the
    // number patterns below run on the stripped text.
    std::optional<std::string> venue = bbl_venue(details);
    std::string const plain_details = strip_latex_markup(details);
    if (auto const pages = bbl_pages_re().find(plain_details)) {
        entry.pages = std::string(pages->group(1)) + "-" + std::string(pages->group(2));
    }
    if (auto const volume = bbl_volnum_re().find(plain_details)) {
        entry.volume = std::string(volume->group(1));
        if (volume->matched(2)) {
            entry.number = std::string(volume->group(2));
        }
    }
    // Details that open with "In " name a collection whatever the venue is called. Otherwise the
    // wording decides: a venue with "conference" in its name becomes the booktitle, and one like
    // "Nature" the journal.
    if (trim_unicode_white_space(plain_details).starts_with("In ")) {
        entry.booktitle = std::move(venue);
    } else if (venue) {
        if (bbl_names_proceedings(text::unicode_lower(*venue))) {
            entry.booktitle = std::move(venue);
        } else {
            entry.journal = std::move(venue);
        }
    }

    entry.year = author_year ? author_year : find_year(plain_details);

    // Identifiers may stand in any block, so the whole body is searched, not just the details.
    std::string const plain_body = strip_latex_markup(head.body);
    entry.arxiv_id = records::extract_arxiv_id(plain_body);
    entry.doi = records::extract_doi(plain_body);
    // The marked-up text is searched first, where a brace ends the address; the stripped text is
    // tried only when that finds nothing.
    entry.url = find_url(head.body);
    if (!entry.url) {
        entry.url = find_url(plain_body);
    }

    // The type rests on the third block with its markup intact, as the italics command is one of
    // the clues. With fewer than three blocks the view is empty and the type is "misc".
    std::string_view const kind_block = blocks.size() >= 3 ? blocks[2] : std::string_view();
    if (kind_block.starts_with("In ") || bbl_names_proceedings(text::unicode_lower(kind_block))) {
        entry.entry_type = "inproceedings";
    } else if (bbl_contains_any(kind_block, { "\\em", "\\textit", "\\emph" })) {
        entry.entry_type = "article";
    } else {
        entry.entry_type = "misc";
    }
    return entry;
}

// The part of the text inside the `thebibliography` environment, or all of it
// when there is none.
std::string_view bbl_body(std::string_view text)
{
    static constexpr std::string_view kBegin = "\\begin{thebibliography}";
    static constexpr std::string_view kEnd = "\\end{thebibliography}";
    std::size_t const begin = text.find(kBegin);
    if (begin == std::string_view::npos) {
        return text;
    }
    std::size_t start = begin + kBegin.size();
    if (start < text.size() && text[start] == '{') {
        // The widest label, as in "{99}".
        if (auto const close = balanced_group_end(text, start, '{', '}')) {
            // An argument whose braces do not balance is left in place and becomes part of the
            // body, ahead of the first entry.
            start = *close + 1;
        }
    }
    // Without a closing command the body runs to the end of the text, so a truncated file still
    // gives its entries.
    std::size_t const end = text.find(kEnd, start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool bbl_is_ascii_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

std::optional<std::int32_t> find_year(std::string_view text)
{
    auto match = bbl_year_re().find(text);
    // Four digits followed by a decimal point and a digit are the start of a
    // number, most often a new-style arXiv id ("arXiv:1706.03762, 2017."),
    // never a year: the search goes on after them.
    while (match && match->end() + 1 < text.size() && text[match->end()] == '.' && text[match->end() + 1] >= '0'
        && text[match->end() + 1] <= '9') {
        // The search resumes after the rejected digits, so `end()` grows with each match and the
        // loop ends. A year that closes the text, as in "2017.", has no digit after the point and
        // is accepted.
        match = bbl_year_re().find(text, match->end());
    }
    if (!match) {
        return std::nullopt;
    }
    // `\d` also takes digits of other scripts; a year written with them is
    // not read as a number, as a decimal parse of it fails.
    std::string_view const digits = match->group(1);
    std::int32_t year = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), year);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return year;
}

std::optional<std::string> find_url(std::string_view text)
{
    auto const match = bbl_url_re().find(text);
    if (!match) {
        return std::nullopt;
    }
    // Braces are no URL characters: in markup they close the argument the
    // address stands in ("\href{https://x.org/a}{text}" would otherwise give
    // "https://x.org/a}{text"). The scheme and "://" survive both cuts.
    std::string_view address = match->group();
    // With no brace in the address the search gives npos, and `substr` then keeps all of it.
    address = address.substr(0, address.find_first_of("{}"));
    return std::string(bbl_trim_end_chars(address, ".,;)]}>\"'"));
}

BblParse parse_bbl(std::string_view text)
{
    std::string_view const body = bbl_body(text);
    std::vector<std::size_t> hits;
    // The first pass records only where entries start, because an entry's end is known once the
    // next start is. A hit followed by a letter belongs to a longer command name and is passed
    // over.
    for (std::size_t at = body.find(kBblBibitem); at != std::string_view::npos; at = body.find(kBblBibitem, at)) {
        std::size_t const after = at + kBblBibitem.size();
        if (after >= body.size() || !bbl_is_ascii_letter(body[after])) {
            hits.push_back(at);
        }
        at = after;
    }

    BblParse parse;
    // Each hit ends up either in `references` or in `skipped`, so the two sizes add up to `seen`.
    parse.seen = hits.size();
    std::unordered_set<std::string> keys;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        std::size_t const end = i + 1 < hits.size() ? hits[i + 1] : body.size();
        std::string_view const entry = trim_unicode_white_space(body.substr(hits[i], end - hits[i]));
        auto const head = bbl_head(entry);
        std::optional<std::string> reason;
        if (!head) {
            reason = head.error();
        } else if (keys.contains(std::string(head->key))) {
            // The first entry with a key wins; later ones are reported, not merged.
            reason = "duplicate cite key `" + std::string(head->key) + "`";
        } else {
            keys.emplace(head->key);
            parse.references.push_back(bbl_entry(*head));
        }
        if (reason) {
            // `index` counts from 0 over all entries found, skipped ones included, so it gives the
            // place in the source and not in `references`.
            parse.skipped.push_back(
                records::BibSkip { .index = i, .reason = std::move(*reason), .snippet = bbl_snippet(entry) });
        }
    }
    return parse;
}

} // namespace quorval::latex
