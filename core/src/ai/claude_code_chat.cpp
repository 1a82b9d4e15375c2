#include "ai/claude_code_chat.h"

#include "ai/agent_runner.h"
#include "ai/json_count.h"
#include "ai/json_member.h"
#include "base/json_escape.h"
#include "base/log.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace quorval::ai {

namespace {

constexpr std::string_view kClaudeCodeName = "Claude Code";
constexpr std::string_view kClaudeCodeProvider = "claude-code-cli";

bool claude_code_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// ---- What a line says ---------------------------------------------------
//
// The reader acts on a few members of a line. They are gathered into a
// ClaudeLine, either by the quick look at the text below or from a full
// parse, and one reading of the ClaudeLine sends the events: the two ways
// can only differ in what they gather, and the fuzz target holds them to
// the same.

// A string as it stands between its quotes in the line. When `escaped`, its
// escapes are still to be decoded; they are known to be well formed.
struct ClaudeText {
    std::string_view raw;
    bool escaped = false;
};

struct ClaudeUsage {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
};

// An object of a message's content. A member that is not a string is absent.
struct ClaudeBlock {
    std::optional<ClaudeText> type;
    std::optional<ClaudeText> text;
    std::optional<ClaudeText> thinking;
};

struct ClaudeMessage {
    // Set when "content" is an array: its objects, in order.
    std::optional<std::vector<ClaudeBlock>> content;
    // Set when "usage" is an object.
    std::optional<ClaudeUsage> usage;
};

// Each member holds what the last of its duplicates holds, as in a full parse.
struct ClaudeLine {
    std::optional<ClaudeText> type;
    std::optional<ClaudeText> subtype;
    std::optional<ClaudeText> result;
    // "is_error" is true.
    bool is_error = false;
    // "mcp_servers" is an array with an object named ours whose status is
    // "connected": the init report shows the chat's tools reached.
    bool tools_connected = false;
    std::optional<ClaudeUsage> usage;
    // Set when "message" is an object.
    std::optional<ClaudeMessage> message;
};

// The four hex digits at the start of `digits`, known to be there.
unsigned claude_hex4(std::string_view digits)
{
    unsigned code = 0;
    for (char const c : digits.substr(0, 4)) {
        unsigned const digit = c <= '9' ? static_cast<unsigned>(c - '0')
            : c <= 'F'                  ? static_cast<unsigned>(c - 'A' + 10)
                                        : static_cast<unsigned>(c - 'a' + 10);
        code = code * 16 + digit;
    }
    return code;
}

void claude_append(std::string& out, ClaudeText text)
{
    if (!text.escaped) {
        out.append(text.raw);
        return;
    }
    auto raw = text.raw;
    for (;;) {
        auto const slash = raw.find('\\');
        out.append(raw.substr(0, slash));
        if (slash == std::string_view::npos)
            return;
        char const kind = raw[slash + 1];
        raw.remove_prefix(slash + 2);
        switch (kind) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            char32_t code = claude_hex4(raw);
            raw.remove_prefix(4);
            if (code >= 0xD800 && code <= 0xDBFF) {
                // The low half follows as "\uXXXX".
                code = 0x10000 + ((code - 0xD800) << 10) + (claude_hex4(raw.substr(2)) - 0xDC00);
                raw.remove_prefix(6);
            }
            append_utf8(out, code);
            break;
        }
        default: out.push_back(kind); break; // '"', '\\' and '/' stand for themselves.
        }
    }
}

std::string claude_string(ClaudeText text)
{
    std::string out;
    claude_append(out, text);
    return out;
}

bool claude_is(std::optional<ClaudeText> const& text, std::string_view word)
{
    if (!text)
        return false;
    return text->escaped ? claude_string(*text) == word : text->raw == word;
}

// ---- From a full parse ----------------------------------------------------

std::optional<ClaudeText> claude_text_of(Json const& object, std::string_view key)
{
    if (auto const* text = string_member(object, key))
        return ClaudeText { *text, false };
    return std::nullopt;
}

std::optional<ClaudeUsage> claude_usage_of(Json const& object)
{
    auto const usage = object.find("usage");
    if (usage == object.end() || !usage->is_object())
        return std::nullopt;
    return ClaudeUsage { json_count_at(*usage, "input_tokens"), json_count_at(*usage, "output_tokens") };
}

