// The Cursor Agent turn: its command line, the reading of its stream-JSON
// lines, and whole runs against a fake "cursor-agent".
#include "ai/cursor_agent_chat.h"

#include "ai/agent_runner.h"
#include "ai/agent_run_fixture.h"
#include "base/json_record.h"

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

TEST(CursorAgentArguments, DefaultIsAModelName)
{
    // An empty model leaves the flag out, but "default" is passed on as a name, unlike in the
    // Codex turn, where it means no model.
    EXPECT_EQ(cursor_agent_arguments(""), (std::vector<std::string> { "-p", "--output-format", "stream-json" }));
    EXPECT_EQ(cursor_agent_arguments("default"),
        (std::vector<std::string> { "-p", "--output-format", "stream-json", "--model", "default" }));
}

TEST(CursorAgentLine, MapsOutputLinesToMessages)
{
    using End = AgentLineStep::End;
    struct Case {
        std::string_view name;
        std::string line;
        // Whether answer text has already gone out; it decides both the blank line ahead of a
        // later message and whether the result's text is still needed.
        bool sent;
        std::vector<std::string> want;
        End end = End::More;
        std::string failure = {};
    };
    std::string const long_error = std::string(450, 'e');
    // Text blocks within one message are joined directly, "Hel" and "lo" to "Hello", while a later
    // message starts after a blank line. Blocks that are no objects or whose "text" is no string
    // are passed over. The result repeats the answer, so it is sent only if nothing was sent
    // before; otherwise the user would see it twice. A failed result ends in failure even after an
    // answer, with its text cut from 450 to 400 characters. The string "true" is no failure,
    // because only the boolean counts.
    Case const cases[] = {
        { "an assistant message joins its texts",
            R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Hel"},{"type":"text","text":"lo"}]},"session_id":"c6b6"})",
            false, { R"({"type":"delta","text":"Hello"})" } },
        { "a later message is set apart", R"({"type":"assistant","message":{"content":[{"type":"text","text":"More"}]}})",
            true, { R"({"type":"delta","text":"\n\nMore"})" } },
        { "blocks without text", R"({"type":"assistant","message":{"content":[{"type":"tool_use"},"x",{"text":5}]}})",
            false, {} },
        { "content that is no array", R"({"type":"assistant","message":{"content":"Hi"}})", false, {} },
        { "the result after an answer sends nothing",
            R"({"type":"result","subtype":"success","is_error":false,"result":"Hello","duration_ms":1200})", true, {},
            End::Finish },
        { "the result without an answer is the answer", R"({"type":"result","is_error":false,"result":"Hello"})", false,
            { R"({"type":"delta","text":"Hello"})" }, End::Finish },
        { "a failed result", R"({"type":"result","is_error":true,"result":"Not logged in"})", false, {}, End::Fail,
            "Not logged in" },
        { "a failed result without words", R"({"type":"result","is_error":true})", true, {}, End::Fail,
            "Cursor Agent reported an error" },
        { "a long failure is cut", R"({"type":"result","is_error":true,"result":")" + long_error + R"("})", false, {},
            End::Fail, std::string(400, 'e') },
        { "is_error must be the boolean", R"({"type":"result","is_error":"true","result":"x"})", true, {}, End::Finish },
        { "other types", R"({"type":"system","subtype":"init","model":"gpt-5"})", false, {} },
        { "not JSON", "Loading...", false, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const step = read_cursor_agent_line(c.line, c.sent);
        std::vector<std::string> got;
        for (auto const& event : step.events)
            got.push_back(json::encode(event).dump());
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(step.end, c.end);
        EXPECT_EQ(step.failure, c.failure);
    }
}

class CursorAgentRunTest : public testing::AgentRunFixture {
protected:
    // The base fixture is given this provider's run function; no tools session is set up, as these
    // runs ask for no tools.
    CursorAgentRunTest()
        : AgentRunFixture(run_cursor_agent_chat)
    {
    }

    // The smallest request that reaches the program. It needs nothing from the fixture, so it is
    // static.
    static ChatStartArgs request()
    {
        ChatStartArgs args;
        args.provider = "cursor-agent";
        args.messages = { ChatMessage { "user", { TextPart { "Hi" } } } };
        return args;
    }
};

TEST_F(CursorAgentRunTest, NamesImageFilesInTheTranscript)
{
    // The script reads its whole input before it prints. The last line comes after the result on
    // purpose: the turn has ended by then, and its text must not reach the window.
    program.install("cursor-agent", { "CURSOR_API_KEY" },
        "cat > \"$OUT/stdin\"\n"
            + replay({ R"({"type":"system","subtype":"init","apiKeySource":"env","model":"GPT-5"})",
                R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"A cat."}]}})",
                R"({"type":"result","subtype":"success","is_error":false,"result":"A cat."})",
                R"({"type":"assistant","message":{"content":[{"type":"text","text":"after the end"}]}})" }));
    auto args = request();
    args.api_key = "key_1";
    // Goes through as `--model default`, which the recorded arguments confirm.
    args.model = "default";
    args.system = "Short.";
    args.messages = { ChatMessage { "user", { TextPart { "What is " }, ImagePart { "image/jpeg", "data:image/jpeg;base64,/9j/" } } } };
    ASSERT_TRUE(run(args).has_value());
    EXPECT_EQ(program.recorded_lines("args"),
        (std::vector<std::string> { "-p", "--output-format", "stream-json", "--model", "default" }));
    EXPECT_EQ(program.recorded_lines("env"), (std::vector<std::string> { "CURSOR_API_KEY=key_1" }));
    auto const files = program.recorded_lines("files");
    // The folder itself and one image are expected; the count also guards the access to
    // `files[1]`.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], "700 .");
    // An entry looks like "600 quorval-img-....jpg", so dropping its first four characters leaves
    // the file name, which is joined to the recorded working folder to give the full path.
    auto const image = fs::path(program.recorded_lines("cwd").at(0)) / files[1].substr(4);
    EXPECT_TRUE(files[1].starts_with("600 quorval-img-") && files[1].ends_with(".jpg")) << files[1];
    // No image flag is passed to this program, so the transcript itself must name the file, with
    // the path built from the recorded folder. The single user message has no speaker label.
    EXPECT_EQ(program.recorded("stdin"),
        "Short.\n\n---\n\nWhat is [image attachment - read this file to view it: " + image.string() + "]");
    // One message only: the result repeats "A cat." and is not sent again, and the line after it
    // is dropped.
    EXPECT_EQ(recorder.texts(), (std::vector<std::string> { R"({"type":"delta","text":"A cat."})" }));
    // The image's parent is the run folder, which must be gone once the turn is over, and the
    // image with it.
    EXPECT_FALSE(fs::exists(image.parent_path()));
}

