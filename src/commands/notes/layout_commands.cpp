#include "commands/notes/layout_commands.h"

#include "areas/area_setup.h"

#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "dispatch/dispatcher.h"
#include "graph/layout/layout_args.h"
#include "graph/layout/layout_solver.h"
#include "services/app_services.h"

namespace quorval {

LayoutRuns::Flag LayoutRuns::begin(std::string const& window)
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_mutex);
    auto [slot, inserted] = m_running.try_emplace(window, flag);
    if (!inserted) {
        slot->second->store(true);
        slot->second = flag;
    }
    return flag;
}

void LayoutRuns::end(std::string const& window, Flag const& flag)
{
    std::lock_guard lock(m_mutex);
    auto const slot = m_running.find(window);
    if (slot != m_running.end() && slot->second == flag)
        m_running.erase(slot);
}

static Reply run_layout(CommandCall& call, LayoutRuns& runs)
{
    namespace layout = graph::layout;
    auto nodes = QV_TRY(call.arg_read_by("nodes", layout::decode_layout_nodes));
    // An edge's `source` names a node, not a file: it is read outside the
    // argument path checks, which take every key of that name for a path.
    Json const* edges_value = QV_TRY(call.required_value("edges"));
    auto edges_read = layout::decode_layout_edges(*edges_value);
    if (!edges_read)
        return std::unexpected(Json(call.wrap_error("edges", edges_read.error())));
    auto edges = std::move(edges_read).value();
    auto const params = QV_TRY(call.arg_read_by("params", layout::decode_layout_params));
    if (nodes.empty())
        return Json::array();

    // The body already runs on the blocking pool; a failure of the run (the
    // memory for a huge graph, say) answers as a failed worker would.
    auto const flag = runs.begin(call.window_label());
    struct EndRun {
        LayoutRuns& runs;
        std::string const& window;
        LayoutRuns::Flag const& flag;
        ~EndRun() { runs.end(window, flag); }
    } const end_run { runs, call.window_label(), flag };
    try {
        auto state = layout::layout_graph_prepare(std::move(nodes), std::move(edges), params, flag);
        auto const result = layout::layout_graph_solve(state, [](double) { });
        return layout::encode_layout_positions(result.positions);
    } catch (std::exception const& failure) {
        return std::unexpected(Json("layout task panicked: " + std::string(failure.what())));
    }
}

void register_layout_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto runs = std::make_shared<LayoutRuns>();
    dispatcher.set_handler(CommandId::layout_graph, [runs](CommandCall& call) -> Reply {
        return run_layout(call, *runs);
    });
}

} // namespace quorval
