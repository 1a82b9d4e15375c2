// Chat turns of the model-server providers through quorval-cli, against
// loopback fakes that speak each service's wire format: what the server
// received, what the window heard on the channel (in order, one final
// message, nothing after it), and that the command answers null whatever
// happened. The key is checked to stay out of the program's standard error
// and its log file after every test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/anthropic_fake.h"
#include "support/fake_http_server.h"
#include "support/ollama_fake.h"
#include "support/openai_fake.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_session.h"

namespace quorval {
namespace {

using ProvidersCliJson = nlohmann::json;
using ProvidersCliRequests = std::vector<quorval::testing::FakeHttpServer::Request>;

// Distinctive enough that any copy of it in a log line is found.
constexpr char const* kProvidersCliKey = "sk-qv-e2e-5d1c0b7a9e3f";
constexpr int kProvidersCliChannel = 7;
constexpr char const* kProvidersCliOllamaModel = "llama3.2";

ProvidersCliJson providers_cli_error(std::string const& message, ProvidersCliJson status = nullptr,
    ProvidersCliJson body = nullptr)
{
    return { { "type", "error" }, { "message", message }, { "status", std::move(status) }, { "body", std::move(body) } };
}

ProvidersCliJson providers_cli_delta(std::string const& text) { return { { "type", "delta" }, { "text", text } }; }

ProvidersCliJson const kProvidersCliDone = { { "type", "done" } };

ProvidersCliJson const kProvidersCliSchema
    = { { "type", "object" }, { "properties", { { "query", { { "type", "string" } } } } }, { "required", ProvidersCliJson::array({ "query" }) } };

// One request as the window sends it: a system prompt, a user text with an
// image, an assistant tool call, its result, a follow-up question, one tool
// and a temperature. The key comes with spaces a paste leaves around it.
ProvidersCliJson providers_cli_args(std::string const& provider, std::string const& base_url, std::string const& model)
{
    auto const text = [](std::string const& value) { return ProvidersCliJson { { "kind", "text" }, { "text", value } }; };
    return {
        { "streamId", "turn-1" },
        { "provider", provider },
        { "baseUrl", base_url },
        { "apiKey", std::string(" ") + kProvidersCliKey + " " },
        { "model", model },
        { "system", "Be brief." },
        { "temperature", 0.2 },
        { "messages",
            {
                { { "role", "user" },
                    { "parts",
                        { text("Look at this"),
                            { { "kind", "image" }, { "mediaType", "image/png" },
                                { "url", "data:image/png;base64,iVBORw0KGgo=" } } } } },
                { { "role", "assistant" },
                    { "parts",
                        { text("Let me look."),
                            { { "kind", "tool_call" }, { "toolCallId", "call_1" }, { "toolName", "search_library" },
                                { "args", { { "query", "graphs" }, { "limit", 2 } } } } } } },
                { { "role", "user" },
                    { "parts",
                        ProvidersCliJson::array({ { { "kind", "tool_result" }, { "toolCallId", "call_1" },
                            { "content", { { "count", 2 }, { "titles", { "A", "B" } } } } } }) } },
                { { "role", "user" }, { "parts", ProvidersCliJson::array({ text("Which is newer?") }) } },
            } },
        { "tools",
            ProvidersCliJson::array({ { { "name", "search_library" }, { "description", "Searches the library" },
                { "inputSchema", kProvidersCliSchema }, { "readOnly", true } } }) },
    };
}

// The temperature as the request holds it (a 32-bit float), widened.
double const kProvidersCliTemperature = static_cast<double>(0.2f);

// What an OpenAI-compatible server receives for that request.
ProvidersCliJson providers_cli_openai_body(std::string const& model)
{
    return {
        { "model", model },
        { "messages",
            {
                { { "role", "system" }, { "content", "Be brief." } },
                { { "role", "user" },
                    { "content",
                        { { { "type", "text" }, { "text", "Look at this" } },
                            { { "type", "image_url" },
                                { "image_url", { { "url", "data:image/png;base64,iVBORw0KGgo=" } } } } } } },
                { { "role", "assistant" }, { "content", "Let me look." },
                    { "tool_calls",
                        ProvidersCliJson::array({ { { "id", "call_1" }, { "type", "function" },
                            { "function",
                                { { "name", "search_library" },
                                    { "arguments", R"({"limit":2,"query":"graphs"})" } } } } }) } },
                { { "role", "tool" }, { "tool_call_id", "call_1" }, { "content", R"({"count":2,"titles":["A","B"]})" } },
                { { "role", "user" }, { "content", "Which is newer?" } },
            } },
        { "stream", true },
        { "temperature", kProvidersCliTemperature },
        { "tools",
            ProvidersCliJson::array({ { { "type", "function" },
                { "function",
                    { { "name", "search_library" }, { "description", "Searches the library" },
                        { "parameters", kProvidersCliSchema } } } } }) },
        { "stream_options", { { "include_usage", true } } },
    };
}

ProvidersCliJson providers_cli_anthropic_body()
{
    ProvidersCliJson const mark = { { "type", "ephemeral" } };
    return {
        { "model", quorval::testing::FakeAnthropic::kModel },
        { "stream", true },
        { "max_tokens", 8192 },
        { "temperature", kProvidersCliTemperature },
        { "system", ProvidersCliJson::array({ { { "type", "text" }, { "text", "Be brief." }, { "cache_control", mark } } }) },
        { "tools",
            ProvidersCliJson::array({ { { "name", "search_library" }, { "description", "Searches the library" },
                { "input_schema", kProvidersCliSchema }, { "cache_control", mark } } }) },
        { "messages",
            {
                { { "role", "user" },
                    { "content",
                        { { { "type", "text" }, { "text", "Look at this" } },
                            { { "type", "image" },
                                { "source",
                                    { { "type", "base64" }, { "media_type", "image/png" },
                                        { "data", "iVBORw0KGgo=" } } } } } } },
                { { "role", "assistant" },
                    { "content",
                        { { { "type", "text" }, { "text", "Let me look." } },
                            { { "type", "tool_use" }, { "id", "call_1" }, { "name", "search_library" },
                                { "input", { { "limit", 2 }, { "query", "graphs" } } } } } } },
                { { "role", "user" },
                    { "content",
                        ProvidersCliJson::array({ { { "type", "tool_result" }, { "tool_use_id", "call_1" },
                            { "content", R"({"count":2,"titles":["A","B"]})" } } }) } },
                // No turn-context text anywhere: the one message mark goes on
                // the last block of the last message.
                { { "role", "user" },
                    { "content",
                        ProvidersCliJson::array({ { { "type", "text" }, { "text", "Which is newer?" }, { "cache_control", mark } } }) } },
            } },
    };
}

// Ollama gets no tools and no key; tool parts leave their messages empty.
ProvidersCliJson providers_cli_ollama_body()
{
    return {
        { "model", kProvidersCliOllamaModel },
        { "messages",
            {
                { { "role", "system" }, { "content", "Be brief." } },
                { { "role", "user" }, { "content", "Look at this" }, { "images", ProvidersCliJson::array({ "iVBORw0KGgo=" }) } },
                { { "role", "assistant" }, { "content", "Let me look." } },
                { { "role", "user" }, { "content", "" } },
                { { "role", "user" }, { "content", "Which is newer?" } },
            } },
        { "stream", true },
        { "options", { { "temperature", kProvidersCliTemperature } } },
    };
}

// What one ai_chat_start gave: its answer and the channel's messages.
struct ProvidersCliTurn {
    ProvidersCliJson answer;
    std::vector<ProvidersCliJson> messages;
};

class AiChatProvidersCli : public ::testing::Test {
protected:
    using FakeOpenAi = quorval::testing::FakeOpenAiServer;
    using FakeAnthropic = quorval::testing::FakeAnthropic;
    using OllamaFake = quorval::testing::OllamaFake;
    using OpenAiChunks = quorval::testing::OpenAiChunks;

