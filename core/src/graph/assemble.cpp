/*
 * Turns papers, notes, citations and links into one list of nodes and one of edges for drawing.
 * assemble_research_graph first merges the manual links into the citation and link lists, then
 * picks the papers and notes in scope, makes their nodes, and joins them by node number. The order
 * in which papers enter the scope fixes their node order, and the edge step relies on that. Most
 * tables hold views into the arguments, the scope sets or the finished nodes, so none of these may
 * change while a later step reads them. A paper or note root finally cuts the graph down to what
 * is connected to it.
 */
#include "graph/assemble.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

namespace quorval::graph {

namespace {

constexpr std::string_view kPaperPrefix = "ov://paper/";
constexpr std::string_view kGhostPrefix = "ov://external/";
constexpr std::string_view kLatexNodeId = "ov://latex-doc";
constexpr std::string_view kRootRingColor = "#facc15";

bool is_paper_endpoint(std::string_view endpoint) { return endpoint.starts_with(kPaperPrefix); }

std::string_view paper_id_of(std::string_view endpoint) { return endpoint.substr(kPaperPrefix.size()); }

std::string paper_node_id(std::string_view paper_id)
{
    std::string id(kPaperPrefix);
    id += paper_id;
    return id;
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// With is_transparent here and equal_to<> in the map, lookups take a string_view without building
// a string first.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view> {}(text); }
};

// A set that remembers the order things joined it: the node groups come out
// in a stable order, which keeps replies and golden files reproducible.
class OrderedSet {
public:
    bool insert(std::string_view value)
    {
        // The place is the size before the value is appended, so items()[place(value)] is the
        // value itself. After inserting a, b and a again, the items are a, b and the place of b is
        // 1; a repeat keeps its first place.
        if (!m_members.emplace(value, static_cast<std::uint32_t>(m_order.size())).second)
            return false;
        m_order.emplace_back(value);
        return true;
    }
    [[nodiscard]] bool contains(std::string_view value) const { return m_members.contains(value); }
    /// Where `value` joined, or kNoPlace.
    [[nodiscard]] std::uint32_t place(std::string_view value) const
    {
        auto const found = m_members.find(value);
        return found == m_members.end() ? kNoPlace : found->second;
    }
    [[nodiscard]] std::vector<std::string> const& items() const { return m_order; }

    static constexpr std::uint32_t kNoPlace = std::numeric_limits<std::uint32_t>::max();

private:
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> m_members;
    std::vector<std::string> m_order;
};

// The unordered pairs of node numbers already joined by an edge: open
// addressing over one array, since a graph can have hundreds of thousands of
// edges and a node-based set costs an allocation each.
class NodePairSet {
public:
    // The slot count must be a power of two because place() masks instead of dividing. An expected
    // 100 pairs ask for 200 slots and get 256.
    explicit NodePairSet(std::size_t expected) { m_slots.assign(std::bit_ceil(std::max<std::size_t>(16, expected * 2)), 0); }

    /// False when the pair (in either order) was there already.
    bool insert(std::uint32_t a, std::uint32_t b)
    {
        // At least half of the slots stay empty, which keeps probe runs short and lets the search
        // loop in place() end. With 16 slots, the ninth pair makes the table grow first.
        if (2 * (m_size + 1) > m_slots.size())
            grow();
        // Sorting makes both directions one key: (7, 3) and (3, 7) both become 3 * 2^32 + 7, plus
        // one.
        auto const [low, high] = std::minmax(a, b);
        // Plus one: zero marks an empty slot, and no node number is the largest uint32.
        std::uint64_t const key = ((static_cast<std::uint64_t>(low) << 32) | high) + 1;
        if (!place(m_slots, key))
            return false;
        ++m_size;
        return true;
    }

private:
    static bool place(std::vector<std::uint64_t>& slots, std::uint64_t key)
    {
        auto const mask = slots.size() - 1;
        // A multiplicative mix (Fibonacci hashing) spreads neighbouring numbers.
        auto at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
        // Nothing is ever removed, so the first empty slot on the way proves that the key is
        // absent.
        while (slots[at] != 0) {
            if (slots[at] == key)
                return false;
            at = (at + 1) & mask;
        }
        slots[at] = key;
        return true;
    }
    void grow()
    {
        // A key's slot depends on the mask, so the keys have to be placed anew and cannot be
        // copied across. They are distinct already, so place()'s answer is not needed and m_size
        // stays the same.
        std::vector<std::uint64_t> larger(m_slots.size() * 2, 0);
        for (auto const key : m_slots) {
            if (key != 0)
                (void)place(larger, key);
        }
        m_slots = std::move(larger);
    }

