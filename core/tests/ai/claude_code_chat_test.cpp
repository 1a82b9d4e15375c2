// The Claude Code provider: its arguments and MCP configuration, the reader
// of its stream-JSON lines, and whole runs of a fake "claude" (a /bin/sh
// script of the test's own) that records what it was given and replays
// lines in the real program's format.
#include "ai/claude_code_chat.h"

#include "ai/agent_runner.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

namespace quorval::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChatMessage cc_message(std::string role, std::vector<ChatPart> parts) { return ChatMessage { std::move(role), std::move(parts) }; }
ChatPart cc_text(std::string value) { return TextPart { std::move(value) }; }
ChatPart cc_image(std::string url) { return ImagePart { "", std::move(url) }; }

struct ClaudeRecorder {
    std::vector<std::string> messages;
    ChatEventSink sink() { return [this](Json const& m) { messages.push_back(m.dump()); }; }
};

// Lines as the real program writes them with "--output-format stream-json --verbose".
constexpr std::string_view kInitConnected
    = R"({"type":"system","subtype":"init","cwd":"/x","session_id":"s1","tools":["Read","mcp__quorval__search_library"],"mcp_servers":[{"name":"quorval","status":"connected"}],"model":"claude-sonnet-4-5","permissionMode":"default","apiKeySource":"none"})";
constexpr std::string_view kInitFailed
    = R"({"type":"system","subtype":"init","cwd":"/x","session_id":"s1","tools":["Read"],"mcp_servers":[{"name":"quorval","status":"failed"}],"model":"claude-sonnet-4-5"})";
constexpr std::string_view kAssistantHello
    = R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Hello"}],"stop_reason":null,"usage":{"input_tokens":4,"cache_creation_input_tokens":0,"cache_read_input_tokens":13000,"output_tokens":1}},"parent_tool_use_id":null,"session_id":"s1"})";
constexpr std::string_view kAssistantWorld
    = R"({"type":"assistant","message":{"id":"msg_02","type":"message","role":"assistant","content":[{"type":"text","text":"World"}]},"parent_tool_use_id":null,"session_id":"s1"})";
constexpr std::string_view kAssistantThinking
    = R"({"type":"assistant","message":{"id":"msg_03","type":"message","role":"assistant","content":[{"type":"thinking","thinking":"Let me look.","signature":"EqQB"}]},"session_id":"s1"})";
constexpr std::string_view kAssistantToolUse
    = R"({"type":"assistant","message":{"id":"msg_04","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"mcp__quorval__search_library","input":{"query":"x"}}]},"session_id":"s1"})";
constexpr std::string_view kUserToolResult
    = R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result","content":"found"}]},"session_id":"s1"})";
constexpr std::string_view kResultHelloWorld
    = R"({"type":"result","subtype":"success","is_error":false,"duration_ms":2345,"num_turns":1,"result":"Hello\n\nWorld","session_id":"s1","total_cost_usd":0.01,"usage":{"input_tokens":4,"output_tokens":12}})";
constexpr std::string_view kResultReply
    = R"({"type":"result","subtype":"success","is_error":false,"result":"Reply","session_id":"s1"})";
constexpr std::string_view kResultError
    = R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"Invalid API key · Please run /login","session_id":"s1"})";

