/*
 * Runs one sign-in as a straight sequence over a single HTTP client, each step needing what an
 * earlier one gave. The client id goes into both the authorization address and the exchange form;
 * the PKCE challenge and state go to the browser, while the verifier is held back for the
 * exchange; the access token then opens the userinfo request. The small functions before it only
 * build requests or read answers. Credentials are stored once, near the end, so a step that fails
 * earlier leaves nothing stored.
 */
#include "alphaxiv/sign_in.h"

#include "alphaxiv/account.h"
#include "alphaxiv/credentials.h"
#include "alphaxiv/tool_calls.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/url.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/shared_http_client.h"
#include "net/url_checks.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <utility>

namespace quorval::alphaxiv {

namespace {

// Larger answers than any OAuth endpoint sends are not read at all.
constexpr std::uint64_t kSignInAnswerBytes = std::uint64_t { 1 } << 20;

constexpr std::string_view kNotRegisteredMessage = "alphaXiv didn't register the app for sign-in.";
constexpr std::string_view kUnexpectedTokenMessage = "alphaXiv sent an unexpected sign-in reply.";
constexpr std::string_view kExchangeFailedMessage = "alphaXiv didn't finish the sign-in.";
constexpr std::string_view kSignInNotSavedMessage = "The sign-in didn't save.";

std::optional<std::string> sign_in_trimmed_member(Json const& value, char const* name)
{
    if (!value.is_object())
        return std::nullopt;
    auto const found = value.find(name);
    if (found == value.end() || !found->is_string())
        return std::nullopt;
    auto const text = trim_unicode_white_space(found->get_ref<std::string const&>());
    // Emptiness is tested after trimming, so "  " counts as absent just like a missing member or a
    // number.
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

// now + seconds × 1000, held at the ends of the range rather than wrapping.
std::int64_t sign_in_expiry_ms(std::int64_t now_ms, std::int64_t expires_in)
{
    std::int64_t span = 0;
    std::int64_t at = 0;
    // With now at 1,000,000 ms, 3600 seconds gives 3,600,000 + 1,000,000 = 4,600,000. A lifetime
    // of 10^16 seconds overflows in the multiplication and is held at the maximum. The sign of
    // `expires_in` is enough to pick the end, since a sum can only overflow when both parts have
    // the same sign.
    if (__builtin_mul_overflow(expires_in, std::int64_t { 1000 }, &span) || __builtin_add_overflow(now_ms, span, &at))
        return expires_in < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return at;
}

net::HttpRequest sign_in_request(std::string method, std::string url)
{
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    // A redirect is not followed, so the code, the verifier and the bearer token go only to the
    // addresses these requests were built with.
    request.redirects = net::FollowRedirects::No;
    request.max_body_bytes = kSignInAnswerBytes;
    return request;
}

std::string sign_in_unreachable(net::HttpError const& error) { return "Couldn't reach alphaXiv: " + error.message; }

} // namespace

std::string alphaxiv_registration_body(std::string_view redirect_uri)
{
    Json body = Json::object();
    body["application_type"] = "native";
    body["client_name"] = "Quorval";
    body["grant_types"] = Json::array({ "authorization_code", "refresh_token" });
    body["redirect_uris"] = Json::array({ std::string(redirect_uri) });
    body["response_types"] = Json::array({ "code" });
    body["scope"] = kSignInScope;
    // A client registered with "none" has no secret to show at the token endpoint; the exchange
    // form carries the client id and the PKCE verifier instead.
    body["token_endpoint_auth_method"] = "none";
    return json::to_compact(body, json::KeyOrder::Sorted);
}

std::optional<std::string> read_registration_client_id(std::string_view body)
{
    auto const value = json::parse(body);
    if (!value || !value->is_object())
        return std::nullopt;
    auto const found = value->find("client_id");
    if (found == value->end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::string oauth_error_message(std::string_view body, std::string_view fallback)
{
    auto const error = read_oauth_error(body);
    // {"error":"invalid_grant"} gives "alphaXiv: invalid_grant"; with an `error_description` of
    // "Code expired" it gives "alphaXiv: Code expired". A body that has no usable error gives the
    // fallback, so the user always gets a sentence.
    if (!error || error->error.empty())
        return std::string(fallback);
    return "alphaXiv: " + error->error_description.value_or(error->error);
}

std::string alphaxiv_callback_error_sentence(std::string_view error, std::optional<std::string> const& description)
{
    return "alphaXiv: " + (description ? *description : std::string(error));
}

std::string alphaxiv_authorize_url(std::string_view authorize, std::string_view client_id,
    std::string_view redirect_uri, PkcePair const& pair, std::string_view resource)
{
    // The "?" is added unconditionally, so `authorize` must not carry a query of its own. Of the
    // PKCE pair only the state and the challenge go into this address; the verifier must stay out,
    // as it later proves who started the sign-in.
    return std::string(authorize) + "?"
        + form_query({ { "response_type", "code" }, { "client_id", client_id }, { "redirect_uri", redirect_uri },
            { "scope", kSignInScope }, { "state", pair.state }, { "code_challenge", pair.challenge },
            { "code_challenge_method", "S256" }, { "resource", resource } });
}

std::string alphaxiv_code_exchange_form(std::string_view code, std::string_view redirect_uri,
    std::string_view client_id, std::string_view verifier, std::string_view resource)
{
    // `redirect_uri` and `client_id` have to be the same values the authorization address carried,
    // because OAuth servers tie the code to both.
    return form_query({ { "grant_type", "authorization_code" }, { "code", code }, { "redirect_uri", redirect_uri },
        { "client_id", client_id }, { "code_verifier", verifier }, { "resource", resource } });
}

AlphaxivUserInfo read_alphaxiv_userinfo(std::string_view body)
{
    auto const value = json::parse(body);
    if (!value)
        return {};
    // JSON that is not an object, such as an array, passes the parse but still gives neither
    // value, as the member reader accepts objects only.
    return { sign_in_trimmed_member(*value, "name"), sign_in_trimmed_member(*value, "email") };
}

Result<Json> alphaxiv_sign_in(AlphaxivContext& context, AlphaxivSignInSteps const& steps)
{
    // The code, the verifier and the tokens all go to the API host: one
    // where no secret may travel is refused before anything is sent.
    auto const token_url = context.api_url(kTokenPath);
    if (!net::may_carry_secret(token_url, net::LocalNetwork::No))
        return std::unexpected(std::string(kInsecureAddressMessage));
    if (!context.services().http_client)
        return std::unexpected("Couldn't reach alphaXiv: no HTTP client.");
    auto client = context.services().http_client->client();
    if (!client)
        return std::unexpected("Couldn't reach alphaXiv: " + std::move(client).error());
    // Made once and used in both the authorization address and the exchange, so the two name the
    // same resource.
    auto const resource = context.api_url(kMcpPath);

    // Every sign-in registers a client of its own.
    auto registration = sign_in_request("POST", context.api_url(kRegisterPath));
    registration.headers.push_back({ "Content-Type", "application/json" });
    registration.headers.push_back({ "Accept", "application/json" });
    registration.body = alphaxiv_registration_body(steps.redirect_uri);
    auto const registered = client->send(registration);
    if (!registered)
        return std::unexpected(sign_in_unreachable(registered.error()));
    auto const client_id = read_registration_client_id(registered->body);
    // The client id decides, not the HTTP status: a refusal such as {"error":"invalid_request"}
    // has none and is reported as "alphaXiv: invalid_request".
    if (!client_id)
        return std::unexpected(oauth_error_message(registered->body, kNotRegisteredMessage));

    // One pair serves the whole attempt: its state goes to the browser and to the wait, which can
    // match the reply against it, and its verifier has to belong to the challenge sent.
    auto const pair = new_pkce_pair();
    // If the browser can't be opened, the sign-in ends here without waiting for a code.
    QV_TRY(steps.open_browser(
        alphaxiv_authorize_url(context.api_url(kAuthorizePath), *client_id, steps.redirect_uri, pair, resource)));
    auto const code = QV_TRY(steps.wait_for_code(pair.state));

    auto exchange = sign_in_request("POST", token_url);
    exchange.headers.push_back({ "Content-Type", "application/x-www-form-urlencoded" });
    exchange.headers.push_back({ "Accept", "application/json" });
    exchange.body = alphaxiv_code_exchange_form(code, steps.redirect_uri, *client_id, pair.verifier, resource);
    auto const exchanged = client->send(exchange);
    if (!exchanged)
        return std::unexpected(sign_in_unreachable(exchanged.error()));
    if (!exchanged->is_success())
        return std::unexpected(oauth_error_message(exchanged->body, kExchangeFailedMessage));
    // A successful status is not enough: a body that can't be read as a token answer ends the
    // sign-in before anything is stored.
    auto token = read_token_response(exchanged->body);
    if (!token)
        return std::unexpected(std::string(kUnexpectedTokenMessage));

    // The name and e-mail only label the account: without them the sign-in
    // still stands.
    AlphaxivUserInfo user;
    auto userinfo = sign_in_request("GET", context.api_url(kUserinfoPath));
    userinfo.headers.push_back({ "Authorization", "Bearer " + token->access_token });
    userinfo.headers.push_back({ "Accept", "application/json" });
    // A failed request leaves both values unset, and an error answer without these members does
    // the same.
    if (auto const answer = client->send(userinfo))
        user = read_alphaxiv_userinfo(answer->body);

    OauthCredentials credentials;
    credentials.client_id = *client_id;
    // The tokens are moved only now, because the userinfo request above still needed the access
    // token.
    credentials.access_token = std::move(token->access_token);
    credentials.refresh_token = std::move(token->refresh_token);
    // An answer without a lifetime leaves `expires_at_ms` at its default, so no expiry is made up.
    if (token->expires_in)
        credentials.expires_at_ms = sign_in_expiry_ms(context.now_ms(), *token->expires_in);
    credentials.name = std::move(user.name);
    credentials.email = std::move(user.email);
    context.store_alphaxiv_credentials(Credentials { std::move(credentials) });
    // Comes after the store because the account is answered from the context; the not-saved
    // sentence goes along for the case that no account is found there.
    return alphaxiv_stored_account(context, kSignInNotSavedMessage);
}

} // namespace quorval::alphaxiv
