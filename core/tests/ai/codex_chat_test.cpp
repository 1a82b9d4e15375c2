// The Codex turn: its command line, the reading of its JSON lines, the
// cleaning of its error texts, and whole runs against a fake "codex" that
// records what it was given and replays output lines of the real program.
#include "ai/codex_chat.h"

#include "ai/agent_runner.h"
#include "ai/agent_run_fixture.h"
#include "ai/chat_messages.h"
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace quorval::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::replay;

// Events are compared as their encoded JSON text, so a wrong field, a wrong value or events in the
// wrong order fail in one comparison and the failure prints readable text. The expected strings
// put "type" before "text", so key order counts too.
std::vector<std::string> event_texts(std::vector<ChatStreamEvent> const& events)
{
    std::vector<std::string> out;
    for (auto const& event : events)
        out.push_back(json::encode(event).dump());
    return out;
}

TEST(CodexArguments, InOrderWithImagesModelAndTools)
{
    // The whole list is compared, so the order of the flags is part of what each case fixes.
    struct Case {
        std::string_view name;
        std::vector<fs::path> images;
        std::string model;
        // No port means a turn without tools. A port brings in the whole run of `-c` settings, as
        // 4242 does in the last case.
        std::optional<std::uint16_t> port;
        std::vector<std::string> want;
    };
    std::vector<std::string> const base { "exec", "--json" };
    // An empty model and "default" give the same list without `-m`. Each image gets its own
    // `--image` flag, and "-" stays last even behind the tools settings. The values after `-c` are
    // TOML, which is why strings carry quotes of their own while `true` and `600` stand bare. Only
    // the name of the token's variable appears here; its value travels in the environment, which
    // the run tests check.
    Case const cases[] = {
        { "nothing extra, still reads standard input", {}, "", std::nullopt,
            { "exec", "--json", "--sandbox", "read-only", "--skip-git-repo-check", "-" } },
        { "the model default is no model", {}, "default", std::nullopt,
            { "exec", "--json", "--sandbox", "read-only", "--skip-git-repo-check", "-" } },
        { "images, a model and tools", { "/r/a.png", "/r/b.jpg" }, "gpt-5", 4242,
            { "exec", "--json", "--image", "/r/a.png", "--image", "/r/b.jpg", "--sandbox", "read-only",
                "--skip-git-repo-check", "-m", "gpt-5", "-c", "mcp_servers.quorval.url=\"http://127.0.0.1:4242/mcp\"", "-c",
                "mcp_servers.quorval.bearer_token_env_var=\"QUORVAL_MCP_TOKEN\"", "-c",
                "mcp_servers.quorval.default_tools_approval_mode=\"approve\"", "-c", "mcp_servers.quorval.required=true",
                "-c", "mcp_servers.quorval.tool_timeout_sec=600", "-c", "features.shell_tool=false", "-c",
                "web_search=\"disabled\"", "-" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codex_arguments(c.images, c.model, c.port), c.want);
    }
}

TEST(CodexErrorText, TheMessageInsideOrTheTextCut)
{
    // 399 one-byte letters and one two-byte letter make 400 characters in 401 bytes. A cut at 400
    // bytes would split the last letter and leave broken UTF-8; a cut at 400 characters keeps it
    // whole and drops just "tail".
    std::string const long_text = std::string(399, 'a') + "\xc3\xa9" + "tail";
    struct Case {
        std::string_view name;
        std::string text;
        std::string want;
    };
    // The order of choice is the message inside an "error" object, then a top-level "message",
    // then the text itself, cut to length. An "error" that is a plain string is not looked into,
    // so that text comes back with its JSON around it.
    Case const cases[] = {
        { "a server answer inside", R"({"error":{"message":"quota","type":"insufficient_quota"}})", "quota" },
        { "a message of its own", R"({"message":"bad model"})", "bad model" },
        { "an error object without a message falls to the message", R"({"error":{"code":1},"message":"m"})", "m" },
        { "an error that is a string", R"({"error":"x"})", R"({"error":"x"})" },
        { "not JSON", "stream disconnected", "stream disconnected" },
        { "a JSON array", "[1]", "[1]" },
        { "cut at 400 characters, not bytes", long_text, std::string(399, 'a') + "\xc3\xa9" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_codex_error(c.text), c.want);
    }
}

TEST(CodexLine, MapsOutputLinesToMessages)
{
    using End = AgentLineStep::End;
    struct Case {
        std::string_view name;
        std::string line;
        // Whether answer text has already gone out in this turn. The caller passes it in, so one
        // line can be read here without the lines before it.
        bool sent;
        std::vector<std::string> want;
        End end = End::More;
        std::string failure = {};
        // Usage is compared as JSON text; no value means the line carried none, which differs from
        // an empty object.
        std::optional<std::string> usage = std::nullopt;
    };
    // A reasoning "text" that is present but empty still wins over the summary, so presence
    // decides and nothing is sent. Blanks around a line are tolerated, as in the turn's end. An
    // error whose message begins with "Reconnecting..." leaves the turn at `End::More`, while
    // other errors end it. The failed turn holds JSON as a string inside JSON, and just the
    // innermost "quota" is reported. The retry line needs the `j` delimiter because its text
    // contains `)"`, which would close a plain raw string.
    Case const cases[] = {
        { "reasoning", R"({"type":"item.completed","item":{"id":"item_0","type":"reasoning","text":"**Planning**"}})", false,
            { R"({"type":"reasoning","text":"**Planning**"})" } },
        { "reasoning summary without a text", R"({"type":"item.completed","item":{"type":"reasoning","summary":"S"}})",
            false, { R"({"type":"reasoning","text":"S"})" } },
        { "an empty reasoning text hides the summary",
            R"({"type":"item.completed","item":{"type":"reasoning","text":"","summary":"S"}})", false, {} },
        { "the first answer", R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Hi"}})",
            false, { R"({"type":"delta","text":"Hi"})" } },
        { "a later answer is set apart", R"({"type":"item.completed","item":{"type":"agent_message","text":"More"}})",
            true, { R"({"type":"delta","text":"\n\nMore"})" } },
        { "an empty answer", R"({"type":"item.completed","item":{"type":"agent_message","text":""}})", false, {} },
        { "a command item", R"({"type":"item.completed","item":{"type":"command_execution","command":"ls"}})", false, {} },
        { "an item that is no object", R"({"type":"item.completed","item":"x"})", false, {} },
        { "the turn's end", R"(  {"type":"turn.completed","usage":{"input_tokens":24763,"output_tokens":122}} )", false,
            {}, End::Finish, "", R"({"input_tokens":24763,"output_tokens":122})" },
        { "an error", R"({"type":"error","message":"unexpected status 401 Unauthorized"})", true, {}, End::Fail,
            "unexpected status 401 Unauthorized" },
        { "an error without a message", R"({"type":"error"})", false, {}, End::Fail, "Codex error" },
        { "a retry notice is no failure",
            R"j({"type":"error","message":"Reconnecting... 1/5 (stream disconnected before completion)"})j", false, {} },
        { "a failed turn with a server answer",
            R"({"type":"turn.failed","error":{"message":"{\"error\":{\"message\":\"quota\"}}"}})", false, {}, End::Fail,
            "quota" },
        { "a failed turn without a message", R"({"type":"turn.failed","error":{}})", false, {}, End::Fail,
            "Codex turn failed" },
        { "other types", R"({"type":"thread.started","thread_id":"0199a213"})", false, {} },
        { "not JSON", "Reading prompt from stdin...", false, {} },
        { "no type", R"({"item":{}})", false, {} },
        { "blank", "  ", false, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const step = read_codex_line(c.line, c.sent);
        EXPECT_EQ(event_texts(step.events), c.want);
        EXPECT_EQ(step.end, c.end);
        EXPECT_EQ(step.failure, c.failure);
        // Both sides become an optional string, so a missing usage and an unexpected one both show
        // up as a difference.
        EXPECT_EQ(step.usage ? std::optional(step.usage->dump()) : std::nullopt, c.usage);
    }
}

