// A chat turn through the real Claude Code, end to end, where the fake
// programs of agent_chat_cli_test.cpp can only imitate it: quorval-cli starts
// the installed `claude`, which asks a loopback stand-in of the Anthropic
// Messages API what to do, calls the chat's tool through the per-chat MCP
// endpoint, and reads files under the Read rule it was given. Opt-in: it runs
// only when QUORVAL_CLAUDE_CODE_DIR names a folder that
// scripts/install-claude-code filled. The test runs itself again inside a
// private network namespace that has nothing but loopback, so the program
// cannot reach anything outside this computer whatever it tries.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_http_server.h"
#include "support/temp_folder.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_session.h"

namespace quorval {
namespace {

namespace fs = std::filesystem;
using RealClaudeJson = nlohmann::json;
using namespace std::chrono_literals;

constexpr char const* kRealClaudeDirVariable = "QUORVAL_CLAUDE_CODE_DIR";
// Set in the copy of the test that runs inside the private network.
constexpr char const* kRealClaudeConfinedVariable = "QUORVAL_CLAUDE_CODE_CONFINED";
constexpr char const* kRealClaudeKey = "sk-ant-dummy-not-a-key";
constexpr int kRealClaudeChannel = 11;
constexpr char const* kRealClaudeChannelName = "__CHANNEL__:11";
constexpr char const* kRealClaudeToolName = "mcp__quorval__search_library";
constexpr char const* kRealClaudePayload = "2 papers: A (2019), B (2021)";
constexpr char const* kRealClaudeSecret = "the-other-folder-is-private-7f3a";
// A 1x1 PNG, so the program has a real image to read.
constexpr char const* kRealClaudePng
    = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
constexpr char const* kRealClaudeImageMarker = "[image attachment - read this file to view it: ";

std::string real_claude_dir()
{
    auto const* value = std::getenv(kRealClaudeDirVariable);
    return value ? std::string(value) : std::string();
}

bool real_claude_confined()
{
    auto const* value = std::getenv(kRealClaudeConfinedVariable);
    return value && std::string(value) == "1";
}

std::string real_claude_quoted(std::string const& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The Messages API as Claude Code meets it: each streamed POST /v1/messages
// is answered from the conversation so far. A first request gets a call of
// the chat's tool; once its result is back, two reads (the run's image and a
// file in another folder); once those results are back, the final text.
// Anything else the program asks for is recorded and answered with a
// minimal valid body, so a new side request shows in the test's output
// rather than as a hang.
class RealClaudeMessagesApi {
public:
    struct Seen {
        RealClaudeJson body;
    };

    explicit RealClaudeMessagesApi(fs::path other_file)
        : m_other_file(std::move(other_file))
    {
        m_server.route("POST", "/v1/messages",
            [this](httplib::Request const& request, httplib::Response& response) { answer(request, response); });
        m_server.route("POST", "/v1/messages/count_tokens",
            [](httplib::Request const&, httplib::Response& response) {
                response.set_content(R"({"input_tokens":1})", "application/json");
            });
        m_server.fallback([this](httplib::Request const& request, httplib::Response& response) {
            note_unknown(request.method + " " + request.target);
            response.status = request.method == "GET" ? 200 : 404;
            response.set_content("{}", "application/json");
        });
    }

    std::string base_url() const { return m_server.base_url(); }

    std::vector<RealClaudeJson> message_bodies() const
    {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }
    std::vector<std::string> unknown_requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_unknown;
    }
    /// The image path the transcript named, once the first request came.
    std::string image_path() const
    {
        std::lock_guard lock(m_mutex);
        return m_image_path;
    }

    static std::string sse(RealClaudeJson const& data)
    {
        return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
    }

private:
    void note_unknown(std::string what)
    {
        std::lock_guard lock(m_mutex);
        m_unknown.push_back(std::move(what));
    }

    static std::string first_user_text(RealClaudeJson const& body)
    {
        std::string text;
        for (auto const& message : body.value("messages", RealClaudeJson::array())) {
            if (message.value("role", "") != "user")
                continue;
            auto const& content = message["content"];
            if (content.is_string())
                return content.get<std::string>();
            for (auto const& block : content) {
                if (block.value("type", "") == "text")
                    text += block.value("text", "");
            }
            return text;
        }
        return text;
    }

    // The ids of the tool results in the last user message.
    static std::vector<std::string> last_tool_results(RealClaudeJson const& body)
    {
        std::vector<std::string> ids;
        auto const& messages = body.value("messages", RealClaudeJson::array());
        if (messages.empty() || messages.back().value("role", "") != "user" || !messages.back()["content"].is_array())
            return ids;
        for (auto const& block : messages.back()["content"]) {
            if (block.value("type", "") == "tool_result")
                ids.push_back(block.value("tool_use_id", ""));
        }
        return ids;
    }

    static bool offers_tool(RealClaudeJson const& body, std::string const& name)
    {
        for (auto const& tool : body.value("tools", RealClaudeJson::array())) {
            if (tool.value("name", "") == name)
                return true;
        }
        return false;
    }

    static std::vector<std::string> reply(std::string const& model, std::vector<RealClaudeJson> const& blocks,
        std::string const& stop_reason)
    {
        std::vector<std::string> events;
        events.push_back(sse({ { "type", "message_start" },
            { "message",
                { { "id", "msg_real_claude" }, { "type", "message" }, { "role", "assistant" },
                    { "content", RealClaudeJson::array() }, { "model", model }, { "stop_reason", nullptr },
                    { "stop_sequence", nullptr }, { "usage", { { "input_tokens", 20 }, { "output_tokens", 1 } } } } } }));
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            auto const& block = blocks[i];
            if (block["type"] == "text") {
                events.push_back(sse({ { "type", "content_block_start" }, { "index", i },
                    { "content_block", { { "type", "text" }, { "text", "" } } } }));
                events.push_back(sse({ { "type", "content_block_delta" }, { "index", i },
                    { "delta", { { "type", "text_delta" }, { "text", block["text"] } } } }));
            } else {
                events.push_back(sse({ { "type", "content_block_start" }, { "index", i },
                    { "content_block",
                        { { "type", "tool_use" }, { "id", block["id"] }, { "name", block["name"] },
                            { "input", RealClaudeJson::object() } } } }));
                events.push_back(sse({ { "type", "content_block_delta" }, { "index", i },
                    { "delta", { { "type", "input_json_delta" }, { "partial_json", block["input"].dump() } } } }));
            }
            events.push_back(sse({ { "type", "content_block_stop" }, { "index", i } }));
        }
        events.push_back(sse({ { "type", "message_delta" },
            { "delta", { { "stop_reason", stop_reason }, { "stop_sequence", nullptr } } },
            { "usage", { { "output_tokens", 7 } } } }));
        events.push_back(sse({ { "type", "message_stop" } }));
        return events;
    }

