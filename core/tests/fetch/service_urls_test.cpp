#include <gtest/gtest.h>

#include "base/env.h"
#include "fetch/service_urls.h"

using namespace quorval::fetch;

namespace {

class ServiceUrlTable : public ::testing::Test {
protected:
    ServiceUrls urls;
};

TEST_F(ServiceUrlTable, EveryServiceHasADefaultAndANameThatFindsItAgain)
{
    for (auto service : { Service::Arxiv, Service::ArxivExport, Service::Crossref, Service::Doi, Service::OpenAlex,
             Service::SemanticScholar, Service::OpenReview, Service::OpenReviewApi, Service::OpenReviewApi2,
             Service::Zotero, Service::ZoteroConnector, Service::AlphaXiv, Service::Epo, Service::HuggingFace,
             Service::HackerNews, Service::EuropePmc, Service::Pmlr, Service::Neurips }) {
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

} // namespace