TEST(AgentPrompt, SystemTextTrimmedAheadOfTheTranscript)
{
    EXPECT_EQ(agent_prompt_with_system("  Be brief. \n", "User: a"), "Be brief.\n\n---\n\nUser: a");
    // A system text of blanks alone counts as none: the transcript then stands by itself, without
    // the "---" separator.
    EXPECT_EQ(agent_prompt_with_system(" \t", "q"), "q");
    EXPECT_EQ(agent_prompt_with_system(std::nullopt, "q"), "q");
}

// A tools session of the test's own: what the program is told and whether
// the turn ended it.
struct FakeTools {
    // Stands for "the program has reached the tools". Test and handle share the flag, so a test
    // can set it before the run and the turn reads it through the handle.
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    // Room for 16 calls lets a test queue one before the turn starts, when nothing is receiving
    // yet.
    rt::Channel<CliToolCall> calls { 16 };
    // Counted up by the handle's closing callback, so 1 after a run shows that the session was
    // ended exactly once.
    std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
    // When set, opening the session fails with this text.
    std::optional<std::string> refuse;

    // The returned function keeps a pointer to this object, so the object must stay in place for
    // as long as the function may be called. In return, `refuse` is read at the time of the call,
    // and a test can set it after the function was handed out.
    StartCliToolsEndpoint start()
    {
        return [this](std::vector<ChatTool> const&) -> std::expected<std::unique_ptr<CliToolsHandle>, std::string> {
            if (refuse)
                return std::unexpected(*refuse);
            // The fixed token and port are what the run tests expect in the program's environment
            // and arguments. The callback holds its own copy of the counter's pointer, so it does
            // not depend on this object still being there.
            return std::make_unique<CliToolsHandle>("0123456789abcdef0123456789abcdef", calls, connected, 4242,
                [ended = ended] { ++*ended; });
        };
    }
};

