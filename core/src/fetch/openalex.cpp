/*
 * Fetches works from OpenAlex and reads abstracts, topics and result lists out of the JSON.
 * Credentials travel in the query, so openalex_get_json logs the address with its values hidden
 * and masks transport errors and refused bodies. An answer takes one of three forms: a JSON value,
 * nullopt when there is nothing to use, or an error text for the caller. The readers after it make
 * no requests and work on JSON already at hand. The record descriptions at the top tell the JSON
 * decoder which key fills which member.
 */
#include "fetch/openalex.h"

#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "net/service_urls.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace quorval::json {

// A specialisation must be declared before the first use that would instantiate the template for
// its type, so these stand ahead of the functions that decode.
template <>
struct Record<fetch::RawNamed> {
    static constexpr auto description
        = describe<fetch::RawNamed>("RawNamed", ArrayForm::Refused, field("display_name", &fetch::RawNamed::display_name));
};

template <>
struct Record<fetch::RawTopic> {
    static constexpr auto description = describe<fetch::RawTopic>("RawTopic", ArrayForm::Refused,
        field("id", &fetch::RawTopic::id), field("display_name", &fetch::RawTopic::display_name),
        field("subfield", &fetch::RawTopic::subfield), field("field", &fetch::RawTopic::field),
        field("domain", &fetch::RawTopic::domain));
};

template <>
struct Record<fetch::WorkTopics> {
    static constexpr auto description = describe<fetch::WorkTopics>("WorkTopics", ArrayForm::Refused,
        field("topics", &fetch::WorkTopics::topics), field("primary_topic", &fetch::WorkTopics::primary_topic));
};

} // namespace quorval::json

namespace quorval::fetch {

namespace {

constexpr std::string_view kOpenAlexPerSecondText
    = "OpenAlex rate limit hit (over 100 requests per second); try again in a moment";
// The two budget texts end without a full stop because openalex_rate_limit_message may append a
// reset time, such as " (in about 5 h)".
constexpr std::string_view kOpenAlexKeyBudgetText
    = "OpenAlex daily budget for your API key used up; try again after midnight UTC";
constexpr std::string_view kOpenAlexFreeBudgetText = "OpenAlex daily free budget used up; add a free API key in "
                                                     "Settings \u2192 Integrations or try after midnight UTC";

void openalex_replace_all(std::string& text, std::string_view what, std::string_view with)
{
    // An empty pattern is found at every position, so the loop below would not end.
    if (what.empty())
        return;
    std::size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, what.size(), with);
        // Continues after the inserted text. An address without a query is replaced by itself, and
        // searching it again would find the same match forever.
        at += with.size();
    }
}

/// The longest prefix of valid UTF-8 `text` that is at most `limit` bytes
/// and ends at a character boundary.
std::string_view openalex_cut_at_boundary(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    auto end = limit;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) until the cut falls on the first byte of
    // a character. For "aé", bytes 61 C3 A9, and a limit of 2, byte 2 is a continuation, so the
    // cut moves to 1 and "a" remains.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

/// A header's value read as a number: present, only visible ASCII and tabs,
/// and a floating-point number once trimmed ("1e3", "-5", "inf" included).
std::optional<double> openalex_header_number(std::span<net::HttpHeader const> headers, std::string_view name)
{
    // Header names are compared without regard to case, as HTTP requires, and the first header of
    // that name decides.
    auto const header = std::find_if(headers.begin(), headers.end(),
        [name](net::HttpHeader const& h) { return text::equal_ignoring_ascii_case(h.name, name); });
    if (header == headers.end())
        return std::nullopt;
    for (char const c : header->value) {
        // Bytes above 0x7F fail on either kind of char: where char is signed they are negative and
        // below 0x20, otherwise they exceed 0x7E.
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return std::nullopt;
    }
    auto number = text::trim_ascii_space(header->value);
    // from_chars takes a minus sign but not a plus sign.
    if (number.starts_with('+')) {
        // One plus sign is dropped by hand. The test that follows refuses a second sign; otherwise
        // "+-5" would be read as -5.
        number.remove_prefix(1);
        if (number.starts_with('+') || number.starts_with('-'))
            return std::nullopt;
    }
    if (number.empty())
        return std::nullopt;
    double value = 0;
    auto const* const end = number.data() + number.size();
    auto const [stop, error] = std::from_chars(number.data(), end, value, std::chars_format::general);
    // The whole text must be a number, so "12 s" is refused. This comes before the range check
    // because from_chars also reports where it stopped for values that are out of range, such as
    // "1e999".
    if (stop != end)
        return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a double: what strtod makes of it (an
        // infinity or zero), as any reader of the number would.
        std::string const copy(number);
        return std::strtod(copy.c_str(), nullptr);
    }
    if (error != std::errc())
        return std::nullopt;
    return value;
}

