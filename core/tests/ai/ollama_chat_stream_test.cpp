// Whole Ollama turns against the loopback fake: what reaches the server, and
// what the window receives as the newline-delimited answer arrives.
#include "ai/ollama_chat.h"

#include "base/clock.h"
#include "base/log_output.h"
#include "support/ollama_fake.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::ai {
namespace {

using testing::OllamaFake;

constexpr std::string_view kOllamaTestModel = "llama3.2";

class OllamaChatStreamTest : public ::testing::Test {
protected:
    OllamaChatStreamTest()
    {
        fake.add_model(std::string(kOllamaTestModel), nlohmann::ordered_json { { "general.architecture", "llama" },
                                                          { "llama.context_length", 8192 } });
        env.state = &state;
        env.clock = clock;
    }

    ChatStartArgs args_with(std::vector<ChatMessage> messages) const
    {
        ChatStartArgs args;
        args.stream_id = "stream-1";
        args.provider = "ollama";
        args.base_url = fake.base_url();
        args.model = std::string(kOllamaTestModel);
        args.messages = std::move(messages);
        return args;
    }

    static ChatMessage user_text(std::string text)
    {
        return ChatMessage { .role = "user", .parts = { TextPart { .text = std::move(text) } } };
    }

    /// Runs a turn; `on_message` sees each message as it is sent.
    ChatOutcome<> run(ChatStartArgs const& args, std::function<void(Json const&)> on_message = {})
    {
        ChatEventSink const sink = [&](Json const& message) {
            {
                std::lock_guard lock(m_sent_mutex);
                m_sent.push_back(message);
            }
            if (on_message)
                on_message(message);
        };
        ChatTurn turn { .args = args, .sink = sink, .cancel = cancel, .env = env };
        return stream_ollama_chat(turn);
    }

    std::vector<Json> take_sent()
    {
        std::lock_guard lock(m_sent_mutex);
        return std::exchange(m_sent, {});
    }

    static std::vector<Json> messages(std::vector<char const*> const& texts)
    {
        std::vector<Json> out;
        for (auto const* text : texts)
            out.push_back(Json::parse(text));
        return out;
    }