TEST(ClaudeCodeMcpConfig, IsCompactWithSortedKeys)
{
    EXPECT_EQ(claude_code_mcp_config("0123abcd", 4242),
        R"({"mcpServers":{"quorval":{"headers":{"Authorization":"Bearer 0123abcd"},"type":"http","url":"http://127.0.0.1:4242/mcp"}}})");
}

TEST(ClaudeCodeArgs, FollowTheImagesToolsModelAndSystemPrompt)
{
    std::vector<std::string> const head = { "-p", "--output-format", "stream-json", "--verbose", "--tools" };
    auto with_head = [&](std::vector<std::string> rest) {
        auto all = head;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    struct Case {
        std::string_view name;
        ClaudeCodeArgsInput input;
        std::vector<std::string> want;
    };
    Case const cases[] = {
        { "nothing but the transcript", { "/run/f", false, std::nullopt, "", std::nullopt }, with_head({ "", "--strict-mcp-config" }) },
        { "an image only reads the run folder", { "/run/f", true, std::nullopt, "", std::nullopt },
            with_head({ "Read", "--strict-mcp-config", "--allowedTools", "Read(//run/f/**)" }) },
        { "tools only", { "/run/f", false, "/run/f/m.json", "", std::nullopt },
            with_head({ "", "--mcp-config", "/run/f/m.json", "--strict-mcp-config", "--allowedTools", "mcp__quorval" }) },
        { "everything", { "/run/f", true, "/run/f/m.json", "opus", "/run/f/s.md" },
            with_head({ "Read", "--mcp-config", "/run/f/m.json", "--strict-mcp-config", "--allowedTools",
                "Read(//run/f/**),mcp__quorval", "--model", "opus", "--append-system-prompt-file", "/run/f/s.md" }) },
        { "a model and a prompt", { "/run/f", false, std::nullopt, "sonnet", "/run/f/s.md" },
            with_head({ "", "--strict-mcp-config", "--model", "sonnet", "--append-system-prompt-file", "/run/f/s.md" }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_code_args(c.input), c.want);
    }
}

TEST(ClaudeCodeLines, BecomeTheWindowsMessages)
{
    std::string const delta_hello = R"({"type":"delta","text":"Hello"})";
    std::string const usage_hello = R"({"type":"usage","inputTokens":4,"outputTokens":1})";
    std::string const usage_result = R"({"type":"usage","inputTokens":4,"outputTokens":12})";
    struct Case {
        std::string_view name;
        bool tools_open;
        std::vector<std::string_view> lines;
        std::vector<std::string> want;
        // The failure, or the line (from 0) that stops the reading.
        std::optional<ChatFailure> failure;
        std::optional<std::size_t> stops_at;
    };
    Case const cases[] = {
        { "two messages, then a result that repeats them", false,
            { kAssistantHello, kAssistantWorld, kResultHelloWorld },
            { delta_hello, usage_hello, R"({"type":"delta","text":"\n\nWorld"})", usage_result }, std::nullopt, 2 },
        { "thinking alone leaves the reply to the result", false, { kAssistantThinking, kResultReply },
            { R"({"type":"reasoning","text":"Let me look."})", R"({"type":"delta","text":"Reply"})" }, std::nullopt, 1 },
        { "tool traffic and unknown types give nothing", false, { kAssistantToolUse, kUserToolResult, R"({"type":"rate_limit"})" },
            {}, std::nullopt, std::nullopt },
        { "text blocks of one message are joined; empty thinking skipped", false,
            { R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},"x",{"type":"thinking","thinking":""},{"type":"text","text":"b"},{"type":"text","text":7}]}})" },
            { R"({"type":"delta","text":"ab"})" }, std::nullopt, std::nullopt },
        { "lines that are not JSON objects are skipped", false,
            { "", "   ", "not json", "[1,2]", "\"assistant\"", R"({"type":7})", R"({"message":{}})",
                R"({"type":"assistant","message":[]})", R"({"type":"assistant","message":{"content":{}}})" },
            {}, std::nullopt, std::nullopt },
        { "lines are trimmed", false, { std::string_view("  \t{\"type\":\"result\",\"result\":\"r\"}\r ") },
            { R"({"type":"delta","text":"r"})" }, std::nullopt, 0 },
        { "a connected init report", true, { kInitConnected, kAssistantHello }, { delta_hello, usage_hello }, std::nullopt,
            std::nullopt },
        { "an init report without the endpoint open is ignored", false, { kInitFailed }, {}, std::nullopt, std::nullopt },
        { "a failed server", true, { kInitFailed }, {}, cli_mcp_unavailable("Claude Code"), std::nullopt },
        { "another server connected does not count", true,
            { R"({"type":"system","subtype":"init","mcp_servers":[{"name":"other","status":"connected"}]})" }, {},
            cli_mcp_unavailable("Claude Code"), std::nullopt },
        { "no servers listed", true, { R"({"type":"system","subtype":"init"})" }, {}, cli_mcp_unavailable("Claude Code"),
            std::nullopt },
        { "other system lines are not reports", true, { R"({"type":"system","subtype":"compact_boundary"})" }, {},
            std::nullopt, std::nullopt },
        { "an error result", false, { kResultError }, {}, chat_failure("Invalid API key · Please run /login"), std::nullopt },
        { "an error result names its subtype", false,
            { R"({"type":"result","subtype":"error_max_turns","is_error":true,"usage":{"output_tokens":3}})" },
            { R"({"type":"usage","outputTokens":3})" }, chat_failure("error_max_turns"), std::nullopt },
        { "an error result without words", false, { R"({"type":"result","is_error":true})" }, {},
            chat_failure("Claude Code returned an error"), std::nullopt },
        { "an empty result sends nothing", false, { R"({"type":"result","result":""})" }, {}, std::nullopt, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ClaudeRecorder recorder;
        ClaudeCodeReadState state;
        state.tools_open = c.tools_open;
        std::optional<ChatFailure> failure;
        std::optional<std::size_t> stopped;
        for (std::size_t i = 0; i < c.lines.size() && !failure && !stopped; ++i) {
            auto const end = read_claude_code_line(c.lines[i], state, recorder.sink());
            if (!end)
                failure = end.error();
            else if (*end == ClaudeCodeLineEnd::Stop)
                stopped = i;
        }
        EXPECT_EQ(recorder.messages, c.want);
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(stopped, c.stops_at);
    }
}

