#include "base/text.h"

#include <gtest/gtest.h>

using namespace quorval;

namespace {

TEST(UnicodeLower, LowerCasesBeyondAsciiAndAgreesWithTheAsciiPath)
{
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    constexpr Case kCases[] = {
        { "/Home/ÄRGER/.SSH", "/home/ärger/.ssh" },
        { "\u212Aube", "kube" }, // The Kelvin sign.
        { "İ", "i\u0307" },
        { "a\xFF", "a\uFFFD" },
        { "ΟΔΟΣ", "οδος" }, // ICU's root locale has no final-sigma rule.
        { "Plain ASCII 123", "plain ascii 123" },
        { "", "" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text::unicode_lower(c.text), c.want);
    }
}

TEST(AsciiText, LowersComparesAndTrimsOnlyAscii)
{
    EXPECT_EQ(text::ascii_lower("ÄBC-xyz"), "Äbc-xyz");
    EXPECT_TRUE(text::equal_ignoring_ascii_case("Content-Type", "content-TYPE"));
    EXPECT_FALSE(text::equal_ignoring_ascii_case("Ä", "ä"));
    EXPECT_FALSE(text::equal_ignoring_ascii_case("abc", "abcd"));
    EXPECT_EQ(text::trim_ascii_space(" \t\r\n\f\va b\v "), "a b");
    EXPECT_EQ(text::trim_ascii_space("\u00a0x\u00a0"), "\u00a0x\u00a0");
    EXPECT_EQ(text::trim_ascii_space(" \t "), "");
}

TEST(ConstantTimeEqual, IsEqualityOfBytes)
{
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    Case const cases[] = {
        { "", "", true },
        { "0123abcd", "0123abcd", true },
        { "0123abcd", "0123abce", false },
        { "x123abcd", "0123abcd", false },
        { "0123abcd", "0123abc", false },
        { "0123abcd", "0123ABCD", false },
        { std::string_view("a\0b", 3), std::string_view("a\0c", 3), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(text::constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(SignedDecimal, SignsDigitsAndBoundsOnly)
{
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> want;
    };
    Case const cases[] = {
        { "0", 0 }, { "+12", 12 }, { "-1", -1 }, { "-2147483648", -2147483648LL }, { "2147483647", 2147483647 },
        { "2147483648", std::nullopt }, { "-2147483649", std::nullopt }, // outside [min, max]
        { "", std::nullopt }, { "+", std::nullopt }, { "-", std::nullopt }, { "+-1", std::nullopt },
        { " 1", std::nullopt }, { "1 ", std::nullopt }, { "1.0", std::nullopt }, { "0x1", std::nullopt },
        { "99999999999999999999", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(text::parse_signed_decimal(c.text, -2147483648LL, 2147483647), c.want);
    }
    EXPECT_EQ(text::parse_signed_decimal("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
    EXPECT_EQ(text::parse_signed_decimal("9223372036854775808", INT64_MIN, INT64_MAX), std::nullopt);
}

} // namespace