    OllamaFake fake;
    ChatState state;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    ChatEnvironment env;
    rt::CancellationToken cancel;

private:
    std::mutex m_sent_mutex;
    std::vector<Json> m_sent;
};

TEST_F(OllamaChatStreamTest, AWholeTurnSendsWhatOllamaReadsAndStreamsItsAnswer)
{
    log::ScopedCapture capture;
    auto args = args_with({ user_text(std::string(30'000, 'x')) });
    args.base_url += "/";
    args.api_key = "sk-ollama-secret";
    args.system = "Be brief";
    args.temperature = 0.5f;
    args.tools = { ChatTool { .name = "search", .description = "Searches.", .input_schema = Json::object() } };

    auto const outcome = run(args);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(take_sent(),
        messages({ R"({"type":"delta","text":"Hello"})", R"({"type":"usage","inputTokens":26,"outputTokens":1})" }));

    auto const shown = fake.requests_to("/api/show");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].body, R"({"model":"llama3.2"})");
    auto const chats = fake.requests_to("/api/chat");
    ASSERT_EQ(chats.size(), 1u);
    // 30,000 bytes step up to 16,384, held to the model's 8,192.
    EXPECT_EQ(chats[0].body, ollama_chat_body(args, 8192));
    auto const body = nlohmann::json::parse(chats[0].body);
    EXPECT_EQ(body["options"], nlohmann::json::parse(R"({"num_ctx":8192,"temperature":0.5})"));
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(chats[0].header("Authorization"), "");
    for (auto const& [name, value] : chats[0].headers)
        EXPECT_EQ(value.find("sk-ollama-secret"), std::string::npos) << name;
    EXPECT_EQ(chats[0].body.find("sk-ollama-secret"), std::string::npos);

    auto const records = capture.sink().find("POST chat completion");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].fields,
        (std::vector<log::Field> { { "provider", "ollama" }, { "model", "llama3.2" },
            { "url", fake.base_url() + "/api/chat" }, { "num_ctx", "8192" } }));
    for (auto const& record : capture.sink().records())
        EXPECT_EQ(log::format_line(record, log::Colour::Off).find("sk-ollama-secret"), std::string::npos);

    // The next turn reuses the length; a short chat sends no window at all.
    capture.sink().clear();
    ASSERT_TRUE(run(args_with({ user_text("hi") })).has_value());
    EXPECT_EQ(fake.requests_to("/api/show").size(), 1u);
    EXPECT_FALSE(nlohmann::json::parse(fake.requests_to("/api/chat").back().body).contains("options"));
    ASSERT_EQ(capture.sink().find("POST chat completion").size(), 1u);
    EXPECT_EQ(*capture.sink().find("POST chat completion")[0].field("num_ctx"), "none");
}

struct OllamaAnswerCase {
    std::string_view name;
    std::vector<std::string> pieces;
    std::vector<char const*> want;
    std::optional<std::string_view> failure; // A prefix of the message.
};

std::vector<OllamaAnswerCase> ollama_answer_cases()
{
    auto const line = [](std::string_view content) { return OllamaFake::chat_line(kOllamaTestModel, content); };
    return {
        { "done stops the reading",
            { line("Hi"), R"({"done":true,"eval_count":12})" "\n", line("never read") },
            { R"({"type":"delta","text":"Hi"})", R"({"type":"usage","outputTokens":12})" }, std::nullopt },
        { "CRLF line ends and blank lines change nothing",
            { "\r\n", R"({"message":{"content":"a"}})" "\r\n\n\n", R"({"message":{"content":"b"}})" "\r\n",
                OllamaFake::done_line(kOllamaTestModel, 5, 6) },
            { R"({"type":"delta","text":"a"})", R"({"type":"delta","text":"b"})",
                R"({"type":"usage","inputTokens":5,"outputTokens":6})" },
            std::nullopt },
        { "a last line without a line break is read when the body ends",
            { line("a"), R"({"message":{"content":"tail"}})" },
            { R"({"type":"delta","text":"a"})", R"({"type":"delta","text":"tail"})" }, std::nullopt },
        { "a body that ends without done succeeds", { line("a"), line("b") },
            { R"({"type":"delta","text":"a"})", R"({"type":"delta","text":"b"})" }, std::nullopt },
        { "a character split between pieces arrives whole", { "{\"message\":{\"content\":\"caf\xC3", "\xA9\"}}\n" },
            { "{\"type\":\"delta\",\"text\":\"caf\xC3\xA9\"}" }, std::nullopt },
        { "an error in the middle of the answer ends it",
            { line("Hi"), R"({"error":"model runner has unexpectedly stopped"})" "\n", line("later") },
            { R"({"type":"delta","text":"Hi"})" }, "model runner has unexpectedly stopped" },
        { "a line that is not JSON ends it", { line("a"), "{oops\n", line("later") },
            { R"({"type":"delta","text":"a"})" }, "Invalid NDJSON: " },
    };
}

TEST_F(OllamaChatStreamTest, AnswersEndAsTheirLinesSay)
{
    for (auto const& c : ollama_answer_cases()) {
        SCOPED_TRACE(c.name);
        fake.script_chat({ .status = 200, .pieces = c.pieces });
        auto const outcome = run(args_with({ user_text("hi") }));
        EXPECT_EQ(take_sent(), messages(c.want));
        if (!c.failure) {
            EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
            continue;
        }
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(outcome.error().message.starts_with(*c.failure)) << outcome.error().message;
        EXPECT_EQ(outcome.error().status, std::nullopt);
        EXPECT_EQ(outcome.error().body, std::nullopt);
    }
}

TEST_F(OllamaChatStreamTest, ARefusedChatCarriesTheStatusAndTheServersWords)
{
    auto args = args_with({ user_text("hi") });
    args.model = "absent";
    auto const outcome = run(args);
    ASSERT_FALSE(outcome.has_value());
    std::string const body = R"({"error":"model \"absent\" not found, try pulling it first"})";
    // Ollama's "error" is a string, not an object with a "message": the
    // message quotes the body's first line.
    EXPECT_EQ(outcome.error(),
        (ChatFailure { .message = "HTTP 404 - " + body, .body = body, .status = std::uint16_t { 404 } }));
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(OllamaChatStreamTest, AServerThatIsDownFailsTheRequest)
{
    auto args = args_with({ user_text("hi") });
    args.base_url = OllamaFake::silent_base_url();
    auto const outcome = run(args);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().message.starts_with("Request failed: ")) << outcome.error().message;
    EXPECT_EQ(outcome.error().status, std::nullopt);
    EXPECT_EQ(outcome.error().body, std::nullopt);
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(OllamaChatStreamTest, ACancelEndsTheTurnWithoutTheRestOfTheAnswer)
{
    fake.script_chat({ .status = 200,
        .pieces = { OllamaFake::chat_line(kOllamaTestModel, "Hel"), std::string(OllamaFake::kHold),
            OllamaFake::chat_line(kOllamaTestModel, "lo"), OllamaFake::done_line(kOllamaTestModel, 1, 2) } });
    auto const outcome = run(args_with({ user_text("hi") }), [&](Json const&) {
        cancel.cancel();
        fake.release();
    });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), cancelled_failure());
    EXPECT_EQ(take_sent(), messages({ R"({"type":"delta","text":"Hel"})" }));
}

} // namespace
} // namespace quorval::ai
