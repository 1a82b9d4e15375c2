/*
 * Feeds tables of typed hosts, URLs, stored texts and HTTP answers to the git credential functions
 * and compares the exact results, error wording included. Entries are keyed by the normalised
 * host, so the tests can save under one spelling and read under another. One fixture supplies an
 * in-memory store; a second builds on it with a local HTTP server and a client that sends requests
 * for git.example there. Rows of a table run in order against the same store, so a row that needs
 * its own entry writes it first.
 */
#include "git/credentials.h"

#include "net/http_client.h"
#include "platform/credential_store.h"
#include "support/fake_http_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

using namespace quorval;
using namespace quorval::git;

namespace {

struct CredHostCase {
    std::string_view input;
    std::optional<std::string_view> want;
};

constexpr CredHostCase kCredHostCases[] = {
    { "  GitHub.COM.. ", "github.com" },
    { "www.GitHub.com", "github.com" },
    { "WWW.WWW.example", "www.example" },
    { "ÉCOLE.example", "école.example" },
    { "www.", std::nullopt },
    { " www.. ", std::nullopt },
    { "  ", std::nullopt },
    { "git hub.com", std::nullopt },
    { "git\u00a0hub.com", std::nullopt },
    { "github.com/org", std::nullopt },
};

TEST(CredentialHost, NormalisesWhatTheUserTyped)
{
    for (auto const& c : kCredHostCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(credential_host(c.input), c.want ? std::optional<std::string>(*c.want) : std::nullopt);
    }
}

// In the first row the outer blanks go, the authority ends before "/team", the user information
// and port 8443 fall away, and the rest is normalised like a typed host to git.example. The
// scp-like form and a bare host are accepted too.
constexpr CredHostCase kCredUrlHostCases[] = {
    { " https://me:pw@WWW.Git.Example:8443/team/r.git?x=1#top ", "git.example" },
    { "git@Git.Example:team/r.git", "git.example" },
    { "ssh://git@git.example:22/r", "git.example" },
    { "git.example", "git.example" },
    // The authority ends at the first "/", "?" or "#": what looks like user
    // information after it is path, query or fragment.
    { "https://evil.example/@github.com/x", "evil.example" },
    { "https://evil.example?@github.com/x", "evil.example" },
    { "https://evil.example#@github.com/x", "evil.example" },
    { "https://u@evil.example/a@github.com", "evil.example" },
    // Texts that URL readers split differently name no host.
    { "https://evil.example\\@github.com/x", std::nullopt },
    { "https://a@evil.example@github.com/x", std::nullopt },
    { "https://github.com\x01/x", std::nullopt },
    { "https://", std::nullopt },
    { "https://user@/x", std::nullopt },
};

TEST(CredentialHost, UrlsGiveTheHostOfTheirAuthority)
{
    for (auto const& c : kCredUrlHostCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(host_of_url(c.input), c.want ? std::optional<std::string>(*c.want) : std::nullopt);
    }
}

class CredentialStoreTest : public ::testing::Test {
protected:
    // Reads the raw stored text instead of going through load_git_credential, so a writer and a
    // reader that agree on a wrong format would still be caught.
    std::optional<std::string> entry(std::string_view name) const { return store.peek(platform::kGitService, name); }

