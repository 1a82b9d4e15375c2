// The model lists: the fixed lists, each server's request and answer on a
// loopback stand-in speaking its real format, OpenRouter's extra members, the
// order of the list and every failure answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/chat_stream.h"
#include "ai/model_lists.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/log_output.h"
#include "net/http_client.h"
#include "net/shared_http_client.h"
#include "support/fake_http_server.h"

using namespace quorval;
using ai::ModelServer;

namespace {

// An answer of OpenRouter's GET /api/v1/models in the service's own shape,
// cut to a few entries, some of them bent to show the odd cases (a null
// context length, no input modalities, an entry without an id).
constexpr std::string_view kOpenRouterModels = R"js({"data":[
{"id":"openai/gpt-4o-mini","canonical_slug":"openai/gpt-4o-mini","hugging_face_id":null,"name":"OpenAI: GPT-4o-mini","created":1721260800,
 "description":"GPT-4o mini is OpenAI's newest model after [GPT-4 Omni](/models/openai/gpt-4o), supporting both text and image inputs with text outputs.\n\nAs their most advanced small model, it is many multiples more affordable than other recent frontier models.",
 "context_length":128000,"architecture":{"modality":"text+image->text","input_modalities":["text","image","file"],"output_modalities":["text"],"tokenizer":"GPT","instruct_type":null},
 "pricing":{"prompt":"0.00000015","completion":"0.0000006","request":"0","image":"0.000217","web_search":"0","internal_reasoning":"0","input_cache_read":"0.000000075"},
 "top_provider":{"context_length":128000,"max_completion_tokens":16384,"is_moderated":true},"per_request_limits":null,
 "supported_parameters":["frequency_penalty","logit_bias","logprobs","max_tokens","presence_penalty","response_format","seed","stop","structured_outputs","temperature","tool_choice","tools","top_logprobs","top_p","web_search_options"]},
{"id":"Gryphe/mythomax-l2-13b","canonical_slug":"gryphe/mythomax-l2-13b","hugging_face_id":"Gryphe/MythoMax-L2-13b","name":"MythoMax 13B","created":1688256000,
 "description":"   One of the highest performing and most popular fine-tunes of Llama 2 13B, with rich descriptions and roleplay. #merge\r\nSecond line.",
 "context_length":null,"architecture":{"modality":"text->text","tokenizer":"Llama2","instruct_type":"alpaca"},
 "pricing":{"prompt":"0.000000065","completion":"","request":"0","image":"0"},
 "top_provider":{"context_length":8192,"max_completion_tokens":null,"is_moderated":false},"per_request_limits":null,
 "supported_parameters":["frequency_penalty","max_tokens","min_p","presence_penalty","repetition_penalty","seed","stop","temperature","top_k","top_p"]},
{"id":"qwen/qwen2.5-vl-72b-instruct:free","canonical_slug":"qwen/qwen2.5-vl-72b-instruct","hugging_face_id":"Qwen/Qwen2.5-VL-72B-Instruct","name":"Qwen: Qwen2.5 VL 72B Instruct (free)","created":1738410311,
 "description":"  \n","context_length":32768,"architecture":{"modality":"text+image->text","tokenizer":"Qwen","instruct_type":null},
 "pricing":{"prompt":"0","completion":"0"},"top_provider":{"context_length":32768,"max_completion_tokens":null,"is_moderated":false},"per_request_limits":null},
{"canonical_slug":"nameless/entry","name":"An entry without an id"},
{"id":"anthropic/claude-3.5-sonnet","canonical_slug":"anthropic/claude-3.5-sonnet","name":"Anthropic: Claude 3.5 Sonnet","created":1729555200,
 "context_length":200000,"architecture":{"modality":"text->text","input_modalities":["text","file"],"output_modalities":["text"],"tokenizer":"Claude","instruct_type":null},
 "pricing":{"prompt":"0.000003","completion":"0.000015"},"top_provider":{"context_length":200000,"max_completion_tokens":8192,"is_moderated":true},
 "supported_parameters":"tools"}
]})js";

