/*
 * Checks the credential stores and the keychain functions built on them. The in-memory store is
 * tested first and then serves the keychain tests, which look at how names are treated and how
 * store errors are worded. The Secret Service store is tested for its refusals without a bus, and
 * for real entries only inside a private session; elsewhere those tests skip themselves.
 * Environment variables belong to the whole process, so the tests that change one put the old
 * value back.
 */
#include "platform/credential_store.h"

#include "base/runtime.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace quorval::platform;
using namespace std::chrono_literals;

namespace {

// The blocking pool the Secret Service calls run on, one for the whole test
// program as the program has one.
quorval::rt::Runtime& test_runtime()
{
    // Built on first use and kept until the program ends, so it outlives the stores that the tests
    // create on it.
    static quorval::rt::Runtime runtime { quorval::rt::Runtime::Options { .workers = 1 } };
    return runtime;
}

// A read's outcome as one text: the value, "<none>", or "<error: ...>".
std::string text_of(StoreResult<std::optional<std::string>> const& read)
{
    if (!read)
        return "<error: " + read.error().text + ">";
    return read->value_or("<none>");
}

// Service and name together form the key: "token" exists once under each service, a second set
// replaces the first value, and removing one leaves the other alone.
TEST(MemoryCredentialStore, KeepsEntriesPerServiceAndName)
{
    MemoryCredentialStore store;
    ASSERT_TRUE(store.set(kAppService, "token", "app value").has_value());
    ASSERT_TRUE(store.set(kGitService, "token", "git value").has_value());
    ASSERT_TRUE(store.set(kAppService, "token", "second").has_value());

    EXPECT_EQ(text_of(store.get(kAppService, "token")), "second");
    EXPECT_EQ(text_of(store.get(kGitService, "token")), "git value");
    EXPECT_EQ(text_of(store.get(kAppService, "other")), "<none>");

    ASSERT_TRUE(store.remove(kAppService, "token").has_value());
    EXPECT_EQ(text_of(store.get(kAppService, "token")), "<none>");
    EXPECT_EQ(text_of(store.get(kGitService, "token")), "git value");
    // Removing what is not there is not a failure.
    EXPECT_TRUE(store.remove(kAppService, "token").has_value());
}

TEST(MemoryCredentialStore, AnInjectedFailureChangesNothing)
{
    MemoryCredentialStore store;
    ASSERT_TRUE(store.set(kAppService, "kept", "v").has_value());
    StoreError const broken { StoreError::Kind::Failed, "disk on fire" };
    store.fail_with(broken);
    EXPECT_EQ(store.set(kAppService, "kept", "w").error(), broken);
    EXPECT_EQ(store.remove(kAppService, "kept").error(), broken);
    EXPECT_EQ(store.get(kAppService, "kept").error(), broken);
    // Failing calls are counted too: one successful set, then a set, a remove and a get that
    // failed make 4.
    EXPECT_EQ(store.call_count(), 4u);
    store.fail_with(std::nullopt);
    EXPECT_EQ(text_of(store.get(kAppService, "kept")), "v");
}

struct TrimCase {
    std::string_view input;
    std::string_view want;
};
// Trimming has to go by whole characters, not bytes. U+0085 is stored as the two bytes C2 85 and
// is removed, while a single 85 is no character at all and ends the trimming.
constexpr TrimCase kTrimCases[] = {
    { "draft", "draft" },
    { "  draft\t\n", "draft" },
    { "\u00a0\u3000draft\u2003\u2029", "draft" },
    { "\x0b\x0c\r draft \x85", "draft \x85" }, // A lone 0x85 byte is not U+0085: it stays.
    { "\u0085draft\u0085", "draft" },
    { "a b", "a b" },
    { "\u200bdraft", "\u200bdraft" }, // Zero-width space is not white space.
    { "\u00e9t\u00e9 ", "\u00e9t\u00e9" },
    { "   ", "" },
    { "", "" },
    { "\xff ", "\xff" }, // Invalid bytes are kept, trimming stops there.
};

TEST(TrimEntryName, RemovesUnicodeWhiteSpaceAtBothEnds)
{
    for (auto const& c : kTrimCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(quorval::trim_unicode_white_space(c.input), c.want);
    }
}

class KeychainTest : public ::testing::Test {
protected:
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
};

TEST_F(KeychainTest, AppNamesAreTrimmedAndValuesKeptAsGiven)
{
    ASSERT_TRUE(app_keychain_set_checked(*store, "  draft\u3000", "  spaced value \n").has_value());
    // peek() is asked for the trimmed name directly, which shows what was really stored. The count
    // of one entry rules out a second one under the untrimmed name.
    EXPECT_EQ(store->peek(kAppService, "draft"), std::optional<std::string>("  spaced value \n"));
    EXPECT_EQ(store->entry_count(), 1u);
    EXPECT_EQ(app_keychain_get(*store, "draft"), std::optional<std::string>("  spaced value \n"));
    EXPECT_EQ(app_keychain_get(*store, " draft "), std::optional<std::string>("  spaced value \n"));

    ASSERT_TRUE(app_keychain_delete(*store, "\tdraft").has_value());
    EXPECT_EQ(store->entry_count(), 0u);
}

// A name that is blank after trimming is treated by operation: a read finds nothing, a delete
// succeeds as there is nothing to remove, and only a write is an error. The zero call count proves
// that the check comes before the store.
TEST_F(KeychainTest, EmptyAppNamesNeverReachTheStore)
{
    EXPECT_EQ(app_keychain_get(*store, "   "), std::nullopt);
    EXPECT_TRUE(app_keychain_delete(*store, " \u00a0").has_value());
    EXPECT_EQ(app_keychain_set_checked(*store, "", "v").error(), "secret key must not be empty");
    EXPECT_EQ(app_keychain_set_checked(*store, " \n", "v").error(), "secret key must not be empty");
    EXPECT_EQ(store->call_count(), 0u);
}

// Unlike app names, these are not trimmed, so " github.com" and "github.com" are two different
// entries.
TEST_F(KeychainTest, GitNamesAreUsedAsGiven)
{
    ASSERT_TRUE(git_keychain_set(*store, " github.com", "{}").has_value());
    EXPECT_EQ(store->peek(kGitService, " github.com"), std::optional<std::string>("{}"));
    EXPECT_EQ(git_keychain_get(*store, "github.com"), std::nullopt);
    EXPECT_EQ(git_keychain_get(*store, " github.com"), std::optional<std::string>("{}"));
    ASSERT_TRUE(git_keychain_delete(*store, " github.com").has_value());
    EXPECT_EQ(store->entry_count(), 0u);
}

// An unavailable store reads the same for both operations, while a failed one names the operation,
// hence the two expected texts.
struct FailureCase {
    StoreError::Kind kind;
    std::string_view want_write;
    std::string_view want_delete;
};
constexpr FailureCase kFailureCases[] = {
    { StoreError::Kind::Unavailable, "keychain unavailable: no bus", "keychain unavailable: no bus" },
    { StoreError::Kind::Failed, "keychain write failed: no bus", "keychain delete failed: no bus" },
};

// Reads have no way to report an error: a broken store and a missing entry both give nothing.
// Callers must not conclude from an empty read that the secret was never saved.
TEST_F(KeychainTest, FailuresAreWordedByKindAndReadsGiveNothing)
{
    ASSERT_TRUE(app_keychain_set_checked(*store, "kept", "v").has_value());
    ASSERT_TRUE(git_keychain_set(*store, "host", "v").has_value());
    for (auto const& c : kFailureCases) {
        SCOPED_TRACE(c.want_write);
        store->fail_with(StoreError { c.kind, "no bus" });
        EXPECT_EQ(app_keychain_set_checked(*store, "kept", "w").error(), c.want_write);
        EXPECT_EQ(app_keychain_delete(*store, "kept").error(), c.want_delete);
        EXPECT_EQ(git_keychain_set(*store, "host", "w").error(), c.want_write);
        EXPECT_EQ(git_keychain_delete(*store, "host").error(), c.want_delete);
        EXPECT_EQ(app_keychain_get(*store, "kept"), std::nullopt);
        EXPECT_EQ(git_keychain_get(*store, "host"), std::nullopt);
    }
    store->fail_with(std::nullopt);
    // The old value "v" shows that none of the refused writes of "w" got through.
    EXPECT_EQ(app_keychain_get(*store, "kept"), std::optional<std::string>("v"));
}

TEST(CredentialStoreAccessor, TheEnvironmentCanChooseTheMemoryStore)
{
    char const* saved = std::getenv("QUORVAL_SECRETS");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    std::optional<std::string> const previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("QUORVAL_SECRETS", "memory", 1);
    // EXPECT and not ASSERT, so that a failure here still reaches the lines that restore the
    // variable.
    EXPECT_NE(std::dynamic_pointer_cast<MemoryCredentialStore>(make_credential_store(test_runtime())), nullptr);
    ::setenv("QUORVAL_SECRETS", "keyring", 1);
    EXPECT_NE(std::dynamic_pointer_cast<SecretServiceStore>(make_credential_store(test_runtime())), nullptr);
    if (previous)
        ::setenv("QUORVAL_SECRETS", previous->c_str(), 1);
    else
        ::unsetenv("QUORVAL_SECRETS");
}

TEST(SecretServiceStore, NamesThatAreNotTextCannotBeOpened)
{
    // Refused before any bus is asked, so this needs no Secret Service.
    SecretServiceStore store { test_runtime() };
    // The explicit length keeps the NUL inside the name. The invalid byte 0xff below has to end in
    // the very same error.
    auto written = store.set(kAppService, std::string_view("a\0b", 3), "v");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, StoreError::Kind::Unavailable);
    EXPECT_EQ(store.get(kAppService, "\xff").error(), written.error());
    EXPECT_EQ(store.remove(kAppService, "\xff").error(), written.error());
}

