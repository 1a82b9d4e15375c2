/*
 * Runs tables of plain text and in-memory state through the functions that prepare a git command's
 * configuration and tidy what git prints. On the way in, leading -c pairs are split off and pairs
 * are numbered into GIT_CONFIG variables after inherited ones, while the signed-in session and the
 * relay decide which headers and URL rewrites a subcommand gets. On the way out, the relay's
 * address becomes the site again, progress lines go, and the folder of an ownership refusal is
 * picked out. Sessions and relays are made anew for each row, so no state passes between rows.
 */
#include "git/git_config.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorval::git {
namespace {

using Args = std::vector<std::string>;

struct VersionCase {
    std::string_view text;
    std::optional<GitVersion> want;
    bool config_env; // Ignored when `want` is nullopt.
};

TEST(ParseGitVersion, ReadsMajorAndMinorAndDecidesTheConfigurationRoute)
{
    // Version 2.31 is the first whose git reads configuration from GIT_CONFIG_COUNT, hence true
    // for 2.31.0 and false for 2.30.9. Both numbers are 32-bit, and an overflow gives nullopt
    // instead of wrapping. The literal with the two-byte separator is split because the hex escape
    // would otherwise swallow the digits "40" as well.
    VersionCase const cases[] = {
        { "git version 2.39.2\n", GitVersion { 2, 39 }, true },
        { "git version 2.45.1.windows.1", GitVersion { 2, 45 }, true },
        { " \tgit version 3.0  ", GitVersion { 3, 0 }, true },
        { "git version 2.31.0", GitVersion { 2, 31 }, true },
        { "git version 2.30.9", GitVersion { 2, 30 }, false },
        { "git version 1.99", GitVersion { 1, 99 }, false },
        { "git version 2x40", GitVersion { 2, 40 }, true },             // Any one separator.
        { "git version 2\xc3\xa9" "40", GitVersion { 2, 40 }, true },   // A multi-byte one too.
        { "git version 4294967295.7", GitVersion { 4294967295u, 7 }, true },
        { "git version 4294967296.7", std::nullopt, false },            // Major overflows.
        { "git version 2.4294967296", std::nullopt, false },            // Minor overflows.
        { "git version 2", std::nullopt, false },                       // Nothing after the major.
        { "git version 2.", std::nullopt, false },                      // Nothing after the separator.
        { "git version .31", std::nullopt, false },
        { "git version  2.31", std::nullopt, false },
        { "Git version 2.31", std::nullopt, false },
        { "hub version 2.45.0", std::nullopt, false },
        { "", std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const got = parse_git_version(c.text);
        EXPECT_EQ(got, c.want);
        if (got) {
            EXPECT_EQ(takes_config_from_environment(*got), c.config_env);
        }
    }
}

struct SplitCase {
    char const* name;
    Args args;
    ConfigPairs pairs;
    Args rest;
};

TEST(SplitLeadingConfigArgs, LiftsOnlyLeadingPairsWithAnEqualsSign)
{
    // Lifting stops at the first argument that does not fit, and rest keeps it with everything
    // after it, so git still sees those in order. The first "=" divides a pair: "a.b=x=y" gives
    // "a.b" and "x=y". After the subcommand -c may mean something else, as in git commit, and -C
    // changes the folder, so neither is lifted.
    SplitCase const cases[] = {
        { "two pairs", { "-c", "user.name=A", "-c", "user.email=b", "commit", "-m", "x" },
            { { "user.name", "A" }, { "user.email", "b" } }, { "commit", "-m", "x" } },
        { "a setting without '=' stops the lifting", { "-c", "a.b=1", "-c", "noequals", "push" }, { { "a.b", "1" } },
            { "-c", "noequals", "push" } },
        { "a lone -c at the end stays", { "-c", "a.b=1", "-c" }, { { "a.b", "1" } }, { "-c" } },
        { "empty value", { "-c", "a.b=", "status" }, { { "a.b", "" } }, { "status" } },
        { "value with '='", { "-c", "a.b=x=y" }, { { "a.b", "x=y" } }, {} },
        { "empty key, nothing trimmed", { "-c", "=v", "-c", " k = v ", "log" }, { { "", "v" }, { " k ", " v " } },
            { "log" } },
        { "after the subcommand never", { "status", "-c", "a.b=c" }, {}, { "status", "-c", "a.b=c" } },
        { "-C is no -c", { "-C", "a=b", "status" }, {}, { "-C", "a=b", "status" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const split = split_leading_config_args(c.args);
        EXPECT_EQ(split.pairs, c.pairs);
        EXPECT_EQ(split.rest, c.rest);
    }
}

TEST(InheritedConfigCount, ReadsAnUnsignedDecimalAndElseZero)
{
    struct Case {
        std::optional<std::string> value;
        std::uint64_t want;
    };
    // The largest 64-bit value is read as it is, and one more falls to 0 like other unreadable
    // text. A plus sign and outer blanks are accepted; a minus sign or a blank between digits is
    // not.
    Case const cases[] = {
        { std::nullopt, 0 },
        { "2", 2 },
        { " 2\n", 2 },
        { "+3", 3 },
        { "18446744073709551615", std::numeric_limits<std::uint64_t>::max() },
        { "18446744073709551616", 0 },
        { "-1", 0 },
        { "2x", 0 },
        { "x", 0 },
        { "+", 0 },
        { "", 0 },
        { "1 2", 0 },
        { "\xff", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.value_or("(absent)"));
        std::map<std::string, std::string> variables;
        if (c.value)
            variables["GIT_CONFIG_COUNT"] = *c.value;
        EXPECT_EQ(inherited_config_count(fixed_environment(variables)), c.want);
    }
}

TEST(GitConfigEnv, NumbersThePairsAfterTheInheritedOnes)
{
    struct Case {
        ConfigPairs pairs;
        std::uint64_t start;
        EnvChanges want;
    };
    // With two inherited pairs at 0 and 1, the new ones take 2 and 3 and the count becomes 2 + 2 =
    // 4. Git reads the indexes below the count, so starting at 0 would overwrite inherited
    // settings, and a count left at 2 would hide the new ones.
    Case const cases[] = {
        { { { "a.b", "1" }, { "c.d", "x=y" } }, 0,
            { { "GIT_CONFIG_KEY_0", "a.b" }, { "GIT_CONFIG_VALUE_0", "1" }, { "GIT_CONFIG_KEY_1", "c.d" },
                { "GIT_CONFIG_VALUE_1", "x=y" }, { "GIT_CONFIG_COUNT", "2" } } },
        { { { "a.b", "1" }, { "c.d", "" } }, 2,
            { { "GIT_CONFIG_KEY_2", "a.b" }, { "GIT_CONFIG_VALUE_2", "1" }, { "GIT_CONFIG_KEY_3", "c.d" },
                { "GIT_CONFIG_VALUE_3", "" }, { "GIT_CONFIG_COUNT", "4" } } },
        { {}, 5, {} }, // No pairs: the inherited count is left alone.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.start);
        EnvChanges env { { "KEPT", "1" } };
        git_config_env(env, c.pairs, c.start);
        EnvChanges want { { "KEPT", "1" } };
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(env, want);
    }
}

TEST(ConfigPairCarriesSecret, ExtraHeadersAndAuthorizationValues)
{
    struct Case {
        ConfigPair pair;
        bool want;
    };
    // Either half can decide: a key ending in extraHeader in any letter case, whatever the header,
    // or a value that starts with "authorization:" after blanks, whatever the key. The relay
    // header row counts although its value is no Authorization header.
    Case const cases[] = {
        { { "http.https://h/.extraHeader", "Authorization: Basic eDp5" }, true },
        { { "http.http://127.0.0.1:4/.EXTRAHEADER", "X-Quorval-Relay: t" }, true },
        { { "credential.helper", " authorization: bearer x" }, true },
        { { "user.name", "A" }, false },
        { { "url.http://x/.pushInsteadOf", "https://site/" }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.pair.key);
        EXPECT_EQ(config_pair_carries_secret(c.pair), c.want);
    }
}

constexpr std::string_view kSite = "https://site.example";
constexpr std::string_view kRelay = "http://127.0.0.1:4555";
ConfigPair const kBearer { "http.https://site.example.extraHeader", "Authorization: Bearer tok" };
// Git applies this to pushes alone: a push to /git/a on the site goes to /git/a on the relay,
// while a fetch keeps the site. The final slash on both sides stops the prefix from matching a
// longer host name.
ConfigPair const kInsteadOf { "url.http://127.0.0.1:4555/.pushInsteadOf", "https://site.example/" };
// The key is limited to the relay's address, so this token is not sent to the site.
ConfigPair const kRelayHeader { "http.http://127.0.0.1:4555/.extraHeader", "X-Quorval-Relay: rtok" };

TEST(RelayGitConfig, BearerForNetworkCommandsAndTheRelayForPushes)
{
    struct Case {
        char const* name;
        Args args;
        bool signed_in;
        bool relay_running;
        ConfigPairs want;
    };
    // The subcommand is the first argument that is neither an option nor the value of -C or -c: in
    // "--no-pager -c push ls-remote" the word "push" is a value, so ls-remote is found and the
    // relay pairs stay out.
    Case const cases[] = {
        { "push through the relay", { "-C", "/r", "push" }, true, true, { kBearer, kInsteadOf, kRelayHeader } },
        { "push without a relay", { "push", "origin" }, true, false, { kBearer } },
        { "fetch goes to the site itself", { "fetch", "origin" }, true, true, { kBearer } },
        { "pull", { "pull" }, true, true, { kBearer } },
        { "clone", { "clone", "https://site.example/git/a" }, true, true, { kBearer } },
        { "options and -c values are passed over", { "--no-pager", "-c", "push", "ls-remote" }, true, true, { kBearer } },
        { "local subcommand", { "status" }, true, true, {} },
        { "signed out", { "push" }, false, true, {} },
        { "no subcommand", { "-C", "/r" }, true, true, {} },
        { "an empty argument ends the search", { "", "push" }, true, true, {} },
        { "nothing", {}, true, true, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AccountSessionStore sessions;
        if (c.signed_in)
            sessions.sign_in(" tok\n", std::string(kSite) + "//");
        GitRelayState relay;
        if (c.relay_running)
            relay.publish({ std::string(kRelay), "rtok" });
        EXPECT_EQ(relay_git_config(c.args, sessions, relay), c.want);
    }
}

TEST(SessionAuthConfig, OnlyForSafeTokensAndSitesTheTokenMayTravelTo)
{
    struct Case {
        std::string_view token;
        std::string_view site;
        bool bearer;
    };
    Case const cases[] = {
        { "tok", "https://site.example", true },
        { "tok", "HTTPS://Site.Example/", true },
        { "tok", "http://127.0.0.1:8080", true },
        { "tok", "http://localhost", true },
        { "tok", "http://[::1]:3000/", true },
        { "tok", "http://site.example", false },
        { "tok", "http://localhost.evil.example", false },
        { "tok", "http://127.0.0.1.evil.example", false },
        { "tok", "http://localhost@evil.example", false },
        { "tok", "ftp://site.example", false },
        { "tok", "https://", false },
        { "a\nb", "https://site.example", false },
        { "a\rb", "https://site.example", false },
        { "tok", "https://site.example/a b", false },
        { "tok", "https://site.example/a\nb", false },
        { "tok", " https://site.example\n", true }, // Trimmed when stored.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.token) + " " + std::string(c.site));
        AccountSessionStore sessions;
        sessions.sign_in(c.token, c.site);
        GitRelayState relay;
        // The relay runs in each row, so a push gets either three pairs (bearer, pushInsteadOf and
        // relay header) or none; without a bearer pair the relay is left out too.
        relay.publish({ std::string(kRelay), "rtok" });
        auto const pair = session_auth_config(sessions);
        EXPECT_EQ(pair.has_value(), c.bearer);
        // No pair at all, also for a push through the running relay.
        EXPECT_EQ(relay_git_config({ "push" }, sessions, relay).size(), pair ? 3u : 0u);
    }
}

TEST(AccountSessionStore, SignsInTrimmedAndOutAgain)
{
    AccountSessionStore sessions;
    EXPECT_FALSE(sessions.current());
    sessions.sign_in("  tok \n", "  https://site.example/// \n");
    ASSERT_TRUE(sessions.current());
    EXPECT_EQ(sessions.current()->token, "tok");
    EXPECT_EQ(sessions.current()->site_url, "https://site.example");
    // A blank token ends the session that was there instead of leaving the old one in force.
    sessions.sign_in("   ", "https://site.example");
    EXPECT_FALSE(sessions.current());
    sessions.sign_in("tok", "https://site.example");
    sessions.sign_out();
    EXPECT_FALSE(sessions.current());
}

TEST(UnrelayText, NamesTheSiteWhereGitNamedTheRelay)
{
    struct Case {
        char const* name;
        bool signed_in;
        bool relay_running;
        std::string_view text;
        std::string_view want;
    };
    // The address is replaced up to the path, so /git/me/r.git follows the site unchanged. Both
    // names are needed, so without a session or without a relay the text comes back as it was.
    Case const cases[] = {
        { "every occurrence", true, true, "To http://127.0.0.1:4555/git/me/r.git\n ! http://127.0.0.1:4555/x",
            "To https://site.example/git/me/r.git\n ! https://site.example/x" },
        { "no relay address in the text", true, true, "To https://other.example/r", "To https://other.example/r" },
        { "signed out", false, true, "To http://127.0.0.1:4555/r", "To http://127.0.0.1:4555/r" },
        { "no relay", true, false, "To http://127.0.0.1:4555/r", "To http://127.0.0.1:4555/r" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AccountSessionStore sessions;
        if (c.signed_in)
            sessions.sign_in("tok", std::string(kSite) + "/");
        GitRelayState relay;
        if (c.relay_running)
            relay.publish({ std::string(kRelay), "rtok" });
        EXPECT_EQ(unrelay_text(c.text, sessions, relay), c.want);
    }
}

TEST(StripGitProgress, DropsProgressAndTransferSummariesKeepsTheRest)
{
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    // Git redraws a progress line with carriage returns, so of the parts between them the last one
    // that is not blank counts: "fatal: first", "fatal: second" and a blank part give "fatal:
    // second". A "remote:" prefix is ignored when looking for progress but kept on lines that
    // stay. "Total" needs more than the word to count as a summary, so "Total failure of the
    // remote" remains. Trailing blanks go, leading ones stay.
    Case const cases[] = {
        { "remote: Counting objects: 5, done.\nfatal: repository 'x' not found\n", "fatal: repository 'x' not found" },
        { "Receiving objects:  10% (1/10)\rReceiving objects: 100% (10/10), done.\n", "" },
        { "Total 3 (delta 0), reused 0 (delta 0), pack-reused 0\n", "" },
        { "Total failure of the remote\n", "Total failure of the remote" },
        { "Cloning into 'x'...\nremote: Enumerating objects: 3, done.\nerror: RPC failed\n",
            "Cloning into 'x'...\nerror: RPC failed" },
        { "remote:    Compressing objects:  50% (1/2)\nremote: error: denied  \n", "remote: error: denied" },
        { "fatal: first\rfatal: second  \r   \n", "fatal: second" },
        { "error: crlf line\r\n", "error: crlf line" },
        { "  hint: leading space kept  ", "  hint: leading space kept" },
        { "Delta compression using up to 8 threads\nUpdating files: 100% (3/3), done.\nChecking connectivity... done.",
            "" },
        { "remote:\nremote: \n", "remote:\nremote:" },
        { "\n\n\r\n", "" },
        { "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strip_git_progress(c.text), c.want);
    }
}

TEST(DubiousOwnershipDir, TheQuotedFolderOfTheRefusal)
{
    struct Case {
        std::string_view text;
        std::optional<std::string> want;
    };
    // Two things are needed: the phrase "dubious ownership" in any letter case and a closed pair
    // of single quotes around something not blank. The quotes may come before the phrase, as in
    // the "/a" row. The path is trimmed but keeps its case.
    Case const cases[] = {
        { "fatal: detected dubious ownership in repository at '/tmp/r'\nTo add an exception for this directory, call:\n"
          "\n\tgit config --global --add safe.directory /tmp/r\n",
            "/tmp/r" },
        { "fatal: detected dubious ownership in repository at 'D:/shared/repo'", "D:/shared/repo" },
        { "FATAL: DETECTED DUBIOUS OWNERSHIP IN REPOSITORY AT '  /x/y \t'", "/x/y" },
        { "'/a' has Dubious Ownership", "/a" },
        { "fatal: detected dubious ownership in repository", std::nullopt },
        { "fatal: detected dubious ownership in repository at '/open", std::nullopt },
        { "fatal: detected dubious ownership at '   '", std::nullopt },
        { "fatal: not a git repository: '/tmp/r'", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dubious_ownership_dir(c.text), c.want);
    }
}

} // namespace
} // namespace quorval::git