// Lines where a quick look could be fooled: a "type" that is not the line's
// own, the last of duplicate keys, escapes, spacing, bad JSON late in the
// line. Each is read both ways, and the quick look must give up exactly where
// it cannot be sure.
TEST(ClaudeCodeLines, TheQuickLookReadsTrickyLinesAsTheFullParse)
{
    std::string const deep = std::string(100, '[') + std::string(100, ']');
    struct Case {
        std::string_view name;
        std::string line;
        std::vector<std::string> want;
        bool quick; // The quick look settles the line itself.
    };
    Case const cases[] = {
        { "a nested type is not the line's", R"({"message":{"type":"assistant","content":[{"type":"text","text":"x"}]},"type":"user"})",
            {}, true },
        { "the last duplicate type wins", R"({"type":"user","type":"assistant","message":{"content":[{"type":"text","text":"late"}]}})",
            { R"({"type":"delta","text":"late"})" }, true },
        { "an earlier duplicate type is overruled", R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]},"type":"user"})",
            {}, true },
        { "the last duplicate message wins",
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"first"}]},"message":{"content":[{"type":"text","text":"second"}]}})",
            { R"({"type":"delta","text":"second"})" }, true },
        { "an escaped key", R"({"typ\u0065":"assistant","message":{"content":[{"type":"text","text":"esc"}]}})",
            { R"({"type":"delta","text":"esc"})" }, true },
        { "escapes and quotes inside text",
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"say \"type\":\"result\"}\\ \u00e9\/\ud83d\ude00\n"}]}})",
            { "{\"type\":\"delta\",\"text\":\"say \\\"type\\\":\\\"result\\\"}\\\\ \xC3\xA9/\xF0\x9F\x98\x80\\n\"}" }, true },
        { "spacing everywhere", " {\n \"type\" : \"assistant\" ,\t\"message\" : { \"content\" : [ { \"type\" : \"text\" , \"text\" : \"w\" } ] } } ",
            { R"({"type":"delta","text":"w"})" }, true },
        { "usage keeps only its counts",
            R"({"type":"assistant","message":{"content":[],"usage":{"input_tokens":-0,"cache_read_input_tokens":1.5e3,"output_tokens":7}}})",
            { R"({"type":"usage","inputTokens":0,"outputTokens":7})" }, true },
        { "a lone surrogate is bad JSON", R"({"type":"assistant","message":{"content":[{"type":"text","text":"\ud800"}]}})", {}, false },
        { "a bad escape late in a dropped member", R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]},"session_id":"\q"})",
            {}, false },
        { "a raw control character", "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\tb\"}]}}", {}, false },
        { "bad UTF-8 in a dropped member", "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"x\"}]},\"id\":\"\xED\xA0\x80\"}",
            {}, false },
        { "something after the object", R"({"type":"result","result":"r"} {})", {}, false },
        { "a leading zero", R"({"type":"result","result":"r","duration_ms":012})", {}, false },
        { "a count that needs all 64 bits", R"({"type":"result","usage":{"output_tokens":12345678901234567890}})",
            { R"({"type":"usage","outputTokens":12345678901234567890})" }, true },
        { "a count with a fraction", R"({"type":"result","usage":{"input_tokens":3,"output_tokens":2.0}})",
            { R"({"type":"usage","inputTokens":3})" }, true },
        { "a number past 64 bits is a float, no count",
            R"({"type":"result","usage":{"input_tokens":18446744073709551616,"output_tokens":18446744073709551615}})",
            { R"({"type":"usage","outputTokens":18446744073709551615})" }, true },
        { "negative and exponent numbers count nothing", R"({"type":"result","usage":{"input_tokens":-3,"output_tokens":1e2}})",
            {}, true },
        { "escaped values", R"({"type":"assistan\u0074","message":{"content":[{"type":"t\u0065xt","text":"\u00C9"}]}})",
            { "{\"type\":\"delta\",\"text\":\"\xC3\x89\"}" }, true },
        { "the last duplicate content wins, and without an array the usage is not read",
            R"({"type":"assistant","message":{"usage":{"output_tokens":2},"content":[{"type":"text","text":"a"}],"content":"none"}})",
            {}, true },
        { "the last duplicate member of a block wins",
            R"({"type":"assistant","message":{"content":[{"text":"a","type":"text","text":"b"},{"type":"text","text":"c","text":7}]}})",
            { R"({"type":"delta","text":"b"})" }, true },
        { "a later is_error overrules", R"({"type":"result","is_error":true,"result":"r","is_error":false})",
            { R"({"type":"delta","text":"r"})" }, true },
        { "an is_error that is not a boolean", R"({"type":"result","is_error":"true","result":"ok"})",
            { R"({"type":"delta","text":"ok"})" }, true },
        { "a number too large for a double is bad JSON", R"({"type":"result","result":"r","cost":1.8e308})", {}, false },
        { "so is a long enough integer", R"({"type":"result","result":"r","n":-)" + std::string(309, '7') + "}", {}, false },
        { "a number just below 1e308 is not",
            R"({"type":"result","result":"r","a":)" + std::string(308, '9') + R"(,"b":0.00099e311,"c":1e-99999})",
            { R"({"type":"delta","text":"r"})" }, true },
        { "a byte-order mark is left to the full parse, which skips it", "\xEF\xBB\xBF{\"type\":\"result\",\"result\":\"r\"}",
            { R"({"type":"delta","text":"r"})" }, false },
        { "deep nesting in a dropped member", R"({"type":"result","result":"r","extra":)" + deep + "}",
            { R"({"type":"delta","text":"r"})" }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_code_quick_look_settles(c.line), c.quick);
        for (auto const parse : { ClaudeCodeParse::Quick, ClaudeCodeParse::Full }) {
            ClaudeRecorder recorder;
            ClaudeCodeReadState state;
            auto const end = read_claude_code_line(c.line, state, recorder.sink(), parse);
            ASSERT_TRUE(end.has_value());
            EXPECT_EQ(recorder.messages, c.want);
        }
    }
}

