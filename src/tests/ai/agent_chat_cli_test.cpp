// Agent-program chat turns through quorval-cli, end to end: a fake agent
// program (a /bin/sh script first on the agent search path) reads how it was
// told to reach the chat's tools, talks MCP to the real per-chat endpoint
// with curl, and prints its answer in the real program's output format. The
// test plays the window: it takes the "inline-tool-call" message off the
// channel and answers it with ai_chat_tool_result.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "support/temp_home.h"
#include "support/text_files.h"
#include "support/waits.h"
#include "tests/support/cli_session.h"
#include "tests/support/loopback_http.h"

namespace quorval {
namespace {

namespace fs = std::filesystem;
using AgentCliJson = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kAgentCliChannel = 9;
constexpr char const* kAgentCliChannelName = "__CHANNEL__:9";

AgentCliJson const kAgentCliSchema
    = { { "type", "object" }, { "properties", { { "query", { { "type", "string" } } } } } };

AgentCliJson agent_cli_args(std::string const& provider, bool with_tools)
{
    AgentCliJson args = {
        { "streamId", "agent-turn" },
        { "provider", provider },
        { "baseUrl", "" },
        { "model", "" },
        { "messages",
            AgentCliJson::array({ { { "role", "user" },
                { "parts",
                    AgentCliJson::array({ { { "kind", "text" }, { "text", "Which paper is newer?" } } }) } } }) },
        { "tools", AgentCliJson::array() },
    };
    if (with_tools)
        args["tools"].push_back({ { "name", "search_library" }, { "description", "Searches the library" },
            { "inputSchema", kAgentCliSchema }, { "readOnly", true } });
    return args;
}

AgentCliJson agent_cli_error(std::string const& message, AgentCliJson body = nullptr)
{
    return { { "type", "error" }, { "message", message }, { "status", nullptr }, { "body", std::move(body) } };
}

// What every fake program does first: note its working folder and process,
// take its standard input, and define `rpc`, one JSON-RPC POST to the
// endpoint in $url with the header in $auth (both set by the program's own
// part before it calls rpc).
std::string agent_cli_prelude(fs::path const& out)
{
    return "#!/bin/sh\nOUT='" + out.string() + "'\n"
        + "pwd > \"$OUT/cwd\"\n"
          "echo $$ > \"$OUT/pid\"\n"
          "cat > \"$OUT/stdin\"\n"
          "rpc() { curl -sS --max-time 60 -H \"Authorization: $auth\" -H 'Content-Type: application/json' "
          "-H 'Accept: application/json, text/event-stream' -d \"$1\" \"$url\"; }\n";
}

// The MCP conversation of a program that uses its one tool: it keeps every
// answer it got, and $answer ends up holding the tool result's text.
constexpr char const* kAgentCliConversation = R"SH(
rpc '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"agent","version":"1"}}}' > "$OUT/initialize"
rpc '{"jsonrpc":"2.0","method":"notifications/initialized"}' > /dev/null
rpc '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' > "$OUT/tools"
)SH";
constexpr char const* kAgentCliCall = R"SH(
rpc '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_library","arguments":{"query":"graphs"}}}' > "$OUT/call"
answer="Found: $(jq -r '.result.content[0].text' "$OUT/call")"
)SH";

// Claude Code: the endpoint comes in the file after --mcp-config; the init
// report says whether the server answered; the reply is an assistant line
// and a result line.
std::string agent_cli_claude_body()
{
    return std::string(R"SH(
prev=""
for a in "$@"; do [ "$prev" = "--mcp-config" ] && config="$a"; prev="$a"; done
url=$(jq -r '.mcpServers.quorval.url' "$config")
auth=$(jq -r '.mcpServers.quorval.headers.Authorization' "$config")
printf '%s' "$auth" > "$OUT/auth"
printf '%s' "$url" > "$OUT/url"
)SH") + kAgentCliConversation
        + R"SH(
status=failed
jq -e '.result.serverInfo.name == "quorval"' "$OUT/initialize" > /dev/null && status=connected
jq -cn --arg s "$status" '{type:"system",subtype:"init",session_id:"s1",tools:["mcp__quorval__search_library"],mcp_servers:[{name:"quorval",status:$s}]}'
echo '{"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"mcp__quorval__search_library","input":{"query":"graphs"}}]},"session_id":"s1"}'
)SH" + kAgentCliCall
        + R"SH(
