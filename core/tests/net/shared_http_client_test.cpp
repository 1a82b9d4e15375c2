#include <gtest/gtest.h>

#include "net/shared_http_client.h"
#include "support/fake_http_server.h"

#include <string>

using namespace quorval::net;
using quorval::testing::FakeHttpServer;

TEST(SharedHttpClient, BuildsOnceWithTheProgramsUserAgentAndSixtySeconds)
{
    int builds = 0;
    SharedHttpClient shared(SharedHttpClient::default_options(), [&builds](HttpClientOptions options) {
        ++builds;
        return HttpClient::create(std::move(options));
    });
    EXPECT_EQ(builds, 0) << "nothing is built before the first use";

    auto const first = shared.client();
    auto const second = shared.client();

    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(builds, 1);
    EXPECT_TRUE(*first == *second);
    EXPECT_EQ(first->timeout(), std::chrono::seconds(60));
    FakeHttpServer server;
    server.serve("/", "ok", "text/plain");
    auto const answer = first->get(server.url("/"));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(server.requests().back().header("User-Agent"), std::string(kDefaultUserAgent));
}

TEST(SharedHttpClient, AFailedBuildIsReportedByEveryLaterUse)
{
    int builds = 0;
    SharedHttpClient shared(SharedHttpClient::default_options(),
        [&builds](HttpClientOptions) -> std::expected<HttpClient, std::string> {
            ++builds;
            return std::unexpected(std::string("the HTTP client could not be built: no TLS"));
        });

    for (int use = 0; use < 3; ++use) {
        auto const client = shared.client();
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error(), "the HTTP client could not be built: no TLS");
    }
    EXPECT_EQ(builds, 1);
}
