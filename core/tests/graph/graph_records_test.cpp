/*
 * Tests the conversions between JSON and the graph records in both directions. Requests are
 * parsed, then decoded, and either fill a record or fail with an exact message; graphs are written
 * to JSON, compared as text and read back. Records in a request may be objects with named fields
 * or arrays with the fields in order, and the two forms can be mixed.
 */
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "graph/graph_records.h"

#include <string>

using namespace quorval;
using namespace quorval::graph;

TEST(BuildResearchGraphArgsReader, ReadsObjectsAndArraysAndNamesFaults)
{
    struct Case {
        std::string_view input;
        std::string_view error; // Empty: the request reads.
    };
    // The first four rows are accepted: unknown object fields are ignored, manualLinks may be left
    // out, a title may be null and a latex ref may be empty. The rest each hold one fault. For
    // example, 3000000000 exceeds the largest i32, 2147483647, and a request array of five
    // elements is one longer than its four fields.
    constexpr Case kCases[] = {
        { R"({"rootPath":"/u","papers":[],"root":{"kind":"global","extra":1},"other":true})", "" },
        { R"({"rootPath":"/u","papers":[{"id":"a","folderPath":"/u/a","title":null}],"root":{"kind":"latex","label":"d","refs":[{}]},"manualLinks":[]})", "" },
        { R"(["/u",[["a","/u/a"]],["paper","a"]])", "" },
        { R"(["/u",[],["latex","d",[[null,"doi:1",null,2001]]],[["x","y"]]])", "" },
        { R"({"papers":[],"root":{"kind":"global"}})", "missing field `rootPath`" },
        { R"({"rootPath":"/u","papers":[],"root":{"paperId":"a"}})", "missing field `kind`" },
        { R"({"rootPath":"/u","papers":[],"root":{"kind":"Global"}})",
            "unknown variant `Global`, expected one of `global`, `paper`, `note`, `latex`" },
        { R"({"rootPath":"/u","papers":[],"root":{"kind":"latex","label":"d"}})", "missing field `refs`" },
        { R"({"rootPath":"/u","papers":[],"root":{"kind":"paper"}})", "missing field `paperId`" },
        { R"({"rootPath":"/u","papers":[],"root":{"kind":"note","absPath":"/u/n.md","absPath":"/u/m.md"}})",
            "duplicate field `absPath`" },
        { R"({"rootPath":"/u","papers":[1],"root":{"kind":"global"}})",
            "invalid type: integer `1`, expected struct PaperBrief" },
        { R"({"rootPath":"/u","papers":[],"root":{"kind":"global"},"manualLinks":["a"]})",
            "invalid type: string \"a\", expected struct ManualLinkSeed" },
        { R"({"rootPath":"/u","papers":[],"root":{"kind":"latex","label":"d","refs":[true]}})",
            "invalid type: boolean `true`, expected struct LatexRefSeed" },
        { R"({"rootPath":"/u","papers":[],"root":{"kind":"latex","label":"d","refs":[{"year":3000000000}]}})",
            "invalid value: integer `3000000000`, expected i32" },
        { R"(["/u",[],["global"],[],5])", "invalid length 5, expected fewer elements in array" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.input);
        auto const parsed = json::parse(c.input);
        // Parsing must succeed even for the faulty rows, including the one that repeats absPath,
        // so every expected message comes from the decoder.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        auto const args = decode_build_research_graph_args(*parsed);
        if (c.error.empty()) {
            EXPECT_TRUE(args.has_value()) << args.error();
        } else {
            // Stops here on an unexpected success, since there would be no error to read below.
            ASSERT_FALSE(args.has_value());
            EXPECT_EQ(args.error(), c.error);
        }
    }
}

TEST(BuildResearchGraphArgsReader, FillsTheRecord)
{
    // Mixes the forms on purpose: an array request with an array paper, an object root, and one
    // ref of each form.
    auto const parsed = json::parse(
        R"(["/u",[["a","/u/a","T"]],{"kind":"latex","label":"doc","refs":[{"paperId":"a"},["b","doi:x","X",1999]]}])");
    ASSERT_TRUE(parsed.has_value());
    auto const args = decode_build_research_graph_args(*parsed);
    ASSERT_TRUE(args.has_value()) << args.error();
    BuildResearchGraphArgs want;
    want.root_path = "/u";
    // The paper array stops after the title, so the publication date stays empty, as do the manual
    // links missing from the request's end.
    want.papers = { { "a", "/u/a", "T", std::nullopt } };
    want.root = LatexRoot { "doc", { { "a", {}, {}, {} }, { "b", "doi:x", "X", 1999 } } };
    EXPECT_EQ(*args, want);
}

TEST(ResearchGraphWriter, WritesKeysInOrderAndReadsBack)
{
    ResearchGraph graph;
    // The second node leaves its three optional fields empty, and they are not written alike: fill
    // and ringColor disappear from the output, while ring is written as null.
    graph.nodes = { { "ov://paper/a", "paper", "A", "#60a5fa", "solid", "#facc15", true },
        { "/n.md", "note", "", std::nullopt, std::nullopt, std::nullopt, false } };
    graph.edges = { { "/n.md", "ov://paper/a", true } };
    graph.meta = { 1, 1, 0, 2001, std::nullopt, "0123456789abcdef" };
    auto const json = research_graph_to_json(graph);
    // Comparing the dumped text also fixes the order of the keys, which comparing parsed values
    // might not notice.
    EXPECT_EQ(json.dump(),
        R"({"nodes":[{"id":"ov://paper/a","kind":"paper","label":"A","fill":"#60a5fa","ring":"solid","ringColor":"#facc15","isRoot":true},)"
        R"({"id":"/n.md","kind":"note","label":"","ring":null,"isRoot":false}],)"
        R"("edges":[{"source":"/n.md","target":"ov://paper/a","dashed":true}],)"
        R"("meta":{"paperCount":1,"noteCount":1,"ghostCount":0,"minYear":2001,"maxYear":null,"fingerprint":"0123456789abcdef"}})");
    auto const back = research_graph_from_json(json);
    ASSERT_TRUE(back.has_value()) << back.error();
    // Equality here means that the reader takes both an absent key and a null as an empty
    // optional.
    EXPECT_EQ(*back, graph);
}
