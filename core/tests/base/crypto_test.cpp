/*
 * Pins key derivation, AES-256-GCM sealing and random byte generation to known answers. Inputs are
 * built as raw byte strings by small helpers, and outputs are turned into lowercase hex so that a
 * mismatch prints readably. The crypto calls return a result that tests true on success, so each
 * vector asserts on it before dereferencing. Besides matching vectors, the tests feed lengths,
 * counts, keys and altered data that the functions must refuse.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/sha256.h"

namespace quorval {
namespace {

// The cast is needed because hex_encode_lower takes unsigned bytes while the tests keep binary
// data in strings.
std::string crypto_test_hex(std::string_view bytes)
{
    std::string out;
    hex_encode_lower({ reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size() }, out);
    return out;
}

// Turns two digits at a time into one byte, so "cafe" gives 0xca, 0xfe. An odd last digit is
// dropped by the loop bound, and empty input gives an empty string.
std::string crypto_test_unhex(std::string_view hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The range is half open, and the int counter lets it end at 0x100, which a byte could not hold:
// 0xb0 to 0x100 gives 80 bytes, the last being 0xff.
std::string crypto_test_range(int from, int to)
{
    std::string out;
    for (int b = from; b < to; ++b)
        out.push_back(static_cast<char>(b));
    return out;
}

TEST(Hkdf, MatchesTheSha256TestVectorsOfItsDefinition)
{
    struct Case {
        char const* name;
        std::string key_material;
        std::string salt;
        std::string info;
        std::size_t length;
        char const* prk;
        char const* okm;
    };
    // The lengths are no multiples of the 32-byte hash: 42 needs two blocks and 82 needs three, so
    // joining blocks and cutting the last one are both covered.
    Case const cases[] = {
        { "basic", std::string(22, '\x0b'), crypto_test_range(0x00, 0x0d), crypto_test_range(0xf0, 0xfa), 42,
            "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865" },
        { "long inputs", crypto_test_range(0x00, 0x50), crypto_test_range(0x60, 0xb0), crypto_test_range(0xb0, 0x100),
            82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275"
            "600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87" },
        { "empty salt and info", std::string(22, '\x0b'), "", "", 42,
            "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Salt comes first and key material second, the reverse of their order in Case.
        auto const prk = crypto::hkdf_sha256_extract(c.salt, c.key_material);
        ASSERT_TRUE(prk) << prk.error();
        EXPECT_EQ(crypto_test_hex(*prk), c.prk);
        auto const okm = crypto::hkdf_sha256_expand(*prk, c.info, c.length);
        ASSERT_TRUE(okm) << okm.error();
        EXPECT_EQ(crypto_test_hex(*okm), c.okm);
    }
    // HKDF numbers its blocks with one byte, so 255 blocks of 32 bytes, 8160 in all, is the most
    // it can give; 8161 must fail.
    EXPECT_FALSE(crypto::hkdf_sha256_expand(std::string(32, 'k'), "", 255 * 32 + 1));
}

TEST(Pbkdf2HmacSha256, MatchesPublishedVectors)
{
    struct Case {
        std::string password;
        std::string salt;
        std::uint32_t iterations;
        char const* want;
    };
    Case const cases[] = {
        { "passwd", "salt", 1,
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b8"
            "45b1e30bd509112041d3a19783" },
        { "Password", "NaCl", 80000,
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272b"
            "debba1d078478f62b397f33c8d" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.password);
        // 64 bytes is two SHA-256 blocks, so the second block's derivation is checked as well as
        // the first.
        auto const key = crypto::pbkdf2_hmac_sha256(c.password, c.salt, c.iterations, 64);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(crypto_test_hex(*key), c.want);
    }
    // At least one iteration is required; zero is an error, not an unstretched key.
    EXPECT_FALSE(crypto::pbkdf2_hmac_sha256("p", "s", 0, 32));
}

TEST(AesGcm, SealsAsTheStandardVectorAndOpensOnlyWhatItSealed)
{
    auto const key = crypto_test_unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    auto const nonce = crypto_test_unhex("cafebabefacedbaddecaf888");
    auto const aad = crypto_test_unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    auto const plain = crypto_test_unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809"
                                         "532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    // Sealing overwrites its buffer, so it works on a copy and the plaintext stays available for
    // the comparison after opening. Its 60 bytes end in a partial AES block (3 * 16 + 12).
    auto data = plain;
    auto const tag = crypto::aes256_gcm_seal_in_place(
        key, nonce, aad, { reinterpret_cast<unsigned char*>(data.data()), data.size() });
    ASSERT_TRUE(tag) << tag.error();
    EXPECT_EQ(crypto_test_hex(data),
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
        "93ba7a0abcc9f662");
    EXPECT_EQ(crypto_test_hex({ reinterpret_cast<char const*>(tag->data()), tag->size() }),
        "76fc6ece0f4e1768cddf8853bb2d551b");

    auto const opened = crypto::aes256_gcm_open(key, nonce, aad, data, *tag);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);

    // Every part the tag vouches for: a flipped bit anywhere is refused.
    auto bad_tag = *tag;
    // Flipping the last byte of the 16-byte tag shows that the whole tag is compared, not just a
    // prefix.
    bad_tag[15] ^= 1;
    auto bad_data = data;
    bad_data[0] ^= 1;
    auto bad_key = key;
    bad_key[31] ^= 1;
    EXPECT_FALSE(crypto::aes256_gcm_open(key, nonce, aad, data, bad_tag));
    EXPECT_FALSE(crypto::aes256_gcm_open(key, nonce, aad, bad_data, *tag));
    // Associated data must match in full: dropping its first byte fails, as does leaving it out.
    EXPECT_FALSE(crypto::aes256_gcm_open(key, nonce, aad.substr(1), data, *tag));
    EXPECT_FALSE(crypto::aes256_gcm_open(key, nonce, "", data, *tag));
    EXPECT_FALSE(crypto::aes256_gcm_open(bad_key, nonce, aad, data, *tag));

    // Nothing to encrypt still yields a tag that binds the associated data.
    std::string empty;
    auto const empty_tag = crypto::aes256_gcm_seal_in_place(key, nonce, "file a", {});
    ASSERT_TRUE(empty_tag);
    EXPECT_TRUE(crypto::aes256_gcm_open(key, nonce, "file a", empty, *empty_tag));
    EXPECT_FALSE(crypto::aes256_gcm_open(key, nonce, "file b", empty, *empty_tag));

    // A 16-byte key would suit AES-128, but this function takes 32 bytes and must refuse rather
    // than pick another cipher.
    EXPECT_FALSE(crypto::aes256_gcm_seal_in_place(key.substr(0, 16), nonce, aad, {}));
}

TEST(RandomBytes, GivesFreshBytesOfTheLengthAsked)
{
    auto const a = crypto::random_bytes(16);
    auto const b = crypto::random_bytes(16);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 16u);
    // Two equal draws of 16 random bytes have a chance of 1 in 2^128, so equality means the
    // generator repeats itself.
    EXPECT_NE(*a, *b);
    // Zero bytes is a valid request that succeeds with an empty string.
    EXPECT_EQ(crypto::random_bytes(0).value(), "");
}

} // namespace
} // namespace quorval
