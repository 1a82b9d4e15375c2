#include "git/known_hosts.h"

#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

using namespace quorval;
using namespace quorval::git;

namespace {

constexpr std::string_view kKnownHostPrint = "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO+/";
constexpr std::string_view kKnownHostOtherPrint = "SHA256:0123456789012345678901234567890123456789012";

struct KnownHostTrustCase {
    std::string_view host;
    std::string_view fingerprint;
    std::string_view want_host; // Where the key lands; empty when refused.
    std::string_view want_error;
};

constexpr KnownHostTrustCase kKnownHostTrustCases[] = {
    { "  Git.Example.ORG..", kKnownHostPrint, "git.example.org", "" },
    { "h.example . . ", kKnownHostPrint, "h.example", "" },
    // A leading "www." is part of an SSH host name.
    { "www.Example.org", kKnownHostPrint, "www.example.org", "" },
    // Only ASCII letters are lower-cased.
    { "ÄRGER.example", kKnownHostPrint, "Ärger.example", "" },
    { "  ..", kKnownHostPrint, "", "invalid host ''" },
    { "a/b", kKnownHostPrint, "", "invalid host 'a/b'" },
    { "two words", kKnownHostPrint, "", "invalid host 'two words'" },
    { "a\u3000b", kKnownHostPrint, "", "invalid host 'a\u3000b'" },
    { "GitHub.com.", kKnownHostPrint, "", "github.com uses GitHub's published host keys" },
    { "ssh.github.com", kKnownHostPrint, "", "ssh.github.com uses GitHub's published host keys" },
    { "ALTSSH.gitlab.com", kKnownHostPrint, "", "altssh.gitlab.com uses GitLab's published host keys" },
    { "bitbucket.org", kKnownHostPrint, "", "bitbucket.org uses Bitbucket's published host keys" },
    { "codeberg.org..", kKnownHostPrint, "", "codeberg.org uses Codeberg's published host keys" },
    // 42 characters, padding, the URL-safe alphabet, a lower-case prefix.
    { "h", "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO+", "", "invalid fingerprint 'SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO+'" },
    { "h", "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO+=", "", "invalid fingerprint 'SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO+='" },
    { "h", "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO-/", "", "invalid fingerprint 'SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO-/'" },
    { "h", "sha256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO+/", "", "invalid fingerprint 'sha256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO+/'" },
};

TEST(KnownHosts, TrustNormalisesTheHostAndRefusesInvalidPinnedAndMalformed)
{
    for (auto const& c : kKnownHostTrustCases) {
        SCOPED_TRACE(std::string(c.host) + " " + std::string(c.fingerprint));
        KnownHosts record;
        auto const trusted = known_hosts_trust(record, c.host, HostKey { "anything at all", std::string(c.fingerprint) });
        if (!c.want_error.empty()) {
            ASSERT_FALSE(trusted.has_value());
            EXPECT_EQ(trusted.error(), c.want_error);
            EXPECT_TRUE(record.hosts.empty());
            continue;
        }
        ASSERT_TRUE(trusted.has_value()) << trusted.error();
        ASSERT_EQ(record.hosts.size(), 1u);
        EXPECT_EQ(record.hosts.begin()->first, c.want_host);
        EXPECT_EQ(known_hosts_get(record, c.host), (HostKey { "anything at all", std::string(c.fingerprint) }));
    }
}

TEST(KnownHosts, PinnedFingerprintsAreInTheTrustedForm)
{
    for (auto const& service : pinned_services()) {
        SCOPED_TRACE(service.display_name);
        for (auto const print : service.fingerprints)
            EXPECT_TRUE(is_ssh_fingerprint(print)) << print;
    }
}

TEST(KnownHosts, RecordsRoundTripInByteOrderAndBadTextIsNamed)
{
    KnownHosts record;
    ASSERT_TRUE(known_hosts_trust(record, "zeta.example", HostKey { "ssh-ed25519", std::string(kKnownHostPrint) }));
    ASSERT_TRUE(known_hosts_trust(record, "Alpha.example", HostKey { "ssh-rsa", std::string(kKnownHostOtherPrint) }));
    ASSERT_TRUE(known_hosts_trust(record, "zeta.example.", HostKey { "ecdsa", std::string(kKnownHostOtherPrint) }));
    auto const text = known_hosts_to_json(record);
    EXPECT_EQ(text,
        "{\"hosts\":{\"alpha.example\":{\"keyType\":\"ssh-rsa\",\"fingerprint\":\"" + std::string(kKnownHostOtherPrint)
            + "\"},\"zeta.example\":{\"keyType\":\"ecdsa\",\"fingerprint\":\"" + std::string(kKnownHostOtherPrint) + "\"}}}");
    EXPECT_EQ(known_hosts_from_json(text), record);
    EXPECT_EQ(known_hosts_to_json({}), "{\"hosts\":{}}");

    // The array form of each record, and members nobody knows.
    auto const arrays = known_hosts_from_json(R"([{"h": ["t", "f"]}])");
    ASSERT_TRUE(arrays.has_value()) << arrays.error();
    EXPECT_EQ(arrays->hosts.at("h"), (HostKey { "t", "f" }));
    EXPECT_TRUE(known_hosts_from_json(R"({"hosts": {}, "extra": 1})").has_value());

    EXPECT_EQ(known_hosts_from_json(R"({"hosts": {"h": {"keyType": "t"}}})").error(),
        "corrupt known hosts: missing field `fingerprint`");
    EXPECT_TRUE(known_hosts_from_json("{").error().starts_with("corrupt known hosts: "));
    EXPECT_TRUE(known_hosts_from_json("[]").error().starts_with("corrupt known hosts: "));
}

struct KnownHostSshUrlCase {
    std::string_view url;
    std::optional<std::string_view> want;
};

constexpr KnownHostSshUrlCase kKnownHostSshUrlCases[] = {
    { "ssh://git@Git.Example.ORG.:2222/team/repo.git", "git.example.org" },
    { "  git@GIT.example.org.:team/repo.git ", "git.example.org" },
    { "git@h.example . :r", "h.example" },
    { "git+ssh://h.example/r", "h.example" },
    { "ssh+git://u@h.example", "h.example" },
    // The scheme is compared exactly.
    { "SSH://h.example/r", std::nullopt },
    { "https://h.example/r", std::nullopt },
    { "file:///srv/r.git", std::nullopt },
    // A "/" before the first ":" is a path, not the short form.
    { "./dir:x", std::nullopt },
    { ":h.example:r", std::nullopt },
    // A drive letter reads as a one-letter host.
    { "C:\\repos\\r", "c" },
    { "ssh://@/r", std::nullopt },
};

TEST(KnownHosts, SshRemoteUrlsGiveTheirNormalisedHost)
{
    for (auto const& c : kKnownHostSshUrlCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_ssh_remote_url(c.url), c.want.has_value() || c.url == "ssh://@/r");
        EXPECT_EQ(ssh_host_of_url(c.url), c.want ? std::optional<std::string>(*c.want) : std::nullopt);
    }
}

