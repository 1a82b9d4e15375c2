// The layout_graph argument readers on hostile JSON: the text through
// json::parse, then `nodes`, `edges` and `params` through their decoders (each
// also given the whole value, to reach the array forms). Whatever decodes is
// laid out for a few ticks: one position per node must come back, and the run
// must end, whatever numbers the input holds.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "graph/layout/layout_args.h"
#include "graph/layout/layout_solver.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    namespace layout = quorval::graph::layout;
    auto const parsed = json::parse(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!parsed)
        return 0;
    Json const& value = *parsed;
    Json const* nodes_value = json::find_member(value, "nodes");
    Json const* edges_value = json::find_member(value, "edges");
    Json const* params_value = json::find_member(value, "params");
    auto nodes = layout::decode_layout_nodes(nodes_value ? *nodes_value : value);
    auto edges = layout::decode_layout_edges(edges_value ? *edges_value : value);
    auto params = layout::decode_layout_params(params_value ? *params_value : value);
    (void)layout::decode_layout_nodes(value);
    (void)layout::decode_layout_params(value);
    if (!nodes || !edges || !params || nodes->size() > 200)
        return 0;
    std::size_t const count = nodes->size();
    params->max_iters = std::min<std::uint32_t>(params->max_iters, 5);
    params->collide_iterations = std::min<std::uint32_t>(params->collide_iterations, 2);
    auto state = layout::layout_graph_prepare(std::move(*nodes), std::move(*edges), *params, nullptr);
    auto const result = layout::layout_graph_solve(state, {});
    fuzz::check(result.positions.size() == count, "one position per node");
    fuzz::check(result.ticks <= 5, "no more ticks than asked");
    auto const written = layout::encode_layout_positions(result.positions);
    fuzz::check(written.size() == count, "one written position per node");
    return 0;
}
