// The loopback model-server fakes, read by the servers' own client libraries
// (openai, @anthropic-ai/sdk and ollama for JavaScript, from the pinned test
// packages, under node). The provider tests trust these fakes to speak the
// real wire format; here a client written by each server's makers reads a
// scripted stream, and what it made of it must be what was scripted. The
// tests skip when node or the packages are absent.
#include "support/anthropic_fake.h"
#include "support/ollama_fake.h"
#include "support/openai_fake.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorval::testing::FakeAnthropic;
using quorval::testing::FakeOpenAiServer;
using quorval::testing::OllamaFake;
using quorval::testing::OpenAiChunks;
using quorval::testing::OpenAiFlavour;

std::string oracle_quoted(std::string_view text)
{
    std::string quoted = "'";
    for (char const c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string oracle_read_text(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Why the libraries cannot run here, or nothing when they can.
std::optional<std::string> oracle_missing()
{
    if (std::system("node --version >/dev/null 2>&1") != 0)
        return "node is not installed";
    fs::path const modules = QV_TEST_NODE_MODULES;
    for (auto const* package : { "openai", "@anthropic-ai/sdk", "ollama" }) {
        if (!fs::exists(modules / package / "package.json"))
            return std::string(package) + " is not installed in " + modules.string()
                + " (run scripts/install-test-node-deps)";
    }
    return std::nullopt;
}

// The pieces of a body cut again every `width` bytes, so the clients see
// events and UTF-8 characters split across reads.
std::vector<std::string> oracle_rechunk(std::vector<std::string> const& pieces, std::size_t width)
{
    std::string body;
    for (auto const& piece : pieces)
        body += piece;
    std::vector<std::string> cut;
    for (std::size_t at = 0; at < body.size(); at += width)
        cut.push_back(body.substr(at, width));
    return cut;
}

// The origin of a base address that ends in the version path "/v1": the
// Anthropic client adds that path itself.
std::string oracle_origin_of(std::string base_url)
{
    if (base_url.ends_with("/v1"))
        base_url.resize(base_url.size() - 3);
    return base_url;
}

class SdkOracle : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto const missing = oracle_missing())
            GTEST_SKIP() << *missing;
    }

    /// Runs one case through the client library and gives what it printed,
    /// or {"oracleFailed": <its error output>} when node did not answer.
    json read_with_sdk(json const& spec)
    {
        auto const case_file = m_work.path() / "case.json";
        auto const answer_file = m_work.path() / "answer.json";
        auto const error_file = m_work.path() / "answer.err";
        std::ofstream(case_file) << spec.dump();
        // An empty environment but PATH: no key, base address, proxy, profile
        // or node option of the machine reaches the libraries, and the
        // Anthropic client's tracing is off. The time limit bounds a client
        // that waits for more of a stream.
        char const* path = std::getenv("PATH");
        std::string const command = "timeout 60 env -i PATH=" + oracle_quoted(path ? path : "/usr/bin:/bin")
            + " HOME=" + oracle_quoted(m_work.path().string()) + " ANTHROPIC_OPEN_TELEMETRY=false node "
            + oracle_quoted(QV_SDK_ORACLE_SCRIPT) + " " + oracle_quoted(QV_TEST_NODE_MODULES) + " "
            + oracle_quoted(case_file.string()) + " > " + oracle_quoted(answer_file.string()) + " 2> "
            + oracle_quoted(error_file.string());
        if (std::system(command.c_str()) != 0)
            return { { "oracleFailed", oracle_read_text(error_file) } };
        auto answer = json::parse(oracle_read_text(answer_file), nullptr, /*allow_exceptions=*/false);
        if (answer.is_discarded())
            return { { "oracleFailed", "no JSON: " + oracle_read_text(answer_file) } };
        return answer;
    }

private:
    quorval::test::TempFolder m_work { "sdk-oracle" };
};

