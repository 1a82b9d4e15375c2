// The wire form of the research graph: the request record both graph
// commands read (`args`), and the graph they answer. Objects or arrays of
// values in declared order are read; unknown keys are ignored; the root is
// tagged by `kind` ("global", "paper", "note", "latex").
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"
#include "graph/assemble.h"
#include "graph/graph_request.h"

namespace quorval::graph {

/// The reader's message on a value that is not a request, naming the key or
/// the record ("missing field `rootPath`", "... expected struct PaperBrief").
[[nodiscard]] Result<BuildResearchGraphArgs> decode_build_research_graph_args(Json const& value);
[[nodiscard]] Result<GraphRoot> decode_graph_root(Json const& value);

/// {"nodes", "edges", "meta"}: a node leaves out `fill` and `ringColor` when
/// unset but writes `ring` as null.
[[nodiscard]] Json research_graph_to_json(ResearchGraph const& graph);
/// The reverse, for graphs read back (golden files, the fuzz target's check).
[[nodiscard]] Result<ResearchGraph> research_graph_from_json(Json const& value);

} // namespace quorval::graph

namespace quorval::json {

template <>
struct Decoder<graph::BuildResearchGraphArgs> {
    [[nodiscard]] static Result<graph::BuildResearchGraphArgs> decode(Json const& value)
    {
        return graph::decode_build_research_graph_args(value);
    }
};

} // namespace quorval::json
