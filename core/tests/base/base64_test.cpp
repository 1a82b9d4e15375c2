/*
 * Checks the base64 encoders and strict decoders against two tables. The first takes bytes to text
 * and back in the standard and the URL alphabet. The second gives one text to both decoders and
 * compares each outcome with that decoder's own column, down to the exact error message.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace quorval {
namespace {

// encode_base64 takes a span of unsigned bytes, so the char data is reinterpreted here;
// encode_base64url takes the string as it is.
std::string base64_test_standard(std::string_view bytes)
{
    return encode_base64({ reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size() });
}

TEST(Base64, BothAlphabetsRoundTripEveryTailLength)
{
    struct Case {
        std::string bytes;
        char const* standard;
        char const* url;
    };
    // "f" is 01100110: its first six bits give 25, 'Z', and the last two, filled up with four
    // zeros, give 32, 'g'. The bytes FB FF BF split into 62, 63, 62, 63, the two values where the
    // alphabets differ. The last case passes a length because the string would otherwise end at
    // its leading NUL.
    Case const cases[] = {
        { "", "", "" },
        { "f", "Zg==", "Zg" },
        { "fo", "Zm8=", "Zm8" },
        { "foo", "Zm9v", "Zm9v" },
        { "foob", "Zm9vYg==", "Zm9vYg" },
        { "\xfb\xff\xbf", "+/+/", "-_-_" },
        { std::string("\0\xfe", 2), "AP4=", "AP4" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64_test_standard(c.bytes), c.standard);
        EXPECT_EQ(encode_base64url(c.bytes), c.url);
        EXPECT_EQ(decode_base64_strict(c.standard).value(), c.bytes);
        EXPECT_EQ(decode_base64url_unpadded(c.url).value(), c.bytes);
    }
}

TEST(Base64, StrictDecodersRefuseAnythingButTheCanonicalText)
{
    struct Case {
        char const* text;
        char const* standard_error; // nullptr: accepted
        char const* url_error;
    };
    // 'h' is 33, binary 100001, and before "==" only its top two bits count, so "Zh==" would
    // decode to the same "f" as "Zg==". A bad character is reported ahead of a bad length:
    // "Zm9v\n" has five characters, yet the error names the byte.
    Case const cases[] = {
        { "Zg", "invalid length 2: base64 comes in groups of 4 characters, padded with '='", nullptr },
        { "Zg==", nullptr, "padding is not allowed (offset 2)" },
        { "Zh==", "non-canonical encoding: the character 'h' at offset 1 has bits set that the padding drops",
            "padding is not allowed (offset 2)" },
        { "Zh", "invalid length 2: base64 comes in groups of 4 characters, padded with '='",
            "non-canonical encoding: the character 'h' at offset 1 has bits set that the padding drops" },
        { "Zm9=", "non-canonical encoding: the character '9' at offset 2 has bits set that the padding drops",
            "padding is not allowed (offset 3)" },
        { "Zm9vY", "invalid length 5: base64 comes in groups of 4 characters, padded with '='",
            "invalid length 5: no unpadded base64url text has it" },
        { "Zg=a", "misplaced padding at offset 2", "padding is not allowed (offset 2)" },
        { "Zg==Zg==", "misplaced padding at offset 2", "padding is not allowed (offset 2)" },
        { "+/+/", nullptr, "invalid character '+' at offset 0" },
        { "-_-_", "invalid character '-' at offset 0", nullptr },
        { "Zm9v\n", "invalid byte 0x0A at offset 4", "invalid byte 0x0A at offset 4" },
        { " Zm9v", "invalid byte 0x20 at offset 0", "invalid byte 0x20 at offset 0" },
        { "Zm*v", "invalid character '*' at offset 2", "invalid character '*' at offset 2" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const standard = decode_base64_strict(c.text);
        // error() may be read only when decoding failed, so a wrongly accepted text shows up as
        // "accepted" in the comparison.
        if (c.standard_error)
            EXPECT_EQ(standard ? std::string("accepted") : standard.error(), c.standard_error);
        else
            EXPECT_TRUE(standard) << standard.error();
        auto const url = decode_base64url_unpadded(c.text);
        if (c.url_error)
            EXPECT_EQ(url ? std::string("accepted") : url.error(), c.url_error);
        else
            EXPECT_TRUE(url) << url.error();
    }
}

} // namespace
} // namespace quorval
