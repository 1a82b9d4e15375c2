/*
 * Shows, replaces and removes the credential of the alphaXiv account, which the context holds in a
 * shared cache. A pasted key passes through a fixed order: trim, address check, MCP handshake, one
 * real tool call, and storing only after all of them. Signing out works the other way round,
 * telling the server first and clearing the cache at the end. The cache record is held only in
 * short scopes that copy out what is needed, so no network call runs while it is held.
 */
#include "alphaxiv/account.h"

#include "alphaxiv/credentials.h"
#include "alphaxiv/tool_calls.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "mcp/mcp_client.h"
#include "mcp/mcp_http_transport.h"
#include "net/http_client.h"
#include "net/shared_http_client.h"
#include "net/url_checks.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>
#include <variant>

namespace quorval::alphaxiv {

namespace {

// Given to the handshake and to the tool call separately, so a check can take about 40 seconds in
// all.
constexpr std::chrono::seconds kAccountKeyCheckLimit { 20 };

// The failures of the key check in the words of the account commands: a
// refusal is the key's fault, everything else alphaXiv's or the network's.
std::string alphaxiv_key_check_failure(mcp::McpTransportError const& failure)
{
    if (failure.is_unauthorized())
        return std::string(kKeyRefusedMessage);
    return "alphaXiv: " + failure.message;
}

} // namespace

std::optional<AlphaxivAccount> alphaxiv_account_view(AlphaxivCredentialCache const& cache)
{
    if (!cache.credentials)
        return std::nullopt;
    AlphaxivAccount account;
    if (auto const* oauth = std::get_if<OauthCredentials>(&*cache.credentials)) {
        account.method = "oauth";
        account.name = oauth->name;
        account.email = oauth->email;
    } else {
        // The name and e-mail stay unset here, which the JSON record writes as null.
        account.method = "apiKey";
    }
    account.remembered = cache.remembered;
    account.refused = cache.refused;
    return account;
}

Json alphaxiv_account(AlphaxivContext& context)
{
    std::optional<AlphaxivAccount> view;
    {
        // The view owns copies of its strings, so the record can be let go before the encoding
        // starts.
        auto record = context.alphaxiv_credentials_cache();
        view = alphaxiv_account_view(*record);
    }
    return json::encode(view);
}

Result<Json> alphaxiv_stored_account(AlphaxivContext& context, std::string_view not_saved)
{
    std::optional<AlphaxivAccount> view;
    {
        // Reads the cache again instead of trusting the store call before it, so the caller is
        // told of a credential that is not there.
        auto record = context.alphaxiv_credentials_cache();
        view = alphaxiv_account_view(*record);
    }
    if (!view)
        return std::unexpected(std::string(not_saved));
    return json::encode(view);
}

Result<Json> alphaxiv_use_api_key(AlphaxivContext& context, std::string_view key)
{
    auto const trimmed = std::string(trim_unicode_white_space(key));
    if (trimmed.empty())
        return std::unexpected(std::string(kPasteKeyMessage));
    auto client = mcp::build_mcp_http_client();
    if (!client)
        return std::unexpected(std::move(client).error());
    auto const endpoint = context.api_url(kMcpPath);
    // Must come before the transport is built, because that is what sends the key to this address.
    if (!net::may_carry_secret(endpoint, net::LocalNetwork::No))
        return std::unexpected(std::string(kInsecureAddressMessage));

    // A connection of its own, never kept: the key is not the account's
    // until it has answered a real call.
    mcp::McpHttpOptions options;
    options.first_id = 1;
    options.max_message_bytes = kAlphaxivMaxReplyBytes;
    options.clock = context.services().clock;
    mcp::McpHttpTransport connection(endpoint, trimmed, std::move(*client), options);
    // MCP wants the handshake before any other request. A refused key may show up here or in the
    // call below, so both failures go through the same wording.
    if (auto opened = mcp::mcp_client_initialize(connection, kAccountKeyCheckLimit, context.services().app_version);
        !opened)
        return std::unexpected(alphaxiv_key_check_failure(opened.error()));
    Json params = Json::object();
    params["arguments"] = Json::object();
    params["name"] = "list_library";
    auto result = mcp::mcp_http_request(connection, "tools/call", params, kAccountKeyCheckLimit);
    if (!result)
        return std::unexpected(alphaxiv_key_check_failure(result.error()));
    // A request that went through can still carry a tool's failure. Such an error returns here,
    // before the key is stored.
    QV_TRY(tool_result_text(*result));

    context.store_alphaxiv_credentials(Credentials { ApiKeyCredentials { trimmed } });
    return alphaxiv_stored_account(context, kKeyNotSavedMessage);
}

void alphaxiv_sign_out(AlphaxivContext& context)
{
    // A copy, because the revocation may wait up to five seconds on the network. The oauth pointer
    // below points into it, so it has to live until the request is built.
    std::optional<Credentials> held;
    {
        auto record = context.alphaxiv_credentials_cache();
        held = record->credentials;
    }
    // Null both when nothing is held and when an API key is held; neither has a token to revoke.
    auto const* oauth = held ? std::get_if<OauthCredentials>(&*held) : nullptr;
    auto const url = context.api_url(kRevokePath);
    // The token goes only where a secret may travel; elsewhere it is simply
    // forgotten.
    if (oauth && context.services().http_client && net::may_carry_secret(url, net::LocalNetwork::No)) {
        if (auto client = context.services().http_client->client()) {
            net::HttpRequest request;
            request.method = "POST";
            request.url = url;
            request.headers.push_back({ "Content-Type", "application/x-www-form-urlencoded" });
            request.body = form_query(
                { { "token", oauth->refresh_token.value_or(oauth->access_token) }, { "client_id", oauth->client_id } });
            request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRevokeLimit);
            // A redirect would lead to an address that the check above has not seen, with the
            // token in the body.
            request.redirects = net::FollowRedirects::No;
            auto const answer = client->send(request);
            // Tells only whether the request got an answer; the answer's status is not looked at.
            if (!answer)
                log::debug(kAlphaxivLogTarget, "alphaxiv: revocation not sent");
        }
    }
    // Reached on every path above, so the account is forgotten here even when the server could not
    // be told.
    context.store_alphaxiv_credentials(std::nullopt);
}

} // namespace quorval::alphaxiv
