// The app lock's hashing and its store rules: the PHC string it writes, a
// fresh salt each time, what a damaged stored value and a locked store give,
// and the cost caps that keep a planted string from running for minutes.
#include <gtest/gtest.h>

#include <argon2.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "platform/credential_store.h"
#include "platform/passcode_hash.h"
#include "services/app_lock.h"

namespace quorval {
namespace {

using platform::MemoryCredentialStore;
using platform::StoreError;

// The hash tests call the platform functions directly: they write an encoded string, damage it or
// build one with chosen costs, and look at what verification answers. The store tests go one layer
// up and run the app lock functions on a memory credential store that can be planted with a bad
// value or told to fail. Across both, a wrong passcode gives false, while a string that cannot be
// decoded gives an error.
TEST(AppLockHash, WritesArgon2idPhcWithAFreshSalt)
{
    // Unpadded base64 carries six bits a character, so the 22 characters of the salt hold 16 bytes
    // and the 43 of the hash hold 32. The only capture group is the salt, which the comparison
    // below relies on.
    std::regex const shape(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$([A-Za-z0-9+/]{22})\$[A-Za-z0-9+/]{43}$)");
    auto const first = platform::hash_passcode("1234");
    auto const second = platform::hash_passcode("1234");
    ASSERT_TRUE(first.has_value() && second.has_value());
    std::smatch first_match;
    std::smatch second_match;
    ASSERT_TRUE(std::regex_match(*first, first_match, shape)) << *first;
    ASSERT_TRUE(std::regex_match(*second, second_match, shape)) << *second;
    EXPECT_NE(first_match[1].str(), second_match[1].str()) << "the salt was reused";
    for (auto const* encoded : { &*first, &*second }) {
        EXPECT_EQ(platform::verify_passcode(*encoded, "1234"), true);
        EXPECT_EQ(platform::verify_passcode(*encoded, "1235"), false);
        EXPECT_EQ(platform::verify_passcode(*encoded, "1234 "), false);
    }
}

TEST(AppLockHash, DamagedStringsFailAsDecoding)
{
    auto const good = platform::hash_passcode("1234");
    ASSERT_TRUE(good.has_value());
    // The last '$' stands before the hash; searching again from one place before it finds the '$'
    // in front of the salt.
    auto const salt_at = good->rfind('$', good->rfind('$') - 1);
    // Each entry breaks one thing: the variant name, a missing p, a sign or a leading zero before
    // a number, a memory cost too big for 32 bits, a salt outside the base64 alphabet, or a field
    // too many. The last puts a zero byte at index 10, right after "$argon2id$", where code that
    // reads a C string would stop.
    std::string const damaged[] = {
        "",
        "1234",
        "$argon2x$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA",
        "$argon2id$v=19$m=19456,t=2$c2FsdHNhbHRzYWx0$aGFzaA",
        "$argon2id$v=19$m=+19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA",
        "$argon2id$v=19$m=019456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA",
        "$argon2id$v=19$m=99999999999,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA",
        good->substr(0, salt_at) + "$!!!!!!!!!!!!!!!!!!!!!!" + good->substr(good->rfind('$')),
        *good + "$extra",
        std::string(*good).insert(10, 1, '\0'),
    };
    for (auto const& text : damaged) {
        auto const verified = platform::verify_passcode(text, "1234");
        // The message reads the value only when the assertion fails, and that is just when there
        // is one.
        ASSERT_FALSE(verified.has_value()) << text << " verified as " << *verified;
        EXPECT_EQ(verified.error(), "Decoding failed") << text;
    }
}

// Strings hashed right for "1234" with the given costs: within the caps they
// verify; beyond them they answer false although the passcode is right.
TEST(AppLockHash, CostsBeyondTheCapsAnswerFalseWithoutHashing)
{
    struct Case {
        std::uint32_t memory_kib;
        std::uint32_t time_cost;
        std::uint32_t parallelism;
        bool verifies;
    };
    // The pairs sit on both sides of a limit: 16 passes verify and 17 do not, 8 lanes verify and 9
    // do not. Memory rises to 64 and 72 KiB with the lanes because Argon2 needs at least 8 KiB for
    // each. 262145 KiB is one more than 256 MiB.
    Case const cases[] = {
        { 8, 16, 1, true },
        { 8, 17, 1, false },
        { 64, 1, 8, true },
        { 72, 1, 9, false },
        { 262145, 1, 1, false },
    };
    unsigned char const salt[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    for (auto const& c : cases) {
        std::vector<char> encoded(argon2_encodedlen(c.time_cost, c.memory_kib, c.parallelism, sizeof salt, 32, Argon2_id) + 1);
        // The library takes the time cost before the memory cost, the other way round from the
        // fields of Case.
        ASSERT_EQ(argon2id_hash_encoded(c.time_cost, c.memory_kib, c.parallelism, "1234", 4, salt, sizeof salt, 32,
                      encoded.data(), encoded.size()),
            ARGON2_OK);
        std::string const text(encoded.data());
        // The clock starts after the string has been made, so the 50 ms limit covers the
        // verification alone. A refusal within it shows that the costly hash was not computed.
        auto const started = std::chrono::steady_clock::now();
        EXPECT_EQ(platform::verify_passcode(text, "1234"), c.verifies) << text;
        if (!c.verifies) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50)) << text;
        }
    }
}