std::string openalex_reset_suffix(std::span<net::HttpHeader const> headers)
{
    auto const seconds = openalex_header_number(headers, "x-ratelimit-reset");
    // "nan" is a valid number to from_chars. It would pass the comparisons below as false and
    // reach the integer conversion, which is undefined for it.
    if (!seconds || std::isnan(*seconds) || *seconds < 0)
        return {};
    if (*seconds < 3600)
        return " (in under an hour)";
    // Rounds to the nearest hour, halves upward: 9000 seconds are 2.5 hours and give "in about 3
    // h".
    auto const hours = std::round(*seconds / 3600);
    // The constant is 2^64, one more than the largest uint64_t. Converting a double of that size
    // or an infinity is undefined, so such values become the maximum instead.
    auto const whole = hours >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(hours);
    return " (in about " + std::to_string(whole) + " h)";
}

/// The transport error as it may be logged or returned: the request's URL,
/// should the transport's text quote it, and the secrets masked.
std::string openalex_transport_text(net::HttpError const& error, std::string const& url, OpenAlexAuth const& auth)
{
    auto message = error.message;
    // The address is replaced before the secrets are masked: masking first would change the quoted
    // address, and the search for it would no longer match.
    openalex_replace_all(message, url, openalex_redact_url(url));
    return openalex_mask_secrets(message, auth);
}

} // namespace

std::string openalex_auth_query(std::string_view url, OpenAlexAuth const& auth)
{
    std::string parts;
    if (!auth.api_key.empty())
        parts += "api_key=" + form_urlencode(auth.api_key);
    if (!auth.polite_mailto.empty()) {
        if (!parts.empty())
            parts += '&';
        parts += "mailto=" + form_urlencode(auth.polite_mailto);
    }
    if (parts.empty())
        return std::string(url);
    // The address may already carry a query: "/works?page=2" is continued with "&", "/works/W1"
    // gets a "?". With no credentials it was returned unchanged above.
    return std::string(url) + (url.find('?') != std::string_view::npos ? "&" : "?") + parts;
}

// Goes by parameter names and needs no credentials: "?page=2&api_key=k" becomes
// "?page=2&api_key=***". Order, empty pieces and pieces without "=" are kept as they are.
std::string openalex_redact_url(std::string_view url)
{
    auto const question = url.find('?');
    if (question == std::string_view::npos)
        return std::string(url);
    std::string out(url.substr(0, question + 1));
    auto rest = url.substr(question + 1);
    bool first = true;
    while (true) {
        auto const amp = rest.find('&');
        auto const piece = rest.substr(0, amp);
        if (!first)
            out += '&';
        first = false;
        auto const equals = piece.find('=');
        auto const name = equals == std::string_view::npos ? std::string_view() : piece.substr(0, equals);
        if (equals != std::string_view::npos && (name == "api_key" || name == "mailto")) {
            out += name;
            out += "=***";
        } else {
            out += piece;
        }
        if (amp == std::string_view::npos)
            break;
        rest = rest.substr(amp + 1);
    }
    return out;
}

std::string openalex_mask_secrets(std::string_view text, OpenAlexAuth const& auth)
{
    std::string out(text);
    for (auto const secret : { auth.api_key, auth.polite_mailto }) {
        if (secret.empty())
            continue;
        openalex_replace_all(out, secret, "***");
        // The second pass catches the secret as it appears in an address, where "me@x" is written
        // "me%40x".
        openalex_replace_all(out, form_urlencode(secret), "***");
    }
    return out;
}