    AiChatProvidersCli()
    {
        m_ollama.add_model(kProvidersCliOllamaModel,
            nlohmann::ordered_json { { "general.architecture", "llama" }, { "llama.context_length", 8192 } });
    }

    void TearDown() override
    {
        // The program ends here, so its log is complete.
        m_cli.reset();
        std::string log;
        std::error_code ignored;
        for (auto const& entry : std::filesystem::directory_iterator(m_home.data() / "orvantis" / "logs", ignored))
            log += test::read_text(entry.path());
        std::string const errors = test::read_text(m_error_file);
        // Both are really written: a check of an empty file would pass for
        // the wrong reason.
        for (auto const& [name, text] : { std::pair<char const*, std::string const*> { "log", &log }, { "stderr", &errors } }) {
            SCOPED_TRACE(name);
            EXPECT_NE(text->find("backend starting"), std::string::npos);
            auto const at = text->find(kProvidersCliKey);
            EXPECT_EQ(at, std::string::npos) << text->substr(at < 200 ? 0 : at - 200, 400);
        }
    }

    /// Starts the program, logging everything, with `environment` added.
    test::CliSession& start_cli(std::string const& environment = "")
    {
        m_cli = std::make_unique<test::CliSession>(
            "QUORVAL_LOG=trace HOME=" + m_home.root().string() + " " + environment, m_error_file.string());
        return *m_cli;
    }