TEST(AppLockHash, ReadsTheCostsAtTheHead)
{
    using Variant = platform::PhcCosts::Variant;
    EXPECT_EQ(platform::read_phc_costs("$argon2id$v=19$m=19456,t=2,p=1$x$y"),
        (platform::PhcCosts { Variant::Argon2id, 19, 19456, 2, 1 }));
    // Without a version field the version reads as 0x10, which is 16.
    EXPECT_EQ(platform::read_phc_costs("$argon2i$m=4096,t=3,p=2$x$y"), (platform::PhcCosts { Variant::Argon2i, 0x10, 4096, 3, 2 }));
    // Nothing follows the costs here, and they are still read: the salt and hash play no part.
    EXPECT_EQ(platform::read_phc_costs("$argon2d$v=16$m=8,t=1,p=1$"), (platform::PhcCosts { Variant::Argon2d, 16, 8, 1, 1 }));
    // The order m, t, p is fixed, and a version field that is there must hold a number.
    EXPECT_EQ(platform::read_phc_costs("$argon2id$v=19$m=8,p=1,t=1$x$y"), std::nullopt);
    EXPECT_EQ(platform::read_phc_costs("$argon2id$v=$m=8,t=1,p=1$x$y"), std::nullopt);
}

TEST(AppLockStore, DamagedValueStillCountsAsSet)
{
    MemoryCredentialStore store;
    ASSERT_TRUE(store.set(platform::kAppService, kAppLockPasscodeEntry, "$argon2id$garbage").has_value());
    // A damaged value is an error here, unlike a wrong passcode, which is false.
    auto const verified = verify_applock_passcode(store, "1234");
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), "stored hash invalid: Decoding failed");
    EXPECT_EQ(has_applock_passcode(store), true);
    // A new passcode repairs it.
    ASSERT_TRUE(set_applock_passcode(store, "4321").has_value());
    EXPECT_EQ(verify_applock_passcode(store, "4321"), true);
}

TEST(AppLockStore, UnreadableStoreFailsTheQueryAndVerifiesFalse)
{
    MemoryCredentialStore store;
    ASSERT_TRUE(set_applock_passcode(store, "1234").has_value());
    std::pair<StoreError, std::string> const cases[] = {
        { { StoreError::Kind::Unavailable, "the collection is locked" }, "keychain unavailable: the collection is locked" },
        { { StoreError::Kind::Failed, "the keychain didn't answer within 25 seconds" },
            "keychain read failed: the keychain didn't answer within 25 seconds" },
    };
    for (auto const& [failure, sentence] : cases) {
        // The failure holds for each later call on the store until it is set to nullopt below.
        store.fail_with(failure);
        auto const has = has_applock_passcode(store);
        ASSERT_FALSE(has.has_value()) << "a store that cannot be read answered " << *has;
        EXPECT_EQ(has.error(), sentence);
        // The query above passes the failure on, but verification turns an unreadable store into a
        // plain false.
        EXPECT_EQ(verify_applock_passcode(store, "1234"), false);
        auto const set = set_applock_passcode(store, "5678");
        ASSERT_FALSE(set.has_value());
        // An unavailable store gives the same sentence for reading and writing; a failed one names
        // the write instead of the read.
        EXPECT_EQ(set.error(), failure.kind == StoreError::Kind::Unavailable ? sentence
                                                                            : "keychain write failed: " + failure.text);
    }
    store.fail_with(std::nullopt);
    EXPECT_EQ(verify_applock_passcode(store, "1234"), true) << "a failed write replaced the passcode";
}

} // namespace
} // namespace quorval
