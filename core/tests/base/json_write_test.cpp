/*
 * Pins down the exact text that the JSON writers produce, since the expected strings are compared
 * byte for byte. It starts with single numbers through float_text, goes on to whole values through
 * to_pretty and to_compact, and then covers string escaping and the values the writers refuse. Key
 * order is tested in two ways: as an option given to the writer, and through with_sorted_keys,
 * which returns a value already in order that a later write in declared order leaves alone.
 */
#include "base/json_write.h"

#include "base/json_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>
#include <string>

namespace quorval::json {
namespace {

struct FloatCase {
    double value;
    std::string_view want;
};

// Shortest round-trip digits in the layout that existing files and answers
// already use: plain notation for 1e-5 <= |x| < 1e16, exponent form (no '+',
// no leading zeros) outside.
constexpr FloatCase kFloatCases[] = {
    { 1.0, "1.0" },
    { -1.0, "-1.0" },
    { 0.0, "0.0" },
    { -0.0, "-0.0" },
    { 0.1, "0.1" },
    { 0.3, "0.3" },
    { 1.5, "1.5" },
    { -2.5, "-2.5" },
    { 123.456, "123.456" },
    { 2.71828, "2.71828" },
    { 2.718281828459045, "2.718281828459045" },
    { 123456789012.0, "123456789012.0" },
    { 1e15, "1000000000000000.0" },
    { 1234000000000000.0, "1234000000000000.0" },
    { 9007199254740993.0, "9007199254740992.0" },
    { 1e16, "1e16" },
    { 1.234e16, "1.234e16" },
    { 1e21, "1e21" },
    { 1.1e128, "1.1e128" },
    { 1.7976931348623157e308, "1.7976931348623157e308" },
    { 0.001234, "0.001234" },
    { 0.0001, "0.0001" },
    { 0.00001, "0.00001" },
    { 0.000015, "0.000015" },
    { 0.000001, "1e-6" },
    { 1.5e-7, "1.5e-7" },
    { 1.1e-64, "1.1e-64" },
    { 5e-324, "5e-324" },
    { -1.5e-7, "-1.5e-7" },
};

TEST(JsonFloatText, MatchesShortestRoundTripLayout)
{
    for (auto const& c : kFloatCases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(float_text(c.value), c.want);
    }
}

// JSON has no notation for NaN or infinity, so all three end up as the same null and cannot be
// told apart after reading back.
TEST(JsonFloatText, NonFiniteNumbersAreNull)
{
    EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(to_compact(Json::array({ std::nan(""), 1.0 })), "[null,1.0]");
}

TEST(JsonFloatText, ReadsBackAsTheSameDouble)
{
    double const samples[] = { 0.1 + 0.2, 1.0 / 3.0, 6.02214076e23, 1e-300, 4.9406564584124654e-324, 123456.789e-20 };
    for (double const value : samples) {
        std::string const text = float_text(value);
        SCOPED_TRACE(text);
        // from_chars leaves its target untouched when it fails, and no sample is zero, so
        // unreadable text also fails the comparison. The comparison is exact on purpose: 0.1 + 0.2
        // must come back as 0.30000000000000004, not as 0.3.
        double back = 0.0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, value);
    }
}

TEST(JsonPretty, LaysOutNestedValuesWithTwoSpaces)
{
    // New keys are appended, so the order of these assignments is the order expected in the
    // output.
    Json value = Json::object();
    value["name"] = "Quorval";
    value["count"] = 3;
    value["ratio"] = 2.0;
    value["negative"] = -7;
    value["tags"] = Json::array({ "a", true, nullptr });
    value["empty_list"] = Json::array();
    value["empty_map"] = Json::object();
    value["nested"] = Json::object({ { "inner", Json::array({ Json::object({ { "x", 1 } }) }) } });

    EXPECT_EQ(to_pretty(value), "{\n"
                                "  \"name\": \"Quorval\",\n"
                                "  \"count\": 3,\n"
                                "  \"ratio\": 2.0,\n"
                                "  \"negative\": -7,\n"
                                "  \"tags\": [\n"
                                "    \"a\",\n"
                                "    true,\n"
                                "    null\n"
                                "  ],\n"
                                "  \"empty_list\": [],\n"
                                "  \"empty_map\": {},\n"
                                "  \"nested\": {\n"
                                "    \"inner\": [\n"
                                "      {\n"
                                "        \"x\": 1\n"
                                "      }\n"
                                "    ]\n"
                                "  }\n"
                                "}");
    EXPECT_EQ(to_compact(value),
        R"({"name":"Quorval","count":3,"ratio":2.0,"negative":-7,"tags":["a",true,null],"empty_list":[],)"
        R"("empty_map":{},"nested":{"inner":[{"x":1}]}})");
}

TEST(JsonPretty, EmptyContainersAndScalarsStandAlone)
{
    EXPECT_EQ(to_pretty(Json::object()), "{}");
    EXPECT_EQ(to_pretty(Json::array()), "[]");
    EXPECT_EQ(to_pretty(Json::object({ { "prefs", Json::object() } })), "{\n  \"prefs\": {}\n}");
    // Both 64-bit limits must be written as integers; by way of a double the first would come out
    // as 18446744073709551616.
    EXPECT_EQ(to_pretty(Json(18446744073709551615ULL)), "18446744073709551615");
    EXPECT_EQ(to_pretty(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(to_pretty(Json(nullptr)), "null");
}

TEST(JsonPretty, SortedOrderAppliesAtEveryDepth)
{
    Json value = Json::object();
    value["zotero"] = Json::object({ { "user_id", "1" }, { "api_key", "" } });
    value["epo"] = Json::object();
    value["Zeta"] = 1;
    value["\xC3\xA9"] = 2; // "é" sorts after every ASCII key by its bytes.
    value["list"] = Json::array({ Json::object({ { "b", 1 }, { "a", 2 } }) });

    // Keys compare by unsigned bytes, so "Zeta" (0x5A) comes before "epo" (0x65). Objects inside a
    // list are sorted, but the list elements themselves keep their places.
    EXPECT_EQ(to_compact(value, KeyOrder::Sorted),
        "{\"Zeta\":1,\"epo\":{},\"list\":[{\"a\":2,\"b\":1}],\"zotero\":{\"api_key\":\"\",\"user_id\":\"1\"},"
        "\"\xC3\xA9\":2}");
    // Writing the same value again in declared order shows that the sorted write did not reorder
    // it.
    EXPECT_EQ(to_compact(value, KeyOrder::Declared),
        "{\"zotero\":{\"user_id\":\"1\",\"api_key\":\"\"},\"epo\":{},\"Zeta\":1,\"\xC3\xA9\":2,"
        "\"list\":[{\"b\":1,\"a\":2}]}");
}

TEST(JsonPretty, DeclaredTopLevelCanHoldSortedFreeValues)
{
    Json record = Json::object();
    record["recentRoots"] = Json::array({ "/b", "/a" });
    // Only the two wrapped values are sorted. The record itself keeps recentRoots ahead of prefs,
    // because to_compact without an order argument writes keys as declared.
    record["prefs"] = with_sorted_keys(Json::object({ { "theme", "dark" }, { "layout", Json::object({ { "z", 1 }, { "a", 2 } }) } }));
    record["wordAddin"] = with_sorted_keys(Json::object({ { "enabled", true }, { "connections", Json::array() } }));

    EXPECT_EQ(to_compact(record),
        R"({"recentRoots":["/b","/a"],"prefs":{"layout":{"a":2,"z":1},"theme":"dark"},)"
        R"("wordAddin":{"connections":[],"enabled":true}})");
}

TEST(JsonPretty, SortingAWideObjectKeepsEveryKeyInOrder)
{
    // 20,000 members in falling order: sorting must not search the object per
    // key, which took tens of seconds here.
    Json wide = Json::object();
    // Appending straight to the underlying vector avoids a key lookup for each insert, but it also
    // skips any check for duplicates; the counter keeps the keys unique.
    auto& members = wide.get_ref<Json::object_t&>();
    for (int i = 19'999; i >= 0; --i) {
        char key[8];
        // The zero padding makes byte order agree with number order, as "k10" would otherwise sort
        // before "k9". Each key takes 7 bytes with its terminator, which fits the buffer of 8.
        std::snprintf(key, sizeof key, "k%05d", i);
        members.emplace_back(key, i);
    }
    // The array around the object makes the sort reach it one level down.
    auto const sorted = with_sorted_keys(Json::array({ wide }));
    auto const& out = sorted.at(0).get_ref<Json::object_t const&>();
    // The size has to be confirmed before front() and back(), which are undefined on an empty
    // container.
    ASSERT_EQ(out.size(), 20'000u);
    EXPECT_EQ(out.front().first, "k00000");
    EXPECT_EQ(out.back().first, "k19999");
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.first < b.first; }));
}

TEST(JsonPretty, KeyReadTwiceIsWrittenOnceWithItsLastValue)
{
    // Only the written text is checked, so it does not matter here whether parse or the writer
    // drops the repeat. In declared order "b" keeps its first place with its last value.
    auto const parsed = parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(to_compact(*parsed), R"({"b":3,"a":2})");
    EXPECT_EQ(to_compact(*parsed, KeyOrder::Sorted), R"({"a":2,"b":3})");
}

struct StringCase {
    std::string_view input;
    std::string_view want;
};

// The row with NUL bytes passes its length explicitly, as a view built from a plain literal ends
// at the first NUL. "\xFF" and "b" are separate literals because a hex escape would take the b as
// another digit. In E2 28 A1 the lead byte is replaced, 28 is kept as "(", and the stray A1 gets a
// replacement of its own.
constexpr StringCase kStringCases[] = {
    { "plain", R"("plain")" },
    { "quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")" },
    { "\b\f\n\r\t", R"("\b\f\n\r\t")" },
    { std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")" },
    { "\x7f", "\"\x7f\"" },
    { "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"" },
    { "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\"" },
    { "\xE2\x82", "\"\xEF\xBF\xBD\"" },                                  // Truncated sequence: one replacement.
    { "\xE2\x28\xA1", "\"\xEF\xBF\xBD(\xEF\xBF\xBD\"" },                 // Bad second byte, then a stray byte.
    { "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"" },      // An encoded surrogate is not UTF-8.
};

TEST(JsonStringLiteral, EscapesOnlyWhatJsonNeedsAndRepairsBadUtf8)
{
    for (auto const& c : kStringCases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(string_literal(c.input), c.want);
    }
    // Keys go through the same escaping as values.
    EXPECT_EQ(to_compact(Json::object({ { "k\n", "v\x01" } })), R"({"k\n":"v\u0001"})");
}

TEST(JsonWriters, RefuseBytesInsteadOfWritingAnotherValue)
{
    // The bytes sit inside an object here and at the top level below, where they are also empty:
    // neither depth nor length gets them past the writers.
    Json const nested = { { "data", Json::binary({ 1, 2 }) } };
    EXPECT_THROW((void)to_compact(nested), std::invalid_argument);
    EXPECT_THROW((void)to_pretty(Json::binary({})), std::invalid_argument);
}

} // namespace
} // namespace quorval::json