// The init report's server list is read both ways, with the endpoint open:
// the last of duplicate lists and members counts, and names may be escaped.
TEST(ClaudeCodeLines, TheQuickLookReadsInitReportsAsTheFullParse)
{
    struct Case {
        std::string_view name;
        std::string_view line;
        bool connected;
    };
    constexpr Case cases[] = {
        { "an escaped name", R"({"type":"system","subtype":"init","mcp_servers":[{"name":"quorva\u006c","status":"connected"}]})", true },
        { "ours among others", R"({"type":"system","subtype":"init","mcp_servers":[1,{"name":"x","status":"connected"},{"status":"connected","name":"quorval"}]})", true },
        { "the last duplicate list wins", R"({"type":"system","subtype":"init","mcp_servers":[{"name":"quorval","status":"connected"}],"mcp_servers":[]})", false },
        { "the last duplicate status wins", R"({"type":"system","subtype":"init","mcp_servers":[{"name":"quorval","status":"connected","status":"failed"}]})", false },
        { "a list that is not an array", R"({"mcp_servers":{"name":"quorval","status":"connected"},"type":"system","subtype":"init"})", false },
        { "an escaped subtype", R"({"type":"system","subtype":"in\u0069t","mcp_servers":[]})", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(claude_code_quick_look_settles(c.line));
        for (auto const parse : { ClaudeCodeParse::Quick, ClaudeCodeParse::Full }) {
            ClaudeCodeReadState state;
            state.tools_open = true;
            auto const end = read_claude_code_line(c.line, state, {}, parse);
            if (c.connected)
                EXPECT_EQ(end, ClaudeCodeLineEnd::Continue);
            else
                EXPECT_EQ(end, std::unexpected(cli_mcp_unavailable("Claude Code")));
        }
    }
}

// The quick look takes the plain runs of a string eight bytes at a time; an
// escape, a quote, a control character or a multi-byte character must be
// found wherever it falls in such a run, and at the end of the line.
TEST(ClaudeCodeLines, TheQuickLookFindsEveryEscapeWhereverItFalls)
{
    constexpr std::string_view kSpecials[] = { "\\\"", "\\n", "\xC3\xA9", "\xF0\x9F\x98\x80", "\\u00e9", "\t", "\xC3" };
    for (auto const special : kSpecials) {
        for (std::size_t offset = 0; offset < 20; ++offset) {
            std::string const text = std::string(offset, 'a') + std::string(special) + std::string(offset % 9, 'b');
            std::string const line = R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text + R"("}]}})";
            SCOPED_TRACE(line);
            std::vector<std::string> seen[2];
            for (auto const parse : { ClaudeCodeParse::Quick, ClaudeCodeParse::Full }) {
                ClaudeRecorder recorder;
                ClaudeCodeReadState state;
                ASSERT_TRUE(read_claude_code_line(line, state, recorder.sink(), parse).has_value());
                seen[parse == ClaudeCodeParse::Full] = recorder.messages;
            }
            EXPECT_EQ(seen[0], seen[1]);
            // A raw tab and a cut character are bad JSON: no message either way.
            EXPECT_EQ(seen[0].empty(), special == "\t" || special == "\xC3");
            // The cut string at the line's end as well.
            EXPECT_FALSE(claude_code_quick_look_settles(line.substr(0, line.find(special) + special.size())));
        }
    }
}

