/*
 * Drives the secret_store_set, secret_store_get and secret_store_delete commands against an
 * in-memory credential store and checks both the answers and what the store holds. A test passes
 * JSON text to call(), compares the returned pair with answer() or failure(), then looks into the
 * same store through peek(), entry_count() and call_count(). Keys sent by a command are filed
 * under a "window:" prefix, while tests that write to the store directly use bare names. A failure
 * set with fail_with() applies to the calls that follow it, so entries a test relies on have to be
 * written first.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/credential_store.h"
#include "tests/support/command_fixture.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

class SecretStoreCommandsTest : public test::CommandFixture {
protected:
    // The default initializer of store has run before this body, so bind() receives the object
    // that the tests later inspect.
    SecretStoreCommandsTest() { bind(test::make_test_services(runtime, store)); }

    // The commands are sync, so each answers before invoke() returns.
    std::pair<bool, Json> call(std::string const& command, char const* args)
    {
        return CommandFixture::call(command, args, 0ms);
    }

    // Each test gets a new fixture and so a new store, which is why the counts can be compared
    // with exact numbers.
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
};

TEST_F(SecretStoreCommandsTest, KeysAreTrimmedAndValuesKeptWithTheirSpaces)
{
    EXPECT_EQ(call("secret_store_set", R"({"key": "  draft  ", "value": "  two spaces  "})"), answer(nullptr));
    // "  draft  " was trimmed and prefixed to window:draft, while the value kept its two spaces on
    // both sides.
    EXPECT_EQ(store->peek(platform::kAppService, "window:draft"), std::optional<std::string>("  two spaces  "));
    EXPECT_EQ(store->entry_count(), 1u);
    EXPECT_EQ(call("secret_store_get", R"({"key": "draft"})"), answer("  two spaces  "));
    EXPECT_EQ(call("secret_store_get", R"({"key": "\u3000draft\t"})"), answer("  two spaces  "));

    // Writing an existing key replaces its value.
    EXPECT_EQ(call("secret_store_set", R"({"key": "draft", "value": "second"})"), answer(nullptr));
    EXPECT_EQ(call("secret_store_get", R"({"key": "draft"})"), answer("second"));

    EXPECT_EQ(call("secret_store_delete", R"({"key": " draft"})"), answer(nullptr));
    EXPECT_EQ(call("secret_store_get", R"({"key": "draft"})"), answer(nullptr));
}

TEST_F(SecretStoreCommandsTest, BlankKeysNeverReachTheStore)
{
    // With a blank key, get and delete answer null, but set fails, since its value would otherwise
    // be lost silently.
    EXPECT_EQ(call("secret_store_get", R"({"key": "   "})"), answer(nullptr));
    EXPECT_EQ(call("secret_store_delete", R"({"key": " \n "})"), answer(nullptr));
    EXPECT_EQ(call("secret_store_set", R"({"key": "", "value": "v"})"), failure("secret key must not be empty"));
    // A no-break space alone also trims to an empty key.
    EXPECT_EQ(call("secret_store_set", R"({"key": "\u00a0", "value": "v"})"), failure("secret key must not be empty"));
    // Counting calls is what proves the early return for get and delete, since neither would
    // change the number of entries.
    EXPECT_EQ(store->call_count(), 0u);
    EXPECT_EQ(store->entry_count(), 0u);
}

TEST_F(SecretStoreCommandsTest, DeletingAnEntryThatWasNeverWrittenSucceeds)
{
    EXPECT_EQ(call("secret_store_delete", R"({"key": "never-written"})"), answer(nullptr));
    // The delete does go to the store; finding no entry there still counts as success.
    EXPECT_EQ(store->call_count(), 1u);
}

TEST_F(SecretStoreCommandsTest, StoreFailuresReachTheWindowAsTheirMessages)
{
    // Written while the store still works, so the null read below comes from the failure and not
    // from a missing entry.
    ASSERT_EQ(call("secret_store_set", R"({"key": "kept", "value": "v"})"), answer(nullptr));
    store->fail_with(platform::StoreError { platform::StoreError::Kind::Failed, "the collection is locked" });
    // A failed read looks exactly like a missing entry.
    EXPECT_EQ(call("secret_store_get", R"({"key": "kept"})"), answer(nullptr));
    // With Kind::Failed the message names the operation, write or delete; with Kind::Unavailable
    // it is the same for both.
    EXPECT_EQ(call("secret_store_set", R"({"key": "kept", "value": "w"})"),
        failure("keychain write failed: the collection is locked"));
    EXPECT_EQ(call("secret_store_delete", R"({"key": "kept"})"),
        failure("keychain delete failed: the collection is locked"));

    store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "no session bus" });
    EXPECT_EQ(call("secret_store_set", R"({"key": "kept", "value": "w"})"),
        failure("keychain unavailable: no session bus"));
    EXPECT_EQ(call("secret_store_delete", R"({"key": "kept"})"), failure("keychain unavailable: no session bus"));
    // The old value survived two failed writes and two failed deletes.
    EXPECT_EQ(store->peek(platform::kAppService, "window:kept"), std::optional<std::string>("v"));
}

// Entries the program keeps for itself under names a window could send.
constexpr char const* kProgramEntries[] = {
    "openreview-password", "openreview-session", "applock.passcode.v1", "mcpToken", "universe:/u:epo.consumer_secret",
};

TEST_F(SecretStoreCommandsTest, TheWindowNeverReachesTheProgramsOwnEntries)
{
    // Stored without the "window:" prefix, directly under the names the commands will try below.
    for (auto const* name : kProgramEntries)
        ASSERT_TRUE(store->set(platform::kAppService, name, "program's").has_value());
    for (auto const* name : kProgramEntries) {
        SCOPED_TRACE(name);
        // The leading space makes the key match the bare name only after trimming, and dump() adds
        // the quotes and escapes needed to splice it into the arguments.
        auto const key = Json(std::string(" ") + name).dump();
        EXPECT_EQ(call("secret_store_get", (R"({"key": )" + key + "}").c_str()), answer(nullptr));
        // The write succeeds because it makes a separate entry, such as window:mcpToken, which the
        // delete then removes.
        EXPECT_EQ(call("secret_store_set", (R"({"key": )" + key + R"(, "value": "window's"})").c_str()),
            answer(nullptr));
        EXPECT_EQ(call("secret_store_delete", (R"({"key": )" + key + "}").c_str()), answer(nullptr));
        EXPECT_EQ(store->peek(platform::kAppService, name), std::optional<std::string>("program's"));
    }
}

struct BadArgsCase {
    char const* command;
    char const* args;
    char const* want;
};
// An absent key and a null one give different messages: "missing required key" against "invalid
// type: null". A wrong integer is quoted by value, a wrong array only by its type.
constexpr BadArgsCase kBadArgsCases[] = {
    { "secret_store_get", "{}",
        "invalid args `key` for command `secret_store_get`: command secret_store_get missing required key key" },
    { "secret_store_get", R"({"key": null})",
        "invalid args `key` for command `secret_store_get`: invalid type: null, expected a string" },
    { "secret_store_set", R"({"key": "k"})",
        "invalid args `value` for command `secret_store_set`: command secret_store_set missing required key value" },
    { "secret_store_set", R"({"key": "k", "value": 5})",
        "invalid args `value` for command `secret_store_set`: invalid type: integer `5`, expected a string" },
    { "secret_store_delete", R"({"key": ["k"]})",
        "invalid args `key` for command `secret_store_delete`: invalid type: sequence, expected a string" },
};

TEST_F(SecretStoreCommandsTest, ArgumentsThatAreNotStringsAreRefused)
{
    for (auto const& c : kBadArgsCases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        EXPECT_EQ(call(c.command, c.args), failure(c.want));
    }
    // Arguments are checked before any store access.
    EXPECT_EQ(store->call_count(), 0u);
}

} // namespace