TEST_F(SdkOracle, OpenAiClientReadsTheScriptedChatStreams)
{
    struct Case {
        std::string name;
        std::string prefix;
        OpenAiFlavour flavour;
        std::string model;
        std::vector<std::string> (*script)(OpenAiChunks const&);
        std::string_view want;
    };
    std::vector<Case> const cases = {
        { "plain text, cut into small reads", "/v1", OpenAiFlavour::OpenAi, "gpt-4o-mini",
            [](OpenAiChunks const& c) { return oracle_rechunk(c.answer({ "Hel", "lo, ", "w\xc3\xb6rld \xe2\x98\x83" }, 9, 3), 5); },
            R"js({"model":"gpt-4o-mini","provider":null,"text":["Hel","lo, ","wörld ☃"],"reasoning":[],"toolCalls":[],
                  "finishReason":"stop","usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12},
                  "final":{"content":"Hello, wörld ☃","toolCalls":[],"finishReason":"stop"}})js" },
        { "reasoning_content and two tool calls from fragments", "/v1", OpenAiFlavour::OpenAi, "deepseek-reasoner",
            [](OpenAiChunks const& c) {
                return std::vector<std::string> { c.role(), c.reasoning("Two ", "reasoning_content"),
                    c.reasoning("lookups.", "reasoning_content"), c.tool_call_start(0, "call_a", "search"),
                    c.tool_call_arguments(0, R"({"query":)"), c.tool_call_arguments(0, R"("force graph"})"),
                    c.tool_call_start(1, "call_b", "open_paper"), c.tool_call_arguments(1, R"({"id")"),
                    c.tool_call_arguments(1, R"(:7,"page":null})"), c.finish("tool_calls"), c.usage(20, 11),
                    OpenAiChunks::done() };
            },
            R"js({"model":"deepseek-reasoner","provider":null,"text":[],"reasoning":["Two ","lookups."],
                  "toolCalls":[{"index":0,"id":"call_a","name":"search","arguments":{"query":"force graph"}},
                               {"index":1,"id":"call_b","name":"open_paper","arguments":{"id":7,"page":null}}],
                  "finishReason":"tool_calls","usage":{"prompt_tokens":20,"completion_tokens":11,"total_tokens":31},
                  "final":{"content":null,"toolCalls":[
                      {"id":"call_a","type":"function","name":"search","arguments":{"query":"force graph"}},
                      {"id":"call_b","type":"function","name":"open_paper","arguments":{"id":7,"page":null}}],
                    "finishReason":"tool_calls"}})js" },
        { "OpenRouter's comment line, provider, reasoning and model", "/api/v1", OpenAiFlavour::OpenRouter,
            "anthropic/claude-sonnet-4",
            [](OpenAiChunks const& c) {
                return std::vector<std::string> { OpenAiChunks::processing_comment(), c.role(),
                    OpenAiChunks::processing_comment(), c.reasoning("Plan."), c.text("Done"), c.finish("stop"),
                    c.usage(5, 1), OpenAiChunks::done() };
            },
            R"js({"model":"anthropic/claude-sonnet-4","provider":"ExampleCloud","text":["Done"],"reasoning":["Plan."],
                  "toolCalls":[],"finishReason":"stop","usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6},
                  "final":{"content":"Done","toolCalls":[],"finishReason":"stop"}})js" },
        { "OpenRouter's upstream failure inside the 200 stream", "/api/v1", OpenAiFlavour::OpenRouter,
            "openai/gpt-4o-mini",
            [](OpenAiChunks const& c) {
                return std::vector<std::string> { OpenAiChunks::processing_comment(), c.role(),
                    c.upstream_error("Provider returned error", "ExampleCloud", R"({"error":"overloaded"})"),
                    OpenAiChunks::done() };
            },
            R"js({"error":{"name":"APIError","status":null,"message":"Provider returned error"}})js" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenAiServer server(c.prefix);
        server.script(c.script(OpenAiChunks(c.model, c.flavour)));
        auto const got = read_with_sdk({ { "sdk", "openai" }, { "baseURL", server.base_url() },
            { "apiKey", "sk-oracle-0123" },
            { "request", { { "model", c.model }, { "messages", { { { "role", "user" }, { "content", "Hi" } } } } } } });
        EXPECT_EQ(got, json::parse(c.want));
        // The client asked where it was pointed, with its key as a bearer.
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(server.requests().front().path, server.completions_path());
        EXPECT_EQ(server.requests().front().header("Authorization"), "Bearer sk-oracle-0123");
    }
}

