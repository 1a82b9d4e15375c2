#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/credential_store.h"
#include "tests/support/command_fixture.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

class GitCredentialCommandsTest : public test::CommandFixture {
protected:
    GitCredentialCommandsTest() { bind(test::make_test_services(runtime, store)); }

    std::pair<bool, Json> call(std::string const& command, Json args) { return CommandFixture::call(command, std::move(args)); }

    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
};

constexpr std::string_view kFingerprint = "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO+/";

TEST_F(GitCredentialCommandsTest, HostSpellingsNameOneEntry)
{
    EXPECT_EQ(call("git_credential_set", { { "host", " WWW.Git.Example. " }, { "username", " " }, { "token", " t " } }),
        answer(nullptr));
    EXPECT_EQ(store->peek(platform::kGitService, "git.example"),
        std::optional<std::string>(R"({"username":"git","token":"t"})"));
    for (auto const* host : { "git.example", "GIT.EXAMPLE", "www.git.example", "git.example.." }) {
        SCOPED_TRACE(host);
        EXPECT_EQ(call("git_credential_has", { { "host", host } }), answer(true));
    }
    for (auto const* host : { "www.", "", "git example", "git.example/x" }) {
        SCOPED_TRACE(host);
        EXPECT_EQ(call("git_credential_has", { { "host", host } }), answer(false));
        EXPECT_EQ(call("git_credential_delete", { { "host", host } }), failure("invalid host"));
        EXPECT_EQ(call("git_credential_set", { { "host", host }, { "username", "u" }, { "token", "t" } }),
            failure("invalid host"));
        EXPECT_EQ(call("git_ssh_generate", { { "host", host } }), failure("invalid host"));
        EXPECT_EQ(call("git_ssh_delete", { { "host", host } }), failure("invalid host"));
        EXPECT_EQ(call("git_ssh_has", { { "host", host } }), answer(false));
        EXPECT_EQ(call("git_ssh_public", { { "host", host } }), answer(nullptr));
    }
    EXPECT_EQ(call("git_credential_set", { { "host", "h" }, { "username", "u" }, { "token", "  " } }),
        failure("token is empty"));
    EXPECT_EQ(call("git_credential_set", { { "host", "h" }, { "username", "u" }, { "token", "a\nb" } }),
        failure("credential contains invalid characters"));
    EXPECT_EQ(call("git_credential_delete", { { "host", "Git.Example" } }), answer(nullptr));
    EXPECT_EQ(store->entry_count(), 0u);
}

TEST_F(GitCredentialCommandsTest, KeyPairsAreGeneratedShownAndReplaced)
{
    auto const [made, first] = call("git_ssh_generate", { { "host", "Git.Example" } });
    ASSERT_TRUE(made) << first;
    ASSERT_TRUE(first.is_string());
    EXPECT_TRUE(first.get<std::string>().starts_with("ssh-ed25519 "));
    EXPECT_EQ(call("git_ssh_public", { { "host", "www.git.example" } }), answer(first));
    auto const [again, second] = call("git_ssh_generate", { { "host", "git.example" } });
    ASSERT_TRUE(again) << second;
    EXPECT_NE(first, second);
    EXPECT_EQ(call("git_ssh_public", { { "host", "git.example" } }), answer(second));
    EXPECT_EQ(call("git_ssh_has", { { "host", "GIT.example." } }), answer(true));
    EXPECT_EQ(call("git_ssh_delete", { { "host", "git.example" } }), answer(nullptr));
    EXPECT_EQ(call("git_ssh_has", { { "host", "git.example" } }), answer(false));
    EXPECT_EQ(call("git_ssh_public", { { "host", "git.example" } }), answer(nullptr));
}

