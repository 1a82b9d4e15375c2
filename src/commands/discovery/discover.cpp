/*
 * Turns one call into query and source pairs, searches them side by side and answers with one
 * fused list of papers plus the errors of the searches. discover_command cleans the arguments,
 * reads the settings once into a DiscoverCallContext, starts the task and gives the fan-out its
 * hooks; discover_search_pair picks the search for each pair. The pairs share the context, the
 * task guard and the EPO token cache, so these must live until the fan-out returns. The task
 * completes only after fusing and marking.
 */
#include "commands/discovery/discover.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "commands/discovery/epo_commands.h"
#include "commands/discovery/search_bodies.h"
#include "discovery/discover.h"
#include "discovery/epo.h"
#include "dispatch/dispatcher.h"
#include "events/app_event_sink.h"
#include "fetch/arxiv_limiter.h"
#include "services/app_services.h"
#include "tasks/task_registry.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorval {

namespace {

using discovery::DiscoverSource;

struct DiscoverArgs {
    std::vector<std::string> queries;
    std::vector<DiscoverSource> sources;
    std::uint32_t per_source_limit = kSearchDefaultLimit;
    // Absent and empty both count as no universe: sources that need its settings then find
    // nothing, and no paper is marked.
    std::optional<std::string> root_path;
    std::optional<std::uint32_t> concurrency;
};

// Bounds each pair, not the whole answer: 2 queries on 3 sources can ask for up to 300 hits before
// fusion.
constexpr std::uint32_t kDiscoverMaxPerSourceLimit = 50;

} // namespace

} // namespace quorval

namespace quorval::json {

// The names the front end sends. A new source needs an entry here, a larger array and a case in
// discover_search_pair.
template <>
struct Decoder<DiscoverSource> {
    [[nodiscard]] static Result<DiscoverSource> decode(Json const& value)
    {
        static constexpr std::array<Variant<DiscoverSource>, 6> kNames = { {
            { "arxiv", DiscoverSource::Arxiv },
            { "openalex", DiscoverSource::OpenAlex },
            { "crossref", DiscoverSource::Crossref },
            { "semanticScholar", DiscoverSource::SemanticScholar },
            { "epo", DiscoverSource::Epo },
            { "alphaxiv", DiscoverSource::Alphaxiv },
        } };
        return decode_unit_variant(value, kNames);
    }
};

template <>
struct Record<DiscoverArgs> {
    static constexpr auto description = describe<DiscoverArgs>("DiscoverArgs", ArrayForm::Allowed,
        field("queries", &DiscoverArgs::queries), field("sources", &DiscoverArgs::sources),
        field("perSourceLimit", &DiscoverArgs::per_source_limit, WhenAbsent::KeepDefault),
        field("rootPath", &DiscoverArgs::root_path, WhenAbsent::KeepDefault),
        field("concurrency", &DiscoverArgs::concurrency, WhenAbsent::KeepDefault));
};

} // namespace quorval::json

namespace quorval {

namespace {

// Drops blank queries and keeps the order of the rest: " graphs " and "  " leave just "graphs".
// Equal queries are not merged.
std::vector<std::string> discover_clean_queries(std::vector<std::string> const& queries)
{
    std::vector<std::string> cleaned;
    for (auto const& query : queries) {
        if (auto const trimmed = trim_unicode_white_space(query); !trimmed.empty())
            cleaned.emplace_back(trimmed);
    }
    return cleaned;
}

// Keeps the first mention of each source, so Epo, Arxiv, Epo becomes Epo, Arxiv and a repeated
// name does not send the same query twice.
std::vector<DiscoverSource> discover_clean_sources(std::vector<DiscoverSource> const& sources)
{
    std::vector<DiscoverSource> cleaned;
    for (auto const source : sources) {
        if (std::find(cleaned.begin(), cleaned.end(), source) == cleaned.end())
            cleaned.push_back(source);
    }
    return cleaned;
}

// What every pair of one call shares: read once per call, not per pair.
struct DiscoverCallContext {
    // The references are borrowed for one call. Searches on several threads read this context
    // without a lock, so nothing may change it once the fan-out has started.
    AppServices const& services;
    DiscoverAlphaxivSearch const& alphaxiv;
    discovery::EpoTokenCache& epo_tokens;
    std::optional<universe::UniverseSettings> settings; ///< Set exactly when a root is.
    std::uint32_t limit = kSearchDefaultLimit;
};

Result<std::vector<discovery::SearchHit>> discover_search_pair(DiscoverCallContext const& call,
    discovery::DiscoverPair const& pair)
{
    // A source that reads the universe's settings searches nothing without
    // one, and says nothing about it.
    if (discovery::discover_source_needs_root(pair.source) && !call.settings)
        return std::vector<discovery::SearchHit> {};
    // The cases that dereference call.settings rely on the test above: a source that reads
    // settings must be one for which discover_source_needs_root is true, or a call without a root
    // would dereference an empty optional.
    switch (pair.source) {
    case DiscoverSource::Arxiv:
        // Relies on the turn that the before_permit hook has taken for this pair.
        return arxiv_search_after_turn(call.services, pair.query, call.limit);
    case DiscoverSource::OpenAlex:
        return openalex_search_body(call.services, *call.settings, pair.query, call.limit);
    case DiscoverSource::Crossref:
        return crossref_search_body(call.services, *call.settings, pair.query, call.limit);
    case DiscoverSource::SemanticScholar:
        return semantic_scholar_search_body(call.services, *call.settings, pair.query, call.limit);
    case DiscoverSource::Epo:
        return epo_search_body(call.services, call.epo_tokens, *call.settings, pair.query, call.limit);
    case DiscoverSource::Alphaxiv:
        // Calling an empty std::function would throw; the test makes it an ordinary error of this
        // one source.
        if (!call.alphaxiv.search)
            return std::unexpected(std::string(kDiscoverNoAlphaxivMessage));
        return call.alphaxiv.search(pair.query, call.limit);
    }
    return std::vector<discovery::SearchHit> {};
}

// A task body: the dispatcher runs it on the blocking pool, and it waits
// there for the searches it spreads over the same pool.
Reply discover_command(AppServices const& services, DiscoverAlphaxivSearch const& alphaxiv,
    discovery::EpoTokenCache& epo_tokens, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<DiscoverArgs>("args"));
    discovery::DiscoverResponse response;
    response.queries = discover_clean_queries(args.queries);
    auto const sources = discover_clean_sources(args.sources);
    // Leaves before a task is started, so a call with nothing to search registers none. The
    // cleaned queries are still answered when only the sources are missing.
    if (response.queries.empty() || sources.empty())
        return json::encode(response);

