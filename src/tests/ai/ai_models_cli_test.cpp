// ai_list_models as a page calls it, through quorval-cli: a fixed list, a
// model server's list from a loopback stand-in, a failure answered inside the
// record, and an argument that does not read, which fails the call itself.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"

namespace quorval {
namespace {

// One CLI session makes four requests against a shared fake model server, and the three result
// records are compared whole. Outcomes the command handles, a refusal included, arrive under the
// outer `ok` with an `ok` of their own inside; an argument of the wrong type arrives under the
// outer `error` instead. The server's request count ties the steps together: it reaches one with
// the second request and must still be one at the end.
class AiModelsCli : public ::testing::Test {
protected:
    test::TempHome home;
    testing::FakeHttpServer ollama;
};

TEST_F(AiModelsCli, AnswersTheResultRecordForEveryOutcome)
{
    ollama.serve("/api/tags",
        R"({"models":[{"name":"qwen2.5:7b","model":"qwen2.5:7b","size":4683087332},)"
        R"({"name":"llama3.2:latest","model":"llama3.2:latest","size":2019393189}]})");
    test::CliSession cli("QUORVAL_SECRETS=memory");

    auto const fixed = cli.request("ai_list_models", { { "provider", "openclaw" }, { "baseUrl", "" } });
    ASSERT_TRUE(fixed.contains("ok")) << fixed.dump();
    EXPECT_EQ(fixed["ok"],
        nlohmann::json::parse(R"js({"ok":true,"status":0,"error":null,"models":[{"id":"default",)js"
                              R"js("label":"Default agent (configure with `openclaw models`)","description":null}]})js"));

    // The base URL already ends in `/api/`, yet the request must arrive at `/api/tags`, not
    // `/api/api/tags`. The models come back ordered by id, so llama3.2 precedes qwen2.5 although
    // the server lists them the other way round.
    auto const listed = cli.request(
        "ai_list_models", { { "provider", "ollama" }, { "baseUrl", ollama.url("/api/") }, { "apiKey", nullptr } });
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_EQ(listed["ok"],
        nlohmann::json::parse(R"({"ok":true,"status":200,"error":null,"models":[)"
                              R"({"id":"llama3.2:latest","label":null,"description":null},)"
                              R"({"id":"qwen2.5:7b","label":null,"description":null}]})"));
    ASSERT_EQ(ollama.requests().size(), 1u);
    EXPECT_EQ(ollama.requests()[0].target, "/api/tags");

    auto const refused = cli.request(
        "ai_list_models", { { "provider", "anthropic" }, { "baseUrl", ollama.base_url() }, { "apiKey", " " } });
    ASSERT_TRUE(refused.contains("ok")) << refused.dump();
    EXPECT_EQ(refused["ok"],
        nlohmann::json::parse(
            R"({"ok":false,"status":0,"error":"API key required to list Anthropic models.","models":[]})"));

    auto const malformed = cli.request("ai_list_models", { { "provider", "ollama" }, { "baseUrl", 11434 } });
    ASSERT_TRUE(malformed.contains("error")) << malformed.dump();
    EXPECT_TRUE(malformed["error"].get<std::string>().starts_with("invalid args `baseUrl` for command `ai_list_models`"))
        << malformed.dump();
    // Neither the blank key nor the numeric `baseUrl` led to a request, so the count still stands
    // where the listing left it.
    EXPECT_EQ(ollama.requests().size(), 1u);
}

} // namespace
} // namespace quorval