    static void expect_null_answer(ProvidersCliJson const& answer)
    {
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_EQ(answer["ok"], nullptr);
    }

    ProvidersCliTurn run_turn(ProvidersCliJson const& args)
    {
        ProvidersCliTurn turn;
        turn.answer = m_cli->request(
            "ai_chat_start", { { "args", args }, { "channel", "__CHANNEL__:" + std::to_string(kProvidersCliChannel) } });
        turn.messages = m_cli->take_channel(kProvidersCliChannel);
        return turn;
    }

    /// The command answered null, and after one more round trip nothing
    /// further came on the channel.
    void expect_answered_null_and_silent_after(ProvidersCliTurn const& turn)
    {
        expect_null_answer(turn.answer);
        expect_null_answer(m_cli->request("ai_chat_cancel", { { "streamId", "turn-1" } }));
        EXPECT_TRUE(m_cli->take_channel(kProvidersCliChannel).empty());
    }

    test::TempHome m_home;
    std::filesystem::path m_error_file = m_home.root() / "cli-stderr.txt";
    FakeOpenAi m_openai { "/v1" };
    FakeOpenAi m_openrouter { "/api/v1" };
    FakeAnthropic m_anthropic { kProvidersCliKey };
    OllamaFake m_ollama;
    // Last, so the program ends before the fakes it talks to.
    std::unique_ptr<test::CliSession> m_cli;
};

// One provider of a table: where its turn goes and what its server saw.
struct ProvidersCliTarget {
    std::string provider;
    std::string base_url;
    std::string model;
    std::function<ProvidersCliRequests()> requests;
};

TEST_F(AiChatProvidersCli, EachProviderSendsTheTranscriptAndStreamsItsAnswerInOrder)
{
    OpenAiChunks const openai_chunks("gpt-4o-mini");
    OpenAiChunks const openrouter_chunks("anthropic/claude-3.5-sonnet", quorval::testing::OpenAiFlavour::OpenRouter);
    auto const openai_script = [](OpenAiChunks const& c, bool keep_alive) {
        std::vector<std::string> script;
        if (keep_alive)
            script.push_back(OpenAiChunks::processing_comment());
        for (auto const& piece : { c.role(), c.reasoning("Thinking", "reasoning_content"), c.text("Hel"), c.text("lo"),
                 c.tool_call_start(0, "call_2", "search_library"), c.tool_call_arguments(0, R"({"query":)"),
                 c.tool_call_arguments(0, R"("trees"})"), c.finish("tool_calls"), c.usage(30, 7), OpenAiChunks::done() })
            script.push_back(piece);
        return script;
    };
    m_openai.script(openai_script(openai_chunks, false));
    m_openrouter.script(openai_script(openrouter_chunks, true));
    m_anthropic.set_pieces({ FakeAnthropic::message_start(25, 1), FakeAnthropic::thinking_start(0),
        FakeAnthropic::thinking_delta(0, "Thinking"), FakeAnthropic::signature_delta(0, "EqQBCkgIAR"),
        FakeAnthropic::block_stop(0), FakeAnthropic::text_start(1), FakeAnthropic::ping(),
        FakeAnthropic::text_delta(1, "Hel"), FakeAnthropic::text_delta(1, "lo"), FakeAnthropic::block_stop(1),
        FakeAnthropic::tool_use_start(2, "call_2", "search_library"), FakeAnthropic::input_json_delta(2, R"({"query":)"),
        FakeAnthropic::input_json_delta(2, R"("trees"})"), FakeAnthropic::block_stop(2),
        FakeAnthropic::message_delta("tool_use", 7), FakeAnthropic::message_stop() });
    m_ollama.script_chat({ .status = 200,
        .pieces = { OllamaFake::chat_line(kProvidersCliOllamaModel, "Hel"),
            OllamaFake::chat_line(kProvidersCliOllamaModel, "lo"),
            OllamaFake::done_line(kProvidersCliOllamaModel, 26, 2) } });

    ProvidersCliJson const reasoning = { { "type", "reasoning" }, { "text", "Thinking" } };
    ProvidersCliJson const tool_call
        = { { "type", "tool-call" }, { "toolCallId", "call_2" }, { "toolName", "search_library" }, { "args", { { "query", "trees" } } } };
    auto const usage = [](ProvidersCliJson counts) { counts["type"] = "usage"; return counts; };

    auto openrouter_body = providers_cli_openai_body("");
    openrouter_body.erase("model");
    openrouter_body["models"] = { "openai/gpt-4o-mini", "anthropic/claude-3.5-sonnet" };
    openrouter_body["usage"] = { { "include", true } };

    std::string const bearer = std::string("Bearer ") + kProvidersCliKey;
    struct Case {
        ProvidersCliTarget target;
        ProvidersCliJson extra_args;
        std::vector<std::string> paths; // Every request the server saw, in order.
        std::map<std::string, std::string> headers; // Of the chat request; "" means absent.
        ProvidersCliJson body;
        std::vector<ProvidersCliJson> messages;
    };
    std::vector<Case> const cases = {
        { { "openai", m_openai.base_url() + "/", "gpt-4o-mini", [this] { return m_openai.requests(); } },
            ProvidersCliJson::object(), { "/v1/chat/completions" },
            { { "Authorization", bearer }, { "Content-Type", "application/json" }, { "HTTP-Referer", "" },
                { "X-Title", "" } },
            providers_cli_openai_body("gpt-4o-mini"),
            { reasoning, providers_cli_delta("Hel"), providers_cli_delta("lo"), tool_call,
                usage({ { "inputTokens", 30 }, { "outputTokens", 7 } }), kProvidersCliDone } },
        // OpenRouter picks among the models itself and says which answered.
        { { "openrouter", m_openrouter.base_url(), "openai/gpt-4o-mini", [this] { return m_openrouter.requests(); } },
            { { "fallbackModels", { "anthropic/claude-3.5-sonnet", " openai/gpt-4o-mini ", "" } } },
            { "/api/v1/chat/completions" },
            { { "Authorization", bearer }, { "Content-Type", "application/json" },
                { "HTTP-Referer", "https://orvantis.app" }, { "X-Title", "Quorval" } },
            openrouter_body,
            { { { "type", "model" }, { "model", "anthropic/claude-3.5-sonnet" } }, reasoning, providers_cli_delta("Hel"),
                providers_cli_delta("lo"), tool_call, usage({ { "inputTokens", 30 }, { "outputTokens", 7 } }),
                kProvidersCliDone } },
        { { "anthropic", m_anthropic.base_url(), FakeAnthropic::kModel, [this] { return m_anthropic.requests(); } },
            ProvidersCliJson::object(), { "/v1/messages" },
            { { "x-api-key", kProvidersCliKey }, { "anthropic-version", "2023-06-01" },
                { "Content-Type", "application/json" }, { "Authorization", "" } },
            providers_cli_anthropic_body(),
            { usage({ { "inputTokens", 25 }, { "outputTokens", 1 } }), reasoning, providers_cli_delta("Hel"),
                providers_cli_delta("lo"), tool_call, usage({ { "outputTokens", 7 } }), kProvidersCliDone } },
        // The context length is asked for first; this short chat needs no
        // larger window, so only the temperature goes in "options".
        { { "ollama", m_ollama.base_url() + "/", kProvidersCliOllamaModel, [this] { return m_ollama.requests(); } },
            ProvidersCliJson::object(), { "/api/show", "/api/chat" },
            { { "Content-Type", "application/json" }, { "Authorization", "" }, { "x-api-key", "" } },
            providers_cli_ollama_body(),
            { providers_cli_delta("Hel"), providers_cli_delta("lo"), usage({ { "inputTokens", 26 }, { "outputTokens", 2 } }),
                kProvidersCliDone } },
    };

    start_cli();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target.provider);
        auto args = providers_cli_args(c.target.provider, c.target.base_url, c.target.model);
        args.update(c.extra_args);
        auto const turn = run_turn(args);
        EXPECT_EQ(turn.messages, c.messages);
        expect_answered_null_and_silent_after(turn);

