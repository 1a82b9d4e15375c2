/*
 * Finds paper identifiers by running compiled patterns over the text and returning chosen groups
 * of the first match, and reduces titles to a key for comparison. Each pattern sits behind its own
 * accessor, and the public functions differ mainly in which patterns they try, in which order, and
 * which parts they lower-case. The arXiv lookup works in two stages, first within a page address
 * and then over the whole text. The title key uses no pattern but walks the lower-cased title one
 * code point at a time.
 */
#include "records/identifiers.h"

#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace quorval::records {

namespace {

// The patterns are compiled on first use; a function-local static is
// initialised once even when several threads arrive together.

Regex const& arxiv_url_regex()
{
    static Regex const regex("ARXIV_URL", R"(arxiv\.org\/(?:abs|pdf|html|ps)\/([^\s\?#]+))");
    return regex;
}

Regex const& arxiv_modern_regex()
{
    // The word boundaries refuse longer digit runs: "2101.000101" has six digits after the dot and
    // gives no match. The version has a group of its own, so group 1 of "2101.00010v2" is
    // "2101.00010".
    static Regex const regex("ARXIV_MODERN", R"(\b(\d{4}\.\d{4,5})(v\d+)?\b)");
    return regex;
}

Regex const& arxiv_legacy_regex()
{
    static Regex const regex("ARXIV_LEGACY", R"(\b([a-z\-]+(?:\.[A-Z]{2})?\/\d{7})(v\d+)?\b)");
    return regex;
}

Regex const& openreview_url_regex()
{
    // The optional part ending in "&" lets other parameters stand before the id, while a name that
    // merely ends in "id", as in "?noteid=", does not match.
    static Regex const regex("OPENREVIEW_URL", R"(openreview\.net\/(?:forum|pdf|attachment)\?(?:[^#\s]*&)?id=([A-Za-z0-9_\-]{9,15}))");
    return regex;
}

Regex const& doi_regex()
{
    // The closing word boundary makes the match give back trailing punctuation: "10.1000/xyz)."
    // yields "10.1000/xyz".
    static Regex const regex("DOI_RE", R"((?i)\b10\.\d{4,9}\/[-._;()\/:A-Z0-9]+\b)");
    return regex;
}

Regex const& pmlr_url_regex()
{
    // The key must hold two digits followed only by letters, which keeps "-supp" out of it:
    // "v139/radford21a-supp.pdf" gives "v139" and "radford21a".
    static Regex const regex("PMLR_URL",
        R"((?i)(?:proceedings\.mlr\.press|(?:www\.)?jmlr\.org/proceedings/papers)/(v\d+|r\d+)/([a-z0-9\-]*\d{2}[a-z]*)(?:-supp)?(?:/[a-z0-9\-]+)?(?:\.(?:html|pdf|zip))?)");
    return regex;
}

Regex const& pmlr_bibkey_regex()
{
    static Regex const regex("PMLR_BIBKEY", R"((?i)\bpmlr-(v\d+|r\d+)-([a-z0-9\-]*\d{2}[a-z]*)\b)");
    return regex;
}

Regex const& neurips_url_regex()
{
    static Regex const regex("NEURIPS_URL",
        R"((?i)(proceedings\.neurips\.cc|papers\.nips\.cc)/(paper_files/paper|paper)/(\d{4})/(?:hash|file)/([0-9a-f]{32})-([A-Za-z]+)(?:-([A-Za-z0-9_\-]+))?\.(?:html|pdf|json|bib))");
    return regex;
}

/// A new-style id, else an old-style one, without its version.
std::optional<std::string> find_arxiv_id(std::string_view text)
{
    // A new-style id wins even when an old-style one stands earlier in the text.
    if (auto match = arxiv_modern_regex().find(text)) {
        return std::string(match->group(1));
    }
    if (auto match = arxiv_legacy_regex().find(text)) {
        return std::string(match->group(1));
    }
    return std::nullopt;
}

bool is_curly_quote(UChar32 c)
{
    return c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D;
}

} // namespace

std::optional<std::string> extract_arxiv_id(std::string_view text)
{
    // An id within an address is preferred to one that stands earlier in the text. An address
    // whose tail holds no id does not end the search; the whole text is tried next.
    if (auto address = arxiv_url_regex().find(text)) {
        auto tail = address->group(1);
        if (tail.ends_with(".pdf")) {
            tail.remove_suffix(4);
        }
        if (auto id = find_arxiv_id(tail)) {
            return id;
        }
    }
    return find_arxiv_id(text);
}

std::optional<std::string> extract_openreview_id(std::string_view text)
{
    if (auto match = openreview_url_regex().find(text)) {
        return std::string(match->group(1));
    }
    return std::nullopt;
}

std::optional<std::string> extract_doi(std::string_view text)
{
    if (auto match = doi_regex().find(text)) {
        return std::string(match->group(0));
    }
    return std::nullopt;
}

std::string strip_arxiv_prefix(std::string_view arxiv_id)
{
    auto id = trim_unicode_white_space(arxiv_id);
    if (id.starts_with("arXiv:") || id.starts_with("arxiv:"))
        id.remove_prefix(6);
    return std::string(id);
}

bool starts_with_doi(std::string_view text)
{
    // The first DOI may lie anywhere, so the prefix test decides: "doi:10.1000/x" yields
    // "10.1000/x", which the text does not begin with. Text after the DOI does not matter.
    auto const found = extract_doi(text);
    return found && text.starts_with(*found);
}

std::optional<PmlrIdentifier> parse_pmlr_identifier(std::string_view text)
{
    auto match = pmlr_url_regex().find(text);
    if (!match)
        match = pmlr_bibkey_regex().find(text);
    if (!match)
        return std::nullopt;
    // Lower-casing both parts makes an address and a bib key of the same paper compare equal.
    return PmlrIdentifier { text::ascii_lower(match->group(1)), text::ascii_lower(match->group(2)) };
}

std::optional<NeuripsIdentifier> parse_neurips_identifier(std::string_view text)
{
    auto const match = neurips_url_regex().find(text);
    if (!match)
        return std::nullopt;
    NeuripsIdentifier id;
    id.host = text::ascii_lower(match->group(1));
    id.layout = text::ascii_lower(match->group(2));
    id.year = std::string(match->group(3));
    id.hash = text::ascii_lower(match->group(4));
    // The suffix group is optional in the pattern, so an address without one leaves the field
    // absent rather than empty.
    if (match->matched(6))
        id.suffix = std::string(match->group(6));
    return id;
}

std::string title_dedup_key(std::string_view title)
{
    auto const lowered = text::unicode_lower(title);
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(lowered.data());
    auto const length = static_cast<std::int32_t>(lowered.size());
    std::string key;
    key.reserve(lowered.size());
    bool pending_space = false;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // Moves i past the whole sequence. Malformed bytes give a negative value, which fails the
        // tests below and so counts as a separator.
        U8_NEXT(bytes, i, length, c);
        if (is_curly_quote(c))
            continue;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            // The space is written only once another letter or digit follows, so a run of
            // separators gives one space: "Graphs -- Part 2" becomes "graphs part 2".
            if (pending_space)
                key += ' ';
            pending_space = false;
            key += static_cast<char>(c);
        } else if (!key.empty()) {
            pending_space = true;
        }
    }
    // A trailing run of separators is never written, which is the trim.
    return key;
}

} // namespace quorval::records