constexpr std::string_view kOllamaTags = R"js({"models":[
{"name":"qwen2.5:7b","model":"qwen2.5:7b","modified_at":"2025-01-12T18:41:08.276Z","size":4683087332,"digest":"845dbda0ea48ed749caafd9e6037047aa19acfcfd82e704d7ca97d631a0b697e",
 "details":{"parent_model":"","format":"gguf","family":"qwen2","families":["qwen2"],"parameter_size":"7.6B","quantization_level":"Q4_K_M"}},
{"name":"Llama3.2:latest","model":"llama3.2:latest","modified_at":"2024-10-01T09:12:55.123Z","size":2019393189,"digest":"a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72",
 "details":{"parent_model":"","format":"gguf","family":"llama","families":["llama"],"parameter_size":"3.2B","quantization_level":"Q4_K_M"}},
{"model":"nameless:latest","size":1}
]})js";

constexpr std::string_view kOpenAiModels = R"js({"object":"list","data":[
{"id":"gpt-4o","object":"model","created":1715367049,"owned_by":"system"},
{"id":"dall-e-3","object":"model","created":1698785189,"owned_by":"system"},
{"id":42,"object":"model"},
"not an entry"
]})js";

constexpr std::string_view kAnthropicModels = R"js({"data":[
{"type":"model","id":"claude-sonnet-4-20250514","display_name":"Claude Sonnet 4","created_at":"2025-05-22T00:00:00Z"},
{"type":"model","id":"claude-3-5-haiku-20241022","display_name":null,"created_at":"2024-10-22T00:00:00Z"}
],"has_more":false,"first_id":"claude-sonnet-4-20250514","last_id":"claude-3-5-haiku-20241022"})js";

std::vector<std::string> model_ids(ai::ModelListResult const& result)
{
    std::vector<std::string> ids;
    for (auto const& model : result.models)
        ids.push_back(model.id);
    return ids;
}

net::SharedHttpClient::Builder failing_builder(std::string reason)
{
    return [reason](net::HttpClientOptions) -> std::expected<net::HttpClient, std::string> {
        return std::unexpected(reason);
    };
}

// A loopback port nobody listens on: one a server held and gave back.
int closed_loopback_port()
{
    quorval::testing::FakeHttpServer server;
    return server.port();
}

TEST(FixedModelLists, AnswerEachAgentProgramsListWithoutTouchingTheClient)
{
    struct FixedCase {
        std::string_view provider;
        std::vector<std::string_view> ids;
    };
    FixedCase const cases[] = {
        { "claude-code-cli", { "sonnet", "opus", "haiku", "default" } },
        { "codex-cli", { "default", "gpt-5-codex", "gpt-5", "o4-mini", "o3" } },
        { "cursor-agent", { "auto", "sonnet-4.5", "gpt-5", "opus-4.1" } },
        { "opencode", { "anthropic/claude-sonnet-4-5", "openai/gpt-4o", "openai/gpt-4.1", "opencode/big-pickle" } },
        { "openclaw", { "default" } },
        { "apple-foundation", { "system" } },
    };
    // A client that cannot be built and an empty base: a fixed list reads neither.
    net::SharedHttpClient broken(net::SharedHttpClient::default_options(), failing_builder("no TLS"));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.provider);
        auto const result = ai::list_models(broken, c.provider, "", std::nullopt);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.error, std::nullopt);
        std::vector<std::string> const want(c.ids.begin(), c.ids.end());
        // The list's own order, not the sorted one.
        EXPECT_EQ(model_ids(result), want);
        for (auto const& model : result.models) {
            EXPECT_TRUE(model.label.has_value());
            EXPECT_EQ(json::encode(model).size(), 3u) << json::encode(model).dump();
        }
    }
}

