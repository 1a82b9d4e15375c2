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

} // namespace
