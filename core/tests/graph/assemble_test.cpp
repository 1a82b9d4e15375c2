#include <gtest/gtest.h>

#include "graph/assemble.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

using namespace quorval;
using namespace quorval::graph;

namespace {

PaperBrief paper(std::string id, std::optional<std::string> published, std::optional<std::string> title = {})
{
    return PaperBrief { id, "/u/papers/" + id, title ? title : std::optional<std::string>("Title " + id), published };
}

db::ExternalCitationTarget external(std::string canon, std::vector<std::string> citing,
    std::optional<std::string> label = {})
{
    return db::ExternalCitationTarget { canon, "doi", db::external_target_id(canon), std::move(citing), label, {} };
}

// One line per node ("id kind label fill", "*" on the root) and per edge
// ("s -> t", "s ~> t" when dashed), so a case reads as the graph it expects.
std::vector<std::string> lines(ResearchGraph const& graph)
{
    std::vector<std::string> out;
    for (auto const& n : graph.nodes) {
        EXPECT_EQ(n.ring.has_value(), n.is_root);
        EXPECT_EQ(n.ring_color.has_value(), n.is_root);
        out.push_back(n.id + " " + n.kind + " " + n.label + " " + n.fill.value_or("-") + (n.is_root ? " *" : ""));
    }
    for (auto const& e : graph.edges)
        out.push_back(e.source + (e.dashed ? " ~> " : " -> ") + e.target);
    return out;
}

// A small universe: a and b cite each other, d cites a, e and f form a pair
// of their own, c takes part in nothing; two notes link to a and to each
// other, a third links nowhere.
std::vector<PaperBrief> const kPapers = {
    paper("a", "2001-02-03"), paper("b", "Spring 2011"), paper("c", "2020"), paper("d", "c. 1750"),
    paper("e", "1999", std::string("   ")), paper("f", "1999"),
};
IndexCitations const kCitations = {
    { { "a", "b" }, { "b", "a" }, { "d", "a" }, { "e", "f" }, { "a", "not-in-library" } },
    {
        { "doi:10.1/two", external("doi:10.1/two", { "a", "b" }, std::string("  Shared work ")) },
        { "doi:10.1/one", external("doi:10.1/one", { "a" }) },
        { "doi:10.1/out", external("doi:10.1/out", { "a", "zzz" }) },
        { "arxiv:2101.1", external("arxiv:2101.1", { "b", "d" }) },
    },
};
NotesScanResult const kScan = {
    { { "/u/notes/n1.md", "Note one" }, { "/u/notes/n2.md", "" }, { "/u/notes/lonely.md", "Lonely" } },
    { { "/u/notes/n1.md", "ov://paper/a" }, { "/u/notes/n2.md", "/u/notes/n1.md" } },
};

} // namespace

