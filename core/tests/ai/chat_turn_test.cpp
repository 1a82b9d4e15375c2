// The turn driver: one final message whatever the branch does, the cancel
// flags by stream id, and the small converters the providers share.
#include <gtest/gtest.h>

#include "ai/chat_turn.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using quorval::Json;
using namespace quorval::ai;

// The sink captures this, so the Recorder must outlive the turn that uses it.
struct Recorder {
    std::vector<Json> messages;
    ChatEventSink sink() { return [this](Json const& m) { messages.push_back(m); }; }
};

// Leaves the message list empty, which is what makes the codex-cli row fail with nothing to send.
ChatStartArgs args_for(std::string provider)
{
    ChatStartArgs args;
    args.stream_id = "s1";
    args.provider = std::move(provider);
    return args;
}

TEST(RunChatTurn, ATurnThatFailsEndsWithOneErrorAndUnregisters)
{
    struct Case {
        std::string provider;
        std::string message;
    };
    // The first two rows fail because the provider isn't known: "Anthropic" with a capital is
    // refused, and an empty name leaves the text after the colon empty. The third provider is
    // known and fails later, inside its own branch, yet must end in the same single message.
    Case const cases[] = {
        { "Anthropic", "Unknown provider: Anthropic" },
        { "", "Unknown provider: " },
        { "codex-cli", "Nothing to send to Codex." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.provider);
        ChatState state;
        ChatEnvironment const env { .state = &state };
        Recorder recorder;
        run_chat_turn(args_for(c.provider), recorder.sink(), env);
        ASSERT_EQ(recorder.messages.size(), 1u);
        // The status and body keys must be present and null, not left out.
        EXPECT_EQ(recorder.messages[0],
            (Json { { "type", "error" }, { "message", c.message }, { "status", nullptr }, { "body", nullptr } }));
        // The turn has unregistered: its id no longer names a flag.
        EXPECT_FALSE(state.active_chat_streams.cancel("s1"));
    }
}

TEST(ActiveChatStreams, ALaterTurnWithTheSameIdOwnsTheEntryUntilItEnds)
{
    ActiveChatStreams streams;
    quorval::rt::CancellationToken earlier;
    quorval::rt::CancellationToken later;
    streams.insert("s", earlier);
    // The second insert takes over the id. That is why remove() is given the token as well: it
    // drops the entry only if the token is the one registered, so a turn that ends late can't make
    // its successor impossible to cancel.
    streams.insert("s", later);

    // The earlier turn ending leaves the later one's entry alone.
    streams.remove("s", earlier);
    EXPECT_TRUE(streams.cancel("s"));
    EXPECT_TRUE(later.is_cancelled());
    EXPECT_FALSE(earlier.is_cancelled());

    // Cancelling set the flag but kept the entry. Only this call, with the matching token, removes
    // it, after which cancel() finds nothing and returns false.
    streams.remove("s", later);
    EXPECT_FALSE(streams.cancel("s"));

    // A fresh turn under the old id starts with an unset flag.
    quorval::rt::CancellationToken fresh;
    streams.insert("s", fresh);
    EXPECT_FALSE(fresh.is_cancelled());
}

TEST(FallbackModelList, TrimsAndDropsBlanksAndRepeatsAndNeedsTwo)
{
    struct Case {
        std::string model;
        std::vector<std::string> fallbacks;
        std::optional<std::vector<std::string>> want;
    };
    // In the first row " a " becomes "a", the fallback "a" repeats it, the blank goes and the
    // second "b" is a repeat, leaving a and b. An empty main model is dropped like any blank, so
    // two fallbacks suffice. Where one name is left there is no list at all. Names that differ in
    // case count as different.
    Case const cases[] = {
        { " a ", { "a", " ", "b", "b" }, std::vector<std::string> { "a", "b" } },
        { "a", {}, std::nullopt },
        { "", { "b", "c" }, std::vector<std::string> { "b", "c" } },
        { "a", { " a\t", "" }, std::nullopt },
        { "a", { "A" }, std::vector<std::string> { "a", "A" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(fallback_model_list(c.model, c.fallbacks), c.want);
    }
}

TEST(EmitUsageFromJson, TakesOnlyNonNegativeIntegerCounts)
{
    struct Case {
        char const* value;
        char const* want; // Empty: nothing is sent.
    };
    // Each count is judged by itself: the text "3" is dropped while the 0 beside it is sent, so
    // zero isn't taken for missing. The largest unsigned 64-bit value must come through unchanged.
    // When no count is usable, as with -1 and 2.5, no message is sent.
    Case const cases[] = {
        { R"({"input_tokens":10})", R"({"type":"usage","inputTokens":10})" },
        { R"({"input_tokens":-1,"output_tokens":2.5})", "" },
        { R"({"input_tokens":"3","output_tokens":0})", R"({"type":"usage","outputTokens":0})" },
        { R"({"output_tokens":18446744073709551615,"input_tokens":1})",
            R"({"type":"usage","inputTokens":1,"outputTokens":18446744073709551615})" },
        { R"([{"input_tokens":1}])", "" },
        { "{}", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        Recorder recorder;
        emit_usage_from_json(recorder.sink(), Json::parse(c.value));
        if (std::string_view(c.want).empty()) {
            EXPECT_TRUE(recorder.messages.empty());
            continue;
        }
        ASSERT_EQ(recorder.messages.size(), 1u);
        // Comparing the written text also fixes the key order: input before output, even where the
        // source has them the other way round.
        EXPECT_EQ(recorder.messages[0].dump(), c.want);
    }
}

// The lists go into request bodies, whose keys are written sorted; the
// schema is copied as given (its own keys sorted with the rest).
TEST(ToolLists, KeepTheToolOrderAndCopyTheSchema)
{
    // "z" stands before "a" to show that the tools themselves aren't sorted. The read-only flag
    // differs between the two and appears in neither provider's list.
    std::vector<ChatTool> const tools = {
        { "z", "last", Json { { "type", "object" }, { "properties", Json::object() } }, true },
        { "a", "first", nullptr, false },
    };
    EXPECT_EQ(anthropic_tool_list(tools).dump(),
        R"([{"description":"last","input_schema":{"properties":{},"type":"object"},"name":"z"},)"
        R"({"description":"first","input_schema":null,"name":"a"}])");
    EXPECT_EQ(openai_tool_list(tools).dump(),
        R"([{"function":{"description":"last","name":"z","parameters":{"properties":{},"type":"object"}},"type":"function"},)"
        R"({"function":{"description":"first","name":"a","parameters":null},"type":"function"}])");
}

TEST(BuildChatHttpClient, ConnectLimitOnlyAndTheLibrarysErrorText)
{
    std::optional<quorval::net::HttpClientOptions> asked;
    ChatEnvironment env;
    // Keeps the options it was asked for and then fails, so the test sees them without building a
    // real client.
    env.build_client = [&](quorval::net::HttpClientOptions options) -> std::expected<quorval::net::HttpClient, std::string> {
        asked = options;
        return std::unexpected(std::string("no TLS here"));
    };
    auto const client = build_chat_http_client(env);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), "no TLS here");
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->connect_timeout, std::chrono::seconds(15));
    // Only connecting is limited. An overall limit would cut off an answer that streams for a long
    // time.
    EXPECT_EQ(asked->timeout, quorval::net::kNoHttpTimeout);
}

} // namespace