net::HttpClient openalex_http_client(OpenAlexAuth const& auth)
{
    // A contact of white space only is passed on as absent rather than as an empty text.
    auto const contact = trim_unicode_white_space(auth.polite_mailto);
    return net::shared_http_client(
        contact.empty() ? std::nullopt : std::optional<std::string_view>(contact), kOpenAlexTimeout);
}

OpenAlexAnswer openalex_get_json(net::HttpClient const& client, std::string const& url, OpenAlexAuth const& auth)
{
    auto const shown = openalex_redact_url(url);
    log::info(kOpenAlexLogTarget, "[openalex] GET " + shown);

    // The head is kept as it arrives, so that a failure while the body is
    // read is told apart from a request that got no answer at all.
    std::optional<net::HttpResponseHead> head;
    net::HttpRequest request;
    request.url = url;
    request.max_body_bytes = kOpenAlexMaxAnswerBytes;
    // The callback writes to a local of this function, which outlives the send call. A head that
    // has arrived thus remains available even when send returns an error.
    request.on_head = [&head](net::HttpResponseHead const& arrived) {
        head = arrived;
        return true;
    };
    auto response = client.send(request);
    if (!response && !head) {
        log::warn(kOpenAlexLogTarget, "openalex network error",
            { { "error", openalex_transport_text(response.error(), url, auth) }, { "url", shown } });
        return std::nullopt;
    }
    // When there is no response, head is set, since the case without either returned above. Status
    // and headers can then be read the same way for full and broken answers.
    net::HttpResponseHead const& answer = response ? static_cast<net::HttpResponseHead const&>(*response) : *head;
    // A body that could not be read counts as empty, except for a 2xx answer.
    std::string const body = response ? response_body_text(answer, response->body) : std::string();
    auto const status = answer.status;

    if (status == 404) {
        log::info(kOpenAlexLogTarget, "[openalex] 404 " + shown);
        return std::nullopt;
    }
    // A rate limit is returned as an error, unlike a 404 or other refused status, so the caller
    // can show the text instead of treating the work as not found.
    if (status == 429) {
        auto message = openalex_rate_limit_message(
            answer.headers, body, auth.api_key.empty() ? OpenAlexApiKey::Unset : OpenAlexApiKey::Set);
        log::warn(kOpenAlexLogTarget, "openalex 429", { { "message", message } });
        return std::unexpected(std::move(message));
    }
    if (answer.is_success()) {
        if (!response) {
            return std::unexpected(
                "openalex response body could not be read: " + openalex_transport_text(response.error(), url, auth));
        }
        auto value = json::parse_strict(body, json::DuplicateKeys::LastWins);
        if (!value) {
            log::warn(kOpenAlexLogTarget, "openalex json parse failed", { { "error", value.error() }, { "url", shown } });
            return std::nullopt;
        }
        // Free values keep their keys in byte order, so that records written
        // from them list their keys sorted.
        return json::with_sorted_keys(*value);
    }
    // Masks the whole body before cutting it: a cut through the middle of a secret would leave a
    // piece that the search no longer recognises.
    auto const masked = openalex_mask_secrets(body, auth);
    log::warn(kOpenAlexLogTarget, "openalex non-2xx",
        { { "status", status }, { "url", shown },
            { "body", openalex_cut_at_boundary(masked, kOpenAlexLoggedBodyBytes) } });
    return std::nullopt;
}

OpenAlexAnswer openalex_fetch_work(
    net::HttpClient const& client, net::ServiceUrls const& urls, std::string_view key, OpenAlexAuth const& auth)
{
    // The key is encoded as a whole, so its own "/" cannot split the path: "doi:10.1/x" becomes
    // "doi%3A10.1%2Fx".
    auto const url = openalex_auth_query(urls.url(net::Service::OpenAlex, "/works/" + form_urlencode(key)), auth);
    return openalex_get_json(client, url, auth);
}