TEST_F(CursorAgentRunTest, EndsOfTheRun)
{
    struct Case {
        std::string_view name;
        std::string body;
        std::optional<ChatFailure> want;
    };
    // None of these scripts reads its input, so the outcome must come from the output and the exit
    // code even when the transcript was never taken. A failed exit gives the program's error line
    // if there is one and otherwise the login hint; a clean exit without any output is a success.
    Case const cases[] = {
        { "a failed result", replay({ R"({"type":"result","is_error":true,"result":"Not logged in"})" }),
            chat_failure("Not logged in") },
        { "a failed exit names the error line", "echo 'Error: not authenticated' >&2; exit 1",
            chat_failure("Error: not authenticated") },
        { "a failed exit without words", "exit 1",
            chat_failure("Cursor Agent exited without a response. Make sure you've run `cursor-agent login` or set "
                         "CURSOR_API_KEY.") },
        { "a quiet end", "exit 0", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the script of the case before, so each run meets its own body.
        program.install("cursor-agent", {}, c.body);
        auto const outcome = run(request());
        if (c.want)
            EXPECT_EQ(outcome.error(), *c.want);
        else
            EXPECT_TRUE(outcome.has_value());
    }
    auto missing = request();
    // The blanks are trimmed before the lookup, so the failure names `nope` without them.
    missing.base_url = " nope ";
    EXPECT_EQ(run(missing).error(),
        chat_failure("Couldn't find the `cursor-agent` binary (tried `nope`). Install the Cursor CLI and run "
                     "`cursor-agent login` (or set CURSOR_API_KEY), or set the CLI path in the provider's settings."));
    auto nothing = request();
    // A user message of blanks alone counts as nothing to send, so the turn fails instead of
    // starting the program with an empty prompt.
    nothing.messages = { ChatMessage { "user", { TextPart { "  " } } } };
    EXPECT_EQ(run(nothing).error(), chat_failure("Nothing to send to Cursor."));
}

TEST_F(CursorAgentRunTest, ASilentProgramIsCancelled)
{
    // The check itself is the fixture's; this test supplies just the program's name and a plain
    // request.
    expect_silent_program_cancelled("cursor-agent", request());
}

} // namespace
} // namespace quorval::ai
