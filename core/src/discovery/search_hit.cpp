/*
 * Builds the identity fields, links and years of search hits from raw ids, dates and JSON values.
 * arxiv_hit_from_id joins several of these helpers into a complete arXiv hit; the others work on
 * their own. The functions that cut text return views into their input, so that input must outlive
 * the result.
 */
#include "discovery/search_hit.h"

#include "base/text.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace quorval::discovery {

namespace {

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// Only the canonical id is lowercased, so ids differing in case compare equal while `value` keeps
// the spelling: "math.AG/0101001" gives "arxiv:math.ag/0101001".
void set_arxiv_identity(SearchHit& hit, std::string const& id)
{
    hit.kind = "arxiv";
    hit.canonical_id = "arxiv:" + text::unicode_lower(id);
    hit.value = id;
    hit.arxiv_id = id;
}

// Leaves `arxiv_id` alone. When both setters run on one hit, the later decides kind, canonical id
// and value, and both specific ids stay filled.
void set_doi_identity(SearchHit& hit, std::string const& doi)
{
    hit.kind = "doi";
    hit.canonical_id = "doi:" + text::unicode_lower(doi);
    hit.value = doi;
    hit.doi = doi;
}

std::string arxiv_abs_url(std::string_view id)
{
    return std::string(kArxivAbsPrefix).append(id);
}

std::string doi_resolver_url(std::string_view doi)
{
    return std::string(kDoiResolverPrefix).append(doi);
}

// "2101.00001v2" loses "v2". Only digits after the last "v" make a version, so the "v" in
// "solv-int/9901001" leaves that id whole.
std::string_view without_arxiv_version(std::string_view id)
{
    auto const v = id.rfind('v');
    if (v == std::string_view::npos || v + 1 == id.size())
        return id;
    for (char const c : id.substr(v + 1)) {
        if (!is_ascii_digit(c))
            return id;
    }
    return id.substr(0, v);
}

namespace {

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "hep-th", "math.AG": letters and hyphens, then a subject class of two
// letters after a full stop.
bool is_old_style_archive(std::string_view archive)
{
    // Splits at the first full stop: "math.AG" passes as "math" plus "AG", while "2101.00001"
    // fails because its tail is not two letters.
    if (auto const dot = archive.find('.'); dot != std::string_view::npos) {
        auto const subject = archive.substr(dot + 1);
        if (subject.size() != 2 || !is_ascii_letter(subject[0]) || !is_ascii_letter(subject[1]))
            return false;
        archive = archive.substr(0, dot);
    }
    return !archive.empty() && std::all_of(archive.begin(), archive.end(), [](char c) { return is_ascii_letter(c) || c == '-'; });
}

// Seven digits, then nothing or a version ("v" and digits).
bool is_old_style_number(std::string_view number)
{
    // The size test comes first, since the range of seven characters must exist before it is
    // scanned.
    if (number.size() < 7 || !std::all_of(number.begin(), number.begin() + 7, is_ascii_digit))
        return false;
    auto const version = number.substr(7);
    return version.empty()
        || (version.size() > 1 && version[0] == 'v' && std::all_of(version.begin() + 1, version.end(), is_ascii_digit));
}

} // namespace

// Old-style ids contain a slash themselves, so the first slash ends the id only when the two sides
// do not form one. "hep-th/9901001v2?x=1" gives "hep-th/9901001v2", and "2101.00001/extra" gives
// "2101.00001".
std::string_view arxiv_id_in_link(std::string_view rest)
{
    auto const end = rest.find_first_of("#/?");
    if (end != std::string_view::npos && rest[end] == '/') {
        auto const tail = rest.substr(end + 1);
        auto const number = tail.substr(0, tail.find_first_of("#/?"));
        if (is_old_style_archive(rest.substr(0, end)) && is_old_style_number(number))
            return rest.substr(0, end + 1 + number.size());
    }
    return rest.substr(0, end);
}

SearchHit arxiv_hit_from_id(std::string_view id, std::string title, std::vector<std::string> authors,
    std::optional<std::string> abstract, std::string_view source)
{
    SearchHit hit;
    set_arxiv_identity(hit, std::string(id));
    hit.title = std::move(title);
    hit.authors = std::move(authors);
    hit.abstract = std::move(abstract);
    // New-style identifiers begin with the year and month of submission.
    if (id.size() > 4 && id[4] == '.') {
        // "2101.00001" gives 2021. An old-style "math.AG/0101001" also has a full stop at this
        // place, but "ma" is no number and the year stays unset.
        if (auto const yy = parse_i32(id.substr(0, 2)))
            hit.year = 2000 + *yy;
    }
    hit.source = std::string(source);
    hit.url = arxiv_abs_url(id);
    return hit;
}

// Checks the shape, not the calendar, and ignores what follows: "2020-05-01T00:00:00Z" gives
// "2020-05-01".
std::optional<std::string> iso_date_prefix(std::string_view text)
{
    auto const trimmed = trim_unicode_white_space(text);
    if (trimmed.size() < 10)
        return std::nullopt;
    for (std::size_t i = 0; i < 10; ++i) {
        bool const dash = i == 4 || i == 7;
        if (dash ? trimmed[i] != '-' : !is_ascii_digit(trimmed[i]))
            return std::nullopt;
    }
    return std::string(trimmed.substr(0, 10));
}

std::optional<std::int32_t> json_year(Json const& value)
{
    // is_number_integer is also true for unsigned values, so they are handled first; a huge one
    // read as signed could wrap into range.
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return static_cast<std::int32_t>(number);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        auto const number = value.get<std::int64_t>();
        if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max())
            return static_cast<std::int32_t>(number);
    }
    return std::nullopt;
}

std::optional<std::int32_t> year_of_date(std::string_view date)
{
    auto const trimmed = trim_unicode_white_space(date);
    // Cuts at the first separator, so "2021-05-01" and "2021" both give 2021. A leading "-" leaves
    // an empty text, which gives nothing.
    return parse_i32(trimmed.substr(0, trimmed.find_first_of("-/")));
}

std::optional<std::int32_t> parse_i32(std::string_view text)
{
    // from_chars takes a leading "-" but not a "+".
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // Without this, "+-5" would be read as -5 once its plus is gone.
        if (text.starts_with('-'))
            return std::nullopt;
    }
    std::int32_t number = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be consumed: "21a", an empty text and a number beyond 32 bits all give
    // nothing.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

} // namespace quorval::discovery