TEST(AssembleResearchGraph, BuildsEachRootAsExpected)
{
    struct Case {
        std::string name;
        GraphRoot root;
        std::vector<ManualLinkSeed> manual;
        std::vector<std::string> want;
        std::optional<std::int32_t> min_year;
        std::optional<std::int32_t> max_year;
    };
    Case const cases[] = {
        { "global: lone paper and lone note left out; one ghost; both directions give one edge",
            GlobalRoot {}, {},
            { "ov://paper/a paper Title a hsl(185.0 85% 61.0%)", "ov://paper/b paper Title b hsl(10.0 85% 56.0%)",
                "ov://paper/d paper Title d #94a3b8", "ov://paper/e paper Paper hsl(220.0 85% 62.0%)",
                "ov://paper/f paper Title f hsl(220.0 85% 62.0%)", "/u/notes/n1.md note Note one #fbbf24",
                "/u/notes/n2.md note  #fbbf24", "ov://external/arxiv:2101.1 ghost 2101.1 #64748b",
                "ov://external/doi:10.1/two ghost Shared work #64748b", "ov://paper/a -> ov://paper/b",
                "ov://paper/d -> ov://paper/a", "ov://paper/e -> ov://paper/f", "ov://paper/b ~> ov://external/arxiv:2101.1",
                "ov://paper/d ~> ov://external/arxiv:2101.1", "ov://paper/a ~> ov://external/doi:10.1/two",
                "ov://paper/b ~> ov://external/doi:10.1/two", "/u/notes/n1.md ~> ov://paper/a",
                "/u/notes/n2.md -> /u/notes/n1.md" },
            1999, 2011 },
        { "manual links: paper pair is a citation, repeats and unresolvable ends are dropped", GlobalRoot {},
            { { "ov://paper/c", "ov://paper/f" }, { "ov://paper/b", "ov://paper/a" }, { "/u/notes/lonely.md", "ov://paper/c" },
                { "/u/notes/n1.md", "ov://external/doi:10.1/one" }, { "/u/notes/missing.md", "ov://paper/c" },
                { "/u/notes/n2.md", "/u/notes/n2.md" }, { "ov://paper/zzz", "ov://paper/c" } },
            { "ov://paper/a paper Title a hsl(200.0 85% 61.4%)", "ov://paper/b paper Title b hsl(100.0 85% 58.6%)",
                "ov://paper/c paper Title c hsl(10.0 85% 56.0%)", "ov://paper/d paper Title d #94a3b8",
                "ov://paper/e paper Paper hsl(220.0 85% 62.0%)", "ov://paper/f paper Title f hsl(220.0 85% 62.0%)",
                "/u/notes/n1.md note Note one #fbbf24", "/u/notes/n2.md note  #fbbf24",
                "/u/notes/lonely.md note Lonely #fbbf24", "ov://external/arxiv:2101.1 ghost 2101.1 #64748b",
                "ov://external/doi:10.1/two ghost Shared work #64748b", "ov://paper/a -> ov://paper/b",
                "ov://paper/d -> ov://paper/a", "ov://paper/e -> ov://paper/f", "ov://paper/c -> ov://paper/f",
                "ov://paper/b ~> ov://external/arxiv:2101.1", "ov://paper/d ~> ov://external/arxiv:2101.1",
                "ov://paper/a ~> ov://external/doi:10.1/two", "ov://paper/b ~> ov://external/doi:10.1/two",
                "/u/notes/n1.md ~> ov://paper/a", "/u/notes/n2.md -> /u/notes/n1.md",
                "/u/notes/lonely.md ~> ov://paper/c" },
            1999, 2020 },
        { "paper root keeps its neighbourhood; the year range stays the universe's", PaperRoot { "e" }, {},
            { "ov://paper/e paper Paper hsl(220.0 85% 62.0%) *", "ov://paper/f paper Title f hsl(220.0 85% 62.0%)",
                "ov://paper/e -> ov://paper/f" },
            1999, 2011 },
        { "paper root without connections is one ringed node", PaperRoot { "c" }, {},
            { "ov://paper/c paper Title c hsl(10.0 85% 56.0%) *" }, 1999, 2020 },
        { "paper root outside the papers gives nothing", PaperRoot { "zzz" }, {}, {}, 1999, 2011 },
        { "note root reaches papers through its links", NoteRoot { "/u/notes/n2.md" }, {},
            { "ov://paper/a paper Title a hsl(185.0 85% 61.0%)", "ov://paper/b paper Title b hsl(10.0 85% 56.0%)",
                "ov://paper/d paper Title d #94a3b8", "/u/notes/n1.md note Note one #fbbf24",
                "/u/notes/n2.md note  #fbbf24 *", "ov://external/arxiv:2101.1 ghost 2101.1 #64748b",
                "ov://external/doi:10.1/two ghost Shared work #64748b", "ov://paper/a -> ov://paper/b",
                "ov://paper/d -> ov://paper/a", "ov://paper/b ~> ov://external/arxiv:2101.1",
                "ov://paper/d ~> ov://external/arxiv:2101.1", "ov://paper/a ~> ov://external/doi:10.1/two",
                "ov://paper/b ~> ov://external/doi:10.1/two", "/u/notes/n1.md ~> ov://paper/a",
                "/u/notes/n2.md -> /u/notes/n1.md" },
            1999, 2011 },
        { "note root on a note without links", NoteRoot { "/u/notes/lonely.md" }, {},
            { "/u/notes/lonely.md note Lonely #fbbf24 *" }, 1999, 2011 },
        { "latex root: library refs, one ghost per trimmed canon, notes of its papers",
            LatexRoot { "  ", { { std::string("a"), {}, {}, {} }, { std::string("zzz"), std::string("doi:10.9/x"), {}, {} },
                                  { {}, std::string(" doi:10.9/q "), std::string(" Q "), 2000 },
                                  { {}, std::string("doi:10.9/q"), std::string("again"), {} },
                                  { {}, std::string("doi:10.9/r"), std::string(""), {} }, { {}, std::string("  "), {}, {} },
                                  { std::string("e"), {}, {}, {} } } },
            {},
            { "ov://paper/a paper Title a hsl(10.0 85% 56.0%)", "ov://paper/e paper Paper hsl(220.0 85% 62.0%)",
                "/u/notes/n1.md note Note one #fbbf24", "ov://external/doi:10.9/q ghost Q #64748b",
                "ov://external/doi:10.9/r ghost doi:10.9/r #64748b", "ov://latex-doc latex LaTeX document #a78bfa *",
                "/u/notes/n1.md ~> ov://paper/a", "ov://latex-doc -> ov://paper/a", "ov://latex-doc -> ov://paper/e",
                "ov://latex-doc ~> ov://external/doi:10.9/q", "ov://latex-doc ~> ov://external/doi:10.9/r" },
            1999, 2001 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const graph = assemble_research_graph(kPapers, c.root, c.manual, kCitations, kScan);
        EXPECT_EQ(lines(graph), c.want);
        EXPECT_EQ(graph.meta.min_year, c.min_year);
        EXPECT_EQ(graph.meta.max_year, c.max_year);
        std::uint64_t papers = 0, notes = 0, ghosts = 0;
        for (auto const& n : graph.nodes) {
            papers += n.kind == "paper";
            notes += n.kind == "note";
            ghosts += n.kind == "ghost";
        }
        EXPECT_EQ(graph.meta.paper_count, papers);
        EXPECT_EQ(graph.meta.note_count, notes);
        EXPECT_EQ(graph.meta.ghost_count, ghosts);
        EXPECT_EQ(graph.meta.fingerprint, "");
    }
}

TEST(AssembleResearchGraph, PapersOfOneYearShareOneColour)
{
    std::vector<PaperBrief> const papers = { paper("a", "2020"), paper("b", "May 2020"), paper("c", {}) };
    IndexCitations const citations { { { "a", "b" }, { "c", "a" } }, {} };
    auto const graph = assemble_research_graph(papers, GlobalRoot {}, {}, citations, {});
    EXPECT_EQ(lines(graph),
        (std::vector<std::string> { "ov://paper/a paper Title a #60a5fa", "ov://paper/b paper Title b #60a5fa",
            "ov://paper/c paper Title c #94a3b8", "ov://paper/a -> ov://paper/b", "ov://paper/c -> ov://paper/a" }));
    auto const undated = assemble_research_graph({ paper("a", {}), paper("b", "n.d.") }, GlobalRoot {}, {},
        IndexCitations { { { "a", "b" } }, {} }, {});
    EXPECT_EQ(undated.meta.min_year, std::nullopt);
    EXPECT_EQ(undated.meta.max_year, std::nullopt);
}

TEST(PublicationYear, TakesTheFirstPlausibleFourDigitRun)
{
    struct Case {
        std::optional<std::string> published;
        std::optional<std::int32_t> want;
    };
    Case const cases[] = {
        { "2021-05-03", 2021 }, { "May 1999", 1999 }, { "Spring 2021", 2021 }, { "0199 2003", 2003 },
        { "12345", std::nullopt }, { "1750", std::nullopt }, { "c. 1750", std::nullopt }, { "20212022", std::nullopt },
        { "2101", 2101 }, { "x1899y", 1899 }, { "203", std::nullopt }, { std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.published.value_or("<absent>"));
        EXPECT_EQ(publication_year(c.published), c.want);
    }
}

TEST(AddGraphEdge, KeepsTheFirstEdgeBetweenTwoNodes)
{
    std::vector<ResearchGraphEdge> edges;
    std::unordered_set<std::string> keys;
    add_graph_edge(edges, keys, "x", "x", false);
    add_graph_edge(edges, keys, "b", "ab", true);
    add_graph_edge(edges, keys, "ab", "b", false);
    add_graph_edge(edges, keys, "a", "b~", false);
    add_graph_edge(edges, keys, "a~b", "", false);
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_EQ(edges[0], (ResearchGraphEdge { "b", "ab", true }));
    EXPECT_EQ(edges[1], (ResearchGraphEdge { "a", "b~", false }));
}

// The assembly tells pairs of nodes apart by number; the edges it keeps must
// be the ones the text key keeps, also when ids hold the key's "~" and two
// different pairs share a key.
TEST(AssembleResearchGraph, KeepsTheEdgesTheTextKeyKeeps)
{
    struct Case {
        char const* name;
        std::vector<std::string> ids;
    };
    Case const cases[] = {
        { "plain ids", { "a", "c", "b", "ab", "bc", "s" } },
        // "ov://paper/a~ov://paper/b" with "ov://paper/c", and "ov://paper/a"
        // with "ov://paper/b~ov://paper/c": one key for two pairs.
        { "ids with the separator", { "a~ov://paper/b", "c", "a", "b~ov://paper/c", "~", "s~" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PaperBrief> papers;
        for (auto const& id : c.ids)
            papers.push_back(paper(id, "2000"));
        IndexCitations citations;
        citations.edges.push_back({ c.ids[0], c.ids[1] });
        citations.edges.push_back({ c.ids[2], c.ids[3] });
        std::uint32_t seed = 7;
        for (int i = 0; i < 200; ++i) {
            seed = seed * 1103515245u + 12345u;
            auto const from = (seed >> 16) % c.ids.size();
            seed = seed * 1103515245u + 12345u;
            auto const to = (seed >> 16) % c.ids.size();
            citations.edges.push_back({ c.ids[from], c.ids[to] });
        }
        auto const graph = assemble_research_graph(papers, GlobalRoot {}, {}, citations, {});

        std::vector<ResearchGraphEdge> want;
        std::unordered_set<std::string> keys;
        for (auto const& edge : citations.edges) {
            auto const in_library = [&](std::string const& id) {
                return std::find(c.ids.begin(), c.ids.end(), id) != c.ids.end();
            };
            if (in_library(edge.src_paper_id) && in_library(edge.dst_paper_id))
                add_graph_edge(want, keys, "ov://paper/" + edge.src_paper_id, "ov://paper/" + edge.dst_paper_id, false);
        }
        EXPECT_EQ(graph.edges, want);
    }
}
