#include "git/relay_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorval::git {
namespace {

TEST(RelayPath, ForwardsOnlySmartHttpEndpointsOfOneRepository)
{
    struct Case {
        std::string_view path;
        bool relayable;
    };
    constexpr Case kCases[] = {
        { "/git/notes.git/info/refs", true },
        { "/git/notes.git/git-receive-pack", true },
        { "/git/notes.git/git-upload-pack", true },
        { "/notes.git/info/refs", true },
        { "/git/.git/git-receive-pack", true },
        { "/git/notes.git/info/refs/", false },
        { "/git/notes.git/HEAD", false },
        { "/git/notes.git/objects/info/packs", false },
        { "/git/notes.git", false },
        { "/api/session", false },
        { "/git/notes/git-receive-pack", false },          // Repository segment without ".git".
        { "/git/a.git/b.git/git-receive-pack", false },    // Two repositories.
        { "/git/notes.git/x/git-receive-pack", false },    // Something between repository and endpoint.
        { "/git/../admin.git/info/refs", false },
        { "/git/./notes.git/info/refs", false },
        { "/git//notes.git/info/refs", false },
        { "/git/%2e%2e/notes.git/info/refs", false },
        { "/git/%2E%2E/notes.git/info/refs", false },
        { "/git/a%2fb.git/info/refs", false },
        { "/git/a%2Fb.git/info/refs", false },
        { "/git/a%5cb.git/info/refs", false },
        { "/git/notes%2egit/info/refs", false },
        { "/git/notes.git%/info/refs", false },
        { "/git/a\\b.git/info/refs", false },
        { "/git/a b.git/info/refs", false },
        { "git/notes.git/info/refs", false },
        { "", false },
        { "/", false },
        { "/info/refs", false },
        { "/git-receive-pack", false },
        { "/git/caf%C3%A9.git/info/refs", true }, // Other escapes are the site's business.
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_relayable_git_path(c.path), c.relayable);
    }
    EXPECT_FALSE(is_relayable_git_path(std::string_view("/git/a\0b.git/info/refs", 22)));
}

TEST(RelayPath, RepositorySegmentOfAPush)
{
    struct Case {
        std::string_view path;
        std::optional<std::string_view> repository;
    };
    Case const cases[] = {
        { "/git/notes.git/git-receive-pack", "notes.git" },
        { "/git/.git/git-receive-pack", ".git" },
        { "/notes.git/git-receive-pack", "notes.git" },
        { "/git/notes/git-receive-pack", std::nullopt },
        { "/git/notes.git/info/refs", std::nullopt },
        { "/git/notes.git/git-receive-pack/", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(push_repository_segment(c.path), c.repository);
    }
}

TEST(RelayToken, MatchesOnlyTheWholeToken)
{
    constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::optional<std::string_view> presented;
        bool matches;
    };
    Case const cases[] = {
        { kToken, true },
        { "0123456789abcdef0123456789abcdee", false }, // Last character differs.
        { "1123456789abcdef0123456789abcdef", false }, // First character differs.
        { "0123456789abcdef0123456789abcde", false },  // A prefix.
        { "0123456789abcdef0123456789abcdef0", false }, // One more.
        { "", false },
        { std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.presented.value_or("(missing)"));
        EXPECT_EQ(relay_token_matches(c.presented, kToken), c.matches);
    }
    EXPECT_FALSE(relay_token_matches("", "")) << "an empty token admits nobody";
}

TEST(RelayAddresses, AreJoinedFromTheSiteBase)
{
    EXPECT_EQ(relay_site_base("https://q.example//"), "https://q.example");
    EXPECT_EQ(relay_ordinary_target("https://q.example", "/git/n.git/info/refs", "service=git-receive-pack"),
        "https://q.example/git/n.git/info/refs?service=git-receive-pack");
    EXPECT_EQ(relay_ordinary_target("https://q.example", "", ""), "https://q.example/");
    EXPECT_EQ(relay_upload_base("https://q.example", "n.git"), "https://q.example/git/n.git/uploads");
    EXPECT_EQ(relay_final_push_url("https://q.example", "n.git", "id-1", 1'048'577),
        "https://q.example/git/n.git/git-receive-pack?upload=id-1&size=1048577");
}

} // namespace
} // namespace quorval::git