bool claude_process_alive(pid_t pid)
{
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    // A zombie no one reaped yet is gone as well.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto const close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

class ClaudeCodeRunTest : public ::testing::Test {
protected:
    ClaudeCodeRunTest()
    {
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(bin);
        fs::create_directories(record);
        env.clock = clock;
        env.start_cli_tools = [this](std::vector<ChatTool> const& tools) -> std::expected<std::unique_ptr<CliToolsHandle>, std::string> {
            offered = tools;
            if (endpoint_failure)
                return std::unexpected(*endpoint_failure);
            return std::make_unique<CliToolsHandle>(
                "0123456789abcdef0123456789abcdef", calls, connected, 4242, [this] { session_ended = true; });
        };
    }

    // A fake "claude": it records its arguments, environment, working folder,
    // input and the files of its folder (its process id first), writes the output file's lines,
    // then runs `tail`.
    void fake_claude(std::vector<std::string_view> const& lines, std::string_view tail = "", std::string_view name = "claude")
    {
        std::string output;
        for (auto line : lines)
            output += std::string(line) + "\n";
        test::write_text(folder / "output", output);
        auto const r = record.string();
        std::string const script = "#!/bin/sh\necho $$ > '" + r + "/pid'\n"
                                   "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '"
            + r + "/args'\n" + "{ echo \"KEY=${ANTHROPIC_API_KEY-unset}\"; echo \"TIMEOUT=${MCP_TOOL_TIMEOUT-unset}\";"
            + " echo \"CLAUDEAI=${ENABLE_CLAUDEAI_MCP_SERVERS-unset}\"; echo \"PATH=$PATH\"; } > '" + r + "/env'\n"
            + "pwd > '" + r + "/pwd'\n" + "mkdir -p '" + r + "/files' && cp -p ./* '" + r + "/files/' 2>/dev/null\n"
            + "cat > '" + r + "/stdin'\n" + "cat '" + (folder / "output").string() + "'\n" + std::string(tail) + "\n";
        test::write_text(bin / name, script);
        fs::permissions(bin / name, fs::perms::owner_all, fs::perm_options::replace);
    }

    EnvLookup lookup() const
    {
        return fixed_environment({ { "XDG_RUNTIME_DIR", runtime.string() }, { "PATH", bin.string() }, { "HOME", "" } });
    }

    ChatOutcome<> run(ChatStartArgs const& args)
    {
        ChatTurn turn { args, recorder.sink(), cancel, env };
        return run_claude_code(turn, lookup());
    }

    static ChatStartArgs ask(std::string question)
    {
        ChatStartArgs args;
        args.provider = "claude-code-cli";
        args.messages = { cc_message("user", { cc_text(std::move(question)) }) };
        return args;
    }

    std::vector<std::string> recorded_args() const
    {
        std::vector<std::string> args;
        std::istringstream in(test::read_text(record / "args"));
        for (std::string line; std::getline(in, line);)
            args.push_back(line.substr(1, line.size() - 2));
        return args;
    }

    // The run's folder is gone, and no other was left behind.
    bool no_run_folder_left() const
    {
        auto const parent = runtime / "quorval-agent";
        return !fs::exists(parent) || fs::is_empty(parent);
    }

    test::TempFolder folder;
    fs::path runtime = folder / "run";
    fs::path bin = folder / "bin";
    fs::path record = folder / "record";
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    ChatEnvironment env;
    rt::Channel<CliToolCall> calls { 8 };
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::string> endpoint_failure;
    std::vector<ChatTool> offered;
    std::atomic<bool> session_ended = false;
    ClaudeRecorder recorder;
    rt::CancellationToken cancel;
};

TEST_F(ClaudeCodeRunTest, HandsTheProgramItsArgumentsEnvironmentInputAndFiles)
{
    fake_claude({ kInitConnected, kAssistantHello, kResultHelloWorld });
    auto args = ask("");
    args.base_url = "  ";
    args.model = " opus ";
    args.api_key = " sk-ant-key ";
    args.system = "  Be brief.  \n";
    args.messages = { cc_message("system", { cc_text("ignored") }),
        cc_message("user", { cc_text("Look at "), cc_image("data:image/png;base64,aGk=") }), cc_message("assistant", { cc_text("Yes?") }),
        cc_message("user", { cc_text("Now.") }) };
    args.tools = { ChatTool { "search_library", "Search", Json { { "type", "object" } } } };
    calls.send(CliToolCall { "cli_1", "search_library", Json { { "query", "x" } } });

    auto const outcome = run(args);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(recorder.messages,
        (std::vector<std::string> {
            R"({"type":"inline-tool-call","toolCallId":"cli_1","toolName":"search_library","args":{"query":"x"}})",
            R"({"type":"delta","text":"Hello"})", R"({"type":"usage","inputTokens":4,"outputTokens":1})",
            R"({"type":"usage","inputTokens":4,"outputTokens":12})" }));
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].name, "search_library");
    EXPECT_TRUE(session_ended);

    auto const run_folder = fs::path(test::read_text(record / "pwd").substr(0, test::read_text(record / "pwd").size() - 1));
    EXPECT_EQ(run_folder.parent_path(), fs::canonical(runtime / "quorval-agent"));
    EXPECT_FALSE(fs::exists(run_folder));
    EXPECT_TRUE(no_run_folder_left());

    auto const got = recorded_args();
    ASSERT_EQ(got.size(), 15u);
    std::string config;
    std::string prompt;
    std::string picture;
    for (auto const& entry : fs::directory_iterator(record / "files")) {
        auto const name = entry.path().filename().string();
        EXPECT_EQ(entry.symlink_status().permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write) << name;
        if (name.starts_with("quorval-mcp-") && name.ends_with(".json"))
            config = name;
        else if (name.starts_with("quorval-system-") && name.ends_with(".md"))
            prompt = name;
        else if (name.starts_with("quorval-img-") && name.ends_with(".png"))
            picture = name;
        else
            ADD_FAILURE() << "an unexpected file " << name;
    }
    ASSERT_FALSE(config.empty());
    ASSERT_FALSE(prompt.empty());
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(test::read_text(record / "files" / config),
        R"({"mcpServers":{"quorval":{"headers":{"Authorization":"Bearer 0123456789abcdef0123456789abcdef"},"type":"http","url":"http://127.0.0.1:4242/mcp"}}})");
    EXPECT_EQ(test::read_text(record / "files" / prompt), "Be brief.");
    EXPECT_EQ(test::read_text(record / "files" / picture), "hi");

    // The folder as the run named it (the program's working folder may be
    // its resolved form).
    auto const named = fs::path(got[7]).parent_path();
    EXPECT_EQ(fs::path(got[7]).filename(), config);
    std::vector<std::string> const want = { "-p", "--output-format", "stream-json", "--verbose", "--tools", "Read",
        "--mcp-config", (named / config).string(), "--strict-mcp-config", "--allowedTools",
        "Read(/" + named.string() + "/**),mcp__quorval", "--model", "opus", "--append-system-prompt-file",
        (named / prompt).string() };
    EXPECT_EQ(got, want);
    EXPECT_EQ(fs::canonical(runtime) / "quorval-agent" / named.filename(), run_folder);
    EXPECT_TRUE(got[10].starts_with("Read(//"));

    EXPECT_EQ(test::read_text(record / "env"),
        "KEY= sk-ant-key \nTIMEOUT=600000\nCLAUDEAI=false\nPATH=" + agent_cli_search_path(lookup()) + "\n");
    EXPECT_EQ(test::read_text(record / "stdin"),
        "User: Look at [image attachment - read this file to view it: " + (named / picture).string()
            + "]\n\nAssistant: Yes?\n\nUser: Now.");
}