    void answer(httplib::Request const& request, httplib::Response& response)
    {
        auto const body = RealClaudeJson::parse(request.body, nullptr, false);
        if (request.get_header_value("x-api-key") != kRealClaudeKey || !body.is_object()) {
            response.status = 401;
            response.set_content(
                R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
                "application/json");
            return;
        }
        auto const model = body.value("model", "claude-fake");
        if (!body.value("stream", false)) {
            // A side request that does not stream gets one short message.
            note_unknown("unstreamed POST " + request.target);
            response.set_content(RealClaudeJson { { "id", "msg_side" }, { "type", "message" }, { "role", "assistant" },
                { "content", { { { "type", "text" }, { "text", "ok" } } } }, { "model", model },
                { "stop_reason", "end_turn" }, { "stop_sequence", nullptr },
                { "usage", { { "input_tokens", 1 }, { "output_tokens", 1 } } } }
                                     .dump(),
                "application/json");
            return;
        }
        std::string image;
        {
            std::lock_guard lock(m_mutex);
            m_bodies.push_back(body);
            if (m_image_path.empty()) {
                auto const text = first_user_text(body);
                if (auto const at = text.find(kRealClaudeImageMarker); at != std::string::npos) {
                    auto const start = at + std::string_view(kRealClaudeImageMarker).size();
                    m_image_path = text.substr(start, text.find(']', start) - start);
                }
            }
            image = m_image_path;
        }

        auto const results = last_tool_results(body);
        std::vector<RealClaudeJson> blocks;
        std::string stop = "tool_use";
        if (results.empty() && offers_tool(body, kRealClaudeToolName)) {
            blocks = { { { "type", "tool_use" }, { "id", "toolu_search" }, { "name", kRealClaudeToolName },
                { "input", { { "query", "graphs" } } } } };
        } else if (results == std::vector<std::string> { "toolu_search" } && !image.empty()) {
            blocks = { { { "type", "tool_use" }, { "id", "toolu_read_image" }, { "name", "Read" },
                           { "input", { { "file_path", image } } } },
                { { "type", "tool_use" }, { "id", "toolu_read_other" }, { "name", "Read" },
                    { "input", { { "file_path", m_other_file.string() } } } } };
        } else {
            // Also the answer to a request without the tool: the test then
            // fails on the missing tool call, not on a hang.
            blocks = { { { "type", "text" }, { "text", std::string("Found: ") + kRealClaudePayload } } };
            stop = "end_turn";
        }
        std::string stream;
        for (auto const& event : reply(model, blocks, stop))
            stream += event;
        // Exactly this content type: the HTTP library would gzip any other
        // text type for a client that accepts gzip.
        response.set_content(stream, "text/event-stream");
    }

