/*
 * Translates the graph request from JSON and the finished graph to JSON and back. Reading is
 * driven by field tables, the Record specializations, while the graph is written by hand, so a key
 * changed in the writer must change in the matching table too. A request goes through
 * decode_build_research_graph_args, which hands its root to decode_graph_root, where the tag
 * selects the variant. The tables stand above the functions that decode with them, since a
 * template specialization must be declared before its first use.
 */
#include "graph/graph_records.h"

#include "base/json_record.h"

#include <array>
#include <utility>

namespace quorval::json {

namespace g = graph;

// The order of the fields is part of the wire form, because a request may give them as an array:
// ["p1", "/lib/p1"] sets the id and the folder and leaves title and published unset.
template <>
struct Record<g::PaperBrief> {
    using A = g::PaperBrief;
    static constexpr auto description = describe<A>("PaperBrief", ArrayForm::Allowed, field("id", &A::id),
        field("folderPath", &A::folder_path), field("title", &A::title, WhenAbsent::KeepDefault),
        field("published", &A::published, WhenAbsent::KeepDefault));
};

template <>
struct Record<g::ManualLinkSeed> {
    using A = g::ManualLinkSeed;
    static constexpr auto description
        = describe<A>("ManualLinkSeed", ArrayForm::Allowed, field("a", &A::a), field("b", &A::b));
};

// With a default for all four fields, an empty object is accepted and gives a reference with
// nothing set.
template <>
struct Record<g::LatexRefSeed> {
    using A = g::LatexRefSeed;
    static constexpr auto description = describe<A>("LatexRefSeed", ArrayForm::Allowed,
        field("paperId", &A::paper_id, WhenAbsent::KeepDefault), field("canon", &A::canon, WhenAbsent::KeepDefault),
        field("label", &A::label, WhenAbsent::KeepDefault), field("year", &A::year, WhenAbsent::KeepDefault));
};

// Reads what is left once the tag is taken off: the array form ["paper", "p1"] leaves only the id
// for this table.
template <>
struct Record<g::PaperRoot> {
    using A = g::PaperRoot;
    static constexpr auto description
        = describe<A>(struct_variant("GraphRoot::Paper"), ArrayForm::Allowed, field("paperId", &A::paper_id));
};

template <>
struct Record<g::NoteRoot> {
    using A = g::NoteRoot;
    static constexpr auto description
        = describe<A>(struct_variant("GraphRoot::Note"), ArrayForm::Allowed, field("absPath", &A::abs_path));
};

// The refs are decoded one by one through the LatexRefSeed table, which therefore has to stand
// above this one.
template <>
struct Record<g::LatexRoot> {
    using A = g::LatexRoot;
    static constexpr auto description = describe<A>(struct_variant("GraphRoot::Latex"), ArrayForm::Allowed,
        field("label", &A::label), field("refs", &A::refs));
};

} // namespace quorval::json

