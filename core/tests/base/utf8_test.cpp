#include <gtest/gtest.h>

#include "base/utf8.h"

#include <string>
#include <string_view>
#include <vector>

using namespace quorval;

namespace {

TEST(TrimUnicodeWhiteSpace, TrimsEveryWhiteSpaceCharacterAtBothEndsOnly)
{
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    Case const cases[] = {
        { "", "" },
        { " \t\n\r\v\f", "" },
        { "  a b  ", "a b" },
        { "\xC2\xA0" "a" "\xC2\x85", "a" },                 // no-break space, NEL
        { "\xE3\x80\x80" "x" "\xE2\x80\xAF", "x" },         // ideographic and narrow no-break space
        { "\xE1\x9A\x80" "y" "\xE2\x81\x9F\xE2\x80\x8A", "y" }, // ogham, medium math, hair space
        { "a\xE2\x80\xA8", "a" },                          // line separator
        { "a \xE2\x80\x8B", "a \xE2\x80\x8B" },            // zero-width space is not white space
        { " \xFF ", "\xFF" },                              // bytes that are not UTF-8 are text
        { "\xE2\x80 ", "\xE2\x80" },                       // a cut-off space sequence is text too
        { "\xF0" "\xE2\x80\x80", "\xF0" },                 // a stray lead byte before a space
        { "a  \xC2\xA0 b", "a  \xC2\xA0 b" },              // inside, nothing changes
    };
    for (auto const& c : cases) {
        EXPECT_EQ(trim_unicode_white_space(c.text), c.want) << testing::PrintToString(std::string(c.text));
    }
}

TEST(CollapseUnicodeWhiteSpace, JoinsWordsWithSingleSpaces)
{
    struct Case {
        std::string_view text;
        std::string_view want;
        std::size_t words;
    };
    Case const cases[] = {
        { "  a \t b\n\nc  ", "a b c", 3 },
        { "x\u00a0y\u2003z\u3000", "x y z", 3 },
        { "one", "one", 1 },
        { " \n ", "", 0 },
        { "", "", 0 },
        { "bad\xff bytes\xc3", "bad\xff bytes\xc3", 2 }, // Not UTF-8: part of the words.
        { "a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b", 1 }, // A zero-width space joins.
    };
    for (auto const& c : cases) {
        EXPECT_EQ(collapse_unicode_white_space(c.text), c.want) << testing::PrintToString(std::string(c.text));
        EXPECT_EQ(split_unicode_white_space(c.text).size(), c.words) << testing::PrintToString(std::string(c.text));
    }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce)
{
    struct Case {
        std::string_view bytes;
        std::string_view want;
    };
    Case const cases[] = {
        { "", "" },
        { "plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9" },
        { "a\xFF" "b", "a\xEF\xBF\xBD" "b" },
        { "\xE2\x80", "\xEF\xBF\xBD" },                     // a cut-off sequence is one replacement
        { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD" },         // an overlong form: two
        { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" }, // a surrogate: three
    };
    for (auto const& c : cases)
        EXPECT_EQ(utf8_lossy(c.bytes), c.want) << testing::PrintToString(std::string(c.bytes));
}

} // namespace

namespace quorval {
namespace {

// Long ASCII runs are skipped a word at a time, so a bad byte must be found
// wherever it falls against those words, and a sequence that straddles one.
TEST(IsValidUtf8, FindsABadByteWhereverItFallsInALongRun)
{
    std::string const ascii(21, 'a');
    struct Case {
        std::string name;
        std::string text;
        bool valid;
    };
    std::vector<Case> cases {
        { "ascii", ascii, true },
        { "empty", "", true },
        { "two-byte letter across a word end", std::string(7, 'a') + "\xC3\xA9" + ascii, true },
        { "four-byte letter at the end", ascii + "\xF0\x9F\x98\x80", true },
    };
    for (std::size_t at : { 0, 7, 8, 9, 16, 20 }) {
        auto lone = ascii;
        lone[at] = '\x80';
        cases.push_back({ "lone continuation at " + std::to_string(at), lone, false });
        auto surrogate = ascii;
        surrogate.replace(at, 1, "\xED\xA0\x80");
        cases.push_back({ "surrogate at " + std::to_string(at), surrogate, false });
    }
    cases.push_back({ "cut sequence at the end", ascii + "\xE2\x82", false });
    cases.push_back({ "overlong slash after a word", std::string(8, 'a') + "\xC0\xAF", false });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    }
}

} // namespace
} // namespace quorval
