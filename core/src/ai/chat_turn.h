// One chat turn: the driver that registers its cancel flag, runs the branch
// its provider names and ends the stream with exactly one "done" or "error",
// and the small pieces every provider branch shares.
#pragma once

#include "ai/chat_types.h"
#include "ai/cli_tools.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "net/http_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::ai {

/// Where every chat turn's records go.
inline constexpr std::string_view kChatLogTarget = "orvantis_lib::commands::ai_chat";

/// Why a turn failed, as the window's "error" message carries it.
struct ChatFailure {
    std::string message;
    /// A failed response's body, or a short code for the window
    /// ("cli-mcp-unavailable").
    std::optional<std::string> body;
    std::optional<std::uint16_t> status;

    friend bool operator==(ChatFailure const&, ChatFailure const&) = default;
};

template <class T = void>
using ChatOutcome = std::expected<T, ChatFailure>;

[[nodiscard]] ChatFailure chat_failure(std::string message);
/// "Cancelled", no body, no status.
[[nodiscard]] ChatFailure cancelled_failure();

/// The cancel flags of the running turns, by stream id. A turn that starts
/// with an id already present replaces the entry; a turn that ends removes
/// only its own entry, so a later turn with the same id stays cancellable.
class ActiveChatStreams {
public:
    void insert(std::string const& stream_id, rt::CancellationToken flag);
    /// Removes the entry for `stream_id` only when it still holds `flag`.
    void remove(std::string const& stream_id, rt::CancellationToken const& flag);
    /// Sets the running turn's flag; false when no turn has that id.
    bool cancel(std::string const& stream_id);
    /// At exit: sets the flag of every running turn, a replaced one's too,
    /// and of every turn that starts later, then waits up to `limit` for
    /// them all to end. False when one was still running.
    bool cancel_all_and_wait(std::chrono::milliseconds limit);

private:
    struct Entry {
        rt::CancellationToken flag;
    };
    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::map<std::string, Entry, std::less<>> m_entries;
    /// Every turn that has not ended, whether or not its id still finds it.
    std::vector<rt::CancellationToken> m_running;
    bool m_closed = false;
};

/// Context lengths Ollama reported, by "<trimmed base>\0<model>". An unknown
/// result is kept for a while only, so a server started after the program
/// still gets its context window.
class OllamaContextLengths {
public:
    /// How long a lookup that found nothing is believed.
    static constexpr std::chrono::seconds kUnknownKeptFor { 60 };

    /// nullopt: not known here (ask the server). A present optional holding
    /// nullopt: the server was asked recently and gave no length.
    [[nodiscard]] std::optional<std::optional<std::uint64_t>> find(std::string const& key, rt::SteadyTime now);
    void store(std::string const& key, std::optional<std::uint64_t> length, rt::SteadyTime now);

private:
    struct Entry {
        std::optional<std::uint64_t> length;
        rt::SteadyTime stored_at;
    };
    std::mutex m_mutex;
    std::map<std::string, Entry, std::less<>> m_entries;
};

/// What the AI area owns and hands to every turn.
struct ChatState {
    ActiveChatStreams active_chat_streams;
    OllamaContextLengths ollama_context_lengths;
};

/// What the program supplies to a turn.
struct ChatEnvironment {
    ChatState* state = nullptr;
    std::shared_ptr<rt::Clock> clock;
    /// Builds the client a turn sends through; tests replace it.
    std::function<std::expected<net::HttpClient, std::string>(net::HttpClientOptions)> build_client
        = net::HttpClient::create;
    /// The loopback endpoint through which agent programs reach the chat's
    /// tools; empty where the program has none (a turn then runs without
    /// tools).
    StartCliToolsEndpoint start_cli_tools;
};

/// What a provider branch gets: the request, where its messages go, its
/// cancel flag and the program's environment.
struct ChatTurn {
    ChatStartArgs const& args;
    ChatEventSink const& sink;
    rt::CancellationToken cancel;
    ChatEnvironment const& env;
    /// The status of the answer being read, once send_and_stream has it
    /// (an error inside a stream names it).
    std::uint16_t response_status = 0;
};

/// Runs one turn to its end: registers the flag under the stream id, runs
/// the branch, removes the flag and sends the one final message. Never fails:
/// every outcome reaches the sink.
void run_chat_turn(ChatStartArgs const& args, ChatEventSink const& sink, ChatEnvironment const& env);

/// The branches, one a provider family.
[[nodiscard]] ChatOutcome<> stream_openai_chat(ChatTurn& turn);
[[nodiscard]] ChatOutcome<> stream_anthropic_chat(ChatTurn& turn);
[[nodiscard]] ChatOutcome<> stream_ollama_chat(ChatTurn& turn);
[[nodiscard]] ChatOutcome<> stream_claude_code_chat(ChatTurn& turn);
[[nodiscard]] ChatOutcome<> stream_codex_chat(ChatTurn& turn);
[[nodiscard]] ChatOutcome<> stream_cursor_agent_chat(ChatTurn& turn);
[[nodiscard]] ChatOutcome<> stream_openclaw_chat(ChatTurn& turn);
[[nodiscard]] ChatOutcome<> stream_opencode_chat(ChatTurn& turn);
/// The on-device model helper ("apple-foundation").
[[nodiscard]] ChatOutcome<> stream_on_device_chat(ChatTurn& turn);

/// The client for model servers: a connect limit of 15 s and no limit on the
/// whole request, since an answer streams for as long as the server needs.
[[nodiscard]] std::expected<net::HttpClient, std::string> build_chat_http_client(ChatEnvironment const& env);

/// Sends {"type":"usage"} with "input_tokens" and "output_tokens" of an
/// object, each only when a non-negative integer; nothing when neither is.
void emit_usage_from_json(ChatEventSink const& sink, Json const& value);

/// The model, then each fallback, trimmed, blanks and repeats dropped; nothing
/// when fewer than two remain.
[[nodiscard]] std::optional<std::vector<std::string>> fallback_model_list(
    std::string_view model, std::vector<std::string> const& fallback_models);

/// [{"name","description","input_schema"}, …] in the tools' order.
[[nodiscard]] Json anthropic_tool_list(std::vector<ChatTool> const& tools);
/// [{"type":"function","function":{"name","description","parameters"}}, …].
[[nodiscard]] Json openai_tool_list(std::vector<ChatTool> const& tools);

} // namespace quorval::ai
