#include <gtest/gtest.h>

#include "base/env.h"
#include "net/service_urls.h"

using namespace quorval::net;

namespace {

class ServiceUrlTable : public ::testing::Test {
protected:
    ServiceUrls urls;
};

TEST_F(ServiceUrlTable, EveryServiceHasADefaultAndANameThatFindsItAgain)
{
    // Every entry of the table, so a service added later is covered too.
    for (std::size_t index = 0; index < kServiceCount; ++index) {
        auto const service = static_cast<Service>(index);
        SCOPED_TRACE(service_name(service));
        EXPECT_EQ(service_from_name(service_name(service)), service);
        EXPECT_EQ(urls.url(service), default_service_url(service));
        EXPECT_FALSE(default_service_url(service).ends_with('/'));
    }
    EXPECT_EQ(urls.url(Service::Crossref, "/works"), "https://api.crossref.org/works");
    EXPECT_FALSE(service_from_name("crossrefs").has_value());
}

TEST_F(ServiceUrlTable, JsonOverridesOnlyTheNamedServices)
{
    auto const applied = urls.apply_json(R"({"crossref": "http://127.0.0.1:9000/", "openalex": "http://127.0.0.1:9001/api"})");

    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(urls.url(Service::Crossref, "/works"), "http://127.0.0.1:9000/works");
    EXPECT_EQ(urls.url(Service::OpenAlex), "http://127.0.0.1:9001/api");
    EXPECT_EQ(urls.url(Service::Arxiv), "https://arxiv.org");
}

TEST_F(ServiceUrlTable, WrongDocumentsChangeNothing)
{
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    Case const cases[] = {
        { R"(["crossref"])", "The service addresses must be a JSON object of service names to URLs." },
        { R"({"crossref": "http://127.0.0.1:1", "nope": "http://x"})", "There is no service named \"nope\"." },
        { R"({"crossref": 8080})", "The address for the service \"crossref\" must be a text." },
        { R"({"doi": "http://127.0.0.1:1", "crossref": "file:///tmp"})",
            "The address \"file:///tmp\" for the service \"crossref\" is not an http or https URL." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto const applied = urls.apply_json(c.json);
        ASSERT_FALSE(applied.has_value());
        EXPECT_EQ(applied.error(), c.error);
        EXPECT_EQ(urls.url(Service::Crossref), default_service_url(Service::Crossref));
        EXPECT_EQ(urls.url(Service::Doi), default_service_url(Service::Doi));
    }
    EXPECT_FALSE(urls.apply_json("{").has_value());
}

TEST_F(ServiceUrlTable, EnvironmentVariableIsAppliedAndABadOneIgnored)
{
    urls.apply_environment(quorval::fixed_environment({ { "QUORVAL_SERVICE_URLS", R"({"doi": "http://127.0.0.1:7/"})" } }));
    EXPECT_EQ(urls.url(Service::Doi), "http://127.0.0.1:7");

    urls.apply_environment(quorval::fixed_environment({ { "QUORVAL_SERVICE_URLS", "not json" } }));
    EXPECT_EQ(urls.url(Service::Doi), "http://127.0.0.1:7");

    urls.apply_environment(quorval::fixed_environment({}));
    EXPECT_EQ(urls.url(Service::Doi), "http://127.0.0.1:7");
}

TEST_F(ServiceUrlTable, SetDropsTrailingSlashesAndResetRestoresTheDefaults)
{
    urls.set(Service::OpenAlex, "http://127.0.0.1:2//");
    EXPECT_EQ(urls.url(Service::OpenAlex), "http://127.0.0.1:2");
    urls.reset();
    EXPECT_EQ(urls.url(Service::OpenAlex), default_service_url(Service::OpenAlex));
}

TEST(ServiceUrlsFromEnvironment, ABadDocumentLeavesTheDefaults)
{
    ServiceUrls const good(quorval::fixed_environment({ { "QUORVAL_SERVICE_URLS", R"({"doi": "http://127.0.0.1:7/"})" } }));
    EXPECT_EQ(good.url(Service::Doi), "http://127.0.0.1:7");
    ServiceUrls const bad(quorval::fixed_environment({ { "QUORVAL_SERVICE_URLS", R"({"doi": 7})" } }));
    EXPECT_EQ(bad.url(Service::Doi), default_service_url(Service::Doi));
}

constexpr char kPandocDigest[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST_F(ServiceUrlTable, ToolAssetsDefaultToThePinnedLinuxReleasesWithoutAnUnverifiedDigest)
{
    EXPECT_EQ(urls.tool_asset("pandoc"),
        (ToolAsset { "https://github.com/jgm/pandoc/releases/download/3.13/pandoc-3.13-linux-amd64.tar.gz", "" }));
    EXPECT_EQ(urls.tool_asset("typst"),
        (ToolAsset { "https://github.com/typst/typst/releases/download/v0.15.1/typst-x86_64-unknown-linux-musl.tar.xz", "" }));
    EXPECT_FALSE(urls.tool_asset("Pandoc").has_value());
    EXPECT_FALSE(urls.set_tool_asset("latex", ToolAsset {}));
}

TEST_F(ServiceUrlTable, ToolAssetOverridesApplyWholeOrNotAtAll)
{
    struct Case {
        std::string_view json;
        std::string_view error; // Empty: applied.
    };
    Case const cases[] = {
        { R"({"typst": {"url": "http://127.0.0.1:1/t", "sha256": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
             "latex": {"url": "http://127.0.0.1:1/l", "sha256": ""}})",
            "There is no export tool named \"latex\"." },
        { R"({"pandoc": {"url": "http://127.0.0.1:1/p"}})",
            "The download of the export tool \"pandoc\" must be an object with the texts \"url\" and \"sha256\"." },
        { R"({"pandoc": {"url": "http://127.0.0.1:1/p", "sha256": "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"}})",
            "The checksum of the export tool \"pandoc\" must be 64 lower-case hexadecimal digits." },
        { R"({"pandoc": {"url": "file:///etc/passwd", "sha256": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}})",
            "The address \"file:///etc/passwd\" for the service \"pandoc\" is not an http or https URL." },
        { R"(["pandoc"])", "The export tool downloads must be a JSON object of tool names to downloads." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto const applied = urls.apply_tool_assets_json(c.json);
        ASSERT_FALSE(applied.has_value());
        EXPECT_EQ(applied.error(), c.error);
        EXPECT_EQ(urls.tool_asset("pandoc"), default_tool_asset("pandoc"));
        EXPECT_EQ(urls.tool_asset("typst"), default_tool_asset("typst"));
    }

    auto const text = std::string(R"({"pandoc": {"url": "http://127.0.0.1:9/p.tar.gz", "sha256": ")") + kPandocDigest + "\"}}";
    urls.apply_environment(quorval::fixed_environment({ { "QUORVAL_EXPORT_TOOLS", text } }));
    EXPECT_EQ(urls.tool_asset("pandoc"), (ToolAsset { "http://127.0.0.1:9/p.tar.gz", kPandocDigest }));
    EXPECT_EQ(urls.tool_asset("typst"), default_tool_asset("typst"));
    // A wrong document in the environment is logged and changes nothing.
    urls.apply_environment(quorval::fixed_environment({ { "QUORVAL_EXPORT_TOOLS", "{" } }));
    EXPECT_EQ(urls.tool_asset("pandoc"), (ToolAsset { "http://127.0.0.1:9/p.tar.gz", kPandocDigest }));
    urls.reset();
    EXPECT_EQ(urls.tool_asset("pandoc"), default_tool_asset("pandoc"));
}

} // namespace