TEST_F(ClaudeCodeRunTest, SetsTheKeyOnlyWhenItIsNotBlank)
{
    struct Case {
        std::string_view name;
        std::optional<std::string> key;
        std::string want;
    };
    Case const cases[] = {
        { "none", std::nullopt, "KEY=unset" },
        { "empty", "", "KEY=unset" },
        { "blanks", " \t ", "KEY=unset" },
        { "a key, untrimmed", " k1 ", "KEY= k1 " },
    };
    fake_claude({ kResultReply });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = ask("q");
        args.api_key = c.key;
        ASSERT_TRUE(run(args).has_value());
        auto const env_text = test::read_text(record / "env");
        EXPECT_EQ(env_text.substr(0, env_text.find('\n')), c.want);
    }
}

TEST_F(ClaudeCodeRunTest, WithoutToolsOrImagesNoEndpointIsOpened)
{
    fake_claude({ kInitFailed, kResultReply });
    auto args = ask("q");
    args.system = " \n ";
    ASSERT_TRUE(run(args).has_value());
    EXPECT_EQ(recorded_args(), (std::vector<std::string> { "-p", "--output-format", "stream-json", "--verbose", "--tools", "",
                                   "--strict-mcp-config" }));
    EXPECT_FALSE(fs::exists(record / "files") && !fs::is_empty(record / "files"));
    EXPECT_EQ(test::read_text(record / "stdin"), "q");
    EXPECT_EQ(recorder.messages, (std::vector<std::string> { R"({"type":"delta","text":"Reply"})" }));

    // A program without a tool endpoint runs the chat without tools.
    env.start_cli_tools = nullptr;
    args.tools = { ChatTool { "search_library", "Search", Json::object() } };
    recorder.messages.clear();
    ASSERT_TRUE(run(args).has_value());
    EXPECT_EQ(recorded_args().size(), 7u);
    EXPECT_TRUE(no_run_folder_left());
}