    std::vector<std::uint64_t> m_slots;
    std::size_t m_size = 0;
};

// Views into the request, the index answers and the scan, which outlive the
// assembly.
struct Link {
    std::string_view source;
    std::string_view target;
};

// key is the part of the node id after the external prefix. citing holds ids of papers in scope
// and stays empty under a LaTeX root, where the document itself is joined to the ghost.
struct Ghost {
    std::string key;
    std::string label;
    std::vector<std::string> citing;
};

std::string year_fill(std::optional<std::int32_t> year, std::int32_t min_year, std::int32_t max_year)
{
    if (!year)
        return "#94a3b8";
    // A single year has no span to scale over, and the division below would be by zero.
    if (min_year == max_year)
        return "#60a5fa";
    // The oldest year gets hue 220 and the newest hue 10. In a range from 2000 to 2020, the year
    // 2010 has t = 0.5 and gives "hsl(115.0 85% 59.0%)". Widening to 64 bits keeps the
    // subtractions from overflowing.
    double const t = static_cast<double>(static_cast<std::int64_t>(*year) - min_year)
        / static_cast<double>(static_cast<std::int64_t>(max_year) - min_year);
    return fmt::format("hsl({:.1f} 85% {:.1f}%)", 220.0 - 210.0 * t, 62.0 - 6.0 * t);
}

void mark_root(ResearchGraphNode& node)
{
    node.ring = "solid";
    node.ring_color = std::string(kRootRingColor);
    node.is_root = true;
}

// Keeps what is reachable from `start` over the edges taken both ways.
void keep_neighbourhood(ResearchGraph& graph, std::string const& start)
{
    std::unordered_map<std::string_view, std::vector<std::string_view>> adjacent;
    for (auto const& edge : graph.edges) {
        adjacent[edge.source].push_back(edge.target);
        adjacent[edge.target].push_back(edge.source);
    }
    // The start counts as reached without any edge, so a root that is linked to nothing keeps its
    // own node. If no node has this id, no edge has it either, and both lists come out empty.
    std::unordered_set<std::string_view> reached { start };
    std::vector<std::string_view> pending { start };
    while (!pending.empty()) {
        auto const at = pending.back();
        pending.pop_back();
        auto const found = adjacent.find(at);
        if (found == adjacent.end())
            continue;
        for (auto next : found->second) {
            // Only a first visit is queued, so cycles end. The list works as a stack, but only the
            // final set matters, not the visiting order.
            if (reached.insert(next).second)
                pending.push_back(next);
        }
    }
    // The views above point into the edges, so decide for every node and
    // edge before either list moves its strings.
    std::vector<bool> keep_node;
    keep_node.reserve(graph.nodes.size());
    for (auto const& node : graph.nodes)
        keep_node.push_back(reached.contains(node.id));
    std::vector<bool> keep_edge;
    keep_edge.reserve(graph.edges.size());
    for (auto const& edge : graph.edges)
        keep_edge.push_back(reached.contains(edge.source) && reached.contains(edge.target));
    // Moves the kept entries forward in place, so their relative order survives. The index test
    // avoids moving an entry onto itself.
    auto const keep_marked = [](auto& list, std::vector<bool> const& keep) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (keep[i]) {
                if (kept != i)
                    list[kept] = std::move(list[i]);
                ++kept;
            }
        }
        list.resize(kept);
    };
    keep_marked(graph.nodes, keep_node);
    keep_marked(graph.edges, keep_edge);
}

} // namespace

std::optional<std::int32_t> publication_year(std::optional<std::string> const& published)
{
    if (!published || published->size() < 4)
        return std::nullopt;
    std::string_view const text = *published;
    auto const digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    std::size_t i = 0;
    while (i < text.size()) {
        if (!digit(i)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && digit(end))
            ++end;
        // Only a run of exactly four digits can be a year: "2023-01-15" gives 2023, while
        // "20230115" is one run of eight and gives nothing.
        if (end - i == 4) {
            auto const century = text.substr(i, 2);
            // Other four-digit numbers are passed over and the search goes on, so "Vol. 1234,
            // 1998" gives 1998.
            if (century == "18" || century == "19" || century == "20" || century == "21") {
                return static_cast<std::int32_t>((text[i] - '0') * 1000 + (text[i + 1] - '0') * 100
                    + (text[i + 2] - '0') * 10 + (text[i + 3] - '0'));
            }
        }
        // Continues after the whole run; moving on by one digit would find false years inside
        // longer numbers.
        i = end;
    }
    return std::nullopt;
}

