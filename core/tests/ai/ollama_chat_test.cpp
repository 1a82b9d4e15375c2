/*
 * Checks how a chat turn is put to an Ollama server and how the answer is read back. A trimmed
 * base address leads to a lookup of the model's context length, then to a choice of window, a JSON
 * body and a reply parsed line by line into events. The pure steps run from tables of input and
 * expected result. The lookup tests share a fixture with a fake server, a length store and a
 * hand-moved clock, where what one lookup stores decides whether the next one asks again.
 */
#include "ai/ollama_chat.h"

#include "base/clock.h"
#include "support/ollama_fake.h"
#include "ai/chat_messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::ai {
namespace {

using namespace std::chrono_literals;
using testing::OllamaFake;
using StoredLength = std::optional<std::optional<std::uint64_t>>;

ChatStartArgs ollama_test_args(std::vector<ChatMessage> messages, std::optional<std::string> system = std::nullopt,
    std::optional<float> temperature = std::nullopt)
{
    ChatStartArgs args;
    args.stream_id = "s1";
    args.provider = "ollama";
    args.base_url = "http://127.0.0.1:11434";
    args.model = "llama3.2";
    args.system = std::move(system);
    args.temperature = temperature;
    args.messages = std::move(messages);
    return args;
}

using testing::user_text;

// ---- Messages and body ---------------------------------------------------

struct OllamaBodyCase {
    std::string_view name;
    ChatStartArgs args;
    // Empty leaves out `num_ctx`; with no temperature either, the body has no `options` key at
    // all.
    std::optional<std::uint64_t> num_ctx;
    char const* want; // The body as JSON; keys in any order.
};

std::vector<OllamaBodyCase> ollama_body_cases()
{
    std::vector<OllamaBodyCase> cases;
    // Texts are joined with nothing between them, including one marked as turn context. An image
    // is kept when its address starts with a lower-case `data:` and has a comma, and the payload
    // is all that follows the first comma: `data:,A,B` gives `A,B`, while `data:image/png;base64`
    // has no comma and gives nothing.
    cases.push_back({ "texts are joined, data-URL payloads kept, other images dropped",
        ollama_test_args({ ChatMessage { .role = "user",
            .parts = { TextPart { .text = "a" },
                ImagePart { .media_type = "image/png", .url = "data:image/png;base64,iVBORw0KGgo=" },
                TextPart { .text = "b", .turn_context = true },
                ImagePart { .media_type = "image/png", .url = "https://example.org/cat.png" },
                ImagePart { .media_type = "image/png", .url = "data:image/png;base64" },
                ImagePart { .media_type = "image/png", .url = "DATA:image/png;base64,QUJD" },
                ImagePart { .media_type = "image/png", .url = "data:,A,B" } } } }),
        std::nullopt,
        R"({"model":"llama3.2","stream":true,
            "messages":[{"role":"user","content":"ab","images":["iVBORw0KGgo=","A,B"]}]})" });
    cases.push_back({ "tool parts give nothing and every role passes unchanged",
        ollama_test_args({ ChatMessage { .role = "assistant",
                               .parts = { ToolCallPart {
                                   .tool_call_id = "c1", .tool_name = "search", .args = Json::object() } } },
            ChatMessage { .role = "tool",
                .parts = { ToolResultPart { .tool_call_id = "c1", .content = "found", .is_error = false } } },
            ChatMessage { .role = "system", .parts = { TextPart { .text = "late rule" } } } }),
        std::nullopt,
        R"({"model":"llama3.2","stream":true,"messages":[{"role":"assistant","content":""},
            {"role":"tool","content":""},{"role":"system","content":"late rule"}]})" });
    // The prompt is not trimmed: two spaces still make a system message, and the next case shows
    // that the empty string makes none.
    cases.push_back({ "a system prompt of spaces is sent first",
        ollama_test_args({ user_text("hi") }, "  "), std::nullopt,
        R"({"model":"llama3.2","stream":true,"messages":[{"role":"system","content":"  "},
            {"role":"user","content":"hi"}]})" });
    cases.push_back({ "an empty system prompt is left out", ollama_test_args({ user_text("hi") }, ""), std::nullopt,
        R"({"model":"llama3.2","stream":true,"messages":[{"role":"user","content":"hi"}]})" });
    cases.push_back({ "a context window alone makes the options", ollama_test_args({ user_text("hi") }), 8192,
        R"({"model":"llama3.2","stream":true,"messages":[{"role":"user","content":"hi"}],
            "options":{"num_ctx":8192}})" });
    // JSON has no infinity or NaN, and nlohmann writes both as null. The key therefore stays with
    // a null value, whereas a temperature that was not given has no key.
    cases.push_back({ "an endless temperature is null",
        ollama_test_args({ user_text("hi") }, std::nullopt, std::numeric_limits<float>::infinity()), std::nullopt,
        R"({"model":"llama3.2","stream":true,"messages":[{"role":"user","content":"hi"}],
            "options":{"temperature":null}})" });
    cases.push_back({ "a temperature that is not a number is null",
        ollama_test_args({ user_text("hi") }, std::nullopt, std::nanf("")), 16384,
        R"({"model":"llama3.2","stream":true,"messages":[{"role":"user","content":"hi"}],
            "options":{"num_ctx":16384,"temperature":null}})" });
    return cases;
}