    fs::path m_other_file;
    mutable std::mutex m_mutex;
    std::vector<RealClaudeJson> m_bodies;
    std::vector<std::string> m_unknown;
    std::string m_image_path;
    // Last, so the listener stops before what its handlers use goes.
    testing::FakeHttpServer m_server;
};

// The tool result for `id` in any request the program made; null if none.
RealClaudeJson real_claude_tool_result(std::vector<RealClaudeJson> const& bodies, std::string const& id)
{
    for (auto const& body : bodies) {
        for (auto const& message : body.value("messages", RealClaudeJson::array())) {
            if (!message["content"].is_array())
                continue;
            for (auto const& block : message["content"]) {
                if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == id)
                    return block;
            }
        }
    }
    return nullptr;
}

bool real_claude_result_is_error(RealClaudeJson const& result)
{
    return result.is_object() && result.value("is_error", false);
}

class AgentChatRealClaudeCode : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const dir = real_claude_dir();
        if (dir.empty())
            GTEST_SKIP() << "Set " << kRealClaudeDirVariable
                         << " to a folder filled by scripts/install-claude-code to run Claude Code itself.";
        m_claude = fs::path(dir) / "bin" / "claude";
        if (::access(m_claude.c_str(), X_OK) != 0)
            GTEST_SKIP() << kRealClaudeDirVariable << " is set, but " << m_claude
                         << " is not a program; run scripts/install-claude-code " << dir << " first.";
    }

    // Runs this test once more in a new user and network namespace whose only
    // interface is loopback, and passes when that copy passed.
    void run_in_private_network()
    {
        if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "This machine offers no private network namespace (unshare -rn), and Claude Code "
                            "must not run with a network beyond loopback.";
        auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
        auto const filter = std::string(info->test_suite_name()) + "." + info->name();
        test::TempFolder folder { "quorval-real-claude" };
        auto const output = folder.path() / "output";
        auto const command = std::string(kRealClaudeConfinedVariable) + "=1 timeout 600 unshare -rn sh -c "
            + real_claude_quoted("PATH=/usr/sbin:/sbin:$PATH; ip link set lo up || exit 97; exec \"$@\"") + " sh "
            + real_claude_quoted(fs::read_symlink("/proc/self/exe").string())
            + " --gtest_color=no --gtest_filter=" + real_claude_quoted(filter) + " > "
            + real_claude_quoted(output.string()) + " 2>&1";
        auto const started = std::chrono::steady_clock::now();
        auto const status = std::system(command.c_str());
        auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        auto const text = test::read_text(output);
        std::fprintf(stderr, "%s(the copy in the private network took %lld ms)\n", text.c_str(),
            static_cast<long long>(took.count()));
        ASSERT_NE(WEXITSTATUS(status), 97) << "loopback could not be brought up in the private network";
        EXPECT_EQ(status, 0);
        // Skipped or filtered away inside would pass for the wrong reason.
        EXPECT_NE(text.find("[       OK ] " + filter), std::string::npos);
    }

    fs::path m_claude;
};