TEST_F(SdkOracle, AnthropicClientReadsTheScriptedMessageStreams)
{
    using A = FakeAnthropic;
    struct Case {
        std::string name;
        A::Reply reply;
        std::string_view want;
    };
    std::vector<Case> const cases = {
        { "thinking with its signature, text around a ping, a tool call from input_json fragments",
            { .pieces = { A::message_start(12, 1), A::thinking_start(0), A::thinking_delta(0, "Let me look"),
                  A::thinking_delta(0, " it up."), A::signature_delta(0, "EqQBCgIYAhIM"), A::block_stop(0),
                  A::text_start(1), A::ping(), A::text_delta(1, "Searching"), A::text_delta(1, " now."),
                  A::block_stop(1), A::tool_use_start(2, "toolu_01", "search"), A::input_json_delta(2, ""),
                  A::input_json_delta(2, R"({"query": "gra)"), A::input_json_delta(2, R"(ph", "limit": 3})"),
                  A::block_stop(2), A::message_delta("tool_use", 42), A::message_stop() } },
            R"js({"events":["message_start","content_block_start","content_block_delta","content_block_delta",
                    "content_block_delta","content_block_stop","content_block_start","content_block_delta",
                    "content_block_delta","content_block_stop","content_block_start","content_block_delta",
                    "content_block_delta","content_block_delta","content_block_stop","message_delta","message_stop"],
                  "text":["Searching"," now."],"thinking":["Let me look"," it up."],"signatures":["EqQBCgIYAhIM"],
                  "inputJson":["","{\"query\": \"gra","ph\", \"limit\": 3}"],
                  "message":{"id":"msg_fake01","model":"claude-fake-1","role":"assistant","stopReason":"tool_use",
                    "content":[{"type":"thinking","thinking":"Let me look it up.","signature":"EqQBCgIYAhIM"},
                               {"type":"text","text":"Searching now."},
                               {"type":"tool_use","id":"toolu_01","name":"search","input":{"query":"graph","limit":3}}],
                    "usage":{"input_tokens":12,"output_tokens":42}}})js" },
        { "a whole text answer cut into small reads",
            { .pieces = oracle_rechunk(A::text_answer("Gr\xc3\xbc\xc3\x9f dich"), 7) },
            R"js({"events":["message_start","content_block_start","content_block_delta","content_block_stop",
                    "message_delta","message_stop"],
                  "text":["Grüß dich"],"thinking":[],"signatures":[],"inputJson":[],
                  "message":{"id":"msg_fake01","model":"claude-fake-1","role":"assistant","stopReason":"end_turn",
                    "content":[{"type":"text","text":"Grüß dich"}],"usage":{"input_tokens":12,"output_tokens":5}}})js" },
        { "an error event after the 200 status",
            { .pieces = { A::message_start(3, 1), A::text_start(0), A::text_delta(0, "Hi"),
                  A::error_event("overloaded_error", "Overloaded") } },
            R"js({"error":{"name":"APIError","status":null,
                  "message":"Overloaded (request_id: req_fake01, path: /v1/messages, type: overloaded_error)"}})js" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAnthropic server;
        server.set_reply(c.reply);
        auto const got = read_with_sdk({ { "sdk", "anthropic" }, { "baseURL", oracle_origin_of(server.base_url()) },
            { "apiKey", A::kApiKey },
            { "request",
                { { "model", A::kModel }, { "max_tokens", 256 },
                    { "messages", { { { "role", "user" }, { "content", "Find the force graph paper." } } } } } } });
        EXPECT_EQ(got, json::parse(c.want));
    }
}

TEST_F(SdkOracle, AnthropicClientReadsTheFakesRefusals)
{
    struct Case {
        std::string name;
        std::string api_key;
        std::optional<std::string> refusal_type; // Else the fake's own check refuses.
        int status;
        std::string_view want;
    };
    std::vector<Case> const cases = {
        { "a refusal scripted by the test", FakeAnthropic::kApiKey, "rate_limit_error", 429,
            R"js({"error":{"name":"RateLimitError","status":429,
                  "message":"429 Slow down (request_id: req_fake01, path: /v1/messages, type: rate_limit_error)"}})js" },
        { "the fake's check of the key", "sk-ant-wrong", std::nullopt, 401,
            R"js({"error":{"name":"AuthenticationError","status":401,
                  "message":"401 invalid x-api-key (request_id: req_fake01, path: /v1/messages, type: authentication_error)"}})js" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAnthropic server;
        if (c.refusal_type)
            server.set_refusal(c.status, *c.refusal_type, "Slow down");
        auto const got = read_with_sdk({ { "sdk", "anthropic" }, { "baseURL", oracle_origin_of(server.base_url()) },
            { "apiKey", c.api_key },
            { "request",
                { { "model", FakeAnthropic::kModel }, { "max_tokens", 16 },
                    { "messages", { { { "role", "user" }, { "content", "Hi" } } } } } } });
        EXPECT_EQ(got, json::parse(c.want));
    }
}