TEST(FixedModelLists, WriteTheirLabelsAndNullDescriptions)
{
    net::SharedHttpClient http;
    EXPECT_EQ(json::to_compact(json::encode(ai::list_models(http, "claude-code-cli", "x", std::nullopt))),
        R"js({"ok":true,"status":0,"error":null,"models":[)js"
        R"js({"id":"sonnet","label":"Sonnet (tier alias - tracks your account's Sonnet)","description":null},)js"
        R"js({"id":"opus","label":"Opus (tier alias - tracks your account's Opus)","description":null},)js"
        R"js({"id":"haiku","label":"Haiku (tier alias - tracks your account's Haiku)","description":null},)js"
        R"js({"id":"default","label":"Account default","description":null}]})js");

    struct LabelCase {
        std::string_view provider;
        std::size_t index;
        std::string_view label;
    };
    LabelCase const labels[] = {
        { "codex-cli", 0, "Account default (recommended)" },
        { "codex-cli", 4, "o3" },
        { "cursor-agent", 0, "Auto (Cursor picks)" },
        { "cursor-agent", 3, "opus-4.1" },
        { "opencode", 3, "opencode/big-pickle (hosted)" },
        { "opencode", 1, "openai/gpt-4o" },
        { "openclaw", 0, "Default agent (configure with `openclaw models`)" },
        { "apple-foundation", 0, "On-device (Apple Intelligence)" },
    };
    for (auto const& c : labels) {
        SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.index));
        auto const list = ai::fixed_model_list(c.provider);
        ASSERT_TRUE(list.has_value());
        ASSERT_LT(c.index, list->size());
        EXPECT_EQ((*list)[c.index].label, std::string(c.label));
        EXPECT_EQ((*list)[c.index].description, std::nullopt);
    }
    // Names are matched exactly, case included.
    EXPECT_EQ(ai::fixed_model_list("Codex-cli"), std::nullopt);
    EXPECT_EQ(ai::fixed_model_list("ollama"), std::nullopt);
}

class ModelServerLists : public ::testing::Test {
protected:
    ModelServerLists()
    {
        server.serve("/api/tags", std::string(kOllamaTags));
        server.serve("/v1/models", std::string(kOpenAiModels));
        server.serve("/anthropic/v1/models", std::string(kAnthropicModels));
        server.serve("/api/v1/models", std::string(kOpenRouterModels));
    }

    quorval::testing::FakeHttpServer server;
    net::SharedHttpClient http;
};

TEST_F(ModelServerLists, AskEachServerAtItsAddressWithItsHeaders)
{
    struct RequestCase {
        std::string_view provider;
        std::string_view base_path; // After the server's origin.
        std::optional<std::string_view> key;
        std::string_view path;
        std::vector<std::pair<std::string_view, std::string_view>> headers;
        std::vector<std::string_view> absent;
    };
    RequestCase const cases[] = {
        // Every trailing slash goes, then every trailing "/api"; the key is not Ollama's.
        { "ollama", "/api/", "sk-local", "/api/tags", {}, { "Authorization", "x-api-key" } },
        { "ollama", "///", std::nullopt, "/api/tags", {}, { "Authorization" } },
        { "ollama", "/api/api", std::nullopt, "/api/tags", {}, {} },
        { "openai", "/v1/", "  sk-openai\t", "/v1/models", { { "Authorization", "Bearer sk-openai" } }, { "x-api-key" } },
        { "openrouter", "/api/v1", std::nullopt, "/api/v1/models", {}, { "Authorization" } },
        { "openrouter", "/api/v1", "   ", "/api/v1/models", {}, { "Authorization" } },
        { "openrouter", "/api/v1//", "sk-or-v1-abc", "/api/v1/models", { { "Authorization", "Bearer sk-or-v1-abc" } },
            {} },
        { "anthropic", "/anthropic/v1", " sk-ant-1 ", "/anthropic/v1/models",
            { { "x-api-key", "sk-ant-1" }, { "anthropic-version", "2023-06-01" } }, { "Authorization" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + std::string(c.base_path));
        server.clear_requests();
        auto const result = ai::list_models(http, c.provider, server.base_url() + std::string(c.base_path), c.key);
        EXPECT_TRUE(result.ok) << result.error.value_or("");
        EXPECT_EQ(result.status, 200);
        auto const requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, c.path);
        for (auto const& [name, value] : c.headers)
            EXPECT_EQ(requests[0].header(std::string(name)), value) << name;
        for (auto const name : c.absent)
            EXPECT_EQ(requests[0].headers.count(std::string(name)), 0u) << name;
    }
}

TEST_F(ModelServerLists, ReadEachServersEntriesInIdOrder)
{
    struct EntriesCase {
        std::string_view provider;
        std::string_view base_path;
        std::vector<std::string_view> ids;
        std::vector<std::optional<std::string_view>> labels;
    };
    EntriesCase const cases[] = {
        // An entry without its identifier, or with one that is no string,
        // and an element that is no object are left out.
        { "ollama", "", { "Llama3.2:latest", "qwen2.5:7b" }, { std::nullopt, std::nullopt } },
        { "openai", "/v1", { "dall-e-3", "gpt-4o" }, { std::nullopt, std::nullopt } },
        { "anthropic", "/anthropic/v1", { "claude-3-5-haiku-20241022", "claude-sonnet-4-20250514" },
            { std::nullopt, "Claude Sonnet 4" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.provider);
        auto const result = ai::list_models(http, c.provider, server.base_url() + std::string(c.base_path), "k");
        ASSERT_TRUE(result.ok) << result.error.value_or("");
        ASSERT_EQ(result.models.size(), c.ids.size());
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(result.models[i].id, c.ids[i]);
            EXPECT_EQ(result.models[i].label, c.labels[i] ? std::optional<std::string>(*c.labels[i]) : std::nullopt);
            // These servers tell nothing more of a model.
            EXPECT_EQ(json::encode(result.models[i]).size(), 3u);
        }
    }
}

TEST_F(ModelServerLists, OpenRouterEntriesCarryDescriptionCapabilitiesContextAndPrices)
{
    auto const result = ai::list_models(http, "openrouter", server.base_url() + "/api/v1/", std::nullopt);
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    ASSERT_EQ(model_ids(result),
        (std::vector<std::string> { "anthropic/claude-3.5-sonnet", "Gryphe/mythomax-l2-13b", "openai/gpt-4o-mini",
            "qwen/qwen2.5-vl-72b-instruct:free" }));
    auto const written = json::encode(result);
    auto const& models = written["models"];
    // Input modalities decide over the modality text; supported parameters
    // that are no array say nothing of tools.
    EXPECT_EQ(json::to_compact(models[0]),
        R"({"id":"anthropic/claude-3.5-sonnet","label":"Anthropic: Claude 3.5 Sonnet","description":null,)"
        R"("contextLength":200000,"supportsVision":false,"pricePrompt":"0.000003","priceCompletion":"0.000015"})");
    // A null context length gives way to the top provider's; the description
    // is its first line, trimmed; an empty price is left out; without input
    // modalities the modality text decides.
    EXPECT_EQ(json::to_compact(models[1]),
        R"({"id":"Gryphe/mythomax-l2-13b","label":"MythoMax 13B","description":"One of the highest performing and )"
        R"(most popular fine-tunes of Llama 2 13B, with rich descriptions and roleplay. #merge","contextLength":8192,)"
        R"("supportsTools":false,"supportsVision":false,"pricePrompt":"0.000000065"})");
    EXPECT_EQ(json::to_compact(models[2]),
        R"({"id":"openai/gpt-4o-mini","label":"OpenAI: GPT-4o-mini","description":"GPT-4o mini is OpenAI's newest )"
        R"(model after [GPT-4 Omni](/models/openai/gpt-4o), supporting both text and image inputs with text outputs.",)"
        R"("contextLength":128000,"supportsTools":true,"supportsVision":true,"pricePrompt":"0.00000015",)"
        R"("priceCompletion":"0.0000006"})");
    // A blank description is none; "text+image->text" holds "image"; no
    // supported parameters, no tools key; "0" is a price like any other.
    EXPECT_EQ(json::to_compact(models[3]),
        R"js({"id":"qwen/qwen2.5-vl-72b-instruct:free","label":"Qwen: Qwen2.5 VL 72B Instruct (free)",)js"
        R"("description":null,"contextLength":32768,"supportsVision":true,"pricePrompt":"0","priceCompletion":"0"})");
}

