#include "ai/claude_code_chat.h"

#include "ai/agent_runner.h"
#include "ai/json_member.h"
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
        auto const* name = string_member(server, "name");
        auto const* status = string_member(server, "status");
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
        auto const* type = string_member(block, "type");
        if (!type)
            continue;
        if (*type == "text") {
            if (auto const* piece = string_member(block, "text"))
                text += *piece;
        } else if (*type == "thinking") {
            auto const* thinking = string_member(block, "thinking");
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

// ---- The quick look -----------------------------------------------------
//
// A line is read once, by hand, into a value that holds only the members the
// reader uses; everything else is checked and dropped. Almost every line is
// an assistant message or a tool result of which the reader wants a few
// strings, and building the whole value costs many times the reading.
//
// The look gives up (and the line is parsed in full) at anything it does not
// settle exactly as nlohmann's parser does: a line that is not one object,
// bad JSON of any kind, a "\u" escape that is not a plain character or a
// whole surrogate pair, a fraction or exponent kept for the reader, deep
// nesting. So a line it does read means what the full parse would make of
// it: the same members, the last of duplicate keys, the same strings.

// Which members of a value are kept.
enum class ClaudeCodeKeep { Skip, All, Line, Message, Content, Block, Usage };

ClaudeCodeKeep claude_code_member_keep(ClaudeCodeKeep keep, std::string_view key)
{
    switch (keep) {
    case ClaudeCodeKeep::All:
        return ClaudeCodeKeep::All;
    case ClaudeCodeKeep::Line:
        if (key == "type" || key == "subtype" || key == "result" || key == "is_error" || key == "mcp_servers")
            return ClaudeCodeKeep::All;
        if (key == "message")
            return ClaudeCodeKeep::Message;
        if (key == "usage")
            return ClaudeCodeKeep::Usage;
        return ClaudeCodeKeep::Skip;
    case ClaudeCodeKeep::Message:
        if (key == "content")
            return ClaudeCodeKeep::Content;
        if (key == "usage")
            return ClaudeCodeKeep::Usage;
        return ClaudeCodeKeep::Skip;
    case ClaudeCodeKeep::Block:
        return key == "type" || key == "text" || key == "thinking" ? ClaudeCodeKeep::All : ClaudeCodeKeep::Skip;
    case ClaudeCodeKeep::Usage:
        return key == "input_tokens" || key == "output_tokens" ? ClaudeCodeKeep::All : ClaudeCodeKeep::Skip;
    case ClaudeCodeKeep::Content:
    case ClaudeCodeKeep::Skip:
        return ClaudeCodeKeep::Skip;
    }
    std::unreachable();
}

// The reader only looks at the kind of a container it expects the other
// kind of, so such a container is kept empty.
ClaudeCodeKeep claude_code_element_keep(ClaudeCodeKeep keep)
{
    switch (keep) {
    case ClaudeCodeKeep::All:
        return ClaudeCodeKeep::All;
    case ClaudeCodeKeep::Content:
        return ClaudeCodeKeep::Block;
    case ClaudeCodeKeep::Line:
    case ClaudeCodeKeep::Message:
    case ClaudeCodeKeep::Block:
    case ClaudeCodeKeep::Usage:
    case ClaudeCodeKeep::Skip:
        return ClaudeCodeKeep::Skip;
    }
    std::unreachable();
}

class ClaudeCodeQuickLook {
public:
    explicit ClaudeCodeQuickLook(std::string_view text)
        : m_text(text)
    {
    }

    // The kept members of the line, or nothing when the look gives up.
    std::optional<Json> read()
    {
        Json line;
        skip_space();
        if (m_at >= m_text.size() || m_text[m_at] != '{')
            return std::nullopt;
        if (!value(ClaudeCodeKeep::Line, &line, 0))
            return std::nullopt;
        skip_space();
        if (m_at != m_text.size())
            return std::nullopt;
        return line;
    }

private:
    // Deeper lines are rare and left to the full parse, which has no
    // recursion to run out of.
    static constexpr int kMaxDepth = 64;

    void skip_space()
    {
        while (m_at < m_text.size()) {
            char const c = m_text[m_at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_at;
        }
    }

    bool take(char expected)
    {
        if (m_at >= m_text.size() || m_text[m_at] != expected)
            return false;
        ++m_at;
        return true;
    }

    bool take_word(std::string_view word)
    {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    // `out` null: the value is checked, not kept.
    bool value(ClaudeCodeKeep keep, Json* out, int depth)
    {
        if (m_at >= m_text.size())
            return false;
        switch (m_text[m_at]) {
        case '{':
            return object(keep, out, depth + 1);
        case '[':
            return array(keep, out, depth + 1);
        case '"': {
            if (out == nullptr)
                return string(nullptr);
            std::string text;
            if (!string(&text))
                return false;
            *out = std::move(text);
            return true;
        }
        case 't':
            if (out)
                *out = true;
            return take_word("true");
        case 'f':
            if (out)
                *out = false;
            return take_word("false");
        case 'n':
            if (out)
                *out = nullptr;
            return take_word("null");
        default:
            return number(out);
        }
    }

    bool object(ClaudeCodeKeep keep, Json* out, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_at;
        if (out)
            *out = Json::object();
        skip_space();
        if (take('}'))
            return true;
        std::string key;
        for (;;) {
            key.clear();
            if (m_at >= m_text.size() || m_text[m_at] != '"' || !string(&key))
                return false;
            skip_space();
            if (!take(':'))
                return false;
            skip_space();
            auto const member = out ? claude_code_member_keep(keep, key) : ClaudeCodeKeep::Skip;
            Json* slot = nullptr;
            if (member != ClaudeCodeKeep::Skip) {
                // A later duplicate replaces the earlier value, as in a full parse.
                slot = &(*out)[key];
                *slot = Json();
            }
            if (!value(member, slot, depth))
                return false;
            skip_space();
            if (take('}'))
                return true;
            if (!take(','))
                return false;
            skip_space();
        }
    }

    bool array(ClaudeCodeKeep keep, Json* out, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_at;
        auto const element = out ? claude_code_element_keep(keep) : ClaudeCodeKeep::Skip;
        if (out)
            *out = Json::array();
        skip_space();
        if (take(']'))
            return true;
        for (;;) {
            Json* slot = nullptr;
            if (element != ClaudeCodeKeep::Skip) {
                out->push_back(Json());
                slot = &out->back();
            }
            if (!value(element, slot, depth))
                return false;
            skip_space();
            if (take(']'))
                return true;
            if (!take(','))
                return false;
            skip_space();
        }
    }

    // The length of the UTF-8 sequence at m_at when it is well formed (the
    // byte ranges nlohmann's lexer accepts), else 0.
    std::size_t utf8_sequence() const
    {
        auto const byte = [&](std::size_t i) -> unsigned {
            return m_at + i < m_text.size() ? static_cast<unsigned char>(m_text[m_at + i]) : 0u;
        };
        auto const in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
        unsigned const b0 = byte(0);
        if (in(b0, 0xC2, 0xDF))
            return in(byte(1), 0x80, 0xBF) ? 2 : 0;
        if (in(b0, 0xE0, 0xEF)) {
            unsigned const low = b0 == 0xE0 ? 0xA0 : 0x80;
            unsigned const high = b0 == 0xED ? 0x9F : 0xBF;
            return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
        }
        if (in(b0, 0xF0, 0xF4)) {
            unsigned const low = b0 == 0xF0 ? 0x90 : 0x80;
            unsigned const high = b0 == 0xF4 ? 0x8F : 0xBF;
            return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
        }
        return 0;
    }

    std::optional<unsigned> hex4()
    {
        if (m_at + 4 > m_text.size())
            return std::nullopt;
        unsigned code = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            char const c = m_text[m_at + i];
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
            code = code * 16 + digit;
        }
        m_at += 4;
        return code;
    }

    // At the opening quote; `out` null: checked only.
    bool string(std::string* out)
    {
        ++m_at;
        for (;;) {
            std::size_t const run = m_at;
            while (m_at < m_text.size()) {
                auto const c = static_cast<unsigned char>(m_text[m_at]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                    break;
                ++m_at;
            }
            if (out)
                out->append(m_text.substr(run, m_at - run));
            if (m_at >= m_text.size())
                return false;
            auto const c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                auto const length = utf8_sequence();
                if (length == 0)
                    return false;
                if (out)
                    out->append(m_text.substr(m_at, length));
                m_at += length;
                continue;
            }
            if (!escape(out))
                return false;
        }
    }

    // At a backslash.
    bool escape(std::string* out)
    {
        ++m_at;
        if (m_at >= m_text.size())
            return false;
        char const c = m_text[m_at++];
        char plain = 0;
        switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            auto code = hex4();
            if (!code)
                return false;
            if (*code >= 0xDC00 && *code <= 0xDFFF)
                return false;
            if (*code >= 0xD800 && *code <= 0xDBFF) {
                if (!take('\\') || !take('u'))
                    return false;
                auto const low = hex4();
                if (!low || *low < 0xDC00 || *low > 0xDFFF)
                    return false;
                *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
            }
            if (out)
                append_utf8(*out, static_cast<char32_t>(*code));
            return true;
        }
        default:
            return false;
        }
        if (out)
            out->push_back(plain);
        return true;
    }

    bool digits()
    {
        std::size_t const start = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        return m_at > start;
    }

    bool number(Json* out)
    {
        std::size_t const start = m_at;
        bool const negative = take('-');
        if (take('0')) {
            // No leading zeros.
        } else if (m_at < m_text.size() && m_text[m_at] >= '1' && m_text[m_at] <= '9') {
            digits();
        } else {
            return false;
        }
        bool plain_integer = true;
        if (take('.')) {
            plain_integer = false;
            if (!digits())
                return false;
        }
        if (take('e') || take('E')) {
            plain_integer = false;
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        }
        if (out == nullptr)
            return true;
        // Only plain integers short enough not to overflow are kept; the
        // full parse settles the rest.
        auto const integer_digits = std::string_view(m_text).substr(start + (negative ? 1 : 0), m_at - start - (negative ? 1 : 0));
        if (!plain_integer || integer_digits.size() > 18)
            return false;
        std::uint64_t magnitude = 0;
        for (char const digit : integer_digits)
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit - '0');
        if (negative)
            *out = -static_cast<std::int64_t>(magnitude);
        else
            *out = magnitude;
        return true;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

ChatOutcome<ClaudeCodeLineEnd> claude_code_result(Json const& event, ClaudeCodeReadState& state, ChatEventSink const& sink)
{
    claude_code_usage(event, sink);
    auto const* result = string_member(event, "result");
    auto const is_error = event.find("is_error");
    if (is_error != event.end() && is_error->is_boolean() && is_error->get<bool>()) {
        if (result)
            return std::unexpected(chat_failure(*result));
        if (auto const* subtype = string_member(event, "subtype"))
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

std::optional<Json> claude_code_quick_look(std::string_view line) { return ClaudeCodeQuickLook(line).read(); }

ChatOutcome<ClaudeCodeLineEnd> read_claude_code_line(
    std::string_view line, ClaudeCodeReadState& state, ChatEventSink const& sink, ClaudeCodeParse parse)
{
    auto const trimmed = trim_unicode_white_space(line);
    if (trimmed.empty())
        return ClaudeCodeLineEnd::Continue;
    std::optional<Json> looked;
    if (parse == ClaudeCodeParse::Quick)
        looked = claude_code_quick_look(trimmed);
    auto const event = looked ? std::move(*looked) : Json::parse(trimmed, nullptr, false);
    if (event.is_discarded() || !event.is_object())
        return ClaudeCodeLineEnd::Continue;
    auto const* type = string_member(event, "type");
    if (!type)
        return ClaudeCodeLineEnd::Continue;
    if (*type == "system") {
        auto const* subtype = string_member(event, "subtype");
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