jq -cn --arg t "$answer" '{type:"assistant",message:{id:"msg_2",type:"message",role:"assistant",content:[{type:"text",text:$t}]},session_id:"s1"}'
jq -cn --arg t "$answer" '{type:"result",subtype:"success",is_error:false,result:$t,session_id:"s1"}'
)SH";
}

// Codex: the endpoint's address comes as a -c entry, its token in
// QUORVAL_MCP_TOKEN; the reply is an agent_message item.
std::string agent_cli_codex_body()
{
    return std::string(R"SH(
for a in "$@"; do
  case "$a" in mcp_servers.quorval.url=*) url=$(printf '%s' "$a" | sed 's/^mcp_servers.quorval.url="\(.*\)"$/\1/') ;; esac
done
auth="Bearer $QUORVAL_MCP_TOKEN"
printf '%s' "$auth" > "$OUT/auth"
printf '%s' "$url" > "$OUT/url"
echo '{"type":"thread.started","thread_id":"t1"}'
echo '{"type":"turn.started"}'
)SH") + kAgentCliConversation
        + kAgentCliCall + R"SH(
jq -cn --arg t "$answer" '{type:"item.completed",item:{id:"item_1",type:"agent_message",text:$t}}'
echo '{"type":"turn.completed"}'
)SH";
}

class AgentChatCli : public ::testing::Test {
protected:
    AgentChatCli()
    {
        fs::create_directories(m_bin);
        fs::create_directories(m_out);
    }

    // The program goes into the first folder of the agent search path, so no
    // installed copy of the real program can be run instead.
    void install_agent(std::string const& name, std::string const& script)
    {
        auto const path = m_bin / name;
        test::write_text(path, script);
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    }

    // Channel messages up to the first that `wanted` accepts; everything
    // read when it has not come within `limit`.
    std::vector<AgentCliJson> agent_cli_messages_until(
        std::function<bool(AgentCliJson const&)> const& wanted, std::chrono::milliseconds limit = 30s)
    {
        std::vector<AgentCliJson> seen;
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto& message : m_cli->take_channel(kAgentCliChannel)) {
                seen.push_back(std::move(message));
                if (wanted(seen.back()))
                    return seen;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return seen;
            // Waiting for an answer nobody asked for only reads what comes.
            (void)m_cli->answer("agent-cli-no-such-request", 50ms);
        }
    }

    std::string recorded(char const* file) const { return test::read_text(m_out / file); }

    // Starts a Claude Code turn without tools whose program touches
    // "waiting" once it runs; the start's id once it has, empty when it
    // never did.
    std::string start_waiting_turn()
    {
        auto const start = m_cli->send("ai_chat_start",
            { { "args", agent_cli_args("claude-code-cli", false) }, { "channel", kAgentCliChannelName } });
        return !start.empty() && test::wait_for_file(m_out / "waiting", 30s) ? start : std::string();
    }

    // The run's folder was the program's working folder; it and every file
    // of the run are gone once the turn has ended.
    void expect_run_folder_gone() const
    {
        auto const cwd = recorded("cwd");
        ASSERT_FALSE(cwd.empty()) << "the program did not run";
        auto const run_folder = fs::path(cwd.substr(0, cwd.find('\n')));
        EXPECT_FALSE(fs::exists(run_folder)) << run_folder;
        auto const runs = m_home.root() / "run" / "quorval-agent";
        EXPECT_TRUE(!fs::exists(runs) || fs::is_empty(runs)) << runs;
    }

    // The bearer token is a secret: once the program has ended, neither its
    // log nor its standard error holds the token of any turn.
    void TearDown() override
    {
        m_cli.reset();
        std::string log;
        std::error_code ignored;
        for (auto const& entry : fs::directory_iterator(m_home.data() / "orvantis" / "logs", ignored))
            log += test::read_text(entry.path());
        auto const errors = test::read_text(m_error_file);
        for (auto const& [name, text] :
            { std::pair<char const*, std::string const*> { "log", &log }, { "stderr", &errors } }) {
            SCOPED_TRACE(name);
            // Really written: a check of an empty file would pass for the wrong reason.
            EXPECT_NE(text->find("backend starting"), std::string::npos);
            for (auto const& token : m_tokens)
                EXPECT_EQ(text->find(token), std::string::npos) << token;
        }
    }

    // Keeps the token the program was given, for the check at the end.
    void note_token()
    {
        auto const auth = recorded("auth");
        ASSERT_GT(auth.size(), 7u) << auth;
        m_tokens.push_back(auth.substr(7));
    }

    test::TempHome m_home;
    fs::path m_bin = m_home.root() / "home" / ".local" / "bin";
    fs::path m_out = m_home.root() / "out";
    fs::path m_error_file = m_home.root() / "cli-stderr";
    std::vector<std::string> m_tokens;
    std::unique_ptr<test::CliSession> m_cli = std::make_unique<test::CliSession>(
        "QUORVAL_LOG=trace PATH=" + m_bin.string() + ":/usr/bin:/bin", m_error_file.string());
};