TEST(ModelListAnswer, SortsByLowerCasedIdKeepingTheServersOrderForTies)
{
    auto const result = ai::read_model_list_answer(ModelServer::OpenAi, 200,
        R"({"data":[{"id":"b"},{"id":"A"},{"id":"a"},{"id":"B"},{"id":"É2"},{"id":"é1"},{"id":"_x"}]})");
    ASSERT_TRUE(result.ok);
    // Bytes of the lower-cased ids: "_" (0x5F) before the letters, "é" after them.
    EXPECT_EQ(model_ids(result), (std::vector<std::string> { "_x", "A", "a", "b", "B", "é1", "É2" }));
}

TEST(ModelListAnswer, ReadsTheFieldsOfOpenRouterEntriesByTheirTypes)
{
    struct FieldCase {
        std::string_view entry;
        std::string_view want; // The compact ModelInfo.
    };
    FieldCase const cases[] = {
        { R"({"id":"m","name":7,"description":7,"context_length":-1,"top_provider":{"context_length":4096}})",
            R"({"id":"m","label":null,"description":null,"contextLength":4096})" },
        { R"({"id":"m","context_length":1.5,"top_provider":{"context_length":"9"}})",
            R"({"id":"m","label":null,"description":null})" },
        { R"({"id":"m","context_length":0,"top_provider":{"context_length":4096}})",
            R"({"id":"m","label":null,"description":null,"contextLength":0})" },
        { R"({"id":"m","architecture":{"input_modalities":"image","modality":"text+image->text"}})",
            R"({"id":"m","label":null,"description":null,"supportsVision":true})" },
        { R"({"id":"m","architecture":{"input_modalities":[],"modality":"text+image->text"}})",
            R"({"id":"m","label":null,"description":null,"supportsVision":false})" },
        { R"({"id":"m","architecture":{"modality":7}})", R"({"id":"m","label":null,"description":null})" },
        { R"({"id":"m","architecture":"text+image->text"})", R"({"id":"m","label":null,"description":null})" },
        { R"({"id":"m","supported_parameters":[["tools"],"tool_choice"]})",
            R"({"id":"m","label":null,"description":null,"supportsTools":false})" },
        { R"({"id":"m","pricing":{"prompt":0.1,"completion":"1e-6"}})",
            R"({"id":"m","label":null,"description":null,"priceCompletion":"1e-6"})" },
        { R"({"id":"m","pricing":"free"})", R"({"id":"m","label":null,"description":null})" },
        { R"({"id":"m","description":"\n first line on the second"})",
            R"({"id":"m","label":null,"description":null})" },
        { R"({"id":"m","description":"\u00a0Wide\u3000"})", R"({"id":"m","label":null,"description":"Wide"})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.entry);
        auto const result = ai::read_model_list_answer(
            ModelServer::OpenRouter, 200, "{\"data\":[" + std::string(c.entry) + "]}");
        ASSERT_TRUE(result.ok);
        ASSERT_EQ(result.models.size(), 1u);
        EXPECT_EQ(json::to_compact(json::encode(result.models[0])), c.want);
    }
}

TEST(ModelListAnswer, RefusedAndUnreadableAnswersGiveTheirSentenceAndStatus)
{
    std::string const long_line = std::string(150, 'x') + std::string(100, 'y');
    std::string accented;
    for (int i = 0; i < 250; ++i)
        accented += "\xC3\xA9"; // é, two bytes each: the cut counts characters.
    struct RefusedCase {
        std::uint16_t status;
        std::string body;
        std::string error;
    };
    RefusedCase const cases[] = {
        { 401, R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error"}})",
            R"(HTTP 401 - {"error":{"message":"Incorrect API key provided.","type":"invalid_request_error"}})" },
        { 500, "", "HTTP 500" },
        { 502, "\r\nsecond line", "HTTP 502" },
        { 503, "busy\r\nretry later", "HTTP 503 - busy" },
        { 404, "not found\n", "HTTP 404 - not found" },
        { 429, long_line + "\nmore", "HTTP 429 - " + std::string(150, 'x') + std::string(50, 'y') },
        { 418, accented, "HTTP 418 - " + accented.substr(0, 400) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        auto const result = ai::read_model_list_answer(ModelServer::OpenAi, c.status, c.body);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(result.models.empty());
    }

    auto const html = ai::read_model_list_answer(ModelServer::Anthropic, 200, "<!DOCTYPE html><html></html>");
    EXPECT_FALSE(html.ok);
    EXPECT_EQ(html.status, 200);
    EXPECT_EQ(html.error, "Invalid JSON: expected value at line 1 column 1");
    EXPECT_TRUE(html.models.empty());

    // A body without the expected array is an empty list, not a failure.
    for (auto const body : { "{}", "[]", R"({"data":{"id":"x"}})", R"({"models":[{"name":"x"}]})", "null" }) {
        SCOPED_TRACE(body);
        auto const empty = ai::read_model_list_answer(ModelServer::OpenRouter, 200, body);
        EXPECT_TRUE(empty.ok);
        EXPECT_EQ(empty.status, 200);
        EXPECT_TRUE(empty.models.empty());
    }
}

TEST(ModelListFailures, AnswerEverySentenceWithStatusZeroAndNoRequest)
{
    quorval::testing::FakeHttpServer server;
    server.serve("/models", R"({"data":[{"id":"m"}]})");
    net::SharedHttpClient http;
    net::SharedHttpClient broken(net::SharedHttpClient::default_options(), failing_builder("TLS backend missing"));
    auto const refusal = ai::refuse_key_destination("http://203.0.113.9/models");
    ASSERT_TRUE(refusal.has_value());
    struct FailureCase {
        std::string_view name;
        net::SharedHttpClient* client;
        std::string_view provider;
        std::string base;
        std::optional<std::string_view> key;
        std::string error;
    };
    FailureCase const cases[] = {
        { "slashes only", &http, "ollama", "///", std::nullopt, "Base URL is empty." },
        { "empty base before the provider", &http, "Codex-cli", "", std::nullopt, "Base URL is empty." },
        { "client not built", &broken, "openai", server.base_url(), "k",
            "HTTP client init failed: TLS backend missing" },
        { "unknown provider", &http, "Codex-cli", server.base_url(), "k", "Unknown provider 'Codex-cli'." },
        { "openai without key", &http, "openai", server.base_url(), std::nullopt,
            "API key required to list OpenAI models." },
        { "openai with a blank key", &http, "openai", server.base_url(), "   ",
            "API key required to list OpenAI models." },
        { "anthropic without key", &http, "anthropic", server.base_url(), std::nullopt,
            "API key required to list Anthropic models." },
        { "key to a plain http address far away", &http, "openrouter", "http://203.0.113.9", "sk-or", *refusal },
        { "anthropic key in the clear", &http, "anthropic", "http://203.0.113.9/", "sk-ant", *refusal },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = ai::list_models(*c.client, c.provider, c.base, c.key);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(result.models.empty());
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(ModelListFailures, AnUnreachableServerIsAConnectionFailure)
{
    net::SharedHttpClient http;
    auto const base = "http://127.0.0.1:" + std::to_string(closed_loopback_port());

    auto const ollama = ai::list_models(http, "ollama", base, std::nullopt);
    EXPECT_FALSE(ollama.ok);
    EXPECT_EQ(ollama.status, 0);
    EXPECT_EQ(ollama.error, "Connection refused - is `ollama serve` running?");

    for (auto const provider : { "openai", "openrouter", "anthropic" }) {
        SCOPED_TRACE(provider);
        auto const result = ai::list_models(http, provider, base, "k");
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.status, 0);
        ASSERT_TRUE(result.error.has_value());
        EXPECT_TRUE(result.error->starts_with("Connection error: ")) << *result.error;
        EXPECT_GT(result.error->size(), std::string_view("Connection error: ").size());
    }
}

TEST(ModelListFailures, ATooSlowServerCountsAsUnreachableAndOtherTransportFailuresAsNetworkErrors)
{
    quorval::testing::FakeHttpServer server;
    server.route("GET", "/slow/api/tags", [](httplib::Request const&, httplib::Response& response) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        response.set_content("{}", "application/json");
    });
    server.route("GET", "/slow/models", [](httplib::Request const&, httplib::Response& response) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        response.set_content("{}", "application/json");
    });
    server.route("GET", "/moved/models", [](httplib::Request const&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "ftp://127.0.0.1/models");
    });
    auto options = net::SharedHttpClient::default_options();
    options.timeout = std::chrono::milliseconds(150);
    net::SharedHttpClient http(options);

    auto const slow = ai::list_models(http, "ollama", server.url("/slow"), std::nullopt);
    EXPECT_EQ(slow.error, "Connection refused - is `ollama serve` running?");
    EXPECT_EQ(slow.status, 0);
    auto const slow_other = ai::list_models(http, "openai", server.url("/slow"), "k");
    EXPECT_EQ(slow_other.status, 0);
    ASSERT_TRUE(slow_other.error.has_value());
    EXPECT_TRUE(slow_other.error->starts_with("Connection error: ")) << *slow_other.error;

    net::SharedHttpClient patient;
    auto const moved = ai::list_models(patient, "openrouter", server.url("/moved"), std::nullopt);
    EXPECT_FALSE(moved.ok);
    EXPECT_EQ(moved.status, 0);
    ASSERT_TRUE(moved.error.has_value());
    EXPECT_TRUE(moved.error->starts_with("Network error: ")) << *moved.error;
}