    platform::MemoryCredentialStore store;
};

TEST_F(CredentialStoreTest, TokensAreStoredTrimmedUnderTheNormalisedHost)
{
    ASSERT_TRUE(store_git_credential(store, " WWW.Git.Example. ", "  ", " tok "));
    EXPECT_EQ(entry("git.example"), std::optional<std::string>(R"({"username":"git","token":"tok"})"));
    EXPECT_TRUE(has_git_credential(store, "git.example"));
    EXPECT_EQ(load_git_credential(store, "GIT.example"), (StoredCred { "git", "tok" }));

    ASSERT_TRUE(store_git_credential(store, "git.example", " me ", "second"));
    EXPECT_EQ(load_git_credential(store, "www.git.example"), (StoredCred { "me", "second" }));

    ASSERT_TRUE(delete_git_credential(store, "git.example."));
    EXPECT_FALSE(has_git_credential(store, "git.example"));
    EXPECT_EQ(store.entry_count(), 0u);
}

struct CredStoreRefusalCase {
    std::string_view host;
    std::string_view username;
    std::string_view token;
    std::string_view want;
};

constexpr CredStoreRefusalCase kCredStoreRefusals[] = {
    { "www.", "u", "t", "invalid host" },
    { "a b", "u", "t", "invalid host" },
    { "a/b", "u", "t", "invalid host" },
    { "h", "u", " \t ", "token is empty" },
    { "h", "u", "to\nken", "credential contains invalid characters" },
    { "h", "u", "to\rken", "credential contains invalid characters" },
    { "h", "u\nv", "token", "credential contains invalid characters" },
};

TEST_F(CredentialStoreTest, RefusalsWriteNothing)
{
    for (auto const& c : kCredStoreRefusals) {
        SCOPED_TRACE(std::string(c.host) + "|" + std::string(c.username) + "|" + std::string(c.token));
        auto const stored = store_git_credential(store, c.host, c.username, c.token);
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error(), c.want);
    }
    // Read before the delete and the lookup below, so the zero speaks for the refused saves alone:
    // their checks finish before the store is touched.
    EXPECT_EQ(store.call_count(), 0u);
    EXPECT_EQ(delete_git_credential(store, "www.").error(), "invalid host");
    EXPECT_FALSE(has_git_credential(store, "a b"));
}

TEST_F(CredentialStoreTest, ValuesThatAreNotCredentialsReadAsNone)
{
    // Plain non-JSON, a missing token, an empty token and a wrong member type read as no
    // credential, yet has_git_credential stays true because it reports that an entry exists, not
    // that it can be used.
    constexpr std::string_view kStored[] = { "not json", R"({"username":"u"})", R"({"username":"u","token":""})",
        R"({"username":5,"token":"t"})" };
    for (auto const text : kStored) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(store.set(platform::kGitService, "h.example", text));
        EXPECT_EQ(load_git_credential(store, "h.example"), std::nullopt);
        EXPECT_TRUE(has_git_credential(store, "h.example"));
    }
    ASSERT_TRUE(store.set(platform::kGitService, "h.example", R"({"username":"","token":"t"})"));
    EXPECT_EQ(load_git_credential(store, "h.example"), (StoredCred { "git", "t" }));
    // From here the store fails although a usable entry is in it, and both functions answer as if
    // there were none. This has to come last, since the set calls above must succeed.
    store.fail_with(platform::StoreError { platform::StoreError::Kind::Failed, "locked" });
    EXPECT_EQ(load_git_credential(store, "h.example"), std::nullopt);
    EXPECT_FALSE(has_git_credential(store, "h.example"));
}

struct CredConfigCase {
    std::string_view stored; // The StoredCred text under "git.example".
    std::string_view url;
    std::string_view want; // The configuration pair; empty for no arguments.
};

constexpr CredConfigCase kCredConfigCases[] = {
    // "u:t" in base64. The key keeps the authority as written, lower-cased.
    { R"({"username":"u","token":"t"})", "https://x@WWW.Git.Example:8443/r.git",
        "http.https://www.git.example:8443/.extraHeader=Authorization: Basic dTp0" },
    { R"({"username":"","token":"t"})", "https://git.example/r", "http.https://git.example/.extraHeader=Authorization: Basic Z2l0OnQ=" },
    // The token never goes to the host named after a "/".
    { R"({"username":"u","token":"t"})", "https://evil.example/@git.example/r", "" },
    { R"({"username":"u:v","token":"t"})", "https://git.example/r", "" },
    { R"({"username":"u v","token":"t"})", "https://git.example/r", "" },
    { R"({"username":"u","token":"t t"})", "https://git.example/r", "" },
    { R"({"username":"u","token":"t"})", "https://other.example/r", "" },
};

TEST_F(CredentialStoreTest, CloneConfigurationCarriesTheTokenOnlyToItsHost)
{
    for (auto const& c : kCredConfigCases) {
        SCOPED_TRACE(std::string(c.stored) + " " + std::string(c.url));
        ASSERT_TRUE(store.set(platform::kGitService, "git.example", c.stored));
        auto const args = https_credential_config(store, c.url);
        if (c.want.empty()) {
            EXPECT_TRUE(args.empty());
            continue;
        }
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args[0], "-c");
        EXPECT_EQ(args[1], c.want);
    }
}