void add_graph_edge(std::vector<ResearchGraphEdge>& edges, std::unordered_set<std::string>& keys,
    std::string_view source, std::string_view target, bool dashed)
{
    if (source == target)
        return;
    // The smaller text goes first in the key, so an edge from b to a is a repeat of one from a to
    // b. The first edge added keeps its direction and its dashed flag.
    auto const [lower, higher] = std::minmax(source, target);
    std::string key;
    key.reserve(lower.size() + higher.size() + 1);
    key += lower;
    key += '~';
    key += higher;
    if (!keys.insert(std::move(key)).second)
        return;
    edges.push_back(ResearchGraphEdge { std::string(source), std::string(target), dashed });
}

ResearchGraph assemble_research_graph(std::vector<PaperBrief> const& papers, GraphRoot const& root,
    std::vector<ManualLinkSeed> const& manual_links, IndexCitations const& citations, NotesScanResult const& scan)
{
    // At most one of these three pointers is set. With none set, no node is marked as root and the
    // graph is not cut down.
    auto const* paper_root = std::get_if<PaperRoot>(&root);
    auto const* note_root = std::get_if<NoteRoot>(&root);
    auto const* latex_root = std::get_if<LatexRoot>(&root);

    // 1. Tables; a later duplicate id replaces the earlier brief.
    std::unordered_map<std::string_view, PaperBrief const*> paper_table;
    paper_table.reserve(papers.size());
    for (auto const& paper : papers)
        paper_table.insert_or_assign(paper.id, &paper);
    std::unordered_map<std::string_view, ScannedNote const*> note_table;
    note_table.reserve(scan.notes.size());
    for (auto const& note : scan.notes)
        note_table.insert_or_assign(note.path, &note);

    // 2 and 3. Link and citation lists, with the manual links that resolve.
    std::vector<Link> links;
    links.reserve(scan.links.size() + manual_links.size());
    for (auto const& link : scan.links)
        links.push_back(Link { link.source, link.target });
    std::vector<std::pair<std::string_view, std::string_view>> citation_list;
    citation_list.reserve(citations.edges.size() + manual_links.size());
    for (auto const& edge : citations.edges)
        citation_list.emplace_back(edge.src_paper_id, edge.dst_paper_id);
    auto const resolves = [&](std::string_view endpoint) {
        if (is_paper_endpoint(endpoint))
            return paper_table.contains(paper_id_of(endpoint));
        return !endpoint.starts_with("ov://") && note_table.contains(endpoint);
    };
    for (auto const& seed : manual_links) {
        if (seed.a == seed.b || !resolves(seed.a) || !resolves(seed.b))
            continue;
        // A manual link between two papers is treated as a citation from a to b; with a note at
        // either end it joins the note links. Repeats need no test here because the edge step
        // drops them.
        if (is_paper_endpoint(seed.a) && is_paper_endpoint(seed.b))
            citation_list.emplace_back(paper_id_of(seed.a), paper_id_of(seed.b));
        else
            links.push_back(Link { seed.a, seed.b });
    }

    // 4. What the scope needs of the neighbour tables: link degrees, and
    // which papers take part in a citation.
    std::unordered_map<std::string_view, std::size_t> link_degree;
    for (auto const& link : links) {
        ++link_degree[link.source];
        ++link_degree[link.target];
    }
    std::unordered_set<std::string_view> cited_or_citing;
    for (auto const& [source, target] : citation_list) {
        cited_or_citing.insert(source);
        cited_or_citing.insert(target);
    }

    // 5. Scope.
    OrderedSet scope_papers;
    OrderedSet scope_notes;
    if (latex_root) {
        // Papers join in the order the document refers to them; a reference to a paper that is not
        // in the table adds nothing.
        for (auto const& ref : latex_root->refs) {
            if (ref.paper_id && paper_table.contains(*ref.paper_id))
                scope_papers.insert(*ref.paper_id);
        }
        // Adds the notes that are one link away from a paper in scope. A note linked only to other
        // notes stays out.
        auto const other_end_joins = [&](std::string_view paper_end, std::string_view other) {
            if (is_paper_endpoint(paper_end) && scope_papers.contains(paper_id_of(paper_end))
                && !is_paper_endpoint(other))
                scope_notes.insert(other);
        };
        // Either end of a link may be the paper, so both directions are tried.
        for (auto const& link : links) {
            other_end_joins(link.source, link.target);
            other_end_joins(link.target, link.source);
        }
    } else {
        // Notes without a link and papers without a link or citation are left out, which keeps
        // isolated nodes from crowding the graph.
        for (auto const& note : scan.notes) {
            if (link_degree.contains(note.path))
                scope_notes.insert(note.path);
        }
        for (auto const& paper : papers) {
            if (cited_or_citing.contains(paper.id) || link_degree.contains(paper_node_id(paper.id)))
                scope_papers.insert(paper.id);
        }
        // The root joins even when nothing links to it; without this an isolated root would give
        // an empty graph.
        if (paper_root && paper_table.contains(paper_root->paper_id))
            scope_papers.insert(paper_root->paper_id);
        if (note_root && note_table.contains(note_root->abs_path))
            scope_notes.insert(note_root->abs_path);
    }

    // 6. Years.
    std::unordered_map<std::string_view, std::optional<std::int32_t>> years;
    std::optional<std::int32_t> min_year;
    std::optional<std::int32_t> max_year;
    for (auto const& id : scope_papers.items()) {
        auto const year = publication_year(paper_table.at(id)->published);
        // The keys are views of the strings inside scope_papers, so no paper may join that set
        // from here on.
        years.emplace(id, year);
        if (year) {
            min_year = min_year ? std::min(*min_year, *year) : *year;
            max_year = max_year ? std::max(*max_year, *year) : *year;
        }
    }

    // 7. Ghosts.
    std::vector<Ghost> ghosts;
    if (latex_root) {
        std::unordered_set<std::string> taken;
        for (auto const& ref : latex_root->refs) {
            // A reference with a paper id gets no ghost, even if step 5 did not find that paper.
            if (ref.paper_id || !ref.canon)
                continue;
            auto key = trimmed(*ref.canon);
            // References are compared after trimming, and the first one with a given key also
            // decides the label.
            if (key.empty() || !taken.insert(key).second)
                continue;
            auto label = ref.label ? trimmed(*ref.label) : std::string();
            if (label.empty())
                label = key;
            ghosts.push_back(Ghost { std::move(key), std::move(label), {} });
        }
    } else {
        for (auto const& [canon, group] : citations.externals) {
            std::vector<std::string> citing;
            for (auto const& id : group.citing_paper_ids) {
                if (scope_papers.contains(id))
                    citing.push_back(id);
            }
            // An outside work is shown only if it connects at least two papers in scope. One cited
            // by three papers of which a single one is in scope is dropped.
            if (citing.size() < 2)
                continue;
            auto label = group.label ? trimmed(*group.label) : std::string();
            if (label.empty())
                label = group.id;
            ghosts.push_back(Ghost { group.canon, std::move(label), std::move(citing) });
        }
    }

    // 8. Nodes.
    ResearchGraph graph;
    graph.nodes.reserve(scope_papers.items().size() + scope_notes.items().size() + ghosts.size() + 1);
    for (auto const& id : scope_papers.items()) {
        auto const& brief = *paper_table.at(id);
        auto label = brief.title ? trimmed(*brief.title) : std::string();
        // The zeros are never used as years: the range is empty only when no paper in scope has a
        // year, and year_fill returns before it looks at the range then.
        ResearchGraphNode node { paper_node_id(id), "paper", label.empty() ? std::string("Paper") : std::move(label),
            year_fill(years.at(id), min_year.value_or(0), max_year.value_or(0)), std::nullopt, std::nullopt, false };
        if (paper_root && id == paper_root->paper_id)
            mark_root(node);
        graph.nodes.push_back(std::move(node));
    }
    for (auto const& path : scope_notes.items()) {
        // Only a LaTeX scope can hold a path that was not scanned, since it takes notes from link
        // ends; such a note gets its title from the path.
        auto const found = note_table.find(path);
        ResearchGraphNode node { path, "note",
            found != note_table.end() ? found->second->title : note_title_from_path(path), "#fbbf24", std::nullopt,
            std::nullopt, false };
        if (note_root && path == note_root->abs_path)
            mark_root(node);
        graph.nodes.push_back(std::move(node));
    }
    for (auto const& ghost : ghosts) {
        graph.nodes.push_back(ResearchGraphNode { std::string(kGhostPrefix) + ghost.key, "ghost", ghost.label,
            "#64748b", std::nullopt, std::nullopt, false });
    }
    if (latex_root) {
        auto label = trimmed(latex_root->label);
        ResearchGraphNode node { std::string(kLatexNodeId), "latex",
            label.empty() ? std::string("LaTeX document") : std::move(label), "#a78bfa", std::nullopt, std::nullopt,
            false };
        mark_root(node);
        graph.nodes.push_back(std::move(node));
    }

    // 9. Edges. Their ends are nodes, known here by number: a node's number
    // is that of the first node with its id, so two ends are the same node
    // exactly when their ids are the same text. Pairs are told apart by
    // number, which is what the text key "lower~higher" of add_graph_edge
    // tells whenever no id holds a "~"; when one does, that key decides, as
    // it always has.
    std::unordered_map<std::string_view, std::uint32_t> node_number;
    node_number.reserve(graph.nodes.size());
    bool tilde = false;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        // The keys are views of the node ids, so graph.nodes must not change until the edges are
        // done. emplace keeps the first number when an id occurs twice.
        node_number.emplace(graph.nodes[i].id, static_cast<std::uint32_t>(i));
        tilde = tilde || graph.nodes[i].id.find('~') != std::string::npos;
    }
    // at() throws for an id without a node, so callers test the scope before they ask for a
    // number.
    auto const number_of = [&](std::string_view id) { return node_number.at(id); };
    // The scope's papers are the first nodes, in scope order.
    auto const paper_number = [&](std::uint32_t place) { return number_of(graph.nodes[place].id); };
    // The estimate leaves out ghost and LaTeX edges; the set grows if they need more room.
    NodePairSet pairs(citation_list.size() + links.size());
    std::unordered_set<std::string> edge_keys;
    auto const add_edge = [&](std::uint32_t source, std::uint32_t target, bool dashed) {
        auto const& source_id = graph.nodes[source].id;
        auto const& target_id = graph.nodes[target].id;
        // One "~" in any id switches the whole graph to text keys, so the two ways of telling
        // pairs apart are never mixed. Under text keys the pairs "a~b", "c" and "a", "b~c" both
        // read "a~b~c" and count as one.
        if (tilde) {
            add_graph_edge(graph.edges, edge_keys, source_id, target_id, dashed);
            return;
        }
        if (source == target || !pairs.insert(source, target))
            return;
        graph.edges.push_back(ResearchGraphEdge { source_id, target_id, dashed });
    };
    graph.edges.reserve(citation_list.size() + links.size());
    // Citations come before the note links, so if both join the same two papers, the citation's
    // direction is kept. A citation with an end outside the scope is skipped.
    for (auto const& [source, target] : citation_list) {
        auto const from = scope_papers.place(source);
        if (from == OrderedSet::kNoPlace)
            continue;
        auto const to = scope_papers.place(target);
        if (to != OrderedSet::kNoPlace)
            add_edge(paper_number(from), paper_number(to), false);
    }
    for (auto const& ghost : ghosts) {
        auto const ghost_number = number_of(std::string(kGhostPrefix) + ghost.key);
        // Step 7 kept only citing papers in scope, so place() always finds them. Ghost edges are
        // dashed.
        for (auto const& id : ghost.citing)
            add_edge(paper_number(scope_papers.place(id)), ghost_number, true);
    }
    auto const link_end_in_scope = [&](std::string_view end) {
        return is_paper_endpoint(end) ? scope_papers.contains(paper_id_of(end)) : scope_notes.contains(end);
    };
    for (auto const& link : links) {
        if (link_end_in_scope(link.source) && link_end_in_scope(link.target)) {
            // Dashed marks a link between a paper and a note; two papers or two notes are joined
            // by a solid line.
            bool const dashed = is_paper_endpoint(link.source) != is_paper_endpoint(link.target);
            add_edge(number_of(link.source), number_of(link.target), dashed);
        }
    }
    if (latex_root) {
        auto const latex_number = number_of(kLatexNodeId);
        // The document is joined to each paper in scope by a solid edge and to each ghost by a
        // dashed one. Notes hang on through their papers only.
        for (std::size_t place = 0; place < scope_papers.items().size(); ++place)
            add_edge(latex_number, paper_number(static_cast<std::uint32_t>(place)), false);
        for (auto const& ghost : ghosts)
            add_edge(latex_number, number_of(std::string(kGhostPrefix) + ghost.key), true);
    }

    // 11. Neighbourhood.
    if (paper_root)
        keep_neighbourhood(graph, paper_node_id(paper_root->paper_id));
    else if (note_root)
        keep_neighbourhood(graph, note_root->abs_path);

    // 12. Meta.
    for (auto const& node : graph.nodes) {
        // Counting comes after the cut, so the numbers match the nodes that are returned. The
        // LaTeX node belongs to none of the three counts.
        if (node.kind == "paper")
            ++graph.meta.paper_count;
        else if (node.kind == "note")
            ++graph.meta.note_count;
        else if (node.kind == "ghost")
            ++graph.meta.ghost_count;
    }
    // The years still span the whole scope from before the cut, the same range the fill colours
    // were scaled to, so they can be wider than the years of the papers left.
    graph.meta.min_year = min_year;
    graph.meta.max_year = max_year;
    return graph;
}

} // namespace quorval::graph
