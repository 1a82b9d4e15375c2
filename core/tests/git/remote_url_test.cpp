#include "git/remote_url.h"

#include <gtest/gtest.h>

using quorval::git::redact_url_credentials;

namespace {

struct RedactCase {
    std::string_view input;
    std::string_view want;
};

constexpr RedactCase kRedactCases[] = {
    { "https://me:secret@example.org/team/repo.git", "https://example.org/team/repo.git" },
    // A token as the bare user name of a web address is a secret too.
    { "https://ghp_token@example.org/r.git", "https://example.org/r.git" },
    { "HTTP://u:p@host:8080/r", "HTTP://host:8080/r" },
    // The last "@" ends the user information: a password may hold an "@".
    { "https://me:p@ss@host/r", "https://host/r" },
    { "ssh://git:pw@host/r.git", "ssh://host/r.git" },
    // A user name alone says nothing secret outside the web.
    { "ssh://git@host/r.git", "ssh://git@host/r.git" },
    { "git@host:team/r.git", "git@host:team/r.git" },
    // An "@" in the path is not user information.
    { "https://host/users/@me/r", "https://host/users/@me/r" },
    { "/srv/git/r.git", "/srv/git/r.git" },
    { "", "" },
    // Git's messages quote the address; every address in the text is cleaned.
    { "fatal: unable to access 'https://a:b@h1/r/': 403\nalso http://c:d@h2",
        "fatal: unable to access 'https://h1/r/': 403\nalso http://h2" },
    { "no scheme ://u:p@host", "no scheme ://u:p@host" },
};

TEST(RedactUrlCredentials, RemovesPasswordsAndWebUserNamesOnly)
{
    for (auto const& c : kRedactCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(redact_url_credentials(c.input), c.want);
    }
}

} // namespace