TEST(OllamaChatBody, CarriesTheTranscriptAsOllamaReadsIt)
{
    for (auto const& c : ollama_body_cases()) {
        SCOPED_TRACE(c.name);
        auto const body = nlohmann::json::parse(ollama_chat_body(c.args, c.num_ctx));
        EXPECT_EQ(body, nlohmann::json::parse(c.want));
    }
}

// Compares the text itself, which fixes key order, spacing and digits. The float 0.7f is not
// exactly 0.7: widened to a double it prints as 0.699999988079071, so rounding it before writing
// would fail here.
TEST(OllamaChatBody, IsCompactWithSortedKeysAndTheWidenedTemperature)
{
    auto const args = ollama_test_args({ user_text("hi") }, "Be brief", 0.7f);
    EXPECT_EQ(ollama_chat_body(args, 8192),
        R"({"messages":[{"content":"Be brief","role":"system"},{"content":"hi","role":"user"}],"model":"llama3.2",)"
        R"("options":{"num_ctx":8192,"temperature":0.699999988079071},"stream":true})");
}

// ---- Context window --------------------------------------------------------

struct NumCtxCase {
    std::uint64_t estimate;
    std::uint64_t context_length;
    std::optional<std::uint64_t> want;
};

// Lies above the largest step, 1,048,576, so the model's length does not hide a step. Past the
// last step the length itself is the answer.
constexpr std::uint64_t kLongModel = 2'000'000;

