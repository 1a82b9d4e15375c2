/*
 * Checks parse_strict from two sides: which texts it refuses, with the exact message and position,
 * and which value and number type it gives for texts it accepts. Refusals run mostly from a table
 * that holds the whole message, so a change in wording or in column counting fails the row
 * concerned. Accepted texts are judged by the returned value, through dump(), type() or get(), and
 * the last test compares the two ways of treating repeated keys.
 */
#include "base/json_strict.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quorval::json {
namespace {

struct FaultCase {
    std::string_view text;
    std::string_view want;
};

// Lines count from 1, and the column is the number of bytes read on the current line, so a text
// that ends right after a newline reports column 0. The position is where the parser gave up, not
// always where the mistake sits: in {"a":1,} the comma is byte 7, but column 8, the brace, is
// reported. The bad byte in the last row is in column 2, yet the fault comes at column 3, the
// closing quote. The bracketed exponent fails at column 13, its tenth nine, already too large for
// 32 bits.
constexpr FaultCase kFaultCases[] = {
    { "", "EOF while parsing a value at line 1 column 0" },
    { " \n ", "EOF while parsing a value at line 2 column 1" },
    { "\xEF\xBB\xBF{}", "expected value at line 1 column 1" }, // A byte-order mark is not whitespace.
    { "x", "expected value at line 1 column 1" },
    { "{} x", "trailing characters at line 1 column 4" },
    { "{}\n\n  }", "trailing characters at line 3 column 3" },
    { "1 2", "trailing characters at line 1 column 3" },
    { "{\"a\":1,}", "trailing comma at line 1 column 8" },
    { "[1,]", "trailing comma at line 1 column 4" },
    { "[1 2]", "expected `,` or `]` at line 1 column 4" },
    { "[,1]", "expected value at line 1 column 2" },
    { "{\"a\" 1}", "expected `:` at line 1 column 6" },
    { "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8" },
    { "{\"a\":}", "expected value at line 1 column 6" },
    { "{1:2}", "key must be a string at line 1 column 2" },
    { "{\n  \"a\": 1\n", "EOF while parsing an object at line 3 column 0" },
    { "{\n  \"a\": 1,\n", "EOF while parsing a value at line 3 column 0" },
    { "{\"a\"", "EOF while parsing an object at line 1 column 4" },
    { "[1, 2", "EOF while parsing a list at line 1 column 5" },
    { "\"abc", "EOF while parsing a string at line 1 column 4" },
    { "tru", "EOF while parsing a value at line 1 column 3" },
    { "trux", "expected ident at line 1 column 4" },
    { "nul", "EOF while parsing a value at line 1 column 3" },
    { "01", "invalid number at line 1 column 2" },
    { "1.", "EOF while parsing a value at line 1 column 2" },
    { "1.e5", "invalid number at line 1 column 3" },
    { "-", "EOF while parsing a value at line 1 column 1" },
    { "-x", "invalid number at line 1 column 2" },
    { "1e", "EOF while parsing a value at line 1 column 2" },
    { "1e+x", "invalid number at line 1 column 4" },
    { "1e400", "number out of range at line 1 column 5" },
    { "[1e99999999999]", "number out of range at line 1 column 13" },
    { "\"\\x\"", "invalid escape at line 1 column 3" },
    { "\"\\u12G4\"", "invalid escape at line 1 column 7" },
    { "\"\\u12", "EOF while parsing a string at line 1 column 5" },
    { "\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7" },
    { "\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8" },
    { "\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13" },
    { "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3" },
    { "{\"k\":\n\"\xFF\"}", "invalid unicode code point at line 2 column 3" },
};

TEST(JsonParseStrict, ReportsFaultsWithLineAndColumn)
{
    for (auto const& c : kFaultCases) {
        SCOPED_TRACE(c.text);
        auto const result = parse_strict(c.text);
        // A wrongly accepted text has to end the test here, because error() may be read only when
        // there is no value. The dump() in the message runs only on that failure, when a value
        // does exist.
        ASSERT_FALSE(result.has_value()) << result->dump();
        EXPECT_EQ(result.error(), c.want);
    }
}

TEST(JsonParseStrict, NestingStopsAt128Levels)
{
    std::string const deep_enough = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse_strict(deep_enough).has_value());