namespace quorval::graph {

namespace {

// The root without fields: the rest of its object is ignored, and its array
// form holds nothing after the tag.
Result<GraphRoot> decode_global_root(Json const& rest)
{
    if (rest.is_object())
        return GraphRoot(GlobalRoot {});
    if (rest.is_array()) {
        // ["global"] leaves an empty array and is accepted; ["global", 1] leaves one element and
        // is refused with the lengths 1 and 0.
        if (rest.empty())
            return GraphRoot(GlobalRoot {});
        return std::unexpected(json::detail::too_many_elements(rest.size(), 0));
    }
    return std::unexpected(
        json::invalid_type(rest, json::detail::record_expecting(json::struct_variant("GraphRoot::Global"))));
}

} // namespace

// Global has a hand-written decoder because it has no fields to describe; the other three use
// their tables. A new alternative of GraphRoot needs an entry here, a larger array size and a
// branch in hash_graph_root.
Result<GraphRoot> decode_graph_root(Json const& value)
{
    using json::tagged;
    static constexpr std::array<json::TaggedVariant<GraphRoot>, 4> kKinds = {
        json::TaggedVariant<GraphRoot> { "global", decode_global_root },
        tagged<GraphRoot, PaperRoot>("paper"),
        tagged<GraphRoot, NoteRoot>("note"),
        tagged<GraphRoot, LatexRoot>("latex"),
    };
    return json::decode_internally_tagged(value, "GraphRoot", "kind", kKinds);
}

// The array form follows the order given here, rootPath, papers, root, manualLinks, and not the
// member order of the struct, which starts with the root. The root names its own decoder because
// it is a tagged variant; without manualLinks the list stays empty.
Result<BuildResearchGraphArgs> decode_build_research_graph_args(Json const& value)
{
    using json::field;
    using json::WhenAbsent;
    using A = BuildResearchGraphArgs;
    return json::decode_struct<A>(value, "BuildResearchGraphArgs", json::ArrayForm::Allowed,
        field("rootPath", &A::root_path), field("papers", &A::papers),
        field("root", &A::root, WhenAbsent::Fail, decode_graph_root),
        field("manualLinks", &A::manual_links, WhenAbsent::KeepDefault));
}

namespace {

// An unset year becomes null and not 0, so a reader can tell that no year is known.
Json optional_json(std::optional<std::int32_t> value) { return value ? Json(*value) : Json(nullptr); }

Json node_to_json(ResearchGraphNode const& node)
{
    Json out = Json::object();
    out["id"] = node.id;
    out["kind"] = node.kind;
    out["label"] = node.label;
    if (node.fill)
        out["fill"] = *node.fill;
    out["ring"] = node.ring ? Json(*node.ring) : Json(nullptr);
    if (node.ring_color)
        out["ringColor"] = *node.ring_color;
    out["isRoot"] = node.is_root;
    return out;
}

} // namespace

Json research_graph_to_json(ResearchGraph const& graph)
{
    Json nodes = Json::array();
    nodes.get_ref<Json::array_t&>().reserve(graph.nodes.size());
    for (auto const& node : graph.nodes)
        nodes.push_back(node_to_json(node));
    // Hundreds of thousands of edges: each object is made in place with room
    // for its three members, not from an initializer list of copies.
    Json edges = Json::array();
    // A reference into `edges`, to be used only until `edges` is moved into the result below.
    auto& edge_list = edges.get_ref<Json::array_t&>();
    edge_list.reserve(graph.edges.size());
    for (auto const& edge : graph.edges) {
        auto& members = edge_list.emplace_back(Json::value_t::object).get_ref<Json::object_t&>();
        members.reserve(3);
        // Appends the members in wire order without a lookup by key, which is enough because the
        // three keys differ.
        members.emplace_back("source", edge.source);
        members.emplace_back("target", edge.target);
        members.emplace_back("dashed", edge.dashed);
    }
    Json meta = Json::object();
    meta["paperCount"] = graph.meta.paper_count;
    meta["noteCount"] = graph.meta.note_count;
    meta["ghostCount"] = graph.meta.ghost_count;
    meta["minYear"] = optional_json(graph.meta.min_year);
    meta["maxYear"] = optional_json(graph.meta.max_year);
    meta["fingerprint"] = graph.meta.fingerprint;
    Json out = Json::object();
    // Moved, not copied: with this many edges a copy would double the memory for a while.
    out["nodes"] = std::move(nodes);
    out["edges"] = std::move(edges);
    out["meta"] = std::move(meta);
    return out;
}

} // namespace quorval::graph

namespace quorval::json {

namespace g = graph;

// `fill` and `ringColor` may be absent because the writer leaves them out when unset. `ring` has
// no such default, as the writer puts it in even when it is null.
template <>
struct Record<g::ResearchGraphNode> {
    using A = g::ResearchGraphNode;
    static constexpr auto description = describe<A>("GraphNode", ArrayForm::Refused, field("id", &A::id),
        field("kind", &A::kind), field("label", &A::label), field("fill", &A::fill, WhenAbsent::KeepDefault),
        field("ring", &A::ring), field("ringColor", &A::ring_color, WhenAbsent::KeepDefault),
        field("isRoot", &A::is_root));
};

template <>
struct Record<g::ResearchGraphEdge> {
    using A = g::ResearchGraphEdge;
    static constexpr auto description = describe<A>("GraphEdge", ArrayForm::Refused, field("source", &A::source),
        field("target", &A::target), field("dashed", &A::dashed));
};

// Both years are declared without a default since the writer gives them in any case, as a number
// or as null.
template <>
struct Record<g::ResearchGraphMeta> {
    using A = g::ResearchGraphMeta;
    static constexpr auto description = describe<A>("GraphMeta", ArrayForm::Refused,
        field("paperCount", &A::paper_count), field("noteCount", &A::note_count),
        field("ghostCount", &A::ghost_count), field("minYear", &A::min_year), field("maxYear", &A::max_year),
        field("fingerprint", &A::fingerprint));
};

// Nodes, edges and meta are decoded through the three tables above. Unlike the request, a graph is
// refused in array form at all levels.
template <>
struct Record<g::ResearchGraph> {
    using A = g::ResearchGraph;
    static constexpr auto description = describe<A>("ResearchGraph", ArrayForm::Refused, field("nodes", &A::nodes),
        field("edges", &A::edges), field("meta", &A::meta));
};

} // namespace quorval::json

namespace quorval::graph {

Result<ResearchGraph> research_graph_from_json(Json const& value) { return json::decode<ResearchGraph>(value); }

} // namespace quorval::graph