TEST_F(AgentChatCli, AToolCallOfTheProgramGoesToTheWindowAndItsAnswerBack)
{
    struct Case {
        char const* name;
        char const* provider;
        char const* program;
        std::string (*body)();
        bool ok;
        char const* payload;
    };
    Case const cases[] = {
        { "claude answered", "claude-code-cli", "claude", agent_cli_claude_body, true, "2 papers: A (2019), B (2021)" },
        { "claude failed tool", "claude-code-cli", "claude", agent_cli_claude_body, false, "The library is locked" },
        { "codex answered", "codex-cli", "codex", agent_cli_codex_body, true, "2 papers: A (2019), B (2021)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        install_agent(c.program, agent_cli_prelude(m_out) + c.body());
        auto const start = m_cli->send(
            "ai_chat_start", { { "args", agent_cli_args(c.provider, true) }, { "channel", kAgentCliChannelName } });
        ASSERT_FALSE(start.empty());

        auto const before = agent_cli_messages_until([](AgentCliJson const& m) {
            return m["type"] == "inline-tool-call" || m["type"] == "error" || m["type"] == "done";
        });
        ASSERT_FALSE(before.empty()) << "no inline tool call came";
        auto const& call = before.back();
        ASSERT_EQ(call["type"], "inline-tool-call") << call.dump();
        EXPECT_EQ(before.size(), 1u) << "something came before the tool call";
        EXPECT_EQ(call["toolName"], "search_library");
        EXPECT_EQ(call["args"], (AgentCliJson { { "query", "graphs" } }));
        auto const id = call["toolCallId"].get<std::string>();
        EXPECT_EQ(id.size(), 36u) << id;
        EXPECT_EQ(id.rfind("cli_", 0), 0u) << id;

        auto const delivered
            = m_cli->request("ai_chat_tool_result", { { "id", id }, { "ok", c.ok }, { "payload", c.payload } });
        ASSERT_TRUE(delivered.contains("ok")) << delivered.dump();
        EXPECT_EQ(delivered["ok"], nullptr);

        auto const answer = m_cli->answer(start, 30s);
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_EQ(answer["ok"], nullptr);
        EXPECT_EQ(m_cli->take_channel(kAgentCliChannel),
            (std::vector<AgentCliJson> {
                { { "type", "delta" }, { "text", std::string("Found: ") + c.payload } }, { { "type", "done" } } }));

        // What the program heard from the endpoint, request by request.
        auto const initialize = AgentCliJson::parse(recorded("initialize"), nullptr, false);
        EXPECT_EQ(initialize["result"]["serverInfo"]["name"], "quorval") << recorded("initialize");
        EXPECT_EQ(AgentCliJson::parse(recorded("tools"), nullptr, false),
            (AgentCliJson { { "jsonrpc", "2.0" }, { "id", 2 },
                { "result",
                    { { "tools",
                        AgentCliJson::array({ { { "name", "search_library" }, { "description", "Searches the library" },
                            { "inputSchema", kAgentCliSchema },
                            { "annotations", { { "readOnlyHint", true } } } } }) } } } }));
        EXPECT_EQ(AgentCliJson::parse(recorded("call"), nullptr, false),
            (AgentCliJson { { "jsonrpc", "2.0" }, { "id", 3 },
                { "result",
                    { { "content", AgentCliJson::array({ { { "type", "text" }, { "text", c.payload } } }) },
                        { "isError", !c.ok } } } }))
            << recorded("call");
        EXPECT_EQ(recorded("stdin"), "Which paper is newer?");
        expect_run_folder_gone();
        note_token();

        // The token lived as long as the turn.
        auto const after = test::http_post_json(
            recorded("url"), R"({"jsonrpc":"2.0","id":1,"method":"ping"})", { "Authorization: " + recorded("auth") });
        EXPECT_EQ(after.status, 401) << after.error;
    }
}

TEST_F(AgentChatCli, AProgramThatNeverConnectsWhileToolsAreOfferedEndsTheTurn)
{
    struct Case {
        char const* provider;
        char const* program;
        char const* lines;
        char const* message;
    };
    Case const cases[] = {
        // Claude Code reports the server as failed and then answers anyway;
        // the turn stops at the report and nothing of the answer reaches the
        // window.
        { "claude-code-cli", "claude", R"SH(
echo '{"type":"system","subtype":"init","session_id":"s1","tools":[],"mcp_servers":[{"name":"quorval","status":"failed"}]}'
echo '{"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Hello"}]},"session_id":"s1"}'
echo '{"type":"result","subtype":"success","is_error":false,"result":"Hello","session_id":"s1"}'
)SH",
            "Claude Code didn't connect to Quorval's tools." },
        // Codex gives up on a required server that it could not reach.
        { "codex-cli", "codex", R"SH(
echo '{"type":"thread.started","thread_id":"t1"}'
echo '{"type":"error","message":"MCP client for `quorval` failed to start: handshaking with MCP server failed"}'
echo 'Error: required MCP servers failed to initialize: quorval' >&2
exit 1
)SH",
            "Codex didn't connect to Quorval's tools." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.provider);
        install_agent(c.program, agent_cli_prelude(m_out) + c.lines);
        auto const answer = m_cli->request("ai_chat_start",
            { { "args", agent_cli_args(c.provider, true) }, { "channel", kAgentCliChannelName } }, 30s);
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_EQ(answer["ok"], nullptr);
        EXPECT_EQ(m_cli->take_channel(kAgentCliChannel),
            (std::vector<AgentCliJson> { agent_cli_error(c.message, "cli-mcp-unavailable") }));
        expect_run_folder_gone();
    }
}