TEST(SecretServiceStore, AStoreWithoutABusIsUnavailable)
{
    // The session bus connection, once made, is kept for the process, so this
    // cannot run after the tests that talk to a real service.
    if (std::getenv("QV_SECRET_SERVICE_TEST") != nullptr)
        GTEST_SKIP() << "the process already talks to a real session bus";
    char const* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::optional<std::string> const previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorval-test-bus", 1);
    // Both calls run while the false address is set, and their results are judged only after it is
    // restored, because an ASSERT that fails leaves the test at once.
    auto written = SecretServiceStore { test_runtime() }.set(kAppService, "draft", "v");
    auto read = SecretServiceStore { test_runtime() }.get(kAppService, "draft");
    if (previous)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, StoreError::Kind::Unavailable);
    EXPECT_FALSE(read.has_value());
}

// Runs against a real Secret Service only inside the private session that
// with_secret_service.sh sets up (a throwaway home with its own keyring), so a
// developer's own keyring is never written.
class SecretServiceTest : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running. Looking up an entry that does not exist
    // counts as a successful read, so the probe fails only when the service itself does not
    // answer.
    void SetUp() override
    {
        char const* flag = std::getenv("QV_SECRET_SERVICE_TEST");
        if (flag == nullptr || std::string_view(flag) != "1")
            GTEST_SKIP() << "needs the private keyring session of with_secret_service.sh";
        auto probe = store.get(kAppService, "probe");
        if (!probe)
            GTEST_SKIP() << "no Secret Service answers: " << probe.error().text;
    }

    // Created before SetUp runs, so it is built even for tests that are then skipped.
    SecretServiceStore store { test_runtime(), 10'000ms };
};

