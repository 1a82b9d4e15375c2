// The Word add-in's request bodies read from JSON: both forms of each body,
// the style given by id or by XML, the defaults, and the messages of bodies
// that are refused.
#include "citations/addin_bodies.h"

#include "base/json_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace {

using namespace quorval;
using namespace quorval::citations;

// The parse check is non-fatal because gtest's ASSERT macros can't be used in a function that
// returns a value. Text that doesn't parse is recorded as a failure, and the calling test goes on
// with a default Json.
Json parsed(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or(Json());
}

// The same body is written once as objects and once as arrays, and both must decode alike. In the
// array form position replaces the name: style, locale, clusters, items for the body; id, items,
// note number for a cluster; id, locator, label, prefix, suffix, suppressAuthor for a cite.
// Reordering members would therefore break array bodies while object bodies still passed.
TEST(AddinBodies, RenderBodyReadsEveryMemberInBothForms)
{
    for (auto const* text : {
             R"({"style":{"id":"apa"},"locale":"de-DE","unknown":[1],"clusters":[{"id":"c1","items":[{"id":"p1",
                "locator":"12","label":"chapter","prefix":"see","suffix":"esp.","suppressAuthor":true},{"id":"p2"}],
                "noteNumber":4294967295}],"items":[{"id":"x","id":"y"},42]})",
             R"([{"id":"apa"},"de-DE",[["c1",[["p1","12","chapter","see","esp.",true],["p2",null,null,null,null]],
                4294967295]],[{"id":"x","id":"y"},42]])",
         }) {
        SCOPED_TRACE(text);
        auto const body = decode_render_body(parsed(text));
        ASSERT_TRUE(body.has_value()) << body.error();
        EXPECT_EQ(body->style.id, "apa");
        EXPECT_FALSE(body->style.xml.has_value());
        EXPECT_EQ(body->locale, "de-DE");
        ASSERT_EQ(body->clusters.size(), 1u);
        auto const& cluster = body->clusters[0];
        EXPECT_EQ(cluster.id, "c1");
        // 4294967295 is 2^32 - 1, the largest note number accepted; the refusals below include the
        // next one up, 4294967296.
        EXPECT_EQ(cluster.note_number, 4294967295LL);
        ASSERT_EQ(cluster.items.size(), 2u);
        EXPECT_EQ(cluster.items[0].id, "p1");
        EXPECT_EQ(cluster.items[0].locator, "12");
        EXPECT_EQ(cluster.items[0].label, "chapter");
        EXPECT_EQ(cluster.items[0].prefix, "see");
        EXPECT_EQ(cluster.items[0].suffix, "esp.");
        EXPECT_TRUE(cluster.items[0].suppress_author);
        // The object form gives p2 nothing but its id, while the array form gives four nulls and
        // stops before the last position. Absent, null and cut short must all end as no locator
        // and no suppression.
        EXPECT_FALSE(cluster.items[1].suppress_author);
        EXPECT_FALSE(cluster.items[1].locator.has_value());
        // Free items are kept as given, a key given twice as its last value.
        ASSERT_EQ(body->items.size(), 2u);
        // A repeated key is harmless inside a free item but refused among the body's own members,
        // as the duplicate `clusters` case below shows. The parsed value must therefore still
        // reveal the repeat when it reaches the decoder.
        EXPECT_EQ(body->items[0].dump(), R"({"id":"y"})");
        EXPECT_EQ(body->items[1], 42);
    }

    // Style and clusters are the required members, though the cluster list may be empty. A missing
    // locale stays unset, and missing items become an empty list.
    auto const minimal = decode_render_body(parsed(R"({"style":{"xml":"<style/>"},"clusters":[]})"));
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_EQ(minimal->style.xml, "<style/>");
    EXPECT_FALSE(minimal->style.id.has_value());
    EXPECT_FALSE(minimal->locale.has_value());
    EXPECT_TRUE(minimal->items.empty());
}

