// The updater's pure parts: version order, the manifest reader, the date
// text the front end is sent, the endpoint template and installer names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/system/updater_facility.h"
#include "commands/system/updater_manifest.h"

namespace quorval {
namespace {

TEST(UpdaterVersions, FollowSemVerPrecedence)
{
    // Each is older than the next.
    std::vector<std::string> const ascending { "0.9.99", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "v1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "1.10.0", "2.0.0" };
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
        auto const a = SemVer::parse(ascending[i]);
        auto const b = SemVer::parse(ascending[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(*a, *b);
        EXPECT_GT(*b, *a);
    }
    EXPECT_EQ(SemVer::parse("1.0.0+build.5").value(), SemVer::parse("v1.0.0").value());
    for (auto const* bad : { "", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0+", "vv1.0.0",
             "1.0.x", "18446744073709551616.0.0" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(SemVer::parse(bad).has_value());
    }
}

TEST(UpdaterDates, AreWrittenInTheFrontEndsForm)
{
    struct Case {
        std::string rfc3339;
        std::string text; // Empty: refused.
    };
    std::vector<Case> const cases {
        { "2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00" },
        { "2025-03-01T19:05:07.250Z", "2025-03-01 19:05:07.25 +00:00:00" },
        { "2024-02-29T00:00:00.000000001+05:30", "2024-02-29 0:00:00.000000001 +05:30:00" },
        { "2024-12-31t23:59:59.1234567891-08:00", "2024-12-31 23:59:59.123456789 -08:00:00" },
        { "2025-03-01T09:05:00-00:00", "2025-03-01 9:05:00.0 +00:00:00" },
        { "2025-02-29T09:05:00Z", "" },
        { "2025-03-01T24:00:00Z", "" },
        { "2025-03-01T09:05:00", "" },
        { "2025-03-01T09:05:00.Z", "" },
        { "2025-03-01", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.rfc3339);
        auto const text = update_date_text(c.rfc3339);
        EXPECT_EQ(text.value_or(""), c.text);
    }
}

TEST(UpdaterManifests, ReadTheReleaseOfThisPlatform)
{
    auto const read = read_update_manifest(
        R"({"version":"v2.0.1","notes":"New","pub_date":"2025-03-01T09:05:00Z","platforms":{)"
        R"("windows-x86_64":{"url":"https://e/w.exe","signature":"w"},)"
        R"("linux-x86_64":{"url":"https://e/q.AppImage","signature":"c2ln"}}})");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->version, "v2.0.1");
    EXPECT_EQ(read->notes, "New");
    EXPECT_EQ(read->date, "2025-03-01 9:05:00.0 +00:00:00");
    EXPECT_EQ(read->url, "https://e/q.AppImage");
    EXPECT_EQ(read->signature, "c2ln");
    auto const bare = read_update_manifest(R"({"version":"2.0.1","notes":null,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
    ASSERT_TRUE(bare.has_value()) << bare.error();
    EXPECT_FALSE(bare->notes || bare->date);

    struct Case {
        std::string text;
        std::string error;
    };
    std::vector<Case> const cases {
        { "", "the manifest is not JSON: " },
        { "[]", "the manifest is not a JSON object" },
        { R"({"platforms":{}})", "the manifest's top level has no \"version\"" },
        { R"({"version":"2.0","platforms":{}})", "\"2.0\" is not a SemVer version" },
        { R"({"version":"2.0.0","notes":1,"platforms":{}})", "the manifest's \"notes\" is not a string" },
        { R"({"version":"2.0.0","pub_date":"today","platforms":{}})", "\"today\" is not an RFC 3339 date-time" },
        { R"({"version":"2.0.0"})", "the manifest has no \"platforms\" object" },
        { R"({"version":"2.0.0","platforms":{"darwin-aarch64":{}}})", "the manifest offers no release for linux-x86_64" },
        { R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"u"}}})", "the manifest's linux-x86_64 has no \"signature\"" },
        { R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":5,"signature":"s"}}})",
            "the manifest's linux-x86_64 \"url\" is not a string" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const manifest = read_update_manifest(c.text);
        ASSERT_FALSE(manifest.has_value());
        EXPECT_TRUE(manifest.error().starts_with(c.error)) << manifest.error();
    }
}

TEST(UpdaterNames, ExpandTheEndpointAndNameTheInstaller)
{
    EXPECT_EQ(expand_update_endpoint("https://u/{{target}}-{{arch}}/{{current_version}}/{{current_version}}/{{channel}}", "1.2.3"),
        "https://u/linux-x86_64/1.2.3/1.2.3/{{channel}}");
    struct Case {
        std::string url;
        std::string name;
    };
    std::vector<Case> const cases {
        { "https://dl.example.org/r/Quorval_2.0.1_amd64.AppImage?token=a/b#x", "Quorval_2.0.1_amd64.AppImage" },
        { "https://dl.example.org/r/", "installer-2.0.1-linux-x86_64" },
        { "https://dl.example.org", "installer-2.0.1-linux-x86_64" },
        { "not a url", "installer-2.0.1-linux-x86_64" },
        { "https://dl.example.org/a:b%3F\"x\"*<y>|z\\.AppImage", "a_b%3F_x___y__z_.AppImage" },
        { "https://dl.example.org/r/....", "update-installer" },
        { "https://dl.example.org/r/..q.AppImage.", "q.AppImage" },
        // What the address reader refuses (blanks, control characters) falls back.
        { "https://dl.example.org/ q.AppImage", "installer-2.0.1-linux-x86_64" },
        // Cut after the trim: the 180th character may be a dot.
        { "https://dl.example.org/" + std::string(179, 'a') + "..b", std::string(179, 'a') + "." },
        { "https://dl.example.org/" + std::string(100, 'a') + std::string(100, 'b'),
            std::string(100, 'a') + std::string(80, 'b') },
        { "https://dl.example.org/" + std::string(170, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
            std::string(170, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(installer_file_name("2.0.1", c.url), c.name);
    }
}

TEST(UpdaterKeys, TheOverrideCountsOnlyForReleasesOnThisComputer)
{
    UpdaterSettings settings;
    settings.pubkey = "built-in";
    settings.env = fixed_environment({ { "QUORVAL_UPDATER_PUBKEY", "test" } });
    struct Case {
        std::string endpoint;
        std::string installer;
        std::string key;
    };
    std::vector<Case> const cases {
        { "http://127.0.0.1:8080/latest.json", "http://localhost:8080/q.AppImage", "test" },
        { "http://[::1]/latest.json", "http://127.0.0.2/q.AppImage", "test" },
        { "https://orvantis.app/latest.json", "http://127.0.0.1/q.AppImage", "built-in" },
        { "http://127.0.0.1/latest.json", "https://dl.example.org/q.AppImage", "built-in" },
        { "http://127.1/latest.json", "http://127.0.0.1/q.AppImage", "built-in" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.installer);
        EXPECT_EQ(updater_key_for(settings, c.endpoint, c.installer), c.key);
    }
    settings.env = fixed_environment({});
    EXPECT_EQ(updater_key_for(settings, cases[0].endpoint, cases[0].installer), "built-in");
    // Without a key nothing verifies.
    EXPECT_EQ(verify_installer_signature("bytes", "c2ln", "").error(),
        "bad updater pubkey: no update signing key is built into this program");
    EXPECT_TRUE(verify_installer_signature("bytes", "c2ln", "%").error().starts_with("invalid pubkey base64: "));
    EXPECT_TRUE(verify_installer_signature("bytes", "c2ln", "/w==").error().starts_with("invalid pubkey utf8: "));
    EXPECT_TRUE(verify_installer_signature("bytes", "c2ln", "a2V5").error().starts_with("bad updater pubkey: "));
}

} // namespace
} // namespace quorval
