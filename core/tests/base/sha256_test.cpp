#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/sha256.h"

using namespace quorval;

TEST(Sha256, MatchesPublishedDigests)
{
    struct Case {
        std::string input;
        char const* want;
    };
    Case const cases[] = {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        // Two blocks: the padding spills into a second one.
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sha256_hex(c.input), c.want);
    }
}

TEST(HexEncodeLower, AppendsTwoLowercaseDigitsPerByte)
{
    std::string out = "x";
    std::array<unsigned char, 4> const bytes = { 0x00, 0xff, 0x0a, 0xb7 };
    hex_encode_lower(bytes, out);
    EXPECT_EQ(out, "x00ff0ab7");
}

TEST(Sha256Hasher, PiecesGiveTheDigestOfTheWhole)
{
    // Split points inside a block, at a block's end and across two blocks.
    std::string const whole = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    for (std::size_t split : { std::size_t(0), std::size_t(1), std::size_t(31), std::size_t(56) }) {
        SCOPED_TRACE(split);
        auto hasher = Sha256Hasher::create();
        ASSERT_TRUE(hasher.has_value());
        ASSERT_TRUE(hasher->update(std::string_view(whole).substr(0, split)));
        ASSERT_TRUE(hasher->update(std::string_view(whole).substr(split)));
        auto const digest = hasher->finish();
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(digest, sha256(whole));
        // A spent hasher gives nothing rather than a digest of nothing.
        EXPECT_FALSE(hasher->finish().has_value());
    }
}