// Messages are compared whole, so rewording one in the decoder fails here. A style must be an
// object with exactly one key: none and two give the same message, and a single unknown key gets
// another.
TEST(AddinBodies, RefusedBodiesSayWhy)
{
    struct Case {
        char const* text;
        char const* message;
    };
    // The list type is spelled out because a range-for can't deduce it from nested braces.
    for (auto const& c : std::initializer_list<Case> {
             { R"({"style":"apa","clusters":[]})", "unknown variant `apa`, expected `id` or `xml`" },
             { R"({"style":{"name":"apa"},"clusters":[]})", "unknown variant `name`, expected `id` or `xml`" },
             { R"({"style":{"id":"a","xml":"b"},"clusters":[]})",
                 "invalid value: map, expected map with a single key" },
             { R"({"style":{},"clusters":[]})", "invalid value: map, expected map with a single key" },
             { R"({"style":{"id":1},"clusters":[]})", "invalid type: integer `1`, expected a string" },
             { R"({"style":7,"clusters":[]})", "invalid type: integer `7`, expected enum StyleSpec" },
             { R"({"style":{"id":"apa"}})", "missing field `clusters`" },
             { R"({"clusters":[]})", "missing field `style`" },
             { R"({"style":{"id":"apa"},"clusters":[],"clusters":[]})", "duplicate field `clusters`" },
             { R"({"style":{"id":"apa"},"clusters":[{"items":[]}]})", "missing field `id`" },
             { R"({"style":{"id":"apa"},"clusters":[{"id":"c"}]})", "missing field `items`" },
             { R"({"style":{"id":"apa"},"clusters":[{"id":"c","items":[{"label":"page"}]}]})", "missing field `id`" },
             { R"({"style":{"id":"apa"},"clusters":[{"id":"c","items":[],"noteNumber":-1}]})",
                 "invalid value: integer `-1`, expected u32" },
             { R"({"style":{"id":"apa"},"clusters":[{"id":"c","items":[],"noteNumber":4294967296}]})",
                 "invalid value: integer `4294967296`, expected u32" },
             { R"({"style":{"id":"apa"},"clusters":[],"items":{}})", "invalid type: map, expected a sequence" },
         }) {
        SCOPED_TRACE(c.text);
        auto const body = decode_render_body(parsed(c.text));
        // A body that decodes ends the whole test here, since error() may not be read from a
        // result holding a value. A wrong message only fails its own case.
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error(), c.message);
    }
    // Just the refusal of a fraction is checked, not its wording.
    auto const fractional = decode_render_body(
        parsed(R"({"style":{"id":"apa"},"clusters":[{"id":"c","items":[],"noteNumber":1.5}]})"));
    EXPECT_FALSE(fractional.has_value());
}

TEST(AddinBodies, ItemsAndOpenBodies)
{
    auto const items = decode_items_body(parsed(R"({"ids":["a","","a"],"other":1})"));
    ASSERT_TRUE(items.has_value()) << items.error();
    // Empty and repeated ids are kept, in the order given.
    EXPECT_EQ(items->ids, (std::vector<std::string> { "a", "", "a" }));
    // The outer array is the body and the inner one its ids.
    auto const items_array = decode_items_body(parsed(R"([["b"]])"));
    ASSERT_TRUE(items_array.has_value()) << items_array.error();
    EXPECT_EQ(items_array->ids, std::vector<std::string> { "b" });

    // Spaces around the id survive, so decoding doesn't trim.
    auto const open = decode_open_body(parsed(R"([" p1 "])"));
    ASSERT_TRUE(open.has_value()) << open.error();
    EXPECT_EQ(open->id, " p1 ");

    struct Case {
        char const* text;
        bool items; ///< Else an open body.
        char const* message;
    };
    for (auto const& c : std::initializer_list<Case> {
             { R"({})", true, "missing field `ids`" },
             { R"({"ids":[],"ids":[]})", true, "duplicate field `ids`" },
             { R"({"ids":[1]})", true, "invalid type: integer `1`, expected a string" },
             { R"({"id":null})", false, "invalid type: null, expected a string" },
             { R"({"id":"a","id":"a"})", false, "duplicate field `id`" },
             { R"("p1")", false, "invalid type: string \"p1\", expected struct OpenBody" },
         }) {
        SCOPED_TRACE(c.text);
        auto const value = parsed(c.text);
        // The two decoders return different body types, so each branch holds its own result and
        // repeats the checks.
        if (c.items) {
            auto const body = decode_items_body(value);
            ASSERT_FALSE(body.has_value());
            EXPECT_EQ(body.error(), c.message);
        } else {
            auto const body = decode_open_body(value);
            ASSERT_FALSE(body.has_value());
            EXPECT_EQ(body.error(), c.message);
        }
    }
}

} // namespace
