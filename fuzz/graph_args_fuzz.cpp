// The research graph request reader on hostile command arguments: reading
// either fails with a message or gives a request, and a request's graph
// (assembled with no index and no notes) writes as JSON that reads back as
// the same graph.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "graph/assemble.h"
#include "graph/graph_records.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto parsed = json::parse(text);
    if (!parsed)
        return 0;
    auto args = graph::decode_build_research_graph_args(*parsed);
    if (!args) {
        fuzz::check(!args.error().empty(), "a refused request says why");
        return 0;
    }
    auto const graph = graph::assemble_research_graph(args->papers, args->root, args->manual_links, {}, {});
    auto const back = graph::research_graph_from_json(graph::research_graph_to_json(graph));
    fuzz::check(back.has_value() && *back == graph, "a graph reads back as itself");
    return 0;
}
