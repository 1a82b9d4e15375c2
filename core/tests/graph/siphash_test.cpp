/*
 * Checks SipHasher against fixed 64-bit results, once with the round counts and key passed in and
 * once through make_fingerprint_hasher. Small helpers build the messages as raw bytes, either
 * counted up from zero or decoded from hex. A hasher is used for a single message: the bytes go in
 * through write, then finish gives the value to compare, so each case builds a new one.
 */
#include <gtest/gtest.h>

#include "graph/siphash.h"

#include <cstdint>
#include <string>

using quorval::graph::SipHasher;

namespace {

// Decodes two digits at a time, so "6f76" gives the bytes 0x6f and 0x76. An empty string gives no
// bytes, and an odd last digit is dropped because the loop needs a full pair.
std::string from_hex(std::string_view hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

std::string counting_bytes(std::size_t n)
{
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

struct Vector {
    std::string_view message_hex;
    std::uint64_t want;
};

} // namespace

// The reference implementation's vectors: key 00..0f, message 00..n-1.
TEST(SipHash, MatchesPublishedTwoFourVectors)
{
    struct Case {
        std::size_t length;
        std::uint64_t want;
    };
    constexpr Case kCases[] = {
        { 0, 0x726fdb47dd0e0e31ULL },
        { 1, 0x74f839c593dc67fdULL },
        { 2, 0x0d6c8009d9a94f5aULL },
        { 3, 0x85676696d7fb7e2dULL },
        { 63, 0x958a324ceb064572ULL },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.length);
        // The key bytes 00..0f are passed as two little-endian words, so bytes 00..07 become
        // 0x0706050403020100.
        SipHasher hasher(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
        hasher.write(counting_bytes(c.length));
        EXPECT_EQ(hasher.finish(), c.want);
    }
}

// SipHash-1-3 with zero keys, as testdata/graph/siphash_vectors.py computes
// them; that script checks its own implementation against the vectors above
// and against CPython's bytes hash, which is SipHash-1-3 keyed with zeros
// under PYTHONHASHSEED=0.
TEST(SipHash, MatchesIndependentOneThreeVectors)
{
    constexpr Vector kCases[] = {
        { "", 0xd1fba762150c532cULL },
        { "00", 0x68a914128e01e473ULL },
        { "00010203040506", 0x2f098ab0c751325aULL },
        { "0001020304050607", 0xead411e67ebe2eeaULL },
        { "000102030405060708", 0x75927f9d95124362ULL },
        { "000102030405060708090a0b0c0d0e", 0xf30eb725bb91c9eaULL },
        { "000102030405060708090a0b0c0d0e0f", 0x8972188433a5c5b7ULL },
        { "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233"
          "3435363738393a3b3c3d3e3f",
            0x75e05fd5bbc870c6ULL },
        { "6f763a2f2f70617065722f7031ff", 0xfc3081f4a63e7277ULL },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.message_hex);
        auto const message = from_hex(c.message_hex);
        auto whole = quorval::graph::make_fingerprint_hasher();
        whole.write(message);
        EXPECT_EQ(whole.finish(), c.want);
        // The same bytes in uneven pieces, across block boundaries.
        auto pieces = quorval::graph::make_fingerprint_hasher();
        // Piece lengths cycle through 1, 2, 3, 4, 5, so pieces start at 0, 1, 3, 6, 10 and the one
        // at 6 spans the 8-byte boundary. The position must advance by the old step before the
        // step changes; substr shortens the last piece.
        for (std::size_t at = 0, step = 1; at < message.size(); at += step, step = step % 5 + 1)
            pieces.write(std::string_view(message).substr(at, step));
        EXPECT_EQ(pieces.finish(), c.want);
    }
}
