// The layout_graph command through the dispatcher: its argument forms and
// messages, the empty graph, positions written as null when not finite, and a
// newer layout of a window cutting the older one short.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "commands/notes/layout_commands.h"
#include "tests/support/command_fixture.h"

using namespace quorval;

namespace {

class LayoutCommandsTest : public test::CommandFixture {
protected:
    LayoutCommandsTest() { bind(test::make_test_services(runtime)); }
};

constexpr char const* kParams = R"({"maxIters": 20, "alphaDecay": 0.0228, "alphaMin": 0.001, "velocityDecay": 0.6,
    "linkStrength": 0.3, "chargeDistanceMax": 600, "collideIterations": 1, "collideStrength": 0.7,
    "centerStrength": 0.05})";

Json layout_args(char const* nodes, char const* edges, char const* params = kParams)
{
    return { { "nodes", Json::parse(nodes) }, { "edges", Json::parse(edges) }, { "params", Json::parse(params) } };
}

TEST_F(LayoutCommandsTest, ReadsBothFormsAndRefusesBadArguments)
{
    struct Case {
        char const* name;
        char const* nodes;
        char const* edges;
        char const* params;
        char const* error; // Empty: the call answers one position per node.
    };
    Case const cases[] = {
        { "object forms", R"([{"id": "a", "x": 0, "y": 0, "charge": -30, "collideR": 5, "fx": null},
                             {"id": "b", "x": 10.5, "y": 3, "charge": -30, "collideR": 5, "extra": true}])",
            R"([{"source": "a", "target": "b", "distance": 30}])", kParams, "" },
        { "array forms, five and ten elements", R"([["a", 0, 0, -30, 5], ["b", 9, 9, -30, 5, null, 2, 1, null, 0.5]])",
            R"([["a", "b", 30]])", "[20, 0.0228, 0.001, 0.6, 0.3, 600, 1, 0.7, 0.05]", "" },
        { "node array of four", R"([["a", 0, 0, -30]])", "[]", kParams,
            "invalid args `nodes` for command `layout_graph`: invalid length 4, expected struct InputNode with 10 elements" },
        { "node array of eleven", R"([["a", 0, 0, -30, 5, null, null, null, null, 0, 1]])", "[]", kParams,
            "invalid args `nodes` for command `layout_graph`: invalid length 11, expected fewer elements in array" },
        { "missing collideR", R"([{"id": "a", "x": 0, "y": 0, "charge": -30}])", "[]", kParams,
            "invalid args `nodes` for command `layout_graph`: missing field `collideR`" },
        { "null targetStrength", R"([{"id": "a", "x": 0, "y": 0, "charge": -30, "collideR": 1, "targetStrength": null}])",
            "[]", kParams, "invalid args `nodes` for command `layout_graph`: invalid type: null, expected f64" },
        { "edge of two", R"([["a", 0, 0, -30, 5]])", R"([["a", "b"]])", kParams,
            "invalid args `edges` for command `layout_graph`: invalid length 2, expected struct InputEdge with 3 elements" },
        { "fractional maxIters", R"([["a", 0, 0, -30, 5]])", "[]", "[2.5, 0.0228, 0.001, 0.6, 0.3, 600, 1, 0.7, 0.05]",
            "invalid args `params` for command `layout_graph`: invalid type: floating point `2.5`, expected u32" },
        { "negative collideIterations", R"([["a", 0, 0, -30, 5]])", "[]", "[20, 0.0228, 0.001, 0.6, 0.3, 600, -1, 0.7, 0.05]",
            "invalid args `params` for command `layout_graph`: invalid value: integer `-1`, expected u32" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const [ok, value] = call("layout_graph", layout_args(c.nodes, c.edges, c.params));
        if (*c.error != '\0') {
            EXPECT_FALSE(ok);
            EXPECT_EQ(value, Json(c.error));
            continue;
        }
        ASSERT_TRUE(ok) << value.dump();
        ASSERT_EQ(value.size(), 2U);
        EXPECT_EQ(value[0]["id"], "a");
        EXPECT_EQ(value[1]["id"], "b");
        std::vector<std::string> keys;
        for (auto const& [key, _] : value[1].items())
            keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string> { "id", "x", "y" }));
        EXPECT_TRUE(value[0]["x"].is_number() && value[1]["y"].is_number());
    }
}