TEST_F(ClaudeCodeRunTest, EveryFailureHasItsSentence)
{
    std::string const not_found = "Couldn't find the `claude` binary (tried `no-such-claude`). Install Claude Code "
                                  "and run `claude login`, or set the CLI path in the provider's settings.";
    std::string const no_reply = "Claude Code exited without a response. Make sure you've run `claude login`.";
    struct Case {
        std::string_view name;
        std::vector<std::string_view> lines;
        std::string tail;
        std::string program = "";
        std::string question = "q";
        bool tools = false;
        std::optional<ChatFailure> want;
        std::vector<std::string> messages = {};
    };
    std::vector<Case> const cases = {
        { "a blank transcript", {}, "", "", " \n ", false, chat_failure("Nothing to send to Claude Code.") },
        { "not on the search path", {}, "", " no-such-claude ", "q", false, chat_failure(not_found) },
        { "the endpoint does not open", {}, "", "", "q", true,
            chat_failure("Couldn't open a loopback port for the CLI's tools: busy") },
        { "the tools never connected; the program is stopped", { kInitFailed }, "exec sleep 1000", "", "q", true,
            cli_mcp_unavailable("Claude Code") },
        { "an error result", { kResultError, kAssistantHello }, "sleep 1000", "", "q", false,
            chat_failure("Invalid API key · Please run /login") },
        { "a failure names its last standard-error line", {}, "echo 'Error: not logged in' >&2; echo >&2; exit 1", "", "q",
            false, chat_failure("Error: not logged in") },
        { "a silent failure", {}, "exit 3", "", "q", false, chat_failure(no_reply) },
        { "a quiet end without a reply is no failure", {}, "exit 0", "", "q", false, std::nullopt },
        { "a failure after the reply is ignored", { kAssistantHello }, "echo boom >&2; exit 1", "", "q", false, std::nullopt,
            { R"({"type":"delta","text":"Hello"})", R"({"type":"usage","inputTokens":4,"outputTokens":1})" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake_claude(c.lines, c.tail);
        fs::remove(record / "pid");
        recorder.messages.clear();
        endpoint_failure = std::nullopt;
        if (c.tools && c.lines.empty())
            endpoint_failure = "Couldn't open a loopback port for the CLI's tools: busy";
        auto args = ask(c.question);
        args.base_url = c.program;
        if (c.tools)
            args.tools = { ChatTool { "search_library", "Search", Json::object() } };
        auto const started = std::chrono::steady_clock::now();
        auto const outcome = run(args);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        if (c.want) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().message, c.want->message);
            EXPECT_EQ(outcome.error(), *c.want);
        } else {
            EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
        }
        EXPECT_EQ(recorder.messages, c.messages);
        if (fs::exists(record / "pid") && !test::read_text(record / "pid").empty()) {
            auto const pid = std::stoi(test::read_text(record / "pid"));
            EXPECT_FALSE(claude_process_alive(pid));
        }
        EXPECT_TRUE(no_run_folder_left());
    }
}