bool claude_tools_connected_of(Json const& report)
{
    auto const servers = report.find("mcp_servers");
    if (servers == report.end() || !servers->is_array())
        return false;
    return std::ranges::any_of(*servers, [](Json const& server) {
        auto const* name = string_member(server, "name");
        auto const* status = string_member(server, "status");
        return name && status && *name == kClaudeCodeServerName && *status == "connected";
    });
}

// `event` must outlive the line: the texts point into it.
ClaudeLine claude_line_of(Json const& event)
{
    ClaudeLine line;
    line.type = claude_text_of(event, "type");
    line.subtype = claude_text_of(event, "subtype");
    line.result = claude_text_of(event, "result");
    auto const is_error = event.find("is_error");
    line.is_error = is_error != event.end() && is_error->is_boolean() && is_error->get<bool>();
    line.tools_connected = claude_tools_connected_of(event);
    line.usage = claude_usage_of(event);
    auto const message = event.find("message");
    if (message != event.end() && message->is_object()) {
        auto& gathered = line.message.emplace();
        gathered.usage = claude_usage_of(*message);
        auto const content = message->find("content");
        if (content != message->end() && content->is_array()) {
            auto& blocks = gathered.content.emplace();
            for (auto const& block : *content) {
                if (block.is_object()) {
                    blocks.push_back(ClaudeBlock { claude_text_of(block, "type"), claude_text_of(block, "text"),
                        claude_text_of(block, "thinking") });
                }
            }
        }
    }
    return line;
}

// ---- The quick look -------------------------------------------------------
//
// A line is walked once, by hand, and only the members a ClaudeLine holds
// are kept, as views of the line; everything else is checked and dropped.
// Almost every line is an assistant message or a tool result of which the
// reader wants a few strings, and building a value of the whole line costs
// many times the walk.
//
// The look gives up (and the line is parsed in full) at anything it does not
// settle exactly as nlohmann's parser does: a line that is not one object,
// bad JSON of any kind (a "\u" escape that is not a plain character or a
// whole surrogate pair, bad UTF-8, a raw control character, a bad number),
// a number of 1e308 or more (the full parse refuses one whose double is
// infinite), or deep nesting. So a line it does read means what the full parse would
// make of it: the same members, the last of duplicate keys, the same
// strings, and the same counts (a non-negative integer that fits 64 bits,
// or "-0"; a fraction, an exponent or a larger number is a float, and no
// count).

// A key against a literal: the comparison of a known length is inlined,
// where string_view's == calls memcmp for every key of every line.
template <std::size_t N>
[[gnu::always_inline]] inline bool claude_key_is(std::string_view key, char const (&word)[N])
{
    return key.size() == N - 1 && std::memcmp(key.data(), word, N - 1) == 0;
}

class ClaudeCodeQuickLook {
public:
    explicit ClaudeCodeQuickLook(std::string_view text)
        : m_text(text)
    {
    }

    // False when the look gives up.
    bool read(ClaudeLine& line)
    {
        skip_space();
        if (!at('{'))
            return false;
        bool const read = members(0, [&](std::string_view key) {
            if (claude_key_is(key, "type"))
                return string_slot(line.type, 1);
            if (claude_key_is(key, "subtype"))
                return string_slot(line.subtype, 1);
            if (claude_key_is(key, "result"))
                return string_slot(line.result, 1);
            if (claude_key_is(key, "is_error"))
                return true_slot(line.is_error, 1);
            if (claude_key_is(key, "mcp_servers"))
                return servers_slot(line.tools_connected, 1);
            if (claude_key_is(key, "usage"))
                return usage_slot(line.usage, 1);
            if (claude_key_is(key, "message"))
                return message_slot(line.message, 1);
            return skip_value(1);
        });
        if (!read)
            return false;
        skip_space();
        return m_at == m_text.size();
    }

private:
    // Deeper lines are rare and left to the full parse, which has no
    // recursion to run out of.
    static constexpr int kMaxDepth = 64;

    [[gnu::always_inline]] bool at(char expected) const { return m_at < m_text.size() && m_text[m_at] == expected; }

