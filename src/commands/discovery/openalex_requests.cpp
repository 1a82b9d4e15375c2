/*
 * Builds OpenAlex request addresses that carry the universe's credentials, and sends one GET whose
 * outcome is a JSON value or a sentence for the user. A caller first makes the address with
 * openalex_auth_params and then passes it to openalex_get with the same credentials, which are
 * used there for the client, for masking failure texts and for wording the rate-limit message.
 * Failures other than an unreadable body are also logged as warnings.
 */
#include "commands/discovery/openalex_requests.h"

#include "base/json_strict.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "fetch/openalex.h"
#include "net/http_client.h"
#include "net/url_checks.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace quorval {

namespace {

constexpr std::string_view kOpenAlexRequestLogTarget = "orvantis_lib::commands::discovery";

void openalex_request_erase(std::string& text, std::string_view part)
{
    // An empty part would match at every step without shortening the text, and the loop would not
    // end.
    if (part.empty())
        return;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at))
        text.erase(at, part.size());
}

// The transport's account of a failure may quote the address, and with it
// the key; the address goes, and any secret the text still echoes is masked.
std::string openalex_request_failure(net::HttpError const& error, std::string const& url,
    fetch::OpenAlexAuth const& auth)
{
    auto text = error.message;
    // The addresses go before the masking. Masking first could alter the key inside a quoted
    // address, which would then no longer match `url` as a whole and would stay in the text.
    openalex_request_erase(text, url);
    openalex_request_erase(text, error.url);
    return "OpenAlex: " + collapse_unicode_white_space(fetch::openalex_mask_secrets(text, auth));
}

} // namespace

std::string openalex_auth_params(std::string_view base, std::initializer_list<OpenAlexPair> pairs,
    universe::OpenAlexCreds const& creds)
{
    std::string query;
    for (auto const& [key, value] : pairs)
        append_form_pair(query, key, value);
    // The key travels in the query, so only to an address that keeps it private.
    if (!creds.api_key.empty() && net::may_carry_secret(base, net::LocalNetwork::No))
        append_form_pair(query, "api_key", creds.api_key);
    if (!creds.polite_mailto.empty())
        append_form_pair(query, "mailto", creds.polite_mailto);
    return std::string(base) + "?" + query;
}

Result<Json> openalex_get(std::string const& url, universe::OpenAlexCreds const& creds)
{
    fetch::OpenAlexAuth const auth { creds.api_key, creds.polite_mailto };
    auto const client = fetch::openalex_http_client(auth);
    net::HttpRequest request;
    request.url = url;
    request.max_body_bytes = fetch::kOpenAlexMaxAnswerBytes;
    auto const response = client.send(request);
    if (!response) {
        // The log record and the caller get the same sentence, already stripped and masked;
        // error.message itself is not logged.
        auto sentence = openalex_request_failure(response.error(), url, auth);
        log::warn(kOpenAlexRequestLogTarget, "openalex request failed", { { "error", sentence } });
        return std::unexpected(std::move(sentence));
    }
    auto const status = response->status;
    // Must come before the general status test, which a 429 also fails and which would answer the
    // bare "OpenAlex HTTP 429".
    if (status == 429) {
        auto const body = net::response_body_text(*response, response->body);
        log::warn(kOpenAlexRequestLogTarget, "openalex rate limited", { { "status", status } });
        // The wording depends on the headers, the body and whether a key is set, so the body is
        // read here although the request failed.
        return std::unexpected(fetch::openalex_rate_limit_message(response->headers, body,
            creds.api_key.empty() ? fetch::OpenAlexApiKey::Unset : fetch::OpenAlexApiKey::Set));
    }
    if (!response->is_success()) {
        log::warn(kOpenAlexRequestLogTarget, "openalex non-2xx", { { "status", status } });
        return std::unexpected("OpenAlex HTTP " + std::to_string(status));
    }
    // A repeated key in the document is not an error; its last value is kept.
    auto value = json::parse_strict(net::response_body_text(*response, response->body), json::DuplicateKeys::LastWins);
    if (!value)
        return std::unexpected("OpenAlex: unexpected response (" + value.error() + ")");
    return std::move(*value);
}

} // namespace quorval
