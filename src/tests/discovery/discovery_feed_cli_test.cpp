// One feed end to end through quorval-cli: the Hugging Face daily papers
// from a loopback fake named by QUORVAL_SERVICE_URLS, answered and then
// served again from the process's cache.
#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quorval {
namespace {

using FeedCliJson = nlohmann::json;

TEST(FeedCli, TheDailyPapersComeFromTheConfiguredServiceAndThenFromTheCache)
{
    test::TempHome home;
    testing::FakeHttpServer huggingface;
    huggingface.serve("/api/daily_papers",
        R"([{"paper": {"id": "2401.01234", "title": "Deep Things", "upvotes": 7}, "numComments": 2}])");
    test::CliSession cli("QUORVAL_SECRETS=memory QUORVAL_SERVICE_URLS='"
        + FeedCliJson { { "huggingface", huggingface.base_url() } }.dump() + "'");

    auto const first = cli.ok("feed_huggingface", { { "args", { { "period", "trending" }, { "limit", 5 } } } });
    ASSERT_EQ(first["items"].size(), 1u) << first.dump();
    EXPECT_EQ(first["items"][0]["hit"]["canonicalId"], "arxiv:2401.01234");
    EXPECT_EQ(first["items"][0]["upvotes"], 7);
    EXPECT_EQ(first["items"][0]["discussionUrl"], "https://huggingface.co/papers/2401.01234");
    EXPECT_TRUE(first["period"].is_null());

    auto const second = cli.ok("feed_huggingface", { { "args", { { "period", "trending" }, { "limit", 5 } } } });
    EXPECT_EQ(second, first);
    auto const requests = huggingface.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/daily_papers?sort=trending&limit=5");
    EXPECT_TRUE(requests[0].header("User-Agent").starts_with("orvantis/1.0")) << requests[0].header("User-Agent");
}

} // namespace
} // namespace quorval