    [[gnu::always_inline]] void skip_space()
    {
        while (m_at < m_text.size()) {
            char const c = m_text[m_at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_at;
        }
    }

    [[gnu::always_inline]] bool take(char expected)
    {
        if (!at(expected))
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

    // At "{": hands each key (decoded) to `on_member`, which reads the value.
    template <class OnMember>
    bool members(int depth, OnMember on_member)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_at;
        skip_space();
        if (take('}'))
            return true;
        for (;;) {
            ClaudeText key;
            if (!at('"') || !string(&key))
                return false;
            skip_space();
            if (!take(':'))
                return false;
            skip_space();
            std::string_view name = key.raw;
            if (key.escaped) {
                // Read by on_member before the value, which may reuse it.
                m_key.clear();
                claude_append(m_key, key);
                name = m_key;
            }
            if (!on_member(name))
                return false;
            skip_space();
            if (take('}'))
                return true;
            if (!take(','))
                return false;
            skip_space();
        }
    }

    // At "[": `on_element` reads each element.
    template <class OnElement>
    bool elements(int depth, OnElement on_element)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_at;
        skip_space();
        if (take(']'))
            return true;
        for (;;) {
            if (!on_element())
                return false;
            skip_space();
            if (take(']'))
                return true;
            if (!take(','))
                return false;
            skip_space();
        }
    }

    bool skip_value(int depth)
    {
        if (m_at >= m_text.size())
            return false;
        switch (m_text[m_at]) {
        case '{':
            return members(depth + 1, [&](std::string_view) { return skip_value(depth + 1); });
        case '[':
            return elements(depth + 1, [&] { return skip_value(depth + 1); });
        case '"':
            return string(nullptr);
        case 't':
            return take_word("true");
        case 'f':
            return take_word("false");
        case 'n':
            return take_word("null");
        default:
            return number(nullptr);
        }
    }

    bool string_slot(std::optional<ClaudeText>& slot, int depth)
    {
        if (at('"'))
            return string(&slot.emplace());
        slot.reset();
        return skip_value(depth);
    }

    bool true_slot(bool& slot, int depth)
    {
        slot = take_word("true");
        return slot || skip_value(depth);
    }