    std::optional<std::filesystem::path> root;
    if (args.root_path && !args.root_path->empty())
        root = std::filesystem::path(*args.root_path);
    // A limit of 0 becomes 1, and 200 becomes 50.
    DiscoverCallContext context { services, alphaxiv, epo_tokens, std::nullopt,
        std::clamp<std::uint32_t>(args.per_source_limit, 1, kDiscoverMaxPerSourceLimit) };
    if (root)
        context.settings = universe::load_universe_settings_blocking(*services.credentials, *root);
    // A requested 0 becomes 1, so at least one search can run; the default applies only when the
    // field is absent.
    auto const concurrency = args.concurrency ? std::clamp<std::uint32_t>(*args.concurrency, 1,
                                                    discovery::kDiscoverMaxConcurrency)
                                              : discovery::kDiscoverDefaultConcurrency;

    discovery::DiscoverTaskMeta const meta { response.queries.size(), sources.size() };
    auto guard = services.tasks->start_task(
        { .kind = "discover",
            .label = discovery::discover_task_label(response.queries.size(), sources.size()),
            .root_path = root ? std::optional<std::string>(*args.root_path) : std::nullopt,
            .meta = std::make_shared<Json const>(json::encode(meta)),
            .cancellable = true },
        make_app_event_sink(call.app()));

    auto const pairs = discovery::discover_pairs(response.queries, sources);
    discovery::DiscoverFanOutHooks hooks;
    // The hooks refer to locals of this function, so guard may be moved away only after the
    // fan-out has returned.
    hooks.search = [&context](discovery::DiscoverPair const& pair) { return discover_search_pair(context, pair); };
    // An arXiv search waits for its turn at the program's one arXiv pace
    // before it asks for a permit, and a cancel cuts that wait short.
    hooks.before_permit = [&services, &guard](discovery::DiscoverPair const& pair) {
        // Other sources go straight on to their permit; an arXiv pair waiting for its turn holds
        // none that they could use.
        if (pair.source != DiscoverSource::Arxiv)
            return;
        fetch::ArxivPacing { *services.arxiv_limiter, *services.clock }.wait_turn(
            [&guard](std::function<void()> wake) { return guard.task().on_cancel(std::move(wake)); });
    };
    hooks.cancelled = [&guard] { return guard.is_cancelled(); };
    hooks.progress = [&guard](std::uint64_t completed, std::uint64_t total) { guard.set_progress(completed, total); };
    auto runs = discovery::discover_fan_out(*services.runtime, pairs, concurrency, std::move(hooks));

    // fuse_discover_hits takes the runs by move, so sources and errors are read out first. A
    // cancel has no exit of its own: whatever runs came back are fused and answered.
    response.sources = discovery::sources_with_hits(runs);
    response.source_errors = discovery::collect_source_errors(runs);
    response.papers = discovery::fuse_discover_hits(std::move(runs));
    if (root)
        discovery::mark_library_papers(discovery::load_library_match_keys(*root), response);
    tasks::complete_task(std::move(guard));
    return json::encode(response);
}

} // namespace

void register_discover_command(AreaSetup& setup)
{
    // The handler keeps both handles and looks into alphaxiv only when called, so the alphaXiv
    // area may fill the slot after this registration.
    auto const alphaxiv = setup.state<DiscoverAlphaxivSearch>();
    auto const epo_tokens = setup.state<discovery::EpoTokenCache>();
    setup.dispatcher().set_handler(CommandId::discover,
        with_services(setup.services(), [alphaxiv, epo_tokens](AppServices const& services, CommandCall& call) {
            return discover_command(services, *alphaxiv, *epo_tokens, call);
        }));
}

} // namespace quorval