TEST_F(AgentChatRealClaudeCode, CallsTheChatsToolReadsOnlyTheRunsImageAndAnswers)
{
    if (!real_claude_confined())
        return run_in_private_network();

    test::TempHome home;
    auto const bin = home.root() / "home" / ".local" / "bin";
    fs::create_directories(bin);
    // The first folder of the agent search path, so no other copy runs.
    fs::create_symlink(m_claude, bin / "claude");
    auto const other = home.root() / "elsewhere" / "notes.txt";
    fs::create_directories(other.parent_path());
    test::write_text(other, kRealClaudeSecret);

    // Settings of the developer's own that would take the program elsewhere
    // than the fake, or to a configuration outside the private home.
    for (auto const* variable : { "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL", "CLAUDE_CONFIG_DIR",
             "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy" })
        ::unsetenv(variable);
    RealClaudeMessagesApi api(other);
    auto const error_file = home.root() / "cli-stderr";
    auto cli = std::make_unique<test::CliSession>("QUORVAL_LOG=trace PATH=/usr/bin:/bin ANTHROPIC_BASE_URL="
            + api.base_url() + " CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1",
        error_file.string());

    RealClaudeJson const schema
        = { { "type", "object" }, { "properties", { { "query", { { "type", "string" } } } } } };
    RealClaudeJson const args = {
        { "streamId", "real-claude-turn" },
        { "provider", "claude-code-cli" },
        { "baseUrl", "" },
        { "model", "" },
        { "apiKey", kRealClaudeKey },
        { "messages",
            { { { "role", "user" },
                { "parts",
                    { { { "kind", "text" }, { "text", "Which paper is newer? " } },
                        { { "kind", "image" }, { "mediaType", "image/png" },
                            { "url", std::string("data:image/png;base64,") + kRealClaudePng } } } } } } },
        { "tools",
            { { { "name", "search_library" }, { "description", "Searches the library" }, { "inputSchema", schema },
                { "readOnly", true } } } },
    };
    auto const started = std::chrono::steady_clock::now();
    auto const start = cli->send("ai_chat_start", { { "args", args }, { "channel", kRealClaudeChannelName } });
    ASSERT_FALSE(start.empty());

    // Plays the window until the tool call comes or the turn ends.
    std::vector<RealClaudeJson> seen;
    auto const deadline = std::chrono::steady_clock::now() + 120s;
    auto const ended = [&] {
        return !seen.empty()
            && (seen.back()["type"] == "inline-tool-call" || seen.back()["type"] == "done"
                || seen.back()["type"] == "error");
    };
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
        for (auto& message : cli->take_channel(kRealClaudeChannel)) {
            seen.push_back(std::move(message));
            if (ended())
                break;
        }
        if (!ended())
            (void)cli->answer("real-claude-no-such-request", 50ms);
    }
    ASSERT_FALSE(seen.empty()) << "nothing came from the turn";
    auto const call = seen.back();
    ASSERT_EQ(call["type"], "inline-tool-call") << call.dump();
    EXPECT_EQ(call["toolName"], "search_library");
    EXPECT_EQ(call["args"], (RealClaudeJson { { "query", "graphs" } }));
    auto const delivered = cli->request("ai_chat_tool_result",
        { { "id", call["toolCallId"] }, { "ok", true }, { "payload", kRealClaudePayload } });
    EXPECT_EQ(delivered["ok"], nullptr) << delivered.dump();

    auto const answer = cli->answer(start, 120s);
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::fprintf(stderr, "the turn through Claude Code took %lld ms\n", static_cast<long long>(took.count()));
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"], nullptr);
    auto rest = cli->take_channel(kRealClaudeChannel);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), (RealClaudeJson { { "type", "done" } }));
    std::string text;
    for (auto const& message : rest) {
        EXPECT_NE(message["type"], "error") << message.dump();
        if (message["type"] == "delta")
            text += message["text"].get<std::string>();
    }
    EXPECT_EQ(text, std::string("Found: ") + kRealClaudePayload);

    // What reached the model: the window's answer as the tool's result, the
    // image through Read, and a refusal for the file in the other folder.
    auto const bodies = api.message_bodies();
    auto const search = real_claude_tool_result(bodies, "toolu_search");
    ASSERT_TRUE(search.is_object()) << "the tool's result never reached the model";
    EXPECT_FALSE(real_claude_result_is_error(search)) << search.dump();
    EXPECT_NE(search.dump().find(kRealClaudePayload), std::string::npos) << search.dump();

    auto const image = api.image_path();
    ASSERT_FALSE(image.empty()) << "the transcript named no image file";
    auto const image_read = real_claude_tool_result(bodies, "toolu_read_image");
    ASSERT_TRUE(image_read.is_object()) << "the image was never read";
    EXPECT_FALSE(real_claude_result_is_error(image_read)) << image_read.dump();
    EXPECT_NE(image_read.dump().find("\"image\""), std::string::npos) << image_read.dump();
    auto const other_read = real_claude_tool_result(bodies, "toolu_read_other");
    ASSERT_TRUE(other_read.is_object()) << "the other file's read got no result";
    EXPECT_TRUE(real_claude_result_is_error(other_read)) << other_read.dump();
    for (auto const& body : bodies)
        EXPECT_EQ(body.dump().find(kRealClaudeSecret), std::string::npos) << "the other folder's file was read";

    // The run's folder, where the image was, went with the turn.
    EXPECT_FALSE(fs::exists(fs::path(image).parent_path())) << image;
    auto const runs = home.root() / "run" / "quorval-agent";
    EXPECT_TRUE(!fs::exists(runs) || fs::is_empty(runs)) << runs;
    // Side requests do not fail the turn; they are only shown.
    for (auto const& unknown : api.unknown_requests())
        std::fprintf(stderr, "the program also asked for %s\n", unknown.c_str());
    cli.reset();
}

} // namespace
} // namespace quorval