        auto const seen = c.target.requests();
        ASSERT_EQ(seen.size(), c.paths.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].method, "POST");
            EXPECT_EQ(seen[i].path, c.paths[i]);
        }
        auto const& chat = seen.back();
        for (auto const& [name, value] : c.headers)
            EXPECT_EQ(chat.header(name), value) << name;
        EXPECT_EQ(ProvidersCliJson::parse(chat.body, nullptr, false), c.body);
        if (seen.size() > 1) {
            EXPECT_EQ(ProvidersCliJson::parse(seen[0].body, nullptr, false),
                (ProvidersCliJson { { "model", kProvidersCliOllamaModel } }));
        }
    }
}

TEST_F(AiChatProvidersCli, ARefusedAnswerEndsTheTurnWithItsStatusAndBody)
{
    std::string const openrouter_body
        = R"({"error":{"message":"Provider returned error","code":502,"metadata":{"provider_name":"ExampleCloud","raw":"model overloaded"}}})";
    std::string const ollama_body = R"({"error":"llama runner process has terminated: exit status 2"})";
    m_openai.refuse(503, "upstream connect error\nreset reason: overflow", "text/plain");
    m_openrouter.refuse(502, openrouter_body);
    m_anthropic.set_refusal(529, "overloaded_error", "Overloaded");
    m_ollama.script_chat({ .status = 500, .pieces = { ollama_body }, .content_type = "application/json" });

    struct Case {
        ProvidersCliTarget target;
        ProvidersCliJson error;
    };
    std::vector<Case> const cases = {
        // Plain text: the message quotes the first line, the body keeps both.
        { { "openai", m_openai.base_url(), "gpt-4o-mini", [this] { return m_openai.requests(); } },
            providers_cli_error("HTTP 503 - upstream connect error", 503, "upstream connect error\nreset reason: overflow") },
        { { "openrouter", m_openrouter.base_url(), "openai/gpt-4o-mini", [this] { return m_openrouter.requests(); } },
            providers_cli_error("HTTP 502 - Provider returned error (via ExampleCloud): model overloaded", 502,
                openrouter_body) },
        { { "anthropic", m_anthropic.base_url(), FakeAnthropic::kModel, [this] { return m_anthropic.requests(); } },
            providers_cli_error("HTTP 529 - Overloaded", 529, FakeAnthropic::error_body("overloaded_error", "Overloaded")) },
        // Ollama's "error" is a bare string, so the message shows the line.
        { { "ollama", m_ollama.base_url(), kProvidersCliOllamaModel, [this] { return m_ollama.requests(); } },
            providers_cli_error("HTTP 500 - " + ollama_body, 500, ollama_body) },
    };

    start_cli();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target.provider);
        auto const turn = run_turn(providers_cli_args(c.target.provider, c.target.base_url, c.target.model));
        EXPECT_EQ(turn.messages, std::vector<ProvidersCliJson> { c.error });
        expect_answered_null_and_silent_after(turn);
        EXPECT_FALSE(c.target.requests().empty());
    }
}