// The rows fit one sum: a quarter of the bytes, rounded down, plus 2,048 has to fit the window.
// 24,579 bytes give 6,144 + 2,048 = 8,192, which just fits; one byte more gives 8,193 and moves on
// to 16,384. Up to a sum of 4,096, reached at 8,195 bytes, no window is asked for. The row with
// the largest 64-bit estimate fails if the sum wraps round to a small number.
constexpr NumCtxCase kNumCtxCases[] = {
    { 0, kLongModel, std::nullopt },
    { 8'195, kLongModel, std::nullopt },
    { 8'196, kLongModel, 8'192 },
    { 24'579, kLongModel, 8'192 },
    { 24'580, kLongModel, 16'384 },
    { 57'347, kLongModel, 16'384 },
    { 57'348, kLongModel, 32'768 },
    { 122'883, kLongModel, 32'768 },
    { 122'884, kLongModel, 65'536 },
    { 253'955, kLongModel, 65'536 },
    { 253'956, kLongModel, 131'072 },
    { 516'099, kLongModel, 131'072 },
    { 516'100, kLongModel, 262'144 },
    { 1'040'387, kLongModel, 262'144 },
    { 1'040'388, kLongModel, 1'048'576 }, // No 524,288 step.
    { 4'186'115, kLongModel, 1'048'576 },
    { 4'186'116, kLongModel, kLongModel },
    { std::numeric_limits<std::uint64_t>::max(), kLongModel, kLongModel },
    { 30'000, 8'192, 8'192 }, // Step 16,384, held to the model's length.
    { 4'186'116, 500'000, 500'000 },
    { 8'196, 1, 1 },
    { 8'196, 0, std::nullopt }, // A length of 0 says nothing.
    { 4'186'116, 0, std::nullopt },
};

TEST(OllamaNumCtx, StepsAtEveryBoundaryAndNeverExceedsTheModel)
{
    for (auto const& c : kNumCtxCases) {
        SCOPED_TRACE(::testing::Message() << c.estimate << " bytes, length " << c.context_length);
        EXPECT_EQ(choose_num_ctx(c.estimate, c.context_length), c.want);
    }
}

TEST(OllamaNumCtx, EstimateCountsTheSystemPromptAndTextsOnly)
{
    auto args = ollama_test_args({ ChatMessage { .role = "user",
                                       .parts = { TextPart { .text = "héllo" },
                                           ImagePart { .media_type = "image/png", .url = "data:image/png;base64,QUJD" },
                                           ToolResultPart { .tool_call_id = "c", .content = "long result text" } } },
                                     user_text("abc") },
        "");
    EXPECT_EQ(ollama_size_estimate(args), 6u + 3u); // "é" is two bytes; the empty prompt adds nothing.
    // Spaces are sent as a prompt, so they count: 9 + 2 = 11. With the prompt reset, the estimate
    // is back at 9.
    args.system = "  ";
    EXPECT_EQ(ollama_size_estimate(args), 11u);
    args.system.reset();
    EXPECT_EQ(ollama_size_estimate(args), 9u);
}

// ---- Addresses -------------------------------------------------------------

struct AddressCase {
    std::string_view base_url;
    std::string_view trimmed;
    std::string_view chat;
    std::string_view show;
};

// The chat address adds `/chat` to a base ending in `/api` and `/api/chat` to the others, so
// `/apis` gets the full path. Where the base has `/api` twice, the chat address keeps both but the
// show address has it once.
constexpr AddressCase kAddressCases[] = {
    { "http://h:11434", "http://h:11434", "http://h:11434/api/chat", "http://h:11434/api/show" },
    { "http://h:11434///", "http://h:11434", "http://h:11434/api/chat", "http://h:11434/api/show" },
    { "http://h:11434/api", "http://h:11434/api", "http://h:11434/api/chat", "http://h:11434/api/show" },
    { "http://h:11434/api/", "http://h:11434/api", "http://h:11434/api/chat", "http://h:11434/api/show" },
    { "http://h/api/api", "http://h/api/api", "http://h/api/api/chat", "http://h/api/show" },
    { "http://h/ollama", "http://h/ollama", "http://h/ollama/api/chat", "http://h/ollama/api/show" },
    { "http://h/apis", "http://h/apis", "http://h/apis/api/chat", "http://h/apis/api/show" },
    { " http://h ", " http://h ", " http://h /api/chat", " http://h /api/show" }, // Spaces are kept.
    { "", "", "/api/chat", "/api/show" },
};

TEST(OllamaAddresses, TrimSlashesAndPlaceTheApiOnce)
{
    for (auto const& c : kAddressCases) {
        SCOPED_TRACE(c.base_url);
        auto const trimmed = ollama_trimmed_base(c.base_url);
        EXPECT_EQ(trimmed, c.trimmed);
        EXPECT_EQ(ollama_chat_url(trimmed), c.chat);
        EXPECT_EQ(ollama_show_url(trimmed), c.show);
    }
    // A NUL byte parts address and model, so two pairs cannot run together into one key unless
    // they hold a NUL themselves. The length is given because a string built from the bare literal
    // would stop at that byte: 8 + 1 + 4 = 13.
    EXPECT_EQ(ollama_context_key(ollama_trimmed_base("http://h/"), "m:7b"), std::string("http://h\0m:7b", 13));
}

// ---- The lookup --------------------------------------------------------------

class OllamaLookupTest : public ::testing::Test {
protected:
    // Ties an environment to the fixture's store and clock. The client builder captures `this`, so
    // the environment must not outlive the test. It reads `origin_target` at each call, so a test
    // can move the server under an environment it already holds.
    ChatEnvironment environment()
    {
        ChatEnvironment env;
        env.state = &state;
        env.clock = clock;
        env.build_client = [this](net::HttpClientOptions options) {
            // Recorded before an override is added, so `built` shows the options as the caller
            // gave them. Its size also counts the lookups that got as far as building a client.
            built.push_back(options);
            if (!origin_target.empty())
                options.origin_overrides.push_back({ "http://ollama.test:11434", origin_target });
            return net::HttpClient::create(std::move(options));
        };
        return env;
    }

    // An empty outer optional means that nothing valid is remembered at the clock's present time.
    // A filled outer one with an empty inner one means that the length is remembered as unknown.
    StoredLength stored(std::string_view base, std::string_view model)
    {
        return state.ollama_context_lengths.find(ollama_context_key(base, model), clock->now());
    }

    OllamaFake fake;
    ChatState state;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::vector<net::HttpClientOptions> built;
    std::string origin_target; // Empty: no redirection of "http://ollama.test:11434".
};

struct LookupCase {
    std::string_view name;
    char const* model_info; // nullptr: the answer has no "model_info".
    std::optional<std::uint64_t> want;
};

// A key matches when it is `context_length` or ends in `.context_length`; `xcontext_length` has no
// dot and does not. The first match in byte order decides, `bert` before `llama`, and an unusable
// value there ends the search. Usable means a whole number above zero.
constexpr LookupCase kLookupCases[] = {
    { "a family key", R"({"general.architecture":"llama","llama.context_length":131072})", 131'072 },
    { "the bare key", R"({"context_length":4096})", 4'096 },
    { "the first key in byte order wins", R"({"llama.context_length":8192,"bert.context_length":512})", 512 },
    { "a bad first key ends the search", R"({"a.context_length":"x","b.context_length":4096})", std::nullopt },
    { "a negative length", R"({"llama.context_length":-1})", std::nullopt },
    { "a length as text", R"({"llama.context_length":"4096"})", std::nullopt },
    { "a fractional length", R"({"llama.context_length":8192.5})", std::nullopt },
    { "a length of zero", R"({"llama.context_length":0})", std::nullopt },
    { "no key ending in .context_length", R"({"xcontext_length":7,"context_length_max":9})", std::nullopt },
    { "an empty model_info", R"({})", std::nullopt },
    { "model_info that is no object", R"([1])", std::nullopt },
    { "no model_info", nullptr, std::nullopt },
};

TEST_F(OllamaLookupTest, ReadsTheLengthOfTheFirstMatchingKey)
{
    for (auto const& c : kLookupCases) {
        SCOPED_TRACE(c.name);
        // The answer is remembered by address and model. A repeated name would be answered from
        // the store, and the count of one request below would fail.
        std::string const model = "m-" + std::string(c.name);
        fake.add_model(model,
            c.model_info ? std::optional(nlohmann::ordered_json::parse(c.model_info)) : std::nullopt);
        fake.clear_requests();
        // The trimmed base may end in "/api": the lookup goes to the server's root.
        auto const base = fake.base_url() + "/api";
        EXPECT_EQ(lookup_ollama_context_length(environment(), base, model), c.want);
        auto const asked = fake.requests();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].method, "POST");
        EXPECT_EQ(asked[0].path, "/api/show");
        EXPECT_EQ(asked[0].header("Content-Type"), "application/json");
        EXPECT_EQ(asked[0].body, nlohmann::json({ { "model", model } }).dump());
        EXPECT_EQ(stored(base, model), StoredLength(std::in_place, c.want));
    }
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(built[0].timeout, kOllamaLookupTimeout);
    EXPECT_LE(built[0].connect_timeout, kOllamaLookupTimeout);
}

TEST_F(OllamaLookupTest, RefusalsAndUnreadableAnswersAreUnknown)
{
    std::vector<OllamaFake::Reply> const replies {
        { 500, R"({"error":"llama runner process has terminated"})" },
        { 200, "not json" },
        { 200, "" },
        { 302, "" },
    };
    fake.add_model("m", nlohmann::ordered_json { { "llama.context_length", 8192 } });
    for (auto const& reply : replies) {
        SCOPED_TRACE(::testing::Message() << reply.status << " " << reply.body);
        // Puts an hour-old entry in place of the one the previous round left. The clock stands
        // still in this loop, so otherwise the first reply's fresh unknown would answer for the
        // others and their replies would not be asked for.
        state.ollama_context_lengths.store(ollama_context_key(fake.base_url(), "m"), std::nullopt, clock->now() - 1h);
        fake.script_show(reply);
        EXPECT_EQ(lookup_ollama_context_length(environment(), fake.base_url(), "m"), std::nullopt);
    }
    // A model the server does not have is answered 404 by the fake itself.
    EXPECT_EQ(lookup_ollama_context_length(environment(), fake.base_url(), "absent"), std::nullopt);
    // Four scripted replies and the absent model make 5 requests, so no round was answered from
    // the store.
    EXPECT_EQ(fake.requests_to("/api/show").size(), replies.size() + 1);

    // A client that cannot be built gives an unknown length, which is remembered too. The model
    // name is a new one because `m` and `absent` already have entries.
    ChatEnvironment unbuildable = environment();
    unbuildable.build_client = [](net::HttpClientOptions) -> std::expected<net::HttpClient, std::string> {
        return std::unexpected("no TLS library");
    };
    EXPECT_EQ(lookup_ollama_context_length(unbuildable, fake.base_url(), "other"), std::nullopt);
    // `std::in_place` fills the outer optional. A bare `std::nullopt` would leave it empty and
    // mean that nothing was stored.
    EXPECT_EQ(stored(fake.base_url(), "other"), StoredLength(std::in_place, std::nullopt));
}

TEST_F(OllamaLookupTest, AKnownLengthIsKeptAndAnUnknownOneForAMinuteOnly)
{
    fake.add_model("m", nlohmann::ordered_json { { "llama.context_length", 8192 } });
    // The address is part of the key, so it stays the same for the whole test; `origin_target`
    // changes only where it leads.
    std::string const base = "http://ollama.test:11434";
    auto const env = environment();

    // The server is down at the first turn.
    origin_target = OllamaFake::silent_base_url();
    EXPECT_EQ(lookup_ollama_context_length(env, base, "m"), std::nullopt);
    EXPECT_EQ(built.size(), 1u);

    // It comes up; within the minute nobody asks it.
    origin_target = fake.base_url();
    // One second short of the limit the entry still holds. The further second below brings its age
    // to exactly the limit, which already counts as expired.
    clock->advance(OllamaContextLengths::kUnknownKeptFor - 1s);
    EXPECT_EQ(lookup_ollama_context_length(env, base, "m"), std::nullopt);
    EXPECT_EQ(built.size(), 1u);
    EXPECT_TRUE(fake.requests().empty());

    // After it, the next turn asks again and gets the length.
    clock->advance(1s);
    EXPECT_EQ(lookup_ollama_context_length(env, base, "m"), 8192u);
    EXPECT_EQ(fake.requests_to("/api/show").size(), 1u);

    // A known length is believed for the rest of the run.
    origin_target = OllamaFake::silent_base_url();
    clock->advance(24h);
    EXPECT_EQ(lookup_ollama_context_length(env, base, "m"), 8192u);
    // One client was built for the failed lookup and one for the successful one; a day later, with
    // the server silent again, no third was needed.
    EXPECT_EQ(built.size(), 2u);
}

// A zero gives no usable length, so it must not be kept for the rest of the run as a real one is.
// Once the unknown has expired, the second lookup finds the new 32,768.
TEST_F(OllamaLookupTest, AReportedZeroIsAskedAgainLikeAnyUnknown)
{
    fake.add_model("m", nlohmann::ordered_json { { "llama.context_length", 0 } });
    auto const env = environment();
    EXPECT_EQ(lookup_ollama_context_length(env, fake.base_url(), "m"), std::nullopt);
    fake.add_model("m", nlohmann::ordered_json { { "llama.context_length", 32768 } });
    clock->advance(OllamaContextLengths::kUnknownKeptFor);
    EXPECT_EQ(lookup_ollama_context_length(env, fake.base_url(), "m"), 32768u);
    EXPECT_EQ(fake.requests_to("/api/show").size(), 2u);
}

TEST_F(OllamaLookupTest, ACancelledTurnStoresNothingAndSendsNoChat)
{
    fake.add_model("llama3.2", nlohmann::ordered_json { { "llama.context_length", 8192 } });
    auto args = ollama_test_args({ user_text("hi") });
    args.base_url = fake.base_url();
    auto const env = environment();
    std::vector<Json> sent;
    ChatEventSink const sink = [&](Json const& message) { sent.push_back(message); };
    rt::CancellationToken cancel;
    // Set before the turn starts, so even a lookup that could have given 8,192 has to end as a
    // cancellation.
    cancel.cancel();
    ChatTurn turn { .args = args, .sink = sink, .cancel = cancel, .env = env };

    auto const outcome = stream_ollama_chat(turn);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), cancelled_failure());
    EXPECT_TRUE(fake.requests_to("/api/chat").empty());
    EXPECT_TRUE(sent.empty());
    // Not remembered as unknown: the next turn still gets its context window.
    EXPECT_EQ(stored(fake.base_url(), "llama3.2"), std::nullopt);
}

// ---- One line of the answer ------------------------------------------------

std::string describe_ollama_event(ChatStreamEvent const& event)
{
    if (auto const* delta = std::get_if<DeltaEvent>(&event))
        return "delta " + delta->text;
    if (auto const* usage = std::get_if<UsageEvent>(&event)) {
        // A dash stands for a missing count and keeps it apart from a reported zero: `usage -/0`
        // has no input count and an output count of 0.
        auto const count = [](std::optional<std::uint64_t> n) { return n ? std::to_string(*n) : std::string("-"); };
        return "usage " + count(usage->input_tokens) + "/" + count(usage->output_tokens);
    }
    return "other";
}

struct LineCase {
    std::string_view line;
    bool done;
    std::vector<std::string> events;
};

// Blank lines and JSON without a usable message give an empty batch, not a failure. Usage is read
// only when `done` is the boolean true, and it follows the line's text. A count has to be a whole
// number of at least 0; a bad one is dropped alone, and with both bad, as in -1 and 2.5, there is
// no usage event. The row with a no-break space shows that trimming goes beyond ASCII blanks.
std::vector<LineCase> const kLineCases {
    { "", false, {} },
    { " \t\r", false, {} },
    { "{}", false, {} },
    { "[1,2]", false, {} },
    { "42", false, {} },
    { "null", false, {} },
    { R"({"message":{"content":"Hi"},"done":false})", false, { "delta Hi" } },
    { "\u00a0 {\"message\":{\"role\":\"assistant\",\"content\":\"Hi\"}}\r", false, { "delta Hi" } },
    { R"({"message":{"content":""}})", false, {} },
    { R"({"message":{"content":5}})", false, {} },
    { R"({"message":"Hi"})", false, {} },
    { R"({"message":{"content":"Hi","thinking":"hmm","tool_calls":[{"function":{"name":"f"}}]}})", false,
        { "delta Hi" } },
    { R"({"done":true,"eval_count":12})", true, { "usage -/12" } },
    { R"({"message":{"content":"x"},"done":true,"prompt_eval_count":3,"eval_count":4})", true,
        { "delta x", "usage 3/4" } },
    { R"({"done":true})", true, {} },
    { R"({"done":true,"prompt_eval_count":-1,"eval_count":2.5})", true, {} },
    { R"({"done":true,"prompt_eval_count":"3","eval_count":0})", true, { "usage -/0" } },
    { R"({"done":"true","eval_count":12})", false, {} },
    { R"({"done":false,"prompt_eval_count":3,"eval_count":12})", false, {} },
    { R"({"error":5,"message":{"content":"a"}})", false, { "delta a" } },
};

TEST(OllamaLine, GivesDeltasUsageAndDone)
{
    for (auto const& c : kLineCases) {
        SCOPED_TRACE(c.line);
        auto const batch = parse_ollama_line(c.line);
        ASSERT_TRUE(batch.has_value()) << batch.error().message;
        EXPECT_EQ(batch->done, c.done);
        std::vector<std::string> events;
        for (auto const& event : batch->events)
            events.push_back(describe_ollama_event(event));
        EXPECT_EQ(events, c.events);
    }
}

TEST(OllamaLine, AnErrorOrABrokenLineFailsTheTurn)
{
    struct FailureCase {
        std::string_view line;
        std::string_view message; // A prefix of the message.
    };
    // An `error` string outweighs the rest of its line: the first case also has text and `done`,
    // yet gives a failure and no events. Half a value and two values on one line are both broken,
    // since a line may hold at most one.
    FailureCase const cases[] = {
        { R"({"message":{"content":"a"},"error":"model runner crashed","done":true})", "model runner crashed" },
        { R"({"error":""})", "The Ollama server reported an error without saying what went wrong." },
        { "not json", "Invalid NDJSON: " },
        { R"({"message":)", "Invalid NDJSON: " },
        { "{} {}", "Invalid NDJSON: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto const batch = parse_ollama_line(c.line);
        ASSERT_FALSE(batch.has_value());
        EXPECT_TRUE(batch.error().message.starts_with(c.message)) << batch.error().message;
        EXPECT_EQ(batch.error().status, std::nullopt);
        EXPECT_EQ(batch.error().body, std::nullopt);
    }
    // The prefix check above would let extra words after the server's message pass, so one message
    // is compared whole.
    EXPECT_EQ(parse_ollama_line(R"({"error":"model runner crashed"})").error().message, "model runner crashed");
}

} // namespace
} // namespace quorval::ai