// Running or stopped; a zombie waiting for its reaper has ended.
bool process_alive(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line has the form "812 (sleep) S ...". A program's name may itself contain blanks and
    // brackets, so the last ")" is searched for; here it is at index 10 and the state letter at
    // index 12. A process that is gone has no such file, the content stays empty and the answer is
    // false.
    auto const close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

using testing::user_text;

class CodexRunTest : public testing::AgentRunFixture {
protected:
    CodexRunTest()
        : AgentRunFixture(run_codex_chat)
    {
        // `tools` is declared at the end of the class but is already built when this body runs, so
        // the function can safely keep its address.
        env.start_cli_tools = tools.start();
    }

    // The smallest request that gets as far as the program; the tests add tools, key, model or
    // other messages to it.
    ChatStartArgs request(std::string body_lines = {})
    {
        ChatStartArgs args;
        args.stream_id = "s1";
        args.provider = "codex-cli";
        args.messages = { user_text("What is 2+2?") };
        (void)body_lines;
        return args;
    }

    void install(std::string_view body)
    {
        // The program first copies its input to a file, and `cat` returns only at the end of that
        // input, so `body` starts after the turn has handed over everything and closed the pipe.
        // Both variables are recorded in each run, which lets a test see that one was left unset.
        program.install("codex", { "OPENAI_API_KEY", "QUORVAL_MCP_TOKEN" }, "cat > \"$OUT/stdin\"\n" + std::string(body));
    }

    // The program's recorded working folder is the run folder, so this can only be called after a
    // run that started the program. A failed `ASSERT_EQ` leaves just this helper, before `cwd[0]`
    // is read, and the test goes on.
    void expect_run_folder_gone()
    {
        auto const cwd = program.recorded_lines("cwd");
        ASSERT_EQ(cwd.size(), 1u);
        EXPECT_FALSE(fs::exists(cwd[0]));
    }

    FakeTools tools;
};

TEST_F(CodexRunTest, HandsOverArgumentsEnvironmentInputAndFiles)
{
    // Six lines go in and four messages come out: the two "started" lines add nothing.
    install(replay({
        R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})",
        R"({"type":"turn.started"})",
        R"({"type":"item.completed","item":{"id":"item_0","type":"reasoning","text":"**Adding**"}})",
        R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"4"}})",
        R"({"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"Done."}})",
        R"({"type":"turn.completed","usage":{"input_tokens":24763,"cached_input_tokens":24448,"output_tokens":122}})",
    }));
    auto args = request();
    // The base URL doubles as the program's path. The blank behind it, like those around the
    // model, must be trimmed, or neither the program nor the expected arguments would match.
    args.base_url = (program.bin() / "codex").string() + " ";
    args.model = " gpt-5 ";
    args.api_key = "sk-test";
    args.system = "  Be brief. ";
    args.tools = { ChatTool { "search", "Search the library", Json::object(), true } };
    args.messages = { ChatMessage { "user", { TextPart { "See " }, ImagePart { "image/png", "data:image/png;base64,iVBORw==" } } },
        ChatMessage { "assistant", { TextPart { "ok" } } } };
    ASSERT_TRUE(run(args).has_value());

    auto const argv = program.recorded_lines("args");
    // Four arguments up to the image's path, three for the sandbox and repository flags, two for
    // the model, seven `-c` pairs and the final "-" make 24. The check also guards the access to
    // `argv[3]` below.
    ASSERT_EQ(argv.size(), 24u);
    EXPECT_EQ(argv[2], "--image");
    auto const image = fs::path(argv[3]);
    EXPECT_TRUE(image.filename().string().starts_with("quorval-img-")) << image;
    EXPECT_EQ(image.extension(), ".png");
    // The image's file name is not known beforehand, so the expected list is built from the
    // recorded path once its prefix and extension have been checked.
    auto want = codex_arguments({ image }, "gpt-5", 4242);
    EXPECT_EQ(argv, want);

    EXPECT_EQ(program.recorded_lines("env"),
        (std::vector<std::string> { "OPENAI_API_KEY=sk-test", "QUORVAL_MCP_TOKEN=0123456789abcdef0123456789abcdef" }));
    // With more than one message each gets a speaker label. The picture is just "[image]" here
    // because the file itself goes by `--image`.
    EXPECT_EQ(program.recorded("stdin"), "Be brief.\n\n---\n\nUser: See [image]\n\nAssistant: ok");
    auto const cwd = program.recorded_lines("cwd");
    ASSERT_EQ(cwd.size(), 1u);
    // The image lies directly in the run folder, so deleting that folder removes it too.
    EXPECT_EQ(image.parent_path(), fs::path(cwd[0]));
    // Folder and image are open to their owner alone, and the list shows that nothing else was
    // left in the folder.
    EXPECT_EQ(program.recorded_lines("files"),
        (std::vector<std::string> { "700 .", "600 " + image.filename().string() }));

    // "Done." is set apart by a blank line because "4" was sent before it. The usage message takes
    // over the input and output counts under other names and drops the cached count.
    EXPECT_EQ(recorder.texts(),
        (std::vector<std::string> { R"({"type":"reasoning","text":"**Adding**"})", R"({"type":"delta","text":"4"})",
            R"({"type":"delta","text":"\n\nDone."})", R"({"type":"usage","inputTokens":24763,"outputTokens":122})" }));
    expect_run_folder_gone();
    EXPECT_EQ(*tools.ended, 1);
}

