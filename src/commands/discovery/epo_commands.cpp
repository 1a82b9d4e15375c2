/*
 * Serves two commands that reach the EPO service through an endpoint built afresh for each call. A
 * search loads the universe's settings, refuses a missing key or secret, then builds the endpoint
 * and runs with the shared token cache. The credential check takes its key and secret from the
 * call and only asks for an access token. Multi-source discovery enters at the epo_search_body
 * overload that takes settings, so its pairs share one read of them.
 */
#include "commands/discovery/epo_commands.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/text.h"
#include "commands/discovery/search_bodies.h"
#include "discovery/epo.h"
#include "dispatch/dispatcher.h"
#include "net/service_urls.h"
#include "services/app_services.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace quorval {

namespace {

struct EpoSearchArgs {
    std::string query;
    std::uint32_t limit = kSearchDefaultLimit;
    std::string root_path;
};

struct EpoCheckCredentialsArgs {
    std::string consumer_key;
    std::string consumer_secret;
};

} // namespace

} // namespace quorval

namespace quorval::json {

template <>
struct Record<EpoSearchArgs> {
    static constexpr auto description = describe<EpoSearchArgs>("EpoSearchArgs", ArrayForm::Allowed,
        field("query", &EpoSearchArgs::query), field("limit", &EpoSearchArgs::limit, WhenAbsent::KeepDefault),
        field("rootPath", &EpoSearchArgs::root_path));
};

template <>
struct Record<EpoCheckCredentialsArgs> {
    static constexpr auto description = describe<EpoCheckCredentialsArgs>("EpoCheckCredentialsArgs",
        ArrayForm::Allowed, field("consumerKey", &EpoCheckCredentialsArgs::consumer_key),
        field("consumerSecret", &EpoCheckCredentialsArgs::consumer_secret));
};

} // namespace quorval::json

namespace quorval {

namespace {

constexpr std::string_view kEpoBothValuesMessage = "Enter both the consumer key and the consumer secret.";

// Fails only when the HTTP client cannot be built, and passes that error on. The clock is a plain
// pointer borrowed from the services, so an endpoint must not outlive them.
Result<discovery::EpoEndpoint> epo_endpoint(AppServices const& services)
{
    auto client = QV_TRY(discovery::epo_http_client());
    return discovery::EpoEndpoint {
        .client = std::move(client),
        .base = services.service_urls->url(net::Service::Epo, discovery::kEpoVersionPath),
        .clock = services.clock.get(),
    };
}

Reply epo_search_command(AppServices const& services, discovery::EpoTokenCache& tokens, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<EpoSearchArgs>("args"));
    auto hits = epo_search_body(services, tokens, std::filesystem::path(args.root_path), args.query, args.limit);
    // The body reports a plain string, while a command's error is Json, hence the conversion.
    if (!hits)
        return std::unexpected(Json(std::move(hits).error()));
    return json::encode(*hits);
}

// Success answers null: the token itself is dropped, since only the fact that sign-in worked
// matters to the caller.
Reply epo_check_credentials_command(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<EpoCheckCredentialsArgs>("args"));
    auto const key = text::trim_ascii_space(args.consumer_key);
    auto const secret = text::trim_ascii_space(args.consumer_secret);
    // Tested after trimming, so a key of "abc" with a secret of two blanks gets this message and
    // no request is made.
    if (key.empty() || secret.empty())
        return std::unexpected(Json(std::string(kEpoBothValuesMessage)));
    auto endpoint = epo_endpoint(services);
    if (!endpoint)
        return std::unexpected(Json(std::move(endpoint).error()));
    // Past the token slot: a check neither reads nor fills it.
    auto const token = discovery::epo_access_token(*endpoint, key, secret);
    if (!token)
        return std::unexpected(Json(token.error()));
    return Json(nullptr);
}

} // namespace

// Reads the settings on each call, so a key changed in the universe applies from the next search
// on without any reset here.
Result<std::vector<discovery::SearchHit>> epo_search_body(AppServices const& services,
    discovery::EpoTokenCache& tokens, std::filesystem::path const& root, std::string_view query, std::uint32_t limit)
{
    return epo_search_body(
        services, tokens, universe::load_universe_settings_blocking(*services.credentials, root), query, limit);
}

Result<std::vector<discovery::SearchHit>> epo_search_body(AppServices const& services,
    discovery::EpoTokenCache& tokens, universe::UniverseSettings const& settings, std::string_view query,
    std::uint32_t limit)
{
    // A value of nothing but ASCII white space counts as missing, just like an empty one.
    auto const& creds = settings.epo;
    // The missing-key sentence comes before the client is built.
    if (text::trim_ascii_space(creds.consumer_key).empty() || text::trim_ascii_space(creds.consumer_secret).empty())
        return std::unexpected(std::string(discovery::kEpoMissingKeyMessage));
    auto const endpoint = QV_TRY(epo_endpoint(services));
    return discovery::epo_search_biblio(endpoint, tokens, creds.consumer_key,
        creds.consumer_secret, query, limit);
}

// The search takes its token cache from the area state, the same one the discover command asks
// for, so both share tokens. The check is registered without it and so cannot touch a stored
// token.
void register_epo_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(
        CommandId::epo_search, with_services(services, setup.state<discovery::EpoTokenCache>(), epo_search_command));
    dispatcher.set_handler(CommandId::epo_check_credentials, with_services(services, epo_check_credentials_command));
}

} // namespace quorval
