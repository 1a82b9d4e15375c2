/*
 * Sends one keyword search to arXiv, Crossref, OpenAlex or Semantic Scholar and maps the answer to
 * hits. Each search trims the query, clamps the limit, builds the address, sends a single request
 * and hands the body text to that service's parser. A request that brought no answer is reported
 * through the masking of search_failure_text, a failed status as a short sentence, and both are
 * logged as warnings. The overloads that take a root only load the settings and pass them to the
 * overload that does the work. Nothing is kept here between searches.
 */
#include "commands/discovery/search_bodies.h"

#include "commands/discovery/openalex_requests.h"

#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "discovery/arxiv_atom.h"
#include "discovery/search_mappings.h"
#include "fetch/arxiv_limiter.h"
#include "fetch/openalex.h"
#include "net/http_client.h"
#include "net/service_urls.h"
#include "net/url_checks.h"
#include "services/app_services.h"
#include "universe/universe_settings.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>

namespace quorval {

namespace {

constexpr std::string_view kSearchLogTarget = "orvantis_lib::commands::discovery";
/// Every search request, whole, from connecting to the last body byte.
constexpr std::chrono::seconds kSearchTimeout { 30 };
/// A search answer larger than this is a failed read: a page of 50 hits is
/// well under a megabyte.
constexpr std::uint64_t kSearchMaxAnswerBytes = 16ull * 1024 * 1024;
// The size bound above reckons with pages of this length, so the two belong together when this one
// grows.
constexpr std::uint32_t kSearchMaxLimit = 50;
// Semantic Scholar returns just the fields asked for, so a field that the mapping is to read must
// be named here too.
constexpr std::string_view kSemanticScholarFields = "title,authors,year,abstract,externalIds,openAccessPdf";

using Hits = std::vector<discovery::SearchHit>;

// Zero becomes 1, 25 stays 25 and 200 becomes 50, so no limit is refused.
std::uint32_t search_clamped_limit(std::uint32_t limit)
{
    return std::clamp<std::uint32_t>(limit, 1, kSearchMaxLimit);
}

// Replaces each occurrence of part, scanning from left to right. An empty part returns at once: it
// would match at every position and the loop would not end. Callers rely on this, since a contact
// address or key that is not set arrives here as an empty string.
void search_erase_all(std::string& text, std::string_view part, std::string_view replacement)
{
    if (part.empty())
        return;
    // The scan resumes behind the inserted text, so a part that occurs in its own replacement,
    // such as "*" in "***", is not replaced again without end.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + replacement.size()))
        text.replace(at, part.size(), replacement);
}

// The transport's account of a failed request as the user may see it: the
// request's address never appears (it can hold a key), and any secret the
// text might echo is masked.
std::string search_failure_text(net::HttpError const& error, std::string const& url,
    std::initializer_list<std::string_view> secrets)
{
    auto text = error.message;
    // The addresses go first, while they are still whole. Masking a key beforehand would change
    // the address inside the text, and it would no longer match url.
    search_erase_all(text, url, "");
    search_erase_all(text, error.url, "");
    for (auto const secret : secrets) {
        // A secret can appear as it was set or as it was sent in the query, so both forms are
        // masked: "a+b" is also looked for as "a%2Bb".
        search_erase_all(text, secret, "***");
        search_erase_all(text, form_urlencode(secret), "***");
    }
    return text;
}

net::HttpRequest search_get(std::string url)
{
    net::HttpRequest request;
    request.url = std::move(url);
    // Set on the request itself, so the four searches share the bound whichever client sends them.
    request.max_body_bytes = kSearchMaxAnswerBytes;
    return request;
}

// Logs as well as builds the sentence, so callers do not log again. Crossref with status 503 gives
// "crossref search HTTP 503".
std::string search_status_sentence(std::string_view service, int status)
{
    log::warn(kSearchLogTarget, "search answered a failed status", { { "service", service }, { "status", status } });
    return std::string(service) + " search HTTP " + std::to_string(status);
}

// Expects text that has already been through search_failure_text, because it is written to the log
// as it stands.
void search_log_transport(std::string_view service, std::string const& text)
{
    log::warn(kSearchLogTarget, "search request failed", { { "service", service }, { "error", text } });
}

} // namespace

// The blank check comes before the wait, so a blank query neither blocks nor uses up a turn that
// another arXiv request could have had.
Result<Hits> arxiv_search_body(AppServices const& services, std::string_view query, std::uint32_t limit)
{
    if (trim_unicode_white_space(query).empty())
        return Hits {};
    fetch::ArxivPacing { *services.arxiv_limiter, *services.clock }.wait_turn();
    return arxiv_search_after_turn(services, query, limit);
}

// Does not wait for the pace; the caller must have taken the turn for this very request. The query
// is trimmed and checked again because callers may come here directly.
Result<Hits> arxiv_search_after_turn(AppServices const& services, std::string_view query, std::uint32_t limit)
{
    auto const trimmed = trim_unicode_white_space(query);
    if (trimmed.empty())
        return Hits {};
    // "all:" is the field prefix of arXiv's query language, sent as it is.
    auto const url = services.service_urls->url(net::Service::ArxivExport, "/api/query") + "?search_query=all:"
        + form_urlencode(trimmed) + "&max_results=" + std::to_string(search_clamped_limit(limit))
        + "&sortBy=relevance";
    // arXiv names no contact for its API users, only the pace.
    auto const client = net::shared_http_client(std::nullopt, kSearchTimeout);
    // A missing response means that no usable answer arrived; an answer with an error status is a
    // response and is handled further down.
    auto const response = client.send(search_get(url));
    if (!response) {
        auto text = search_failure_text(response.error(), url, {});
        search_log_transport("arxiv", text);
        return std::unexpected(std::move(text));
    }
    if (!response->is_success())
        return std::unexpected(search_status_sentence("arxiv", response->status));
    // The parser's entries hold more than the search needs, so just the hit is moved out of each,
    // in the order of the feed.
    Hits hits;
    for (auto& entry : discovery::parse_arxiv_atom(net::response_body_text(*response, response->body)))
        hits.push_back(std::move(entry.hit));
    return hits;
}

// Checks for a blank query before loading, so that such a call does not read the settings for
// nothing.
Result<Hits> crossref_search_body(AppServices const& services, std::filesystem::path const& root,
    std::string_view query, std::uint32_t limit)
{
    if (trim_unicode_white_space(query).empty())
        return Hits {};
    return crossref_search_body(
        services, universe::load_universe_settings_blocking(*services.credentials, root), query, limit);
}

Result<Hits> crossref_search_body(AppServices const& services, universe::UniverseSettings const& settings,
    std::string_view query, std::uint32_t limit)
{
    auto const trimmed = trim_unicode_white_space(query);
    if (trimmed.empty())
        return Hits {};
    auto const n = search_clamped_limit(limit);
    auto const& mailto = settings.openalex.polite_mailto;
    auto query_pairs = form_query({ { "query", trimmed }, { "rows", std::to_string(n) } });
    // The address is added only when one is set, so that no empty mailto parameter is sent.
    if (!mailto.empty())
        append_form_pair(query_pairs, "mailto", mailto);
    auto const url = services.service_urls->url(net::Service::Crossref, "/works") + "?" + query_pairs;
    // A blank address gives the plain user agent.
    auto const client = net::shared_http_client(std::string_view(mailto), kSearchTimeout);
    auto const response = client.send(search_get(url));
    if (!response) {
        // The contact address counts as a secret here, since it is part of the query string and
        // could be echoed in the transport's message.
        auto text = search_failure_text(response.error(), url, { mailto });
        search_log_transport("crossref", text);
        return std::unexpected("crossref search failed: " + text);
    }
    // Crossref's 429 names a wait, but a search answers now or not at all.
    if (!response->is_success())
        return std::unexpected(search_status_sentence("crossref", response->status));
    return discovery::parse_crossref_answer(net::response_body_text(*response, response->body));
}

Result<Hits> openalex_search_body(AppServices const& services, std::filesystem::path const& root,
    std::string_view query, std::uint32_t limit)
{
    if (trim_unicode_white_space(query).empty())
        return Hits {};
    // The loaded settings are a temporary that lives until the inner search has returned, so the
    // references it takes into them stay valid.
    return openalex_search_body(
        services, universe::load_universe_settings_blocking(*services.credentials, root), query, limit);
}

Result<Hits> openalex_search_body(AppServices const& services, universe::UniverseSettings const& settings,
    std::string_view query, std::uint32_t limit)
{
    auto const trimmed = trim_unicode_white_space(query);
    if (trimmed.empty())
        return Hits {};
    auto const n = search_clamped_limit(limit);
    auto const& key = settings.openalex.api_key;
    auto const& mailto = settings.openalex.polite_mailto;
    // The key and the contact address come from the same settings as the auth below, and the
    // finished address may hold them, which is why both are masked on failure.
    auto const url = openalex_auth_params(services.service_urls->url(net::Service::OpenAlex, "/works"),
        { { "search", trimmed }, { "per-page", std::to_string(n) } }, settings.openalex);
    fetch::OpenAlexAuth const auth { key, mailto };
    auto const client = fetch::openalex_http_client(auth);
    auto const response = client.send(search_get(url));
    if (!response) {
        auto text = search_failure_text(response.error(), url, { key, mailto });
        search_log_transport("openalex", text);
        return std::unexpected("openalex search failed: " + text);
    }
    // Read ahead of the status checks because the rate limit message needs the body as well as the
    // parser.
    auto const body = net::response_body_text(*response, response->body);
    // Has to come before the general status check, which would turn a 429 into the plain "openalex
    // search HTTP 429". Here the headers and body go into the message, and whether a key is set
    // selects its variant.
    if (response->status == 429) {
        log::warn(kSearchLogTarget, "search answered a failed status",
            { { "service", "openalex" }, { "status", 429 } });
        return std::unexpected(fetch::openalex_rate_limit_message(response->headers, body,
            key.empty() ? fetch::OpenAlexApiKey::Unset : fetch::OpenAlexApiKey::Set));
    }
    if (!response->is_success())
        return std::unexpected(search_status_sentence("openalex", response->status));
    return discovery::parse_openalex_answer(body);
}

Result<Hits> semantic_scholar_search_body(AppServices const& services, std::filesystem::path const& root,
    std::string_view query, std::uint32_t limit)
{
    if (trim_unicode_white_space(query).empty())
        return Hits {};
    return semantic_scholar_search_body(
        services, universe::load_universe_settings_blocking(*services.credentials, root), query, limit);
}

Result<Hits> semantic_scholar_search_body(AppServices const& services, universe::UniverseSettings const& settings,
    std::string_view query, std::uint32_t limit)
{
    auto const trimmed = trim_unicode_white_space(query);
    if (trimmed.empty())
        return Hits {};
    auto const n = search_clamped_limit(limit);
    // Trimmed, so a key of nothing but white space counts as not set and no header is sent for it.
    auto const key = trim_unicode_white_space(settings.semantic_scholar.api_key);
    auto const url = services.service_urls->url(net::Service::SemanticScholar, "/graph/v1/paper/search") + "?"
        + form_query({ { "query", trimmed }, { "limit", std::to_string(n) }, { "fields", kSemanticScholarFields } });
    // This search makes its own client instead of taking the shared one; if that cannot be
    // created, its error is returned and nothing is sent.
    net::HttpClientOptions options;
    options.timeout = kSearchTimeout;
    auto const client = QV_TRY(net::HttpClient::create(std::move(options)));
    auto request = search_get(url);
    // The key travels in a header, not in the address, and only if the address may carry a secret.
    // Otherwise the search still runs, just without the key.
    if (!key.empty() && net::may_carry_secret(url, net::LocalNetwork::No))
        request.headers.push_back({ "x-api-key", std::string(key) });
    auto const response = client.send(request);
    if (!response) {
        auto text = search_failure_text(response.error(), url, { key });
        search_log_transport("semantic scholar", text);
        // The masked text is returned without a "search failed" prefix, as for arXiv; Crossref and
        // OpenAlex put one in front.
        return std::unexpected(std::move(text));
    }
    // No pacing and no retry: a 429 is the user's to see.
    if (!response->is_success())
        return std::unexpected(search_status_sentence("semantic scholar", response->status));
    return discovery::parse_semantic_scholar_answer(net::response_body_text(*response, response->body));
}

} // namespace quorval
