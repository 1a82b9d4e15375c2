#include "ai/claude_code_chat.h"

#include "ai/agent_runner.h"
#include "base/log.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

namespace quorval::ai {

namespace {

constexpr std::string_view kClaudeCodeName = "Claude Code";
constexpr std::string_view kClaudeCodeProvider = "claude-code-cli";

bool claude_code_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

std::string const* claude_code_string(Json const& object, std::string_view key)
{
    auto const found = object.find(key);
    if (found == object.end() || !found->is_string())
        return nullptr;
    return found->get_ptr<std::string const*>();
}

// The init report names the servers the program reached; ours must be
// among them and connected, or the chat's tools would silently be missing.
bool claude_code_tools_connected(Json const& report)
{
    auto const servers = report.find("mcp_servers");
    if (servers == report.end() || !servers->is_array())
        return false;
    for (auto const& server : *servers) {
        if (!server.is_object())
            continue;
        auto const* name = claude_code_string(server, "name");
        auto const* status = claude_code_string(server, "status");
        if (name && status && *name == kClaudeCodeServerName && *status == "connected")
            return true;
    }
    return false;
}

void claude_code_usage(Json const& object, ChatEventSink const& sink)
{
    auto const usage = object.find("usage");
    if (usage != object.end() && usage->is_object())
        emit_usage_from_json(sink, *usage);
}

void claude_code_assistant(Json const& event, ClaudeCodeReadState& state, ChatEventSink const& sink)
{
    auto const message = event.find("message");
    if (message == event.end() || !message->is_object())
        return;
    auto const content = message->find("content");
    if (content == message->end() || !content->is_array())
        return;
    std::string text;
    for (auto const& block : *content) {
        if (!block.is_object())
            continue;
        auto const* type = claude_code_string(block, "type");
        if (!type)
            continue;
        if (*type == "text") {
            if (auto const* piece = claude_code_string(block, "text"))
                text += *piece;
        } else if (*type == "thinking") {
            auto const* thinking = claude_code_string(block, "thinking");
            if (thinking && !thinking->empty())
                emit_chat_event(sink, ReasoningEvent { *thinking });
        }
    }
    if (!text.empty()) {
        // Each assistant message is a paragraph of its own in the reply.
        emit_chat_event(sink, DeltaEvent { state.text_sent ? "\n\n" + text : std::move(text) });
        state.text_sent = true;
    }
    claude_code_usage(*message, sink);
}

ChatOutcome<ClaudeCodeLineEnd> claude_code_result(Json const& event, ClaudeCodeReadState& state, ChatEventSink const& sink)
{
    claude_code_usage(event, sink);
    auto const* result = claude_code_string(event, "result");
    auto const is_error = event.find("is_error");
    if (is_error != event.end() && is_error->is_boolean() && is_error->get<bool>()) {
        if (result)
            return std::unexpected(chat_failure(*result));
        if (auto const* subtype = claude_code_string(event, "subtype"))
            return std::unexpected(chat_failure(*subtype));
        return std::unexpected(chat_failure("Claude Code returned an error"));
    }
    // The result repeats the reply; it only stands in for one that never came.
    if (!state.text_sent && result && !result->empty()) {
        emit_chat_event(sink, DeltaEvent { *result });
        state.text_sent = true;
    }
    return ClaudeCodeLineEnd::Stop;
}

} // namespace

std::string claude_code_mcp_config(std::string_view token, std::uint16_t port)
{
    nlohmann::json server;
    server["headers"]["Authorization"] = "Bearer " + std::string(token);
    server["type"] = "http";
    server["url"] = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    nlohmann::json config;
    config["mcpServers"][std::string(kClaudeCodeServerName)] = std::move(server);
    return config.dump();
}

std::vector<std::string> claude_code_args(ClaudeCodeArgsInput const& input)
{
    std::vector<std::string> args = { "-p", "--output-format", "stream-json", "--verbose", "--tools",
        input.has_image_files ? "Read" : "" };
    if (input.mcp_config) {
        args.push_back("--mcp-config");
        args.push_back(path_text(*input.mcp_config));
    }
    args.push_back("--strict-mcp-config");
    std::string allowed;
    if (input.has_image_files) {
        // Reading is allowed in the run's own folder only, where the images
        // are: a bare "Read" would open every file of the user's to the model.
        // "//" starts an absolute path in the program's rules.
        allowed = "Read(/" + path_text(input.run_folder) + "/**)";
    }
    if (input.mcp_config)
        allowed += std::string(allowed.empty() ? "" : ",") + "mcp__" + std::string(kClaudeCodeServerName);
    if (!allowed.empty()) {
        args.push_back("--allowedTools");
        args.push_back(std::move(allowed));
    }
    if (!input.model.empty()) {
        args.push_back("--model");
        args.push_back(input.model);
    }
    if (input.system_prompt) {
        args.push_back("--append-system-prompt-file");
        args.push_back(path_text(*input.system_prompt));
    }
    return args;
}

ChatOutcome<ClaudeCodeLineEnd> read_claude_code_line(
    std::string_view line, ClaudeCodeReadState& state, ChatEventSink const& sink)
{
    auto const trimmed = trim_unicode_white_space(line);
    if (trimmed.empty())
        return ClaudeCodeLineEnd::Continue;
    auto const event = nlohmann::ordered_json::parse(trimmed, nullptr, false);
    if (event.is_discarded() || !event.is_object())
        return ClaudeCodeLineEnd::Continue;
    auto const* type = claude_code_string(event, "type");
    if (!type)
        return ClaudeCodeLineEnd::Continue;
    if (*type == "system") {
        auto const* subtype = claude_code_string(event, "subtype");
        if (state.tools_open && subtype && *subtype == "init" && !claude_code_tools_connected(event))
            return std::unexpected(cli_mcp_unavailable(kClaudeCodeName));
    } else if (*type == "assistant") {
        claude_code_assistant(event, state, sink);
    } else if (*type == "result") {
        return claude_code_result(event, state, sink);
    }
    return ClaudeCodeLineEnd::Continue;
}

ChatOutcome<> run_claude_code(ChatTurn& turn, EnvLookup const& env)
{
    auto const& args = turn.args;
    // Everything the run writes lives in this folder, and goes with it.
    auto const folder = QV_TRY(AgentRunFolder::create(env));
    auto const images = write_temp_image(folder, args.messages);
    auto const transcript
        = build_agent_transcript(args.messages, image_reference_texts(images, ImageFileReference::Path));
    if (claude_code_blank(transcript)) {
        remove_temp_images(images);
        return std::unexpected(chat_failure("Nothing to send to Claude Code."));
    }

    std::string program(trim_unicode_white_space(args.base_url));
    if (program.empty())
        program = kClaudeCodeProgram;

    ClaudeCodeArgsInput input;
    input.run_folder = folder.path();
    input.has_image_files = !image_file_paths(images).empty();
    input.model = trim_unicode_white_space(args.model);

    // Dropped before the folder: the session ends with the run.
    std::unique_ptr<CliToolsHandle> tools;
    if (!args.tools.empty() && turn.env.start_cli_tools) {
        auto opened = turn.env.start_cli_tools(args.tools);
        if (!opened)
            return std::unexpected(chat_failure(std::move(opened.error())));
        tools = std::move(*opened);
        input.mcp_config = QV_TRY(write_temp_cli_file(
            folder, "quorval-mcp", "json", claude_code_mcp_config(tools->token(), tools->port())));
    }
    if (args.system && !claude_code_blank(*args.system)) {
        input.system_prompt = QV_TRY(
            write_temp_cli_file(folder, "quorval-system", "md", trim_unicode_white_space(*args.system)));
    }

    log::info(kChatLogTarget, "spawn claude -p",
        { { "provider", kClaudeCodeProvider }, { "model", input.model }, { "bin", program } });

    AgentCliLaunch launch;
    launch.program = program;
    launch.args = claude_code_args(input);
    launch.stdin_text = transcript;
    launch.env_pairs = { { "ANTHROPIC_API_KEY", args.api_key.value_or("") }, { "MCP_TOOL_TIMEOUT", "600000" },
        { "ENABLE_CLAUDEAI_MCP_SERVERS", "false" } };
    launch.not_found_message = "Couldn't find the `claude` binary (tried `" + program
        + "`). Install Claude Code and run `claude login`, or set the CLI path in the provider's settings.";
    launch.working_dir = folder.path();
    launch.clock = turn.env.clock;
    launch.env = env;
    auto spawned = spawn_agent_cli(std::move(launch));
    if (!spawned)
        return std::unexpected(chat_failure(std::move(spawned.error())));
    auto process = std::move(*spawned);

    ClaudeCodeReadState state;
    state.tools_open = tools != nullptr;
    for (;;) {
        auto const line = QV_TRY(next_agent_line(process, turn.cancel, turn.sink, tools.get()));
        if (!line)
            break;
        // A failure returns here, and dropping the process stops the program.
        if (QV_TRY(read_claude_code_line(*line, state, turn.sink)) == ClaudeCodeLineEnd::Stop)
            break;
    }

    auto const failed = finish_agent_cli(std::move(process), state.text_sent ? IgnoreFailure::Yes : IgnoreFailure::No,
        "Claude Code exited without a response. Make sure you've run `claude login`.", {}, turn.cancel);
    if (failed)
        return std::unexpected(chat_failure(*failed));
    return {};
}

ChatOutcome<> stream_claude_code_chat(ChatTurn& turn) { return run_claude_code(turn, process_environment()); }

} // namespace quorval::ai