TEST_F(AgentChatCli, CancellingASilentProgramEndsTheTurnAtOnce)
{
    install_agent("claude", agent_cli_prelude(m_out) + "touch \"$OUT/waiting\"\nexec sleep 60\n");
    auto const start = start_waiting_turn();
    ASSERT_FALSE(start.empty()) << "the program did not start";

    auto const cancelled_at = std::chrono::steady_clock::now();
    auto const cancel = m_cli->request("ai_chat_cancel", { { "streamId", "agent-turn" } });
    ASSERT_TRUE(cancel.contains("ok")) << cancel.dump();
    auto const answer = m_cli->answer(start, 1500ms);
    EXPECT_LE(std::chrono::steady_clock::now() - cancelled_at, 1500ms);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"], nullptr);
    EXPECT_EQ(m_cli->take_channel(kAgentCliChannel), (std::vector<AgentCliJson> { agent_cli_error("Cancelled") }));

    // The program went with its turn.
    auto const pid = static_cast<pid_t>(std::stoi(recorded("pid")));
    auto const gone_by = std::chrono::steady_clock::now() + 5s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < gone_by)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(pid, 0), 0) << "the program still runs";
    expect_run_folder_gone();
}

// SIGTERM (a desktop session ending, or a user's kill) ends the program by its
// exit path: a running agent program, the child it started and the run's
// folder, which holds the chat's MCP token, are gone when it has exited.
TEST_F(AgentChatCli, AnExitEndsARunningProgramItsChildrenAndItsRunFolder)
{
    install_agent("claude",
        agent_cli_prelude(m_out) + "sleep 311 &\necho $! > \"$OUT/child\"\ntouch \"$OUT/waiting\"\nexec sleep 312\n");
    auto const start = start_waiting_turn();
    ASSERT_FALSE(start.empty()) << "the program did not start";
    auto const program = static_cast<pid_t>(std::stoi(recorded("pid")));
    auto const child = static_cast<pid_t>(std::stoi(recorded("child")));
    ASSERT_EQ(test::read_text(fs::path("/proc") / std::to_string(m_cli->pid()) / "comm"), "quorval-cli\n");

    ASSERT_EQ(::kill(m_cli->pid(), SIGTERM), 0);
    m_cli.reset(); // Waits for the program's end.
    for (pid_t const pid : { program, child }) {
        SCOPED_TRACE(pid);
        // Reaped by its parent or, for the orphaned child, by init: gone or a zombie.
        auto const state = test::read_text(fs::path("/proc") / std::to_string(pid) / "stat");
        EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << state;
    }
    expect_run_folder_gone();
}

} // namespace
} // namespace quorval