// Lines of Ollama's chat answer that the fake has no builder for: a thinking
// piece and a whole tool call, which Ollama sends in one line.
std::string oracle_ollama_line(std::string_view model, nlohmann::ordered_json message)
{
    return nlohmann::ordered_json { { "model", model }, { "created_at", "2025-01-15T10:12:31.482934Z" },
               { "message", std::move(message) }, { "done", false } }
               .dump()
        + "\n";
}

TEST_F(SdkOracle, OllamaClientReadsTheScriptedChatLines)
{
    constexpr std::string_view model = "llama3.2";
    struct Case {
        std::string name;
        std::string requested;
        std::vector<std::string> lines;
        std::string_view want;
    };
    std::vector<Case> const cases = {
        { "thinking, text, a tool call and the done line, cut into small reads", std::string(model),
            oracle_rechunk(
                { oracle_ollama_line(model, { { "role", "assistant" }, { "content", "" }, { "thinking", "Hmm." } }),
                    OllamaFake::chat_line(model, "Hel"), OllamaFake::chat_line(model, "lo \xe2\x98\x83"),
                    oracle_ollama_line(model,
                        { { "role", "assistant" }, { "content", "" },
                            { "tool_calls",
                                { { { "function", { { "name", "search" }, { "arguments", { { "query", "graph" } } } } } } } } }),
                    OllamaFake::done_line(model, 26, 4) },
                11),
            R"js({"model":"llama3.2","content":["Hel","lo ☃"],"thinking":["Hmm."],
                  "toolCalls":[{"name":"search","arguments":{"query":"graph"}}],
                  "done":{"reason":"stop","prompt_eval_count":26,"eval_count":4}})js" },
        { "a model the server does not have", "mistral", {},
            R"js({"error":{"name":"ResponseError","status":404,
                  "message":"model \"mistral\" not found, try pulling it first"}})js" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        OllamaFake server;
        server.add_model(std::string(model), std::nullopt);
        server.script_chat({ .pieces = c.lines });
        auto const got = read_with_sdk({ { "sdk", "ollama" }, { "baseURL", server.base_url() },
            { "request", { { "model", c.requested }, { "messages", { { { "role", "user" }, { "content", "Hi" } } } } } } });
        EXPECT_EQ(got, json::parse(c.want));
    }
}

TEST_F(SdkOracle, OllamaClientReadsTheModelListAndDetails)
{
    OllamaFake server;
    server.add_model("llama3.2", nlohmann::ordered_json { { "general.architecture", "llama" }, { "llama.context_length", 131072 } });
    server.add_model("qwen2.5:7b", std::nullopt);

    auto const listed = read_with_sdk({ { "sdk", "ollama" }, { "action", "list" }, { "baseURL", server.base_url() } });
    EXPECT_EQ(listed, json::parse(R"js({"models":[
        {"name":"llama3.2:latest","model":"llama3.2:latest","size":2019393189,
         "digest":"a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72","family":"llama",
         "parameter_size":"3.2B","quantization_level":"Q4_K_M","modified":"2025-01-10T09:00:00.123456789Z"},
        {"name":"qwen2.5:7b","model":"qwen2.5:7b","size":2019393189,
         "digest":"a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72","family":"llama",
         "parameter_size":"3.2B","quantization_level":"Q4_K_M","modified":"2025-01-10T09:00:00.123456789Z"}]})js"));

    struct Case {
        std::string model;
        std::string_view want;
    };
    std::vector<Case> const cases = {
        { "llama3.2",
            R"js({"model_info":{"general.architecture":"llama","llama.context_length":131072},
                  "capabilities":["completion"],"family":"llama","parameter_size":"3.2B","template":"{{ .Prompt }}"})js" },
        { "qwen2.5:7b",
            R"js({"model_info":null,"capabilities":["completion"],"family":"llama","parameter_size":"3.2B",
                  "template":"{{ .Prompt }}"})js" },
        { "phi3", R"js({"error":{"name":"ResponseError","status":404,"message":"model 'phi3' not found"}})js" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.model);
        auto const shown = read_with_sdk(
            { { "sdk", "ollama" }, { "action", "show" }, { "baseURL", server.base_url() }, { "request", { { "model", c.model } } } });
        EXPECT_EQ(shown, json::parse(c.want));
    }
}

} // namespace