// The check against a loopback site standing in for an https host.
class CredentialCheckTest : public CredentialStoreTest {
protected:
    // The client is built in the body rather than as a plain member because its options need the
    // server's address. The override leaves the checked URL as https, which test_git_credential
    // insists on, while the traffic goes to the loopback server.
    CredentialCheckTest()
    {
        auto options = credential_test_client_options();
        options.origin_overrides.push_back({ "https://git.example", server.base_url() });
        client.emplace(options);
        EXPECT_TRUE(store_git_credential(store, "git.example", "", "tok"));
    }

    Result<CredentialTestResult> check(std::string_view host, std::string_view url)
    {
        return test_git_credential(store, *client, host, url);
    }

    quorval::testing::FakeHttpServer server;
    std::optional<net::HttpClient> client;
};

struct CredStatusCase {
    int status;
    bool ok;
    std::string_view message;
};

constexpr CredStatusCase kCredStatusCases[] = {
    { 200, true, "authenticated" },
    { 204, true, "authenticated" },
    { 401, false, "authentication failed \u2014 check the token and that it has repository read/write scope" },
    { 403, false, "authentication failed \u2014 check the token and that it has repository read/write scope" },
    { 404, false, "not found \u2014 the token may lack access to this repository, or the URL is wrong" },
    { 302, false, "unexpected response from server (HTTP 302)" },
    { 500, false, "unexpected response from server (HTTP 500)" },
};

TEST_F(CredentialCheckTest, TheAnswersStatusIsTheVerdict)
{
    for (auto const& c : kCredStatusCases) {
        SCOPED_TRACE(c.status);
        server.route("GET", "/team/r.git/info/refs", [&](httplib::Request const&, httplib::Response& response) {
            response.status = c.status;
            // The redirect points to another host. A wanted status of 302 holds only if the client
            // hands the answer back instead of following it, so the Authorization header is not
            // carried on.
            if (c.status == 302)
                response.set_header("Location", "https://elsewhere.example/");
            response.set_content("body", "text/plain");
        });
        // The blanks, the user information and the trailing slashes must go before the path is
        // extended; with the slashes left on, the request would be for /team/r.git///info/refs and
        // miss the route.
        auto const result = check("WWW.Git.Example", " https://u@git.example/team/r.git// ");
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, (CredentialTestResult { c.ok, static_cast<std::uint16_t>(c.status), std::string(c.message) }));
    }
    auto const requests = server.requests();
    // Seven rows, seven requests: no answer leads to a retry or a second request, not even the 500
    // or the redirect.
    ASSERT_EQ(requests.size(), std::size(kCredStatusCases));
    EXPECT_EQ(requests[0].query, "service=git-upload-pack");
    EXPECT_EQ(requests[0].header("Authorization"), "Basic Z2l0OnRvaw=="); // "git:tok"
    EXPECT_EQ(requests[0].header("User-Agent"), "git/2.40 (orvantis)");
}

struct CredCheckRefusalCase {
    std::string_view host;
    std::string_view url;
    std::string_view want;
};

constexpr CredCheckRefusalCase kCredCheckRefusals[] = {
    { "a b", "https://git.example/r", "invalid host" },
    { "git.example", " \t", "repo URL is empty" },
    { "git.example", "http://git.example/r", "validation requires an https:// URL" },
    { "git.example", "HTTPS://git.example/r", "validation requires an https:// URL" },
    { "git.example", "https://", "repo URL host does not match the credential host" },
    { "git.example", "https://evil.example/@git.example/r", "repo URL host does not match the credential host" },
    { "git.example", "https://evil.example\\@git.example/r", "repo URL host does not match the credential host" },
};

TEST_F(CredentialCheckTest, RefusalsSendNothing)
{
    for (auto const& c : kCredCheckRefusals) {
        SCOPED_TRACE(std::string(c.host) + " " + std::string(c.url));
        auto const result = check(c.host, c.url);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want);
    }
    EXPECT_EQ(check("other.example", "https://other.example/r"),
        (CredentialTestResult { false, 0, "no stored credential for this host" }));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CredentialCheckTest, ANetworkFailureIsNamed)
{
    auto options = credential_test_client_options();
    // The test counts on nothing listening on port 1 of the loopback address. Failing to connect
    // is an error, unlike an HTTP 500, which is an answer and so a verdict.
    options.origin_overrides.push_back({ "https://git.example", "http://127.0.0.1:1" });
    auto const result = test_git_credential(store, net::HttpClient(options), "git.example", "https://git.example/r");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("network error: ")) << result.error();
}

} // namespace
