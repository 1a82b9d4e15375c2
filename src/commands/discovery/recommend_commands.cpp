/*
 * Turns three recommendation commands into calls of their bodies. The dispatcher hands a call to
 * its command function, which decodes the "args" value by the Record of its struct, passes the
 * root, seeds and limits on, and sends the result through one shared reply step. Citation chasing
 * and related works need the services for their bodies; cocitation goes straight to the discovery
 * code without them. These functions keep no state between calls.
 */
#include "commands/discovery/recommend_commands.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "commands/discovery/recommend_bodies.h"
#include "discovery/recommend_cocitation.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorval {

namespace {

struct CitationChasingArgs {
    std::string root_path;
    std::vector<std::string> seed_ids;
    // Both numbers may be absent from the call and then keep these values, so per_seed is 50. They
    // are handed to the body as they came, without a range check here.
    std::uint32_t limit = discovery::kRecommendDefaultLimit;
    std::uint32_t per_seed = kCitingWorksPerSeedDefault;
};

struct RelatedWorksArgs {
    std::string root_path;
    std::vector<std::string> seed_ids;
    std::uint32_t limit = discovery::kRecommendDefaultLimit;
    // Left out, this stays false and the command sends no request.
    bool enrich = false;
};

struct CocitationArgs {
    std::string root_path;
    std::vector<std::string> seed_ids;
    std::uint32_t limit = discovery::kRecommendDefaultLimit;
};

} // namespace

} // namespace quorval

namespace quorval::json {

// The specialization has to stand in this namespace and ahead of the first call.arg of its struct,
// so quorval is closed and reopened around the records.
template <>
struct Record<CitationChasingArgs> {
    // The array form is read by position, so the order of the fields is part of the call's format:
    // root, seeds, limit, perSeed. Moving one changes what callers that send arrays mean.
    static constexpr auto description = describe<CitationChasingArgs>("CitationChasingArgs", ArrayForm::Allowed,
        field("rootPath", &CitationChasingArgs::root_path), field("seedIds", &CitationChasingArgs::seed_ids),
        field("limit", &CitationChasingArgs::limit, WhenAbsent::KeepDefault),
        field("perSeed", &CitationChasingArgs::per_seed, WhenAbsent::KeepDefault));
};

template <>
struct Record<RelatedWorksArgs> {
    static constexpr auto description = describe<RelatedWorksArgs>("RelatedWorksArgs", ArrayForm::Allowed,
        field("rootPath", &RelatedWorksArgs::root_path), field("seedIds", &RelatedWorksArgs::seed_ids),
        field("limit", &RelatedWorksArgs::limit, WhenAbsent::KeepDefault),
        field("enrich", &RelatedWorksArgs::enrich, WhenAbsent::KeepDefault));
};

template <>
struct Record<CocitationArgs> {
    static constexpr auto description = describe<CocitationArgs>("CocitationArgs", ArrayForm::Allowed,
        field("rootPath", &CocitationArgs::root_path), field("seedIds", &CocitationArgs::seed_ids),
        field("limit", &CocitationArgs::limit, WhenAbsent::KeepDefault));
};

} // namespace quorval::json

namespace quorval {

namespace {

// The error sentence becomes a JSON string in the failed reply. A result without rows is still a
// success and is encoded like any other.
Reply recommendation_reply(Result<discovery::RecommendationResult> result)
{
    if (!result)
        return std::unexpected(Json(std::move(result).error()));
    return json::encode(*result);
}

Reply recommend_by_citation_chasing_command(AppServices const& services, CommandCall& call)
{
    // Arguments that do not decode end the command here, before the body reads a file or sends a
    // request.
    auto const args = QV_TRY(call.arg<CitationChasingArgs>("args"));
    return recommendation_reply(recommend_by_citation_chasing_body(services,
        std::filesystem::path(args.root_path), args.seed_ids, args.limit, args.per_seed));
}

Reply recommend_by_related_works_command(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<RelatedWorksArgs>("args"));
    // A bool does not convert to a scoped enum by itself, so the flag is translated here.
    return recommendation_reply(recommend_by_related_works_body(services, std::filesystem::path(args.root_path),
        args.seed_ids, args.limit, args.enrich ? EnrichRows::Yes : EnrichRows::No));
}

// The services stay unnamed because the body takes just root, seeds and limit; the parameter lets
// with_services bind this command like the other two.
Reply recommend_by_cocitation_command(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<CocitationArgs>("args"));
    return recommendation_reply(
        discovery::recommend_by_cocitation(std::filesystem::path(args.root_path), args.seed_ids, args.limit));
}

} // namespace

void register_recommend_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    // Task rows: the index, the seeds' files and the requests are all waited
    // for on the blocking pool.
    dispatcher.set_handler(CommandId::recommend_by_citation_chasing,
        with_services(services, recommend_by_citation_chasing_command));
    dispatcher.set_handler(CommandId::recommend_by_related_works,
        with_services(services, recommend_by_related_works_command));
    dispatcher.set_handler(CommandId::recommend_by_cocitation,
        with_services(services, recommend_by_cocitation_command));
}

} // namespace quorval