TEST_F(CodexRunTest, WithoutToolsOrKeyNothingIsSet)
{
    // The output stops without a "turn.completed" line; an answer followed by a clean exit is
    // still a successful turn.
    install(replay({ R"({"type":"item.completed","item":{"type":"agent_message","text":"4"}})" }));
    auto args = request();
    // A blank path falls back to the name `codex` on the search path, and a blank key leaves its
    // variable unset instead of passing blanks on.
    args.base_url = "   ";
    args.api_key = "  ";
    args.model = "default";
    ASSERT_TRUE(run(args).has_value());
    EXPECT_EQ(program.recorded_lines("args"), codex_arguments({}, "", std::nullopt));
    EXPECT_EQ(program.recorded_lines("env"),
        (std::vector<std::string> { "OPENAI_API_KEY=unset", "QUORVAL_MCP_TOKEN=unset" }));
    // A single user message goes over as its bare text, without the "User:" label that longer
    // transcripts get.
    EXPECT_EQ(program.recorded("stdin"), "What is 2+2?");
    EXPECT_EQ(*tools.ended, 0);
    expect_run_folder_gone();
}

TEST_F(CodexRunTest, EndsOfTheRun)
{
    // This failure replaces the program's own error only when tools were asked for, the program
    // never reached them and no answer was sent. The cases below change one of these conditions at
    // a time.
    auto const unavailable = cli_mcp_unavailable("Codex");
    struct Case {
        std::string_view name;
        std::string body;
        bool with_tools;
        bool connected;
        std::vector<std::string> want_messages;
        std::optional<ChatFailure> want;
    };
    // After an answer, an error line still fails the turn, but a failed exit does not: "boom" is
    // ignored. On a failed exit without an answer the last error line counts, except for the
    // notice about reading standard input, so "warning: slow" is reported. An empty usage object
    // sends no usage message.
    Case const cases[] = {
        { "a retry notice, then the answer",
            replay({ R"j({"type":"error","message":"Reconnecting... 1/5 (stream disconnected before completion)"})j",
                R"({"type":"item.completed","item":{"type":"agent_message","text":"4"}})",
                R"({"type":"turn.completed","usage":{}})" }),
            true, true, { R"({"type":"delta","text":"4"})" }, std::nullopt },
        { "an error after the answer stands though the tools were never reached",
            replay({ R"({"type":"item.completed","item":{"type":"agent_message","text":"4"}})",
                R"({"type":"error","message":"stream error"})" }),
            true, false, { R"({"type":"delta","text":"4"})" }, chat_failure("stream error") },
        { "an error before any answer, tools never reached",
            replay({ R"({"type":"error","message":"stream error"})" }), true, false, {}, unavailable },
        { "an error before any answer, tools reached", replay({ R"({"type":"error","message":"stream error"})" }), true,
            true, {}, chat_failure("stream error") },
        { "an error without tools", replay({ R"({"type":"error","message":"stream error"})" }), false, false, {},
            chat_failure("stream error") },
        { "a failed turn", replay({ R"({"type":"turn.failed","error":{"message":"{\"error\":{\"message\":\"quota\"}}"}})" }),
            false, false, {}, chat_failure("quota") },
        { "a quiet end with nothing", "exit 0", false, false, {}, std::nullopt },
        { "a failed exit names the last meaningful error line",
            "echo 'warning: slow' >&2; echo 'Reading additional input from stdin...' >&2; exit 1", false, false, {},
            chat_failure("warning: slow") },
        { "a failed exit without words", "exit 3", false, false, {},
            chat_failure("Codex exited without a response. Make sure you've run `codex login`.") },
        { "a failed exit with tools never reached", "echo 'mcp: failed' >&2; exit 1", true, false, {}, unavailable },
        { "a failed exit after an answer is ignored",
            replay({ R"({"type":"item.completed","item":{"type":"agent_message","text":"4"}})" }) + "\necho boom >&2; exit 1",
            false, false, { R"({"type":"delta","text":"4"})" }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // One fixture serves all the cases, so the messages, the script and the flag are set anew
        // each time; otherwise a case would see what the one before it left behind.
        recorder.messages.clear();
        install(c.body);
        tools.connected->store(c.connected);
        auto args = request();
        if (c.with_tools)
            args.tools = { ChatTool { "search", "Search", Json::object(), true } };
        auto const outcome = run(args);
        EXPECT_EQ(recorder.texts(), c.want_messages);
        if (c.want) {
            // `error()` may only be read when there is no value, so a wrong success has to stop
            // the test here.
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), *c.want);
        } else {
            EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
        }
        // The folder must go whichever way the run ended, in failure as well as success.
        expect_run_folder_gone();
    }
}