TEST_F(GitCredentialCommandsTest, TrustedHostsAreListedAndPinnedHostsRefused)
{
    EXPECT_EQ(call("git_ssh_known_hosts", Json::object()), answer(Json::array()));
    EXPECT_EQ(call("git_ssh_trust_host", { { "host", " Zeta.Example.. " }, { "keyType", "ssh-ed25519" },
                                              { "fingerprint", kFingerprint } }),
        answer(nullptr));
    EXPECT_EQ(call("git_ssh_trust_host", { { "host", "alpha.example" }, { "keyType", "ssh-rsa" },
                                              { "fingerprint", kFingerprint } }),
        answer(nullptr));
    EXPECT_EQ(call("git_ssh_trust_host", { { "host", "GitHub.com." }, { "keyType", "t" }, { "fingerprint", kFingerprint } }),
        failure("github.com uses GitHub's published host keys"));
    EXPECT_EQ(call("git_ssh_trust_host", { { "host", "a/b" }, { "keyType", "t" }, { "fingerprint", kFingerprint } }),
        failure("invalid host 'a/b'"));
    EXPECT_EQ(call("git_ssh_trust_host", { { "host", "h" }, { "keyType", "t" }, { "fingerprint", "SHA256:x" } }),
        failure("invalid fingerprint 'SHA256:x'"));

    auto const listed = Json::parse(R"([
        {"host": "alpha.example", "keyType": "ssh-rsa", "fingerprint": "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO+/"},
        {"host": "zeta.example", "keyType": "ssh-ed25519", "fingerprint": "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO+/"}])");
    EXPECT_EQ(call("git_ssh_known_hosts", Json::object()), answer(listed));

    EXPECT_EQ(call("git_ssh_host_key_check", { { "repoUrl", "git@Zeta.Example:r.git" } }),
        answer(Json::parse(R"({"host": "zeta.example", "trust": "trusted", "key": {"host": "zeta.example",
            "keyType": "ssh-ed25519", "fingerprint": "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO+/"}})")));
    EXPECT_EQ(call("git_ssh_host_key_check", { { "repoUrl", "ssh://git@ssh.github.com:443/o/r" } }),
        answer(Json::parse(R"({"host": "ssh.github.com", "trust": "pinned", "key": null})")));
    EXPECT_EQ(call("git_ssh_host_key_check", { { "repoUrl", "https://zeta.example/r" } }),
        failure("not an SSH remote URL"));

    EXPECT_EQ(call("git_ssh_forget_host", { { "host", "ZETA.example" } }), answer(nullptr));
    EXPECT_EQ(call("git_ssh_forget_host", { { "host", "never.example" } }), answer(nullptr));
    EXPECT_EQ(call("git_ssh_known_hosts", Json::object()), answer(Json::array({ listed[0] })));
    EXPECT_EQ(call("git_ssh_host_key_check", { { "repoUrl", "git@zeta.example:r.git" } }),
        failure("desktop git checks SSH host keys with the system ssh"));
}

TEST_F(GitCredentialCommandsTest, TheCredentialCheckRefusesBeforeAnyRequest)
{
    ASSERT_EQ(call("git_credential_set", { { "host", "git.example" }, { "username", "u" }, { "token", "t" } }),
        answer(nullptr));
    EXPECT_EQ(call("git_credential_test", { { "host", "git.example" }, { "repoUrl", "http://git.example/r" } }),
        failure("validation requires an https:// URL"));
    EXPECT_EQ(call("git_credential_test", { { "host", "git.example" }, { "repoUrl", "  " } }),
        failure("repo URL is empty"));
    EXPECT_EQ(call("git_credential_test", { { "host", "" }, { "repoUrl", "https://git.example/r" } }),
        failure("invalid host"));
    EXPECT_EQ(call("git_credential_test",
                  { { "host", "git.example" }, { "repoUrl", "https://evil.example/@git.example/r" } }),
        failure("repo URL host does not match the credential host"));
    EXPECT_EQ(call("git_credential_test", { { "host", "other.example" }, { "repoUrl", "https://other.example/r" } }),
        answer(Json::parse(R"({"ok": false, "status": 0, "message": "no stored credential for this host"})")));
}

TEST_F(GitCredentialCommandsTest, ArgumentsThatAreNotStringsAreRefused)
{
    EXPECT_EQ(call("git_credential_set", { { "host", "h" }, { "username", "u" } }),
        failure("invalid args `token` for command `git_credential_set`: command git_credential_set missing required key token"));
    EXPECT_EQ(call("git_ssh_trust_host", { { "host", "h" }, { "keyType", 1 }, { "fingerprint", "f" } }),
        failure("invalid args `keyType` for command `git_ssh_trust_host`: invalid type: integer `1`, expected a string"));
    EXPECT_EQ(store->call_count(), 0u);
}

} // namespace
