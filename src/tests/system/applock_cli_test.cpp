// The app-lock commands through quorval-cli on the in-memory credential store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/cli_session.h"

namespace quorval {
namespace {

using AppLockCliJson = nlohmann::json;

// The tests run the passcode commands through a CLI session and compare the JSON result or the
// error text. Each test opens its own session on a memory store, so no passcode carries over from
// one test to the next. This helper builds the argument object that the set and verify commands
// share.
AppLockCliJson applock_cli_code(std::string const& passcode)
{
    return AppLockCliJson { { "passcode", passcode } };
}

TEST(AppLockCli, LengthCountsCharactersAndKeepsSpaces)
{
    test::CliSession cli("QUORVAL_SECRETS=memory");
    EXPECT_EQ(cli.ok("applock_has_passcode"), false);
    // Verifying with no passcode set answers false and is not an error.
    EXPECT_EQ(cli.ok("applock_verify_passcode", applock_cli_code("1234")), false);
    // "日本語" is nine bytes but three characters, so a limit counted in bytes would let it through.
    // "  a" is three characters with its spaces and is refused as well.
    for (char const* short_code : { "abc", "日本語", "  a", "" })
        EXPECT_EQ(cli.error("applock_set_passcode", applock_cli_code(short_code)), "passcode must be at least 4 characters")
            << short_code;
    EXPECT_EQ(cli.ok("applock_has_passcode"), false) << "a refused passcode was stored";

    // Four characters of twelve bytes.
    EXPECT_EQ(cli.ok("applock_set_passcode", applock_cli_code("日本語字")), nullptr);
    EXPECT_EQ(cli.ok("applock_verify_passcode", applock_cli_code("日本語字")), true);
    // The first three of the four stored characters are not enough: the whole passcode has to
    // match.
    EXPECT_EQ(cli.ok("applock_verify_passcode", applock_cli_code("日本語")), false);

    // Spaces count and are not trimmed.
    EXPECT_EQ(cli.ok("applock_set_passcode", applock_cli_code(" a b")), nullptr);
    EXPECT_EQ(cli.ok("applock_verify_passcode", applock_cli_code(" a b")), true);
    EXPECT_EQ(cli.ok("applock_verify_passcode", applock_cli_code("a b")), false);
    EXPECT_EQ(cli.ok("applock_verify_passcode", applock_cli_code(" a b ")), false);

    // A number is refused and not turned into the text "1234"; the message has to name the field.
    auto const wrong_type = cli.error("applock_set_passcode", AppLockCliJson { { "passcode", 1234 } });
    EXPECT_NE(wrong_type.find("passcode"), std::string::npos) << wrong_type;
}

TEST(AppLockCli, ReplaceAndClear)
{
    test::CliSession cli("QUORVAL_SECRETS=memory");
    EXPECT_EQ(cli.ok("applock_set_passcode", applock_cli_code("1111")), nullptr);
    // Setting again replaces the stored passcode without a clear in between; the old one stops
    // verifying at once.
    EXPECT_EQ(cli.ok("applock_set_passcode", applock_cli_code("2222")), nullptr);
    EXPECT_EQ(cli.ok("applock_verify_passcode", applock_cli_code("1111")), false);
    EXPECT_EQ(cli.ok("applock_verify_passcode", applock_cli_code("2222")), true);
    EXPECT_EQ(cli.ok("applock_has_passcode"), true);

    EXPECT_EQ(cli.ok("applock_clear_passcode"), nullptr);
    EXPECT_EQ(cli.ok("applock_has_passcode"), false);
    EXPECT_EQ(cli.ok("applock_verify_passcode", applock_cli_code("2222")), false);
    // Clearing when nothing is stored succeeds just like the first clear.
    EXPECT_EQ(cli.ok("applock_clear_passcode"), nullptr);
}

TEST(AppLockCli, SecureWindowAndSystemVerification)
{
    test::CliSession cli("QUORVAL_SECRETS=memory");
    EXPECT_EQ(cli.ok("applock_set_secure_window", AppLockCliJson { { "secure", true } }), nullptr);
    EXPECT_EQ(cli.ok("applock_set_secure_window", AppLockCliJson { { "secure", false } }), nullptr);
    // Leaving out `secure` is an error, with no default taken in its place.
    EXPECT_FALSE(cli.error("applock_set_secure_window", AppLockCliJson::object()).empty());
    // In this session the system verification answers false, with a reason or an empty one, and
    // does not fail.
    EXPECT_EQ(cli.ok("applock_biometric_authenticate", AppLockCliJson { { "reason", "Unlock Quorval" } }), false);
    EXPECT_EQ(cli.ok("applock_biometric_authenticate", AppLockCliJson { { "reason", "" } }), false);
}

} // namespace
} // namespace quorval
