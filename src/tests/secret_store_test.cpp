/*
 * Runs the secret_store_get, secret_store_set and secret_store_delete commands through the real
 * dispatcher against an in-memory credential store. Each test sends JSON arguments from a window
 * named "main" through the fixture's call() and compares the whole answer, success flag and value
 * together. The fixture keeps a handle on the same store, so a test can look past the commands at
 * the stored entries, count the calls that reached the store, or make it fail. Together the tests
 * fix how keys are trimmed, which requests are turned away before the store, and the exact error
 * texts.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "command_areas.h"
#include "commands/services.h"
#include "dispatch/dispatcher.h"
#include "platform/credential_store.h"
#include "shell/memory_shell.h"
#include "tests/dispatch_harness.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

// Member order carries meaning: the scope is built right after the store and before the runtime
// and dispatcher, so the in-memory store is in force when the constructor registers the commands.
// Destruction runs the other way, and the scope ends only after the shell, dispatcher and runtime
// are gone.
class SecretStoreCommandsTest : public ::testing::Test {
protected:
    SecretStoreCommandsTest()
        : runtime(rt::Runtime::Options { .workers = 1 })
        , dispatcher(std::make_shared<Dispatcher>(runtime))
    {
        register_all_commands(*dispatcher, CommandServices::process());
        test::route_invokes(app, dispatcher);
    }

    // The commands are sync, so each answers before invoke() returns.
    std::pair<bool, Json> call(std::string const& command, char const* args)
    {
        auto result = app.invoke("main", command, Json::parse(args));
        // A zero wait only asks whether the result is already there, so a command that became
        // asynchronous would fail here.
        EXPECT_TRUE(result.wait_for(0ms)) << command << " did not answer at once";
        return { result.ok(), result.value() };
    }

    // These build the pairs that call() returns. answer(nullptr) stands for a success whose value
    // is JSON null, which is also what reading a missing entry gives.
    static std::pair<bool, Json> answer(Json value) { return { true, std::move(value) }; }
    static std::pair<bool, Json> failure(std::string text) { return { false, Json(std::move(text)) }; }

    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    platform::ScopedCredentialStore scope { store };
    rt::Runtime runtime;
    std::shared_ptr<Dispatcher> dispatcher;
    shell::MemoryShell app;
};

TEST_F(SecretStoreCommandsTest, KeysAreTrimmedAndValuesKeptWithTheirSpaces)
{
    EXPECT_EQ(call("secret_store_set", R"({"key": "  draft  ", "value": "  two spaces  "})"), answer(nullptr));
    // peek() reads the store without going through a command: the key was trimmed to "draft" while
    // the value kept its outer spaces.
    EXPECT_EQ(store->peek(platform::kAppService, "draft"), std::optional<std::string>("  two spaces  "));
    EXPECT_EQ(store->entry_count(), 1u);
    EXPECT_EQ(call("secret_store_get", R"({"key": "draft"})"), answer("  two spaces  "));
    // In a raw string the escapes reach the JSON parser as they are. U+3000 is the ideographic
    // space, so trimming has to cover Unicode white space as well as the tab.
    EXPECT_EQ(call("secret_store_get", R"({"key": "\u3000draft\t"})"), answer("  two spaces  "));

    EXPECT_EQ(call("secret_store_set", R"({"key": "draft", "value": "second"})"), answer(nullptr));
    EXPECT_EQ(call("secret_store_get", R"({"key": "draft"})"), answer("second"));

    EXPECT_EQ(call("secret_store_delete", R"({"key": " draft"})"), answer(nullptr));
    EXPECT_EQ(call("secret_store_get", R"({"key": "draft"})"), answer(nullptr));
}

// A key that is blank after trimming reads as missing and deletes as already gone, and only
// writing it is an error. The no-break space U+00A0 counts as blank too.
TEST_F(SecretStoreCommandsTest, BlankKeysNeverReachTheStore)
{
    EXPECT_EQ(call("secret_store_get", R"({"key": "   "})"), answer(nullptr));
    EXPECT_EQ(call("secret_store_delete", R"({"key": " \n "})"), answer(nullptr));
    EXPECT_EQ(call("secret_store_set", R"({"key": "", "value": "v"})"), failure("secret key must not be empty"));
    EXPECT_EQ(call("secret_store_set", R"({"key": "\u00a0", "value": "v"})"), failure("secret key must not be empty"));
    EXPECT_EQ(store->call_count(), 0u);
    EXPECT_EQ(store->entry_count(), 0u);
}

TEST_F(SecretStoreCommandsTest, DeletingAnEntryThatWasNeverWrittenSucceeds)
{
    EXPECT_EQ(call("secret_store_delete", R"({"key": "never-written"})"), answer(nullptr));
    // The one call shows that a proper key does reach the store, and that the store finding
    // nothing to delete still counts as success.
    EXPECT_EQ(store->call_count(), 1u);
}

TEST_F(SecretStoreCommandsTest, StoreFailuresReachTheWindowAsTheirMessages)
{
    ASSERT_EQ(call("secret_store_set", R"({"key": "kept", "value": "v"})"), answer(nullptr));
    // The failure stays in force for the calls that follow, until the next fail_with() replaces
    // it; the entry was written before it.
    store->fail_with(platform::StoreError { platform::StoreError::Kind::Failed, "the collection is locked" });
    // A failed read looks exactly like a missing entry.
    EXPECT_EQ(call("secret_store_get", R"({"key": "kept"})"), answer(nullptr));
    EXPECT_EQ(call("secret_store_set", R"({"key": "kept", "value": "w"})"),
        failure("keychain write failed: the collection is locked"));
    EXPECT_EQ(call("secret_store_delete", R"({"key": "kept"})"),
        failure("keychain delete failed: the collection is locked"));

    // For this kind the text is the same whether a write or a delete was tried, whereas a Failed
    // error names the operation.
    store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "no session bus" });
    EXPECT_EQ(call("secret_store_set", R"({"key": "kept", "value": "w"})"),
        failure("keychain unavailable: no session bus"));
    EXPECT_EQ(call("secret_store_delete", R"({"key": "kept"})"), failure("keychain unavailable: no session bus"));
    // peek() still answers while the store is set to fail, and it shows that neither the refused
    // writes of "w" nor the refused deletes touched the entry.
    EXPECT_EQ(store->peek(platform::kAppService, "kept"), std::optional<std::string>("v"));
}

struct BadArgsCase {
    char const* command;
    char const* args;
    // The complete error text, compared exactly.
    char const* want;
};
// The rows separate an absent key, reported as missing, from one that is present with the wrong
// type, where null counts as a wrong type. The message names the type found, and for a number its
// value too, as in "integer `5`".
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
    // Arguments are checked before the command body does anything, so no bad row got as far as the
    // store.
    EXPECT_EQ(store->call_count(), 0u);
}

} // namespace
