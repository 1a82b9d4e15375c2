#include "git/ssh_keys.h"

#include "platform/credential_store.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace quorval;
using namespace quorval::git;

namespace {

// Runs a shell command line and gives its standard output and exit status.
std::pair<std::string, int> ssh_keys_run(std::string const& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return { "", -1 };
    char buffer[512];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    int const status = pclose(pipe);
    return { out, WIFEXITED(status) ? WEXITSTATUS(status) : -1 };
}

bool ssh_keygen_present()
{
    return ssh_keys_run("command -v ssh-keygen >/dev/null 2>&1").second == 0;
}

TEST(SshKeys, OpenSshReadsTheGeneratedPair)
{
    if (!ssh_keygen_present())
        GTEST_SKIP() << "ssh-keygen is not installed";
    auto const pair = generate_ed25519_key_pair();
    ASSERT_TRUE(pair.has_value()) << pair.error();
    EXPECT_TRUE(pair->public_key.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
    EXPECT_EQ(pair->public_key.find_first_of(" \n", 12), std::string::npos);
    EXPECT_TRUE(pair->private_key.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_TRUE(pair->private_key.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));

    test::TempFolder folder("ssh-keys");
    auto const key_file = folder.path() / "id";
    {
        std::ofstream out(key_file, std::ios::binary);
        out << pair->private_key;
    }
    std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto const [public_line, derived] = ssh_keys_run("ssh-keygen -y -P '' -f '" + key_file.string() + "' 2>&1");
    ASSERT_EQ(derived, 0) << public_line;
    EXPECT_EQ(public_line, pair->public_key + "\n");

    auto const [listing, listed] = ssh_keys_run("ssh-keygen -l -E sha256 -f '" + key_file.string() + "' 2>&1");
    ASSERT_EQ(listed, 0) << listing;
    auto const fingerprint = ssh_public_key_fingerprint(pair->public_key);
    ASSERT_TRUE(fingerprint.has_value());
    EXPECT_TRUE(listing.starts_with("256 " + *fingerprint + " ")) << listing;
    EXPECT_NE(listing.find("(ED25519)"), std::string::npos) << listing;
}

TEST(SshKeys, PrivateKeyLinesAreOpenSshWidth)
{
    auto const pair = generate_ed25519_key_pair();
    ASSERT_TRUE(pair.has_value()) << pair.error();
    std::string_view text = pair->private_key;
    text.remove_prefix(text.find('\n') + 1);
    text.remove_suffix(text.size() - text.rfind("-----END"));
    std::size_t lines = 0;
    while (!text.empty()) {
        auto const end = text.find('\n');
        ASSERT_NE(end, std::string_view::npos);
        auto const line = text.substr(0, end);
        text.remove_prefix(end + 1);
        EXPECT_TRUE(line.size() == 70 || (text.empty() && line.size() <= 70)) << line;
        ++lines;
    }
    EXPECT_GT(lines, 1u);
}

TEST(SshKeys, StoredPerNormalisedHostAndReplacedOnRegeneration)
{
    platform::MemoryCredentialStore store;
    auto const first = generate_ssh_key(store, " WWW.Git.Example. ");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(has_ssh_key(store, "git.example"));
    EXPECT_EQ(ssh_public_key(store, "git.example"), *first);
    auto const stored = store.peek(platform::kGitService, "ssh:git.example");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->starts_with("{\"public\":\"" + *first + "\",\"private\":\"-----BEGIN OPENSSH")) << *stored;

    auto const second = generate_ssh_key(store, "git.example");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_NE(*first, *second);
    EXPECT_EQ(ssh_public_key(store, "www.git.example"), *second);
    EXPECT_EQ(store.entry_count(), 1u);

    ASSERT_TRUE(delete_ssh_key(store, "GIT.EXAMPLE"));
    EXPECT_FALSE(has_ssh_key(store, "git.example"));
    EXPECT_EQ(ssh_public_key(store, "git.example"), std::nullopt);
}

TEST(SshKeys, UnusableEntriesAndHostsGiveNoPublicLine)
{
    platform::MemoryCredentialStore store;
    ASSERT_TRUE(store.set(platform::kGitService, "ssh:h.example", R"({"public":"ssh-ed25519 AAAA","private":""})"));
    EXPECT_TRUE(has_ssh_key(store, "h.example"));
    EXPECT_EQ(ssh_public_key(store, "h.example"), std::nullopt);
    ASSERT_TRUE(store.set(platform::kGitService, "ssh:h.example", R"({"public":"ssh-ed25519 AAAA"})"));
    EXPECT_EQ(ssh_public_key(store, "h.example"), std::nullopt);

    for (auto const host : { "www.", "a b", "a/b", "" }) {
        SCOPED_TRACE(host);
        EXPECT_EQ(generate_ssh_key(store, host).error(), "invalid host");
        EXPECT_EQ(delete_ssh_key(store, host).error(), "invalid host");
        EXPECT_FALSE(has_ssh_key(store, host));
        EXPECT_EQ(ssh_public_key(store, host), std::nullopt);
    }
    store.fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "no bus" });
    EXPECT_EQ(generate_ssh_key(store, "h.example").error(), "keychain unavailable: no bus");
}

} // namespace