// The value has outer spaces, quotes, a line feed and a non-ASCII letter, and must come back byte
// for byte. Entries outlive the store object, so the test removes what it wrote under both
// services.
TEST_F(SecretServiceTest, WritesReadsReplacesAndRemovesEntries)
{
    std::string const value = "  {\"token\":\"t\u00e9\"}\n";
    ASSERT_TRUE(store.set(kAppService, "draft", value).has_value());
    ASSERT_TRUE(store.set(kGitService, "draft", "git side").has_value());
    EXPECT_EQ(text_of(store.get(kAppService, "draft")), value);
    EXPECT_EQ(text_of(store.get(kGitService, "draft")), "git side");

    ASSERT_TRUE(store.set(kAppService, "draft", "second").has_value());
    EXPECT_EQ(text_of(store.get(kAppService, "draft")), "second");

    ASSERT_TRUE(store.remove(kAppService, "draft").has_value());
    EXPECT_EQ(text_of(store.get(kAppService, "draft")), "<none>");
    EXPECT_TRUE(store.remove(kAppService, "draft").has_value());
    EXPECT_EQ(text_of(store.get(kGitService, "draft")), "git side");
    ASSERT_TRUE(store.remove(kGitService, "draft").has_value());
}

TEST_F(SecretServiceTest, AnEntryWrittenByOneStoreIsFoundByTheNext)
{
    ASSERT_TRUE(store.set(kGitService, "ssh-known-hosts/v1", "[]").has_value());
    // A second, separate object finds the entry, so the value is held by the service and not by
    // the store that wrote it.
    SecretServiceStore later { test_runtime() };
    EXPECT_EQ(text_of(later.get(kGitService, "ssh-known-hosts/v1")), "[]");
    ASSERT_TRUE(later.remove(kGitService, "ssh-known-hosts/v1").has_value());
}

} // namespace
