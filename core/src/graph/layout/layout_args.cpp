/*
 * Reads the arguments of a layout through the field tables in its header and writes the resulting
 * positions back as JSON.
 */
#include "graph/layout/layout_args.h"

#include <cmath>

#include "base/json_record.h"

namespace quorval::graph::layout {

Result<std::vector<InputNode>> decode_layout_nodes(Json const& value)
{
    return json::decode<std::vector<InputNode>>(value);
}

Result<std::vector<InputEdge>> decode_layout_edges(Json const& value)
{
    return json::decode<std::vector<InputEdge>>(value);
}

Result<Params> decode_layout_params(Json const& value)
{
    return json::decode<Params>(value);
}

// JSON has no NaN or infinity. The two axes are tested separately, so x = NaN with y = 2 gives
// null and 2.
static Json finite_or_null(double value)
{
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json encode_layout_positions(std::vector<LayoutPosition> const& positions)
{
    // Made as an array from the start, so an empty list is written as [] and not as null.
    Json out = Json::array();
    for (LayoutPosition const& position : positions) {
        Json entry = Json::object();
        entry["id"] = position.id;
        entry["x"] = finite_or_null(position.x);
        entry["y"] = finite_or_null(position.y);
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace quorval::graph::layout