    // The 128th opening bracket is the one refused, hence column 128; the closing brackets play no
    // part in the result.
    std::string const too_deep = std::string(128, '[') + std::string(128, ']');
    auto const result = parse_strict(too_deep);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParseStrict, AcceptsSurroundingWhitespaceOnly)
{
    auto const result = parse_strict(" \t\r\n{\"a\": [true, false, null]}\r\n\t ");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->dump(), R"({"a":[true,false,null]})");
}

TEST(JsonParseStrict, KeepsIntegersApartFromFloats)
{
    struct NumberCase {
        std::string_view text;
        Json::value_t type;
        double value;
    };
    // Negative zero and integers outside the 64-bit ranges become floats: no integer type holds
    // -0, and 18446744073709551616 is one above the unsigned maximum. Numbers too small for a
    // double become zero and keep their sign, while 1e400 in the fault table is refused. A zero
    // mantissa is accepted even with a huge exponent.
    NumberCase const cases[] = {
        { "5", Json::value_t::number_unsigned, 5 },
        { "0", Json::value_t::number_unsigned, 0 },
        { "-5", Json::value_t::number_integer, -5 },
        { "5.0", Json::value_t::number_float, 5 },
        { "5e0", Json::value_t::number_float, 5 },
        { "-0", Json::value_t::number_float, -0.0 },
        { "18446744073709551615", Json::value_t::number_unsigned, 18446744073709551615.0 },
        { "18446744073709551616", Json::value_t::number_float, 18446744073709551616.0 },
        { "-9223372036854775808", Json::value_t::number_integer, -9223372036854775808.0 },
        { "-9223372036854775809", Json::value_t::number_float, -9223372036854775809.0 },
        { "1.5E+3", Json::value_t::number_float, 1500 },
        { "5e-324", Json::value_t::number_float, 4.9406564584124654e-324 },
        { "1e-400", Json::value_t::number_float, 0 },
        { "-1e-99999999999", Json::value_t::number_float, -0.0 },
        { "0e99999999999", Json::value_t::number_float, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const result = parse_strict(c.text);
        ASSERT_TRUE(result.has_value()) << result.error();
        // The value alone cannot tell 5 from 5.0, since both read back as the double 5.
        EXPECT_EQ(result->type(), c.type);
        EXPECT_EQ(result->get<double>(), c.value);
        // Equality treats -0.0 and 0.0 as the same, so a lost sign shows up only here.
        EXPECT_EQ(std::signbit(result->get<double>()), std::signbit(c.value));
    }
    // The double comparison above is too coarse for these limits: 18446744073709551615 and
    // 18446744073709551616 both round to 2^64. Reading them as integers checks every digit.
    EXPECT_EQ(parse_strict("-9223372036854775808")->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_strict("18446744073709551615")->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonParseStrict, DecodesEscapes)
{
    // The raw literal hands the backslashes to the parser unchanged. The last two escapes are a
    // surrogate pair for one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in
    // UTF-8.
    auto const result = parse_strict(R"("\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00")");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->get<std::string>(), "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(JsonParseStrict, DuplicateKeysAreKeptOrCollapsed)
{
    std::string_view const text = R"({"b":1,"a":{"x":1,"x":2},"b":3})";

    auto const kept = parse_strict(text, DuplicateKeys::Keep);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    // The vector beneath the map, whose operator[] takes a key.
    auto const& members = static_cast<Json::object_t::Container const&>(kept->get_ref<Json::object_t const&>());
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_EQ(members[2].first, "b");
    EXPECT_EQ(members[2].second, 3);
    EXPECT_EQ(members[1].second.size(), 2u);

    // The surviving "b" stays in its first position but takes the last value, 3, and the nested
    // object is collapsed too.
    auto const collapsed = parse_strict(text, DuplicateKeys::LastWins);
    ASSERT_TRUE(collapsed.has_value()) << collapsed.error();
    EXPECT_EQ(collapsed->dump(), R"({"b":3,"a":{"x":2}})");
}

} // namespace
} // namespace quorval::json
