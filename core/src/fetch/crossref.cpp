/*
 * Sends a GET, reads the answer as JSON and sorts the outcome three ways: a value, nothing (after
 * a logged warning), or an error when a 2xx body could not be read. The DOI resolver request in
 * csl_json.cpp takes the same path with its own header and warning texts. The remaining functions
 * build the two request addresses and judge a work that came back, by its year and its authors.
 * Those readers do no input or output and treat a missing or misshapen member as no answer, not as
 * a failure.
 */
#include "fetch/crossref.h"

#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "net/service_urls.h"
#include "records/title_similarity.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <unordered_set>
#include <utility>

namespace quorval::fetch {

namespace {

// The order is the priority: a work with `published-print` 2021 and `issued` 2020 counts as 2021.
constexpr std::array<std::string_view, 4> kCrossrefWorkDateKeys { "published-print", "published-online", "issued", "created" };

struct CrossrefStatusPhrase {
    int status;
    std::string_view phrase;
};

// The length is written out, so it has to change with the entries: one entry too many does not
// compile, while a length set too high leaves trailing entries with status 0 and an empty phrase.
constexpr std::array<CrossrefStatusPhrase, 40> kCrossrefStatusPhrases { {
    { 100, "Continue" }, { 101, "Switching Protocols" }, { 200, "OK" }, { 201, "Created" }, { 202, "Accepted" },
    { 203, "Non Authoritative Information" }, { 204, "No Content" }, { 205, "Reset Content" },
    { 206, "Partial Content" }, { 300, "Multiple Choices" }, { 301, "Moved Permanently" }, { 302, "Found" },
    { 303, "See Other" }, { 304, "Not Modified" }, { 307, "Temporary Redirect" }, { 308, "Permanent Redirect" },
    { 400, "Bad Request" }, { 401, "Unauthorized" }, { 402, "Payment Required" }, { 403, "Forbidden" },
    { 404, "Not Found" }, { 405, "Method Not Allowed" }, { 406, "Not Acceptable" }, { 408, "Request Timeout" },
    { 409, "Conflict" }, { 410, "Gone" }, { 411, "Length Required" }, { 413, "Payload Too Large" },
    { 414, "URI Too Long" }, { 415, "Unsupported Media Type" }, { 422, "Unprocessable Entity" },
    { 429, "Too Many Requests" }, { 451, "Unavailable For Legal Reasons" }, { 500, "Internal Server Error" },
    { 501, "Not Implemented" }, { 502, "Bad Gateway" }, { 503, "Service Unavailable" },
    { 504, "Gateway Timeout" }, { 505, "HTTP Version Not Supported" }, { 507, "Insufficient Storage" },
} };

/// The integer at the start of a date object's `date-parts` ([[year, ...], ...]).
std::optional<std::int64_t> crossref_first_date_part(Json const& date)
{
    if (!date.is_object())
        return std::nullopt;
    auto const parts = date.find("date-parts");
    if (parts == date.end() || !parts->is_array() || parts->empty())
        return std::nullopt;
    auto const& first = parts->front();
    if (!first.is_array() || first.empty())
        return std::nullopt;
    auto const& year = first.front();
    // The unsigned test has to come first, because is_number_integer is true for unsigned values
    // as well. Anything above the signed 64-bit maximum is refused here; a plain cast would make
    // it negative.
    if (year.is_number_unsigned()) {
        auto const value = year.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    // Signed values, such as -5, end up here and are left to the caller's range check. A year
    // written as 2020.0 is a floating-point number and falls through to nullopt.
    if (year.is_number_integer())
        return year.get<std::int64_t>();
    return std::nullopt;
}

} // namespace

net::HttpClient crossref_http_client(std::optional<std::string_view> contact)
{
    return net::shared_http_client(contact, kCrossrefHttpTimeout);
}

std::string http_status_text(int status)
{
    // A code missing from the table, such as 418, leaves the loop without a match and is written
    // as "418".
    for (auto const& entry : kCrossrefStatusPhrases) {
        if (entry.status == status)
            return std::to_string(status) + " " + std::string(entry.phrase);
    }
    return std::to_string(status);
}

Result<std::optional<Json>> crossref_fetch_json(net::HttpClient const& client, std::string const& url,
    std::vector<net::HttpHeader> const& headers, CrossrefWarnings const& warnings)
{
    net::HttpRequest request;
    request.url = url;
    request.headers = headers;
    request.max_body_bytes = kCrossrefMaxAnswerBytes;
    // The client reads the body in the same call as the head; remembering the
    // head tells a failure to send (nothing found) from a 2xx answer whose
    // body broke off (a failure of the caller's step).
    std::optional<int> head_status;
    request.on_head = [&head_status](net::HttpResponseHead const& head) {
        head_status = head.status;
        return true;
    };

    auto response = client.send(request);
    // A complete response supplies its own status; after a failure the remembered head does. The
    // status stays empty only when no head arrived. A refused connection therefore gives no
    // status, while a 200 whose body broke off still gives 200.
    auto const status = response ? std::optional<int>(response->status) : head_status;
    if (!response && !status) {
        log::warn(kCrossrefLogTarget, warnings.network, { { "error", response.error().message }, { "url", url } });
        return std::optional<Json>();
    }
    // Checked before the body failure below, so a 404 whose body broke off still means nothing
    // found and does not fail the caller's step.
    if (*status < 200 || *status > 299) {
        log::warn(kCrossrefLogTarget, warnings.non_2xx, { { "status", http_status_text(*status) }, { "url", url } });
        return std::optional<Json>();
    }
    // The status is known to be 2xx from here on, so a missing response means that the body
    // failed. This is an error and not nullopt, since the service did have an answer and the
    // caller must not take it for an unknown work.
    if (!response) {
        if (response.error().kind == net::HttpErrorKind::TooLarge) {
            return std::unexpected(warnings.service + " answer from " + url + " is larger than "
                + std::to_string(kCrossrefMaxAnswerBytes / (1024 * 1024)) + " MiB");
        }
        return std::unexpected(warnings.service + " answer from " + url + " could not be read: " + response.error().message);
    }

    // A repeated key does not spoil the document: {"a":1,"a":2} is read with "a" as 2.
    auto parsed = json::parse_strict(response->body, json::DuplicateKeys::LastWins);
    if (!parsed) {
        log::warn(kCrossrefLogTarget, warnings.parse, { { "error", parsed.error() }, { "url", url } });
        return std::optional<Json>();
    }
    // Outside records are kept with their keys in byte order, so the files
    // written from them list their keys sorted.
    return std::optional<Json>(json::with_sorted_keys(*parsed));
}

Result<std::optional<Json>> crossref_get_json(net::HttpClient const& client, std::string const& url)
{
    // Built once, on the first call, and only read afterwards. The texts are matched to the
    // members by position (network, non_2xx, parse, service); all are strings, so a swapped pair
    // would still compile and log the wrong message.
    static CrossrefWarnings const warnings {
        "crossref network error",
        "crossref non-2xx",
        "crossref json parse failed",
        "crossref",
    };
    return crossref_fetch_json(client, url, {}, warnings);
}

std::string crossref_work_url(net::ServiceUrls const& urls, std::string_view doi)
{
    return urls.url(net::Service::Crossref, "/works/" + form_urlencode(doi));
}

std::string crossref_search_url(
    net::ServiceUrls const& urls, std::string_view title, std::optional<std::string_view> first_author)
{
    auto const query = first_author
        ? form_query({ { "query.bibliographic", title }, { "query.author", *first_author }, { "rows", kCrossrefSearchRows } })
        : form_query({ { "query.bibliographic", title }, { "rows", kCrossrefSearchRows } });
    return urls.url(net::Service::Crossref, "/works?" + query);
}

std::optional<std::int32_t> crossref_work_year(Json const& work)
{
    if (!work.is_object())
        return std::nullopt;
    for (auto const key : kCrossrefWorkDateKeys) {
        auto const date = work.find(key);
        if (date == work.end())
            continue;
        // The range is checked on the whole value: a huge number must not
        // wrap into a plausible year.
        auto const year = crossref_first_date_part(*date);
        // A date out of range does not end the search: with `published-print` [[0]] and `issued`
        // [[2019, 5]] the result is 2019. The check also guarantees that the value fits 32 bits.
        if (year && *year >= 1800 && *year <= 2999)
            return static_cast<std::int32_t>(*year);
    }
    return std::nullopt;
}

bool crossref_authors_overlap(std::vector<std::string> const& authors, Json const& work)
{
    // Both sides are compared as normalized text: the paper's names through author_family_key, the
    // work's `family` through trimming and lower-casing below. A change to one normalization needs
    // the same change to the other, or equal names stop matching.
    std::unordered_set<std::string> keys;
    for (auto const& author : authors) {
        if (auto key = records::author_family_key(author); !key.empty())
            keys.insert(std::move(key));
    }
    if (keys.empty() || !work.is_object())
        return false;
    auto const work_authors = work.find("author");
    if (work_authors == work.end() || !work_authors->is_array())
        return false;
    // One shared family name is enough. Entries without a `family` text, such as an organization
    // listed only by `name`, are passed over without ending the loop.
    for (auto const& author : *work_authors) {
        if (!author.is_object())
            continue;
        auto const family = author.find("family");
        if (family == author.end() || !family->is_string())
            continue;
        auto const key = text::unicode_lower(trim_unicode_white_space(family->get_ref<std::string const&>()));
        if (!key.empty() && keys.contains(key))
            return true;
    }
    return false;
}

} // namespace quorval::fetch
