#include "base/text_encoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quorval;

namespace {

std::string fixture(std::string const& name)
{
    std::ifstream in(std::string(QV_TESTDATA_DIR) + "/encodings/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct FileCase {
    char const* file;
    char const* text;
};

TEST(DecodeTextFile, ReadsEachFixtureAsItsAuthorWroteIt)
{
    FileCase const cases[] = {
        // Valid UTF-8 stays byte for byte, its byte-order mark included.
        { "utf8_bom.txt", "\uFEFFGrüße aus Köln\n" },
        { "utf8_plain.txt", "Grüße – “quoted”\n" },
        { "utf16le_bom.txt", "Grüße “aus” Köln\n" },
        { "utf16be_bom.txt", "Grüße “aus” Köln\n" },
        { "windows1252_quotes.txt", "She said “I’ll be there at noon” – and she was.\nThe café was closed, so we waited outside…\n" },
        // The detector's Latin guess, with only 0xD2 and 0xD3 beyond ASCII: Mac Roman quotes.
        { "macroman_quotes.txt", "He called it “the best paper of the year” and moved on.\n" },
        { "shift_jis.txt", "日本語のテキストです。これは文字コードの判定のための短い文章です。\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(text::decode_text_file(fixture(c.file)), c.text);
    }
}

TEST(DecodeTextFile, ByteOrderMarksOverrideTheGuessAndMalformedBytesBecomeReplacements)
{
    struct Case {
        std::string bytes;
        char const* text;
    };
    Case const cases[] = {
        { "", "" },
        // Not valid UTF-8 as a whole, so the mark chooses UTF-8 and is dropped.
        { "\xEF\xBB\xBF" "ab\xFF" "c", "ab\uFFFDc" },
        { std::string("\xFF\xFE" "a\0\x3D\xD8", 6), "a\uFFFD" }, // Lone high surrogate at the end.
        { std::string("\xFE\xFF\0a\0", 5), "a\uFFFD" },        // Odd last byte.
        { std::string("\xFF\xFE", 2), "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(text::decode_text_file(c.bytes), c.text);
    }
}

TEST(GuessLegacyEncoding, NamesEncodingsAsTheEncodingStandardDoes)
{
    EXPECT_EQ(text::guess_legacy_encoding(fixture("windows1252_quotes.txt")), "windows-1252");
    EXPECT_EQ(text::guess_legacy_encoding(fixture("macroman_quotes.txt")), "macintosh");
    EXPECT_EQ(text::guess_legacy_encoding(fixture("shift_jis.txt")), "Shift_JIS");
    // Mac Roman's quotes beside a Windows-1252 apostrophe: Windows-1252 wins.
    EXPECT_EQ(text::guess_legacy_encoding("It\x92s the \xD2" "best\xD3 caf\xE9 in town, everyone says so.\n"),
        "windows-1252");
}

TEST(DecodeAs, ReplacesMalformedSequencesAndFallsBackForUnknownEncodings)
{
    EXPECT_EQ(text::decode_as("a\xFF" "b", "UTF-8"), "a\uFFFDb");
    // A truncated three-byte sequence is one maximal subpart, one replacement.
    EXPECT_EQ(text::decode_as("a\xE2\x80" "b", "UTF-8"), "a\uFFFDb");
    EXPECT_EQ(text::decode_as("\x82\xA0" "\x82", "Shift_JIS"), "あ\uFFFD");
    // Windows-1252's unassigned bytes are C1 controls, as the Standard maps them.
    EXPECT_EQ(text::decode_as("\x80\x81", "windows-1252"), "€\u0081");
    EXPECT_EQ(text::decode_as("\xE9", "no-such-encoding"), "é");
}

} // namespace
