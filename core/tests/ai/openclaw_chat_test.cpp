// The OpenClaw turn: its command line, the reply inside its one JSON answer,
// and whole runs against a fake "openclaw".
#include "ai/openclaw_chat.h"

#include "ai/agent_runner.h"
#include "ai/agent_run_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorval::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::replay;

TEST(OpenclawArguments, DefaultIsNoAgent)
{
    // Both "default" and the empty name mean no agent choice, so neither adds an argument; another
    // name such as "main" is appended as an --agent pair after the base list. The "-" after
    // --message-file stands for standard input, which is where the run below finds its transcript.
    std::vector<std::string> const base { "agent", "--local", "--json", "--message-file", "-" };
    EXPECT_EQ(openclaw_arguments("default"), base);
    EXPECT_EQ(openclaw_arguments(""), base);
    auto with = base;
    with.insert(with.end(), { "--agent", "main" });
    EXPECT_EQ(openclaw_arguments("main"), with);
}

TEST(OpenclawReply, TextsOfTheAnswer)
{
    struct Case {
        std::string_view name;
        std::string value;
        std::string want;
    };
    // Payloads are tried first. Only when they yield no text, as with an empty text and the bare
    // number 3, do the top-level keys get a turn. In the row with three keys, message wins
    // although it is written last, so the reader's own order counts and not that of the answer.
    Case const cases[] = {
        { "payload texts and strings", R"({"payloads":[{"text":"One"},"Two"]})", "One\nTwo" },
        { "parts of a payload without text", R"({"payloads":[{"parts":[{"text":"a"},{"text":""},"x",{"text":"b"}]}]})",
            "a\nb" },
        { "a payload's own text wins over its parts", R"({"payloads":[{"text":"T","parts":[{"text":"p"}]}]})", "T" },
        { "empty payloads fall to the keys", R"({"payloads":[{"text":""},3],"reply":"R"})", "R" },
        { "an empty string is passed over", R"({"reply":"","result":"done"})", "done" },
        { "blanks are a reply", R"({"reply":"  ","result":"done"})", "  " },
        { "the keys in order", R"({"result":"r","content":"c","message":"m"})", "m" },
        { "a text that is no string", R"({"text":5})", "" },
        { "no object", R"(["x"])", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Json::parse throws on malformed input, so each value above must be valid JSON. Output
        // with noise around the answer belongs to openclaw_output_reply, tested next.
        EXPECT_EQ(openclaw_reply_text(Json::parse(c.value)), c.want);
    }
}

TEST(OpenclawReply, TheAnswerInsideTheOutput)
{
    struct Case {
        std::string_view name;
        std::string output;
        std::string want;
    };
    // Whatever holds no usable answer gives an empty string instead of an error. In "} and {" the
    // last closing brace stands before the first opening one, so a cut from one to the other would
    // have a negative length.
    Case const cases[] = {
        { "the whole output", "  {\"text\":\"hi\"}\n", "hi" },
        { "after a line of log text", "[agent] using model x\n{\"payloads\":[{\"text\":\"One\"},\"Two\"]}\n", "One\nTwo" },
        { "braces the wrong way", "} and {", "" },
        { "no brace", "plain text", "" },
        { "braces around no JSON", "{ not json }", "" },
        { "empty", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openclaw_output_reply(c.output), c.want);
    }
}

class OpenclawRunTest : public testing::AgentRunFixture {
protected:
    OpenclawRunTest()
        : AgentRunFixture(run_openclaw_chat)
    {
    }

    // A fresh request with one short user message, which is enough to start a run. Tests change
    // their own copy, so nothing carries over from one run to the next.
    static ChatStartArgs request()
    {
        ChatStartArgs args;
        args.provider = "openclaw";
        args.messages = { ChatMessage { "user", { TextPart { "Hi" } } } };
        return args;
    }
};

TEST_F(OpenclawRunTest, TextOnlyAndOneReplyAtTheEnd)
{
    // The script drains standard input before it answers. The JSON object is spread over several
    // lines behind a log line, and no single line of it parses alone, so the reply can only be
    // read from the collected output.
    program.install("openclaw", {},
        "cat > \"$OUT/stdin\"\n"
            + replay({ "[plugins] loaded 3 plugins", "{", R"(  "payloads": [{ "text": "Hello", "mediaUrl": null }],)",
                R"(  "meta": { "durationMs": 2100, "agentMeta": { "provider": "anthropic" } })", "}" }));
    auto args = request();
    args.model = "main";
    args.api_key = "unused";
    args.messages = { ChatMessage { "user", { TextPart { "See " }, ImagePart { "image/png", "data:image/png;base64,iVBORw==" } } },
        ChatMessage { "assistant", { TextPart { "ok" } } } };
    ASSERT_TRUE(run(args).has_value());
    EXPECT_EQ(program.recorded_lines("args"),
        (std::vector<std::string> { "agent", "--local", "--json", "--message-file", "-", "--agent", "main" }));
    // An image travels as the word [image] within the transcript; the single "700 ." entry below
    // shows the owner-only working folder with no image file in it.
    EXPECT_EQ(program.recorded("stdin"), "User: See [image]\n\nAssistant: ok");
    EXPECT_EQ(program.recorded_lines("files"), (std::vector<std::string> { "700 ." }));
    EXPECT_EQ(recorder.texts(), (std::vector<std::string> { R"({"type":"delta","text":"Hello"})" }));
    // The working folder must be gone once the run returns. The at(0) call throws if the program
    // recorded no folder, which fails the test instead of checking an empty path.
    EXPECT_FALSE(fs::exists(program.recorded_lines("cwd").at(0)));
}

TEST_F(OpenclawRunTest, EndsOfTheRun)
{
    std::string const no_reply = "OpenClaw returned no reply. Configure a model with `openclaw models auth` and ensure "
                                 "`openclaw agent --local` has provider credentials.";
    struct Case {
        std::string_view name;
        std::string body;
        std::vector<std::string> messages;
        std::optional<ChatFailure> want;
    };
    // An empty want means the run succeeds. A reply of blanks sends no message yet is no failure,
    // and a reply already read outweighs exit code 1. Without a reply, the error text is used, or
    // the general hint when there is none.
    Case const cases[] = {
        { "a blank reply is none", replay({ R"({"reply":"  "})" }), {}, std::nullopt },
        { "a failed exit after a reply is ignored", replay({ R"({"text":"hi"})" }) + "\necho boom >&2; exit 1",
            { R"({"type":"delta","text":"hi"})" }, std::nullopt },
        { "a failed exit names the error line", "echo 'No API key found for provider' >&2; exit 1", {},
            chat_failure("No API key found for provider") },
        { "a failed exit without words", "exit 2", {}, chat_failure(no_reply) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder outlives each round, so a message left from the case before would be
        // counted again.
        recorder.messages.clear();
        program.install("openclaw", {}, c.body);
        auto const outcome = run(request());
        EXPECT_EQ(recorder.texts(), c.messages);
        if (c.want)
            EXPECT_EQ(outcome.error(), *c.want);
        else
            EXPECT_TRUE(outcome.has_value());
    }
    // The base URL field carries the program's path here, and the failure repeats the name that
    // was tried.
    auto missing = request();
    missing.base_url = "nope";
    EXPECT_EQ(run(missing).error(),
        chat_failure("Couldn't find the `openclaw` binary (tried `nope`). Install OpenClaw and configure a model with "
                     "`openclaw models auth`, or set the CLI path in the provider's settings."));
    // A system message alone gives no transcript to send, so the turn ends in a failure of its
    // own.
    auto nothing = request();
    nothing.messages = { ChatMessage { "system", { TextPart { "S" } } } };
    EXPECT_EQ(run(nothing).error(), chat_failure("Nothing to send to OpenClaw."));
}

TEST_F(OpenclawRunTest, ASilentProgramIsCancelled)
{
    expect_silent_program_cancelled("openclaw", request());
}

} // namespace
} // namespace quorval::ai