std::string openalex_rate_limit_message(
    std::span<net::HttpHeader const> headers, std::string_view body, OpenAlexApiKey api_key)
{
    // The body's wording outranks the headers. Without it, a remaining budget of at least 0.001,
    // say 0.05, means the request rate was the cause; a missing or unreadable header counts as a
    // spent budget.
    if (body.find("not_enough_credits") == std::string_view::npos) {
        auto const remaining = openalex_header_number(headers, "x-ratelimit-remaining-usd");
        if (remaining && *remaining >= 0.001)
            return std::string(kOpenAlexPerSecondText);
    }
    auto const suffix = openalex_reset_suffix(headers);
    return std::string(api_key == OpenAlexApiKey::Set ? kOpenAlexKeyBudgetText : kOpenAlexFreeBudgetText) + suffix;
}

// Takes the answer by value so that the items can be moved out rather than copied. An absent
// answer, or one without a "results" array, gives an empty list.
std::vector<Json> openalex_results(std::optional<Json> answer)
{
    if (!answer || !answer->is_object())
        return {};
    auto const results = answer->find("results");
    if (results == answer->end() || !results->is_array())
        return {};
    auto& items = results->get_ref<Json::array_t&>();
    return std::vector<Json>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

// Rebuilds running text from an index that maps each word to its positions:
// {"the":[0,2],"cat":[1]} becomes the pairs (0,the), (1,cat), (2,the) and then "the cat the". Only
// the order of positions counts, so gaps between them leave no trace.
std::optional<std::string> openalex_abstract_text(Json const& work)
{
    if (!work.is_object())
        return std::nullopt;
    auto const index = work.find("abstract_inverted_index");
    if (index == work.end() || !index->is_object())
        return std::nullopt;

    // Words of equal position keep the byte order of the words, whatever
    // order the object holds its keys in.
    std::vector<std::pair<std::string const*, Json const*>> entries;
    // The entries and the word list hold pointers into the work's own keys and values, so nothing
    // is copied until the text is joined; the work must stay unchanged until then.
    entries.reserve(index->size());
    for (auto it = index->begin(); it != index->end(); ++it)
        entries.emplace_back(&it.key(), &it.value());
    std::stable_sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return *a.first < *b.first; });

    std::vector<std::pair<std::uint64_t, std::string const*>> words;
    for (auto const& [word, positions] : entries) {
        if (!positions->is_array())
            continue;
        for (auto const& position : *positions) {
            // Unsigned is tested first because is_number_integer is true for unsigned values too,
            // and reading a very large one as int64_t could make it negative. Negative and
            // fractional positions are skipped.
            if (position.is_number_unsigned())
                words.emplace_back(position.get<std::uint64_t>(), word);
            else if (position.is_number_integer() && position.get<std::int64_t>() >= 0)
                words.emplace_back(static_cast<std::uint64_t>(position.get<std::int64_t>()), word);
        }
    }
    std::stable_sort(words.begin(), words.end(), [](auto const& a, auto const& b) { return a.first < b.first; });

    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            // Stops joining once the limit is passed, so a huge index cannot build a huge text.
            // The first word is added without this test and is cut below if it is too long.
            if (text.size() > kOpenAlexAbstractMaxBytes)
                break;
            text += ' ';
        }
        text += *words[i].second;
    }
    // A text of exactly the limit stays whole. A longer one is cut at a character boundary and
    // gets an ellipsis of three bytes, so the result may exceed the limit by up to three.
    if (text.size() > kOpenAlexAbstractMaxBytes) {
        text.resize(openalex_cut_at_boundary(text, kOpenAlexAbstractMaxBytes).size());
        text += "\u2026";
    }
    if (text.empty())
        return std::nullopt;
    return text;
}

Result<WorkTopics> read_openalex_work_topics(Json const& work)
{
    return json::decode<WorkTopics>(work);
}

// Text that is not JSON fails in the parse step, before decoding starts; both kinds of failure
// reach the caller through the same Result.
Result<WorkTopics> parse_openalex_work_topics(std::string_view work_json)
{
    return json::decode<WorkTopics>(QV_TRY(json::parse(work_json)));
}

} // namespace quorval::fetch