    bool count_slot(std::optional<std::uint64_t>& slot, int depth)
    {
        slot.reset();
        if (at('-') || (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9'))
            return number(&slot);
        return skip_value(depth);
    }

    bool usage_slot(std::optional<ClaudeUsage>& slot, int depth)
    {
        if (!at('{')) {
            slot.reset();
            return skip_value(depth);
        }
        auto& usage = slot.emplace();
        return members(depth + 1, [&](std::string_view key) {
            if (claude_key_is(key, "input_tokens"))
                return count_slot(usage.input_tokens, depth + 1);
            if (claude_key_is(key, "output_tokens"))
                return count_slot(usage.output_tokens, depth + 1);
            return skip_value(depth + 1);
        });
    }

    bool message_slot(std::optional<ClaudeMessage>& slot, int depth)
    {
        if (!at('{')) {
            slot.reset();
            return skip_value(depth);
        }
        auto& message = slot.emplace();
        return members(depth + 1, [&](std::string_view key) {
            if (claude_key_is(key, "content"))
                return content_slot(message.content, depth + 1);
            if (claude_key_is(key, "usage"))
                return usage_slot(message.usage, depth + 1);
            return skip_value(depth + 1);
        });
    }

    bool content_slot(std::optional<std::vector<ClaudeBlock>>& slot, int depth)
    {
        if (!at('[')) {
            slot.reset();
            return skip_value(depth);
        }
        auto& blocks = slot.emplace();
        return elements(depth + 1, [&] {
            if (!at('{'))
                return skip_value(depth + 1);
            // Nothing else is added to `blocks` while this block is read.
            auto& block = blocks.emplace_back();
            return members(depth + 2, [&](std::string_view key) {
                if (claude_key_is(key, "type"))
                    return string_slot(block.type, depth + 2);
                if (claude_key_is(key, "text"))
                    return string_slot(block.text, depth + 2);
                if (claude_key_is(key, "thinking"))
                    return string_slot(block.thinking, depth + 2);
                return skip_value(depth + 2);
            });
        });
    }

    bool servers_slot(bool& connected, int depth)
    {
        connected = false;
        if (!at('['))
            return skip_value(depth);
        return elements(depth + 1, [&] {
            if (!at('{'))
                return skip_value(depth + 1);
            std::optional<ClaudeText> name;
            std::optional<ClaudeText> status;
            bool const read = members(depth + 2, [&](std::string_view key) {
                if (claude_key_is(key, "name"))
                    return string_slot(name, depth + 2);
                if (claude_key_is(key, "status"))
                    return string_slot(status, depth + 2);
                return skip_value(depth + 2);
            });
            if (claude_is(name, kClaudeCodeServerName) && claude_is(status, "connected"))
                connected = true;
            return read;
        });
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

    // Moves m_at to the next byte a string cannot simply hold (a quote, a
    // backslash, a control character or a byte of a multi-byte character),
    // or to the end. Text is nearly all of a line, so it goes eight bytes at
    // a time: the lowest flagged byte of each test below is exact (a borrow
    // only runs upwards from a byte that is itself flagged).
    [[gnu::always_inline]] void skip_plain()
    {
        if constexpr (std::endian::native == std::endian::little) {
            constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
            constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
            auto const zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
            while (m_at + 8 <= m_text.size()) {
                std::uint64_t word = 0;
                std::memcpy(&word, m_text.data() + m_at, sizeof word);
                std::uint64_t const flagged = zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\'))
                    | ((word - kOnes * 0x20) & ~word & kHigh) | (word & kHigh);
                if (flagged != 0) {
                    m_at += static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
                    return;
                }
                m_at += 8;
            }
        }
        while (m_at < m_text.size()) {
            auto const c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                return;
            ++m_at;
        }
    }

    // At the opening quote; `out` null: checked only.
    bool string(ClaudeText* out)
    {
        std::size_t const start = ++m_at;
        bool escaped = false;
        for (;;) {
            skip_plain();
            if (m_at >= m_text.size())
                return false;
            auto const c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                if (out)
                    *out = ClaudeText { m_text.substr(start, m_at - start), escaped };
                ++m_at;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                if (!escape())
                    return false;
            } else if (c < 0x20) {
                return false;
            } else {
                auto const length = utf8_sequence();
                if (length == 0)
                    return false;
                m_at += length;
            }
        }
    }

    // At a backslash: checks the escape, which claude_append decodes.
    bool escape()
    {
        char const* const text = m_text.data();
        char const* const after = json::escape_end(text + m_at, text + m_text.size());
        if (after == nullptr)
            return false;
        m_at = static_cast<std::size_t>(after - text);
        return true;
    }

    bool digits()
    {
        std::size_t const start = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        return m_at > start;
    }

    // Past any line's digits: a larger exponent decides the same.
    static constexpr std::int64_t kExponentCap = std::int64_t { 1 } << 40;

    // nlohmann's parser refuses a number whose double is infinite. A value
    // below 1e308 is surely finite; a larger one is left to the full parse.
    static bool claude_below_1e308(std::string_view integer, std::string_view fraction, std::int64_t exponent)
    {
        // The value lies in [10^(position - 1), 10^position) * 10^exponent.
        std::int64_t position = 0;
        if (integer != "0") {
            position = static_cast<std::int64_t>(integer.size());
        } else {
            auto const first = fraction.find_first_not_of('0');
            if (first == std::string_view::npos)
                return true; // Zero.
            position = -static_cast<std::int64_t>(first);
        }
        return position + exponent <= 308;
    }

    // `count` null: checked only; else what the number counts, if anything.
    bool number(std::optional<std::uint64_t>* count)
    {
        bool const negative = take('-');
        std::size_t const start = m_at;
        if (take('0')) {
            // No leading zeros.
        } else if (m_at < m_text.size() && m_text[m_at] >= '1' && m_text[m_at] <= '9') {
            digits();
        } else {
            return false;
        }
        auto const integer_digits = m_text.substr(start, m_at - start);
        bool plain_integer = true;
        std::string_view fraction_digits;
        if (take('.')) {
            plain_integer = false;
            std::size_t const fraction = m_at;
            if (!digits())
                return false;
            fraction_digits = m_text.substr(fraction, m_at - fraction);
        }
        std::int64_t exponent = 0;
        if (take('e') || take('E')) {
            plain_integer = false;
            bool const below = take('-');
            if (!below)
                take('+');
            std::size_t const first = m_at;
            if (!digits())
                return false;
            for (char const digit : m_text.substr(first, m_at - first))
                exponent = std::min<std::int64_t>(exponent * 10 + (digit - '0'), kExponentCap);
            if (below)
                exponent = -exponent;
        }
        if (!claude_below_1e308(integer_digits, fraction_digits, exponent))
            return false;
        if (count == nullptr || !plain_integer)
            return true;
        // nlohmann keeps "-0" a signed zero, which counts, and any other
        // negative number none; a number past 64 bits becomes a float.
        if (negative) {
            if (integer_digits == "0")
                *count = 0;
            return true;
        }
        std::uint64_t magnitude = 0;
        for (char const digit : integer_digits) {
            auto const value = static_cast<std::uint64_t>(digit - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - value) / 10)
                return true;
            magnitude = magnitude * 10 + value;
        }
        *count = magnitude;
        return true;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    // An escaped key, decoded.
    std::string m_key;
};

// ---- Reading a line -------------------------------------------------------

void claude_code_usage(std::optional<ClaudeUsage> const& usage, ChatEventSink const& sink)
{
    if (usage && (usage->input_tokens || usage->output_tokens))
        emit_chat_event(sink, UsageEvent { usage->input_tokens, usage->output_tokens });
}

void claude_code_assistant(ClaudeMessage const& message, ClaudeCodeReadState& state, ChatEventSink const& sink)
{
    if (!message.content)
        return;
    // Each assistant message is a paragraph of its own in the reply; the
    // break is written first, so the text is copied once.
    std::string text = state.text_sent ? "\n\n" : "";
    auto const start = text.size();
    for (auto const& block : *message.content) {
        if (claude_is(block.type, "text")) {
            if (block.text)
                claude_append(text, *block.text);
        } else if (claude_is(block.type, "thinking")) {
            if (block.thinking && !block.thinking->raw.empty())
                emit_chat_event(sink, ReasoningEvent { claude_string(*block.thinking) });
        }
    }
    if (text.size() > start) {
        emit_chat_event(sink, DeltaEvent { std::move(text) });
        state.text_sent = true;
    }
    claude_code_usage(message.usage, sink);
}

ChatOutcome<ClaudeCodeLineEnd> claude_code_result(ClaudeLine const& line, ClaudeCodeReadState& state, ChatEventSink const& sink)
{
    claude_code_usage(line.usage, sink);
    if (line.is_error) {
        if (line.result)
            return std::unexpected(chat_failure(claude_string(*line.result)));
        if (line.subtype)
            return std::unexpected(chat_failure(claude_string(*line.subtype)));
        return std::unexpected(chat_failure("Claude Code returned an error"));
    }
    // The result repeats the reply; it only stands in for one that never came.
    // (An escape never decodes to nothing, so a text is empty as it stands.)
    if (!state.text_sent && line.result && !line.result->raw.empty()) {
        emit_chat_event(sink, DeltaEvent { claude_string(*line.result) });
        state.text_sent = true;
    }
    return ClaudeCodeLineEnd::Stop;
}

ChatOutcome<ClaudeCodeLineEnd> claude_code_act(ClaudeLine const& line, ClaudeCodeReadState& state, ChatEventSink const& sink)
{
    if (claude_is(line.type, "system")) {
        if (state.tools_open && claude_is(line.subtype, "init") && !line.tools_connected)
            return std::unexpected(cli_mcp_unavailable(kClaudeCodeName));
    } else if (claude_is(line.type, "assistant")) {
        if (line.message)
            claude_code_assistant(*line.message, state, sink);
    } else if (claude_is(line.type, "result")) {
        return claude_code_result(line, state, sink);
    }
    return ClaudeCodeLineEnd::Continue;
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

bool claude_code_quick_look_settles(std::string_view line)
{
    ClaudeLine gathered;
    return ClaudeCodeQuickLook(line).read(gathered);
}

ChatOutcome<ClaudeCodeLineEnd> read_claude_code_line(
    std::string_view line, ClaudeCodeReadState& state, ChatEventSink const& sink, ClaudeCodeParse parse)
{
    auto const trimmed = trim_unicode_white_space(line);
    if (trimmed.empty())
        return ClaudeCodeLineEnd::Continue;
    if (parse == ClaudeCodeParse::Quick) {
        ClaudeLine gathered;
        if (ClaudeCodeQuickLook(trimmed).read(gathered))
            return claude_code_act(gathered, state, sink);
    }
    auto const event = Json::parse(trimmed, nullptr, false);
    if (event.is_discarded() || !event.is_object())
        return ClaudeCodeLineEnd::Continue;
    return claude_code_act(claude_line_of(event), state, sink);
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