class KnownHostsStoreTest : public ::testing::Test {
protected:
    std::optional<std::string> stored() const { return store.peek(platform::kGitService, kKnownHostsEntry); }

    platform::MemoryCredentialStore store;
    rt::KeyedLocks updates;
};

TEST_F(KnownHostsStoreTest, TrustAndForgetRewriteTheOneEntry)
{
    ASSERT_TRUE(trust_ssh_host(store, updates, " Host.Example.. ", "ssh-ed25519", kKnownHostPrint));
    ASSERT_TRUE(trust_ssh_host(store, updates, "other.example", "ssh-rsa", kKnownHostOtherPrint));
    EXPECT_EQ(read_known_hosts(store).hosts.size(), 2u);

    ASSERT_TRUE(forget_ssh_host(store, updates, "HOST.EXAMPLE"));
    EXPECT_FALSE(known_hosts_get(read_known_hosts(store), "host.example"));

    // Forgetting a host never trusted still writes the record back unchanged.
    auto const before = stored();
    ASSERT_TRUE(forget_ssh_host(store, updates, "never.example"));
    EXPECT_EQ(stored(), before);

    auto const calls = store.call_count();
    EXPECT_EQ(trust_ssh_host(store, updates, "gitlab.com", "t", kKnownHostPrint).error(), "gitlab.com uses GitLab's published host keys");
    EXPECT_EQ(store.call_count(), calls + 1); // The read, and no write.
    EXPECT_EQ(stored(), before);

    store.fail_with(platform::StoreError { platform::StoreError::Kind::Failed, "locked" });
    EXPECT_EQ(trust_ssh_host(store, updates, "x.example", "t", kKnownHostPrint).error(), "keychain write failed: locked");
    EXPECT_EQ(forget_ssh_host(store, updates, "x.example").error(), "keychain write failed: locked");
}

TEST_F(KnownHostsStoreTest, UnreadableTextIsLoggedIgnoredAndReplacedByTheNextTrust)
{
    ASSERT_TRUE(store.set(platform::kGitService, kKnownHostsEntry, "not json"));
    log::ScopedCapture capture;
    EXPECT_TRUE(read_known_hosts(store).hosts.empty());
    log::flush();
    auto const records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with("corrupt known hosts: ")) << records[0].message;
    EXPECT_TRUE(records[0].message.ends_with("; ignoring the stored SSH host keys")) << records[0].message;

    ASSERT_TRUE(trust_ssh_host(store, updates, "new.example", "t", kKnownHostPrint));
    KnownHosts want;
    want.hosts["new.example"] = HostKey { "t", std::string(kKnownHostPrint) };
    EXPECT_EQ(stored(), known_hosts_to_json(want));
}

TEST_F(KnownHostsStoreTest, TheCheckAnswersPinnedTrustedOrRefuses)
{
    ASSERT_TRUE(trust_ssh_host(store, updates, "mine.example", "ssh-ed25519", kKnownHostPrint));
    // A record entry for a pinned host (written by hand) never changes its answer.
    auto record = read_known_hosts(store);
    record.hosts["github.com"] = HostKey { "t", std::string(kKnownHostOtherPrint) };
    ASSERT_TRUE(store.set(platform::kGitService, kKnownHostsEntry, known_hosts_to_json(record)));

    EXPECT_EQ(check_ssh_host_key(store, "git@GitHub.com:o/r.git"),
        (HostKeyStatus { "github.com", HostTrust::Pinned, std::nullopt }));
    EXPECT_EQ(check_ssh_host_key(store, "ssh://git@Mine.Example.:22/r"),
        (HostKeyStatus { "mine.example", HostTrust::Trusted,
            KnownHostEntry { "mine.example", "ssh-ed25519", std::string(kKnownHostPrint) } }));
    EXPECT_EQ(check_ssh_host_key(store, "git@else.example:r").error(),
        "desktop git checks SSH host keys with the system ssh");
    EXPECT_EQ(check_ssh_host_key(store, "https://mine.example/r").error(), "not an SSH remote URL");
}

} // namespace
