#include "commands/notes/graph_commands.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "db/graph.h"
#include "dispatch/dispatcher.h"
#include "graph/cache.h"
#include "graph/fingerprint.h"
#include "graph/graph_records.h"
#include "graph/notes_scan.h"
#include "platform/app_dirs.h"
#include "services/app_services.h"
#include "universe/lock_table.h"
#include "universe/path_scope.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace quorval {

namespace {

struct GraphCommandState {
    graph::GraphCache cache;
    universe::PathScopeContext scopes;
};

// An end of a manual link is a paper (by id or "ov://paper/" endpoint) or a
// note. Only notes inside an open universe can ever be in the graph, so a link
// with an end elsewhere is left out here, before anything could look at that
// file, instead of refusing the whole request.
void drop_links_out_of_universes(graph::BuildResearchGraphArgs& args, universe::PathScopeContext const& scopes)
{
    auto const outside = [&](std::string const& end) {
        return !end.starts_with("ov://") && std::filesystem::path(end).is_absolute()
            && !universe::check_path_scope("manualLinks", end, universe::PathScope::BelowOpenRoot, scopes).has_value();
    };
    std::erase_if(args.manual_links, [&](graph::ManualLinkSeed const& seed) { return outside(seed.a) || outside(seed.b); });
}

// A paper folder outside every open universe stays in the graph as a paper
// but its notes.md is neither read nor looked at.
graph::PaperFolderFilter readable_folders(universe::PathScopeContext const& scopes)
{
    return [&scopes](std::string_view folder) {
        return universe::check_path_scope("folderPath", folder, universe::PathScope::BelowOpenRoot, scopes)
            .has_value();
    };
}

std::string index_error_text(db::IndexError const& error) { return error.text(); }

Reply build_research_graph_command(GraphCommandState& state, CommandCall& call)
{
    auto args = QV_TRY(call.arg<graph::BuildResearchGraphArgs>("args"));
    drop_links_out_of_universes(args, state.scopes);
    auto const may_read = readable_folders(state.scopes);
    graph::GraphSources const sources {
        .fingerprint = [&](graph::BuildResearchGraphArgs const& request) -> std::string {
            // A failed fingerprint only costs this call its cache.
            try {
                return graph::research_graph_fingerprint(request, may_read);
            } catch (std::exception const&) {
                return {};
            }
        },
        .citation_edges = [](std::string const& root) -> Result<std::vector<db::CitationEdge>> {
            auto edges = db::list_citation_edges(root);
            if (!edges)
                return std::unexpected(index_error_text(edges.error()));
            return std::move(*edges);
        },
        .external_citations = [](std::string const& root) -> Result<db::ExternalCitations> {
            auto externals = db::list_external_citations(root);
            if (!externals)
                return std::unexpected(index_error_text(externals.error()));
            return std::move(*externals);
        },
        .scan_notes = [&](graph::BuildResearchGraphArgs const& request) {
            std::vector<graph::PaperBrief> readable;
            readable.reserve(request.papers.size());
            for (auto const& paper : request.papers) {
                if (may_read(paper.folder_path))
                    readable.push_back(paper);
            }
            return graph::scan_notes_for_graph(request.root_path, readable);
        },
    };
    return graph::research_graph_to_json(*graph::build_research_graph(args, state.cache, sources));
}

Reply graph_fingerprint_command(GraphCommandState& state, CommandCall& call)
{
    auto args = QV_TRY(call.arg<graph::BuildResearchGraphArgs>("args"));
    drop_links_out_of_universes(args, state.scopes);
    try {
        return Json(graph::research_graph_fingerprint(args, readable_folders(state.scopes)));
    } catch (std::exception const& failure) {
        return std::unexpected(Json(std::string("graph_fingerprint task panicked: ") + failure.what()));
    }
}

} // namespace

void register_graph_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    auto state = std::make_shared<GraphCommandState>();
    state->scopes = universe::PathScopeContext {
        .is_open_root = [table = services.lock_table](std::string_view root) { return table && table->contains(root); },
        .env = platform::user_environment(),
    };
    dispatcher.set_handler(CommandId::build_research_graph,
        [state](CommandCall& call) { return build_research_graph_command(*state, call); });
    dispatcher.set_handler(CommandId::graph_fingerprint,
        [state](CommandCall& call) { return graph_fingerprint_command(*state, call); });
}

} // namespace quorval