TEST(ModelListFailures, KeysDoNotFollowARedirectToAnotherOrigin)
{
    quorval::testing::FakeHttpServer elsewhere;
    elsewhere.serve("/v1/models", R"({"data":[{"id":"claude-x"}]})");
    quorval::testing::FakeHttpServer server;
    auto const target = elsewhere.url("/v1/models");
    server.route("GET", "/v1/models", [target](httplib::Request const&, httplib::Response& response) {
        response.status = 307;
        response.set_header("Location", target);
    });
    net::SharedHttpClient http;
    // Anthropic's key header is one the client would pass on, so its
    // redirect is not followed.
    auto const anthropic = ai::list_models(http, "anthropic", server.url("/v1"), "sk-ant-secret");
    EXPECT_FALSE(anthropic.ok);
    EXPECT_EQ(anthropic.status, 307);
    EXPECT_EQ(anthropic.error, "HTTP 307");
    EXPECT_TRUE(elsewhere.requests().empty());

    // A bearer key stays behind at the first origin.
    auto const openrouter = ai::list_models(http, "openrouter", server.url("/v1"), "sk-or-secret");
    EXPECT_TRUE(openrouter.ok) << openrouter.error.value_or("");
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].headers.count("Authorization"), 0u);
}

TEST(ModelListFailures, KeysStayOutOfTheLogAndTheAnswers)
{
    quorval::testing::FakeHttpServer server;
    server.serve("/models", R"({"error":{"message":"bad key"}})", "application/json", 401);
    std::string const key = "sk-secret-0123456789";
    net::SharedHttpClient http;
    log::ScopedCapture capture;
    std::vector<ai::ModelListResult> results;
    for (auto const provider : { "openai", "anthropic", "openrouter" }) {
        results.push_back(ai::list_models(http, provider, server.base_url(), key));
        results.push_back(ai::list_models(
            http, provider, "http://127.0.0.1:" + std::to_string(closed_loopback_port()), key));
    }
    for (auto const& result : results) {
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(json::to_compact(json::encode(result)).find(key), std::string::npos);
    }
    ASSERT_FALSE(capture.sink().records().empty());
    for (auto const& record : capture.sink().records()) {
        EXPECT_EQ(record.message.find(key), std::string::npos);
        for (auto const& field : record.fields)
            EXPECT_EQ(field.value.find(key), std::string::npos) << field.name;
    }
}

TEST(OnDeviceModelStatus, WritesAvailabilityAndReasonInOrder)
{
    EXPECT_EQ(json::to_compact(json::encode(ai::OnDeviceModelStatus { .available = true, .reason = std::nullopt })),
        R"({"available":true,"reason":null})");
    EXPECT_EQ(json::to_compact(json::encode(ai::OnDeviceModelStatus {
                  .available = false, .reason = "The on-device model is not available on this system." })),
        R"({"available":false,"reason":"The on-device model is not available on this system."})");
}

} // namespace