TEST_F(AiChatProvidersCli, NoRequestLeavesWithoutAKeyOrForAKeyOverPlainHttpToAPublicHost)
{
    // Every plain-http request of the program goes through this proxy, so
    // one the program merely tried would show here, answered or not.
    quorval::testing::FakeHttpServer proxy;
    std::string const refusal = "The API key is only sent over https, or over plain http to this computer or a server "
                                "on your local network; change the base URL to one of those.";
    struct Case {
        ProvidersCliTarget target;
        ProvidersCliJson key; // Null: the key is left out of the request.
        ProvidersCliJson error;
    };
    std::vector<Case> const cases = {
        { { "openai", m_openai.base_url(), "gpt-4o-mini", [this] { return m_openai.requests(); } }, nullptr,
            providers_cli_error("API key required for openai") },
        { { "openrouter", m_openrouter.base_url(), "m", [this] { return m_openrouter.requests(); } }, " \t ",
            providers_cli_error("API key required for openrouter") },
        { { "anthropic", m_anthropic.base_url(), FakeAnthropic::kModel, [this] { return m_anthropic.requests(); } }, "",
            providers_cli_error("API key required for anthropic") },
        { { "openai", "http://example.com/v1", "gpt-4o-mini", [&proxy] { return proxy.requests(); } }, kProvidersCliKey,
            providers_cli_error(refusal) },
        { { "openrouter", "http://example.com/api/v1", "m", [&proxy] { return proxy.requests(); } }, kProvidersCliKey,
            providers_cli_error(refusal) },
        { { "anthropic", "http://example.com/v1", FakeAnthropic::kModel, [&proxy] { return proxy.requests(); } },
            kProvidersCliKey, providers_cli_error(refusal) },
    };

    start_cli("http_proxy=" + proxy.base_url() + " no_proxy=");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target.provider + " " + c.target.base_url);
        auto args = providers_cli_args(c.target.provider, c.target.base_url, c.target.model);
        if (c.key.is_null())
            args.erase("apiKey");
        else
            args["apiKey"] = c.key;
        auto const turn = run_turn(args);
        EXPECT_EQ(turn.messages, std::vector<ProvidersCliJson> { c.error });
        expect_answered_null_and_silent_after(turn);
        EXPECT_TRUE(c.target.requests().empty());
    }

    // The proxy does see what may go: Ollama sends no key, so its turn to the
    // same host is tried, and fails on the proxy's 404.
    auto const turn = run_turn(providers_cli_args("ollama", "http://example.com", kProvidersCliOllamaModel));
    EXPECT_EQ(turn.messages, std::vector<ProvidersCliJson> { providers_cli_error("HTTP 404 - not found", 404, "not found") });
    auto const proxied = proxy.requests();
    ASSERT_EQ(proxied.size(), 2u);
    EXPECT_EQ(proxied[0].header("Host"), "example.com");
    EXPECT_TRUE(proxied[1].target.ends_with("/api/chat")) << proxied[1].target;
    EXPECT_TRUE(m_ollama.requests().empty());
}

