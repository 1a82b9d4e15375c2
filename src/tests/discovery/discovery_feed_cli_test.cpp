// One feed end to end through quorval-cli: the Hugging Face daily papers
// from a loopback fake named by QUORVAL_SERVICE_URLS, answered and then
// served again from the process's cache; and the same feed when the HTTP
// library the program opens on first use is the wrong one.
#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"
#include "tests/support/stand_in_library.h"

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

// libcurl is opened by the first request, not at the start: with a library
// under its name that is not libcurl, each request fails with the loader's
// reason (a failure is not kept, so the second tries again), nothing reaches
// the server, and the program goes on answering.
TEST(FeedCli, AWrongHttpLibraryFailsEachRequestWithTheLoadersReason)
{
    test::TempHome home;
    testing::FakeHttpServer huggingface;
    huggingface.serve("/api/daily_papers", "[]");
    test::StandInLibraries const stand_in { "libcurl.so.4" };
    ASSERT_TRUE(stand_in.ready());
    test::CliSession cli(stand_in.environment() + " QUORVAL_SECRETS=memory QUORVAL_SERVICE_URLS='"
        + FeedCliJson { { "huggingface", huggingface.base_url() } }.dump() + "'");
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto const reply = cli.request("feed_huggingface", { { "args", { { "period", "trending" }, { "limit", 5 } } } });
        ASSERT_TRUE(reply["error"].is_string()) << reply.dump();
        auto const text = reply["error"].get<std::string>();
        EXPECT_NE(text.find("the HTTP client library could not be loaded ("), std::string::npos) << text;
        EXPECT_NE(text.find("curl_"), std::string::npos) << text;
    }
    EXPECT_TRUE(huggingface.requests().empty());
    auto const next = cli.request("import_bridge_take_pending", nullptr);
    EXPECT_EQ(next["ok"], FeedCliJson::array()) << next.dump();
}

} // namespace
} // namespace quorval