TEST_F(ClaudeCodeRunTest, ASilentProgramIsCancelledWithItsChildren)
{
    fake_claude({}, "sleep 1000 & echo $! > '" + record.string() + "/child'; wait");
    std::thread canceller([&] {
        while (!fs::exists(record / "child") || test::read_text(record / "child").empty())
            std::this_thread::sleep_for(5ms);
        cancel.cancel();
    });
    auto const started = std::chrono::steady_clock::now();
    auto const outcome = run(ask("q"));
    auto const took = std::chrono::steady_clock::now() - started;
    canceller.join();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), cancelled_failure());
    EXPECT_LT(took, 1500ms);
    auto const child = std::stoi(test::read_text(record / "child"));
    for (int i = 0; i < 100 && claude_process_alive(child); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(claude_process_alive(child));
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_TRUE(no_run_folder_left());
}

// The program talks before it reads its input: the input must be written
// while the output is read, or both sides would wait on full pipes.
TEST_F(ClaudeCodeRunTest, ALargeTranscriptReachesAProgramThatTalksFirst)
{
    std::string big(2 * 1024 * 1024, 'a');
    std::string const script_lines = "i=0; while [ $i -lt 2000 ]; do echo '" + std::string(kAssistantToolUse) + "'; i=$((i+1)); done";
    test::write_text(bin / "claude",
        "#!/bin/sh\n" + script_lines + "\ncat > '" + record.string() + "/stdin'\necho '" + std::string(kResultReply) + "'\n");
    fs::permissions(bin / "claude", fs::perms::owner_all, fs::perm_options::replace);
    auto const outcome = run(ask(big));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(fs::file_size(record / "stdin"), big.size());
    EXPECT_EQ(recorder.messages, (std::vector<std::string> { R"({"type":"delta","text":"Reply"})" }));
}

} // namespace
} // namespace quorval::ai