TEST_F(LayoutCommandsTest, AnswersEmptyNullAndLonePositions)
{
    struct Case {
        char const* name;
        char const* nodes;
        char const* edges;
        char const* params;
        char const* want;
    };
    Case const cases[] = {
        { "no nodes, edges ignored", "[]", R"([["a", "b", 1]])", kParams, "[]" },
        { "one node without edges stays put", R"([["a", 4, 5, -30, 5]])", "[]",
            "[20, 0.0228, 0.001, 0.6, 0.3, 600, 1, 0.7, 0]", R"([{"id": "a", "x": 4.0, "y": 5.0}])" },
        // A velocity multiplied by 1e300 overflows within two ticks; the node
        // comes out as null and the other, unpulled, keeps its place.
        { "overflowing node is null", R"([["a", 0, 0, 0, 0, null, null, 1, null, 1], ["b", 7, 8, 0, 0]])", "[]",
            "[5, 0, 0, 1e300, 0, 600, 1, 0, 0]", R"([{"id": "a", "x": null, "y": 0.0}, {"id": "b", "x": 7.0, "y": 8.0}])" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const [ok, value] = call("layout_graph", layout_args(c.nodes, c.edges, c.params));
        ASSERT_TRUE(ok) << value.dump();
        EXPECT_EQ(value, Json::parse(c.want));
    }
}

TEST(LayoutRuns, ANewRunOfAWindowCancelsOnlyThatWindowsOlderRun)
{
    LayoutRuns runs;
    auto const first = runs.begin("main");
    auto const other = runs.begin("main-2");
    auto const second = runs.begin("main");
    EXPECT_TRUE(first->load());
    EXPECT_FALSE(other->load());
    EXPECT_FALSE(second->load());
    // The older run ending must not forget the newer one.
    runs.end("main", first);
    auto const third = runs.begin("main");
    EXPECT_TRUE(second->load());
    runs.end("main", third);
    runs.end("main-2", other);
    EXPECT_FALSE(third->load());
}

// A run that would take minutes (1,500 overlapping discs, sixteen collision
// passes, a thousand ticks) answers with the positions it reached as soon as
// the same window asks for another layout.
TEST_F(LayoutCommandsTest, ANewerLayoutOfTheWindowEndsTheOlderOne)
{
    Json nodes = Json::array();
    for (int i = 0; i < 1500; ++i)
        nodes.push_back({ "n" + std::to_string(i), i % 40, i / 40, -30, 1000 });
    Json const slow { { "nodes", nodes }, { "edges", Json::array() },
        { "params", Json::parse("[1000, 0, 0, 0.6, 0.3, 600, 16, 0.7, 0.05]") } };
    auto const started = std::chrono::steady_clock::now();
    auto older = app.invoke("main", "layout_graph", slow);
    // The older run may not have begun when a newer call comes, on a busy
    // machine; newer calls go on until one finds it running and ends it.
    while (!older.wait_for(std::chrono::milliseconds(200))
        && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
        auto const [ok, value] = call("layout_graph", layout_args(R"([["a", 0, 0, -30, 5]])", "[]"));
        ASSERT_TRUE(ok) << value.dump();
    }
    ASSERT_TRUE(older.wait_for(std::chrono::seconds(0)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_TRUE(older.ok()) << older.value().dump();
    ASSERT_EQ(older.value().size(), 1500U);
    EXPECT_EQ(older.value()[1499]["id"], "n1499");
}

} // namespace
