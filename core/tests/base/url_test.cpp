#include <gtest/gtest.h>

#include "base/url.h"

using namespace quorval;

namespace {

struct UrlCase {
    std::string_view text;
    bool valid;
    std::string_view scheme;
    std::optional<std::string_view> host;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

UrlCase const kUrlCases[] = {
    { "orvantis://widget?route=x", true, "orvantis", "widget", "", "route=x", std::nullopt },
    { "orvantis:///import?url=a", true, "orvantis", std::nullopt, "/import", "url=a", std::nullopt },
    { "ORVANTIS://OAuth/quorval/?a#b", true, "orvantis", "oauth", "/quorval/", "a", "b" },
    { "https://user@Example.org:8443/p/q?x=1", true, "https", "example.org", "/p/q", "x=1", std::nullopt },
    { "orvantis://excalidraw-lib#addLibrary=x", true, "orvantis", "excalidraw-lib", "", std::nullopt, "addLibrary=x" },
    { "about:blank", true, "about", std::nullopt, "blank", std::nullopt, std::nullopt },
    { "http://[::1]:80/", true, "http", "[::1]", "/", std::nullopt, std::nullopt },
    { "no scheme", false, "", std::nullopt, "", std::nullopt, std::nullopt },
    { "/just/a/path", false, "", std::nullopt, "", std::nullopt, std::nullopt },
    { "1http://x", false, "", std::nullopt, "", std::nullopt, std::nullopt },
    { "http://x:99999/", false, "", std::nullopt, "", std::nullopt, std::nullopt },
    { "", false, "", std::nullopt, "", std::nullopt, std::nullopt },
};

TEST(Url, SplitsUrlsIntoTheirParts)
{
    for (auto const& c : kUrlCases) {
        SCOPED_TRACE(c.text);
        auto const url = Url::parse(c.text);
        ASSERT_EQ(url.has_value(), c.valid);
        if (!url)
            continue;
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host ? std::optional<std::string>(*c.host) : std::nullopt);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->query, c.query ? std::optional<std::string>(*c.query) : std::nullopt);
        EXPECT_EQ(url->fragment, c.fragment ? std::optional<std::string>(*c.fragment) : std::nullopt);
    }
}

TEST(Url, ReadsFormPairsWithDecoding)
{
    auto const pairs = form_pairs("url=https%3A%2F%2Farxiv.org%2Fabs%2F1&flag&a=b+c&&x=%zz&=v");
    std::vector<std::pair<std::string, std::string>> const want = {
        { "url", "https://arxiv.org/abs/1" },
        { "flag", "" },
        { "a", "b c" },
        { "x", "%zz" },
        { "", "v" },
    };
    EXPECT_EQ(pairs, want);
    EXPECT_EQ(percent_decode("a+b%20c%"), "a+b c%");
}

TEST(Url, FormEncodingKeepsOnlyTheSafeBytes)
{
    EXPECT_EQ(form_urlencode("10.1000/a b"), "10.1000%2Fa+b");
    EXPECT_EQ(form_urlencode("*-._AZaz09~&=+%"), "*-._AZaz09%7E%26%3D%2B%25");
    EXPECT_EQ(form_urlencode("é"), "%C3%A9");
    EXPECT_EQ(form_query({ { "search", "arXiv:2301.01234" }, { "per-page", "5" } }), "search=arXiv%3A2301.01234&per-page=5");
    EXPECT_EQ(form_query({}), "");
    // Encoding and the form reader agree.
    std::string const odd = "a b&c=d/é+%";
    EXPECT_EQ(form_pairs(form_query({ { "q", odd } })).at(0).second, odd);
}

} // namespace

TEST(Url, LogFormDropsUserInformationQueryAndFragment)
{
    struct Case {
        std::string_view url;
        std::string_view logged;
    };
    constexpr Case kCases[] = {
        { "https://example.org/paper.pdf", "https://example.org/paper.pdf" },
        { "https://me:hunter2@example.org/p?token=abc#part", "https://example.org/p" },
        { "http://me:p@ss@example.org:8080/", "http://example.org:8080/" }, // The last "@" ends the user part.
        { "https://me@example.org", "https://example.org" },
        { "https://me:pw@example.org\\p", "https://example.org\\p" },
        { "https://example.org/a@b/c", "https://example.org/a@b/c" }, // An "@" in the path stays.
        { "https://example.org?next=//me:pw@x", "https://example.org" },
        { "not a url?secret", "not a url" },
        { "", "" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_for_log(c.url), c.logged);
    }
}
