/*
 * Fetches a DOI's record from the resolver as CSL-JSON and turns work records into plain metadata
 * fields. The request itself, with its logging and error rules, is crossref_fetch_json; what is
 * added here is the Accept header, the check for an object and the reshaping of text members into
 * arrays. That reshaping lets a single reader, csl_json_to_metadata, serve both Crossref works and
 * resolver records. The reader takes each field on its own, so one misshapen member leaves the
 * others usable.
 */
#include "fetch/csl_json.h"

#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "fetch/crossref.h"
#include "net/service_urls.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace quorval::fetch {

namespace {

// The reader accepts `title` and `container-title` only as arrays, so a record that skipped the
// reshaping would lose both its title and its venue.
constexpr std::array<std::string_view, 3> kCslTextToArrayKeys { "title", "container-title", "short-container-title" };
// The order is the priority, and it differs from the one crossref_work_year uses: `issued` comes
// first here, `published-print` there. The two can therefore report different years for the same
// work.
constexpr std::array<std::string_view, 4> kCslDateKeys { "issued", "published-print", "published-online", "created" };

struct CslEntity {
    std::string_view from;
    std::string_view to;
};
// "&amp;" goes first, so "&amp;lt;" ends as "<": the order is part of the contract.
constexpr std::array<CslEntity, 6> kCslEntities { {
    { "&amp;", "&" },
    { "&lt;", "<" },
    { "&gt;", ">" },
    { "&quot;", "\"" },
    { "&#39;", "'" },
    { "&apos;", "'" },
} };

/// A JSON integer as a signed 64-bit value; unsigned values beyond that
/// range and floating-point numbers are not integers here.
std::optional<std::int64_t> csl_integer(Json const& value)
{
    // Unsigned comes first because is_number_integer also accepts unsigned values, which could
    // then turn negative in the conversion.
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

/// The trimmed first text of an array member, when not empty.
std::optional<std::string> csl_first_text(Json const& object, std::string_view key)
{
    // Only the first element is looked at: ["", "A title"] gives nullopt, not the second text.
    auto const member = object.find(key);
    if (member == object.end() || !member->is_array() || member->empty() || !member->front().is_string())
        return std::nullopt;
    auto const text = trim_unicode_white_space(member->front().get_ref<std::string const&>());
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

/// The trimmed text of a string member, or nullopt when it is not a string.
std::optional<std::string_view> csl_trimmed_string(Json const& object, std::string_view key)
{
    // The returned view points into the string held by `object`, so it must not outlive that
    // value. A string of nothing but white space gives an empty view, not nullopt, and callers
    // test for both.
    auto const member = object.find(key);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return trim_unicode_white_space(member->get_ref<std::string const&>());
}

// Goes through the text once, left to right, and does not look at replaced text again: "&amp;amp;"
// becomes "&amp;" and not "&". `from` must not be empty, since an empty match would never move
// `start` forward and the loop would not end.
void csl_replace_all(std::string& text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(text, start);
    text = std::move(out);
}

// Works in three passes whose order matters: markup is dropped, entities are decoded, white space
// is collapsed. Decoding first would turn "p &lt; 0.05" into "p < 0.05" and the markup pass would
// then swallow the rest as a tag.
std::optional<std::string> csl_plain_abstract(std::string_view marked_up)
{
    // "<" and ">" are ASCII, so going byte by byte never splits a character.
    std::string text;
    text.reserve(marked_up.size());
    bool in_markup = false;
    for (char const c : marked_up) {
        if (c == '<')
            in_markup = true;
        else if (c == '>')
            in_markup = false;
        else if (!in_markup)
            text.push_back(c);
    }
    for (auto const& entity : kCslEntities)
        csl_replace_all(text, entity.from, entity.to);

    std::string words;
    std::size_t i = 0;
    // npos means that no word is open. end_word does nothing in that state, so runs of white space
    // add no extra spaces: "  a \n b " becomes "a b".
    std::size_t word_start = std::string::npos;
    auto end_word = [&](std::size_t end) {
        if (word_start == std::string::npos)
            return;
        if (!words.empty())
            words.push_back(' ');
        words.append(text, word_start, end - word_start);
        word_start = std::string::npos;
    };
    while (i < text.size()) {
        // next_code_point moves `i` past the character, so its start is saved first; a word begins
        // or ends at that position.
        auto const at = i;
        auto const c = next_code_point(text, i);
        if (is_unicode_white_space(c))
            end_word(at);
        else if (word_start == std::string::npos)
            word_start = at;
    }
    // Closes a last word that has no white space after it.
    end_word(text.size());
    if (words.empty())
        return std::nullopt;
    return words;
}

std::optional<std::string> csl_date_text(Json const& date)
{
    if (!date.is_object())
        return std::nullopt;
    auto const parts_member = date.find("date-parts");
    if (parts_member == date.end() || !parts_member->is_array() || parts_member->empty())
        return std::nullopt;
    auto const& parts = parts_member->front();
    if (!parts.is_array() || parts.empty())
        return std::nullopt;
    // The year decides whether there is a date at all; a bad month or day only shortens it.
    // [[2020, 2, 17]] gives "2020-02-17", [[2020, 2, 40]] gives "2020-02" and [[2020, 13, 5]]
    // gives "2020", because a day is not used without a valid month.
    auto const year = csl_integer(parts[0]);
    if (!year || *year < 1800 || *year > 2999)
        return std::nullopt;
    if (parts.size() == 1)
        return fmt::format("{:04}", *year);
    auto const month = csl_integer(parts[1]);
    if (!month || *month < 1 || *month > 12)
        return fmt::format("{:04}", *year);
    if (parts.size() >= 3) {
        auto const day = csl_integer(parts[2]);
        if (day && *day >= 1 && *day <= 31)
            return fmt::format("{:04}-{:02}-{:02}", *year, *month, *day);
    }
    return fmt::format("{:04}-{:02}", *year, *month);
}

} // namespace

std::string doi_content_negotiation_url(net::ServiceUrls const& urls, std::string_view doi)
{
    return urls.url(net::Service::Doi, "/" + form_urlencode(doi));
}

std::string doi_resolver_host(net::ServiceUrls const& urls)
{
    auto const base = urls.url(net::Service::Doi);
    auto const parsed = Url::parse(base);
    // An address without a host still has to name the resolver in the warnings, so the whole base
    // address stands in for it.
    if (parsed && parsed->host && !parsed->host->empty())
        return *parsed->host;
    return base;
}

Result<std::optional<Json>> doi_content_negotiation(
    net::HttpClient const& client, net::ServiceUrls const& urls, std::string_view doi)
{
    auto const host = doi_resolver_host(urls);
    // Built on each call because the texts start with the host taken from `urls`. They are matched
    // to the members by position.
    CrossrefWarnings const warnings {
        host + " content negotiation network error",
        host + " content negotiation non-2xx",
        host + " CSL json parse failed",
        host + " content negotiation",
    };
    auto const url = doi_content_negotiation_url(urls, doi);
    // The Accept header is what asks for the record; without it a DOI resolver normally redirects
    // to the work's web page.
    auto value = crossref_fetch_json(client, url, { { "Accept", std::string(kCslJsonMediaType) } }, warnings);
    // Passes on both an error and an empty result. The empty one has already been logged by
    // crossref_fetch_json, so nothing is logged again here.
    if (!value || !value->has_value())
        return value;
    // Only an object is a record: storing null or an array as the work would
    // replace a good earlier crossref.json with nothing the readers can use.
    if (!(*value)->is_object()) {
        log::warn(kCrossrefLogTarget, host + " CSL json is not an object",
            { { "type", (*value)->type_name() }, { "url", url } });
        return std::optional<Json>();
    }
    return std::optional<Json>(crossref_message_from_csl(std::move(**value)));
}

Json crossref_message_from_csl(Json value)
{
    if (!value.is_object())
        return value;
    for (auto const key : kCslTextToArrayKeys) {
        auto const member = value.find(key);
        // Only a text is wrapped: "A" becomes ["A"], while an existing array stays as it is, so
        // applying the function twice changes nothing more.
        if (member != value.end() && member->is_string())
            *member = Json::array({ std::move(*member) });
    }
    return value;
}

MetadataCandidate csl_json_to_metadata(Json const& message)
{
    MetadataCandidate candidate;
    if (!message.is_object())
        return candidate;
    candidate.title = csl_first_text(message, "title");
    if (auto const authors = message.find("author"); authors != message.end() && authors->is_array()) {
        for (auto const& author : *authors) {
            // Entries without a usable name are left out, and the rest keep the order of the
            // record.
            if (auto name = csl_json_name(author))
                candidate.authors.push_back(std::move(*name));
        }
    }
    if (auto const abstract = message.find("abstract"); abstract != message.end() && abstract->is_string())
        candidate.abstract = csl_plain_abstract(abstract->get_ref<std::string const&>());
    for (auto const key : kCslDateKeys) {
        auto const date = message.find(key);
        if (date == message.end())
            continue;
        // The first key that yields any text wins, even if a later one is more exact: `issued`
        // [[2020]] with `published-print` [[2020, 2, 17]] gives "2020". A date whose year is
        // unusable leaves the search running.
        if (auto text = csl_date_text(*date)) {
            candidate.published = std::move(text);
            break;
        }
    }
    candidate.venue = csl_first_text(message, "container-title");
    return candidate;
}

std::optional<std::string> csl_json_name(Json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto const given = csl_trimmed_string(value, "given");
    auto const family = csl_trimmed_string(value, "family");
    // The views are copied into the returned string, so the result does not depend on `value`. A
    // blank given name counts as missing: " " with "Curie" gives "Curie", without a leading space.
    if (given && !given->empty() && family && !family->empty())
        return std::string(*given) + " " + std::string(*family);
    if (family && !family->empty())
        return std::string(*family);
    if (auto const name = csl_trimmed_string(value, "name"); name && !name->empty())
        return std::string(*name);
    return std::nullopt;
}

} // namespace quorval::fetch