TEST_F(AiChatProvidersCli, ACancelEndsATurnWhoseServerHasFallenSilent)
{
    OpenAiChunks const openai_chunks("gpt-4o-mini");
    OpenAiChunks const openrouter_chunks("anthropic/claude-3.5-sonnet", quorval::testing::OpenAiFlavour::OpenRouter);
    m_openai.script({ openai_chunks.role(), openai_chunks.text("Hel") });
    m_openai.hold_open_after_script();
    m_openrouter.script({ openrouter_chunks.role(), openrouter_chunks.text("Hel") });
    m_openrouter.hold_open_after_script();
    // The bare content type, so the fake's HTTP library sends what comes
    // before the silence at once instead of gzipping it.
    m_anthropic.set_reply({ .status = 200,
        .pieces = { FakeAnthropic::message_start(25, 1), FakeAnthropic::text_start(0),
            FakeAnthropic::text_delta(0, "Hel"), std::string(FakeAnthropic::kHold), FakeAnthropic::text_delta(0, "lo"),
            FakeAnthropic::block_stop(0), FakeAnthropic::message_stop() },
        .content_type = "text/event-stream" });
    m_ollama.script_chat({ .status = 200,
        .pieces = { OllamaFake::chat_line(kProvidersCliOllamaModel, "Hel"), std::string(OllamaFake::kHold),
            OllamaFake::chat_line(kProvidersCliOllamaModel, "lo"),
            OllamaFake::done_line(kProvidersCliOllamaModel, 26, 2) } });

    struct Case {
        ProvidersCliTarget target;
        std::vector<ProvidersCliJson> before; // What came before the server fell silent.
    };
    std::vector<Case> const cases = {
        { { "openai", m_openai.base_url(), "gpt-4o-mini", {} }, { providers_cli_delta("Hel") } },
        { { "openrouter", m_openrouter.base_url(), "openai/gpt-4o-mini", {} },
            { { { "type", "model" }, { "model", "anthropic/claude-3.5-sonnet" } }, providers_cli_delta("Hel") } },
        { { "anthropic", m_anthropic.base_url(), FakeAnthropic::kModel, {} },
            { { { "type", "usage" }, { "inputTokens", 25 }, { "outputTokens", 1 } }, providers_cli_delta("Hel") } },
        { { "ollama", m_ollama.base_url(), kProvidersCliOllamaModel, {} }, { providers_cli_delta("Hel") } },
    };

    auto& cli = start_cli();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target.provider);
        auto const id = cli.send("ai_chat_start",
            { { "args", providers_cli_args(c.target.provider, c.target.base_url, c.target.model) },
                { "channel", "__CHANNEL__:" + std::to_string(kProvidersCliChannel) } });
        ASSERT_FALSE(id.empty());
        // Reads until the last message before the silence has come.
        std::vector<ProvidersCliJson> heard;
        auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (heard.size() < c.before.size() && std::chrono::steady_clock::now() < give_up) {
            auto const early = cli.answer(id, std::chrono::milliseconds(50));
            for (auto& message : cli.take_channel(kProvidersCliChannel))
                heard.push_back(std::move(message));
            ASSERT_TRUE(early.is_null()) << "the turn ended before its cancel: " << early.dump() << " after "
                                         << ProvidersCliJson(heard).dump();
        }
        ASSERT_EQ(heard, c.before);

        auto const cancelled_at = std::chrono::steady_clock::now();
        expect_null_answer(cli.request("ai_chat_cancel", { { "streamId", "turn-1" } }));
        ProvidersCliTurn turn { .answer = cli.answer(id, std::chrono::seconds(10)), .messages = {} };
        auto const waited = std::chrono::steady_clock::now() - cancelled_at;
        // The turn itself notices within 250 ms; the rest is the program's
        // own round trips.
        EXPECT_LT(waited, std::chrono::milliseconds(1000));
        turn.messages = cli.take_channel(kProvidersCliChannel);
        EXPECT_EQ(turn.messages, std::vector<ProvidersCliJson> { providers_cli_error("Cancelled") });
        expect_answered_null_and_silent_after(turn);
    }
}

} // namespace
} // namespace quorval
