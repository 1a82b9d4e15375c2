/*
 * Exposes the four keyword searches as commands. A call's "args" are decoded into the command's
 * own struct, the matching search body runs, and its hits or error sentence become the reply.
 * arXiv has a command function of its own because it takes no root; the other three are instances
 * of one template that differ in argument struct and body. The records must be specialized before
 * the command functions decode with them.
 */
#include "commands/discovery/searches.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "commands/discovery/search_bodies.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorval {

namespace {

// Has no root, since the arXiv search reads no universe settings.
struct ArxivSearchArgs {
    std::string query;
    std::uint32_t limit = kSearchDefaultLimit;
};

// The searches that read a universe's settings share one shape; each keeps
// its own record so that a reading failure names the command's own.
struct CrossrefSearchArgs {
    std::string query;
    // Absent, this stays at 25. Any number is accepted here, because the search body brings it
    // into 1..50: a limit of 500 asks for 50 hits.
    std::uint32_t limit = kSearchDefaultLimit;
    std::string root_path;
};

struct OpenAlexSearchArgs {
    std::string query;
    std::uint32_t limit = kSearchDefaultLimit;
    std::string root_path;
};

struct SemanticScholarSearchArgs {
    std::string query;
    std::uint32_t limit = kSearchDefaultLimit;
    std::string root_path;
};

} // namespace

} // namespace quorval

namespace quorval::json {

template <>
struct Record<ArxivSearchArgs> {
    static constexpr auto description = describe<ArxivSearchArgs>("ArxivSearchArgs", ArrayForm::Allowed,
        field("query", &ArxivSearchArgs::query), field("limit", &ArxivSearchArgs::limit, WhenAbsent::KeepDefault));
};

// In an array the limit comes before the root, as the front end writes them.
template <class Args>
constexpr auto rooted_search_description(RecordName name)
{
    // Works for any struct with members named query, limit and root_path. The order fixes the
    // array form as query, limit, root, which differs from the order of other commands that start
    // with the root.
    return describe<Args>(name, ArrayForm::Allowed, field("query", &Args::query),
        field("limit", &Args::limit, WhenAbsent::KeepDefault), field("rootPath", &Args::root_path));
}

template <>
struct Record<CrossrefSearchArgs> {
    // The name is passed in for each struct, so the shared shape does not blur which command's
    // arguments failed to read.
    static constexpr auto description = rooted_search_description<CrossrefSearchArgs>("CrossrefSearchArgs");
};

template <>
struct Record<OpenAlexSearchArgs> {
    static constexpr auto description = rooted_search_description<OpenAlexSearchArgs>("OpenAlexSearchArgs");
};

template <>
struct Record<SemanticScholarSearchArgs> {
    static constexpr auto description
        = rooted_search_description<SemanticScholarSearchArgs>("SemanticScholarSearchArgs");
};

} // namespace quorval::json

namespace quorval {

namespace {

// No hits is a success: a blank query is answered with an empty list, not with a failure. Only an
// error sentence from the body makes a failed reply, as a JSON string.
Reply search_hits_reply(Result<std::vector<discovery::SearchHit>> hits)
{
    if (!hits)
        return std::unexpected(Json(std::move(hits).error()));
    return json::encode(*hits);
}

Reply arxiv_search_command(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<ArxivSearchArgs>("args"));
    return search_hits_reply(arxiv_search_body(services, args.query, args.limit));
}

using RootedSearchBody = Result<std::vector<discovery::SearchHit>> (*)(AppServices const&,
    std::filesystem::path const&, std::string_view, std::uint32_t);

// Body is a template argument of an exact function pointer type. The three searches are overloaded
// on root or settings, and this type is what selects the overload taking a root when just the name
// is given.
template <class Args, RootedSearchBody Body>
Reply rooted_search_command(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<Args>("args"));
    return search_hits_reply(Body(services, std::filesystem::path(args.root_path), args.query, args.limit));
}

} // namespace

// Each command id is bound to one function together with the services.
void register_search_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    // Task rows: each body waits for its one request on the blocking pool.
    dispatcher.set_handler(CommandId::arxiv_search, with_services(services, arxiv_search_command));
    // The struct and the body must belong to the same service. The compiler would accept a mixed
    // pair, as the three structs have the same members, and reading failures would then name the
    // wrong command.
    dispatcher.set_handler(CommandId::crossref_search,
        with_services(services, rooted_search_command<CrossrefSearchArgs, crossref_search_body>));
    dispatcher.set_handler(CommandId::openalex_search,
        with_services(services, rooted_search_command<OpenAlexSearchArgs, openalex_search_body>));
    dispatcher.set_handler(CommandId::semantic_scholar_search,
        with_services(services, rooted_search_command<SemanticScholarSearchArgs, semantic_scholar_search_body>));
}

} // namespace quorval