TEST_F(CodexRunTest, FailuresBeforeTheProgramRuns)
{
    install("exit 0");
    auto missing = request();
    // A `codex` is installed and could be found, but a path that was set is not replaced by it:
    // the failure names what was tried.
    missing.base_url = "no-such-codex";
    EXPECT_EQ(run(missing).error(),
        chat_failure("Couldn't find the `codex` binary (tried `no-such-codex`). Install Codex and run `codex login`, or "
                     "set the CLI path in the provider's settings."));

    auto nothing = request();
    // Neither the system text nor a system message is something to answer, so together they still
    // leave nothing to send.
    nothing.system = "Be brief.";
    nothing.messages = { ChatMessage { "system", { TextPart { "S" } } } };
    EXPECT_EQ(run(nothing).error(), chat_failure("Nothing to send to Codex."));

    // The fixture's function reads this when called, so setting it now affects the next run only.
    tools.refuse = "Couldn't open a loopback port for the CLI's tools: busy";
    auto refused = request();
    refused.tools = { ChatTool { "search", "Search", Json::object(), true } };
    EXPECT_EQ(run(refused).error(), chat_failure(*tools.refuse));
    // Writing "args" is the script's first step, so its absence proves that none of the three runs
    // started the program.
    EXPECT_FALSE(fs::exists(program.out() / "args")) << "no program ran";
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(CodexRunTest, ToolCallsReachTheWindowWhileTheProgramRuns)
{
    // The pause keeps the program running without output, leaving the turn time to pass the
    // waiting call on.
    install("sleep 0.5\n" + replay({ R"({"type":"turn.completed"})" }));
    tools.connected->store(true);
    // Queued before the run starts; the channel's buffer holds it until the turn receives.
    ASSERT_EQ(tools.calls.try_send(CliToolCall { "cli_1", "search", Json { { "q", "x" } } }), rt::TrySend::Sent);
    auto args = request();
    args.tools = { ChatTool { "search", "Search", Json::object(), true } };
    ASSERT_TRUE(run(args).has_value());
    EXPECT_EQ(recorder.texts(),
        (std::vector<std::string> { R"({"type":"inline-tool-call","toolCallId":"cli_1","toolName":"search","args":{"q":"x"}})" }));
}

TEST_F(CodexRunTest, ALongTranscriptReachesAProgramThatTalksFirst)
{
    // Installed directly, since the fixture's own `install` would read the input first. This
    // program answers before it reads.
    program.install("codex", {},
        replay({ R"({"type":"item.completed","item":{"type":"agent_message","text":"reading"}})" })
            + "\ncat > \"$OUT/stdin\"");
    auto args = request();
    // Two MiB are far more than a Linux pipe holds by default (64 KiB), so the writing cannot
    // finish before the program gets to its `cat`, and output arrives in the meantime.
    args.messages = { user_text(std::string(2 * 1024 * 1024, 'x')) };
    ASSERT_TRUE(run(args).has_value());
    EXPECT_EQ(fs::file_size(program.out() / "stdin"), 2u * 1024 * 1024);
}

TEST_F(CodexRunTest, ASilentProgramIsCancelledWithItsProcesses)
{
    // The script starts a child, notes its process id and waits. Ending the shell alone would
    // leave `sleep` running, and the check at the end would find it.
    install("sleep 1000 &\necho $! > \"$OUT/child\"\nwait");
    // The shell creates the file before `echo` writes to it, so existence alone is not enough:
    // cancelling then could leave no process id to read.
    auto const [outcome, took] = run_cancelled(
        request(), [&] { return fs::exists(program.out() / "child") && !program.recorded("child").empty(); });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), cancelled_failure());
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(recorder.messages.empty());
    auto const child = std::stoi(program.recorded("child"));
    // A killed process may take a moment to vanish, so the test looks every 10 ms for up to a
    // second before it judges.
    auto const deadline = std::chrono::steady_clock::now() + 1s;
    while (process_alive(child) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_alive(child)) << "the program's child still runs";
    expect_run_folder_gone();
}

} // namespace
} // namespace quorval::ai
