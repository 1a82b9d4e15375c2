/*
 * Drives one chat turn from request to final message and keeps the table of running turns through
 * which it can be cancelled. run_chat_turn puts a fresh cancel flag in the table, picks a provider
 * branch by name, and turns the branch's result into a closing event for the sink. The table is
 * shared between turns behind one mutex, and flags are set with that mutex released, because
 * cancelling runs callbacks. The other functions are stateless helpers for the branches: HTTP
 * client, token usage, model fallbacks and tool lists.
 */
#include "ai/chat_turn.h"
#include "ai/json_count.h"

#include "base/log.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

namespace quorval::ai {

namespace {


ChatOutcome<> chat_run_branch(ChatTurn& turn)
{
    auto const& provider = turn.args.provider;
    if (provider == "openai" || provider == "openrouter")
        return stream_openai_chat(turn);
    if (provider == "anthropic")
        return stream_anthropic_chat(turn);
    if (provider == "ollama")
        return stream_ollama_chat(turn);
    if (provider == "claude-code-cli")
        return stream_claude_code_chat(turn);
    if (provider == "codex-cli")
        return stream_codex_chat(turn);
    if (provider == "cursor-agent")
        return stream_cursor_agent_chat(turn);
    if (provider == "openclaw")
        return stream_openclaw_chat(turn);
    if (provider == "opencode")
        return stream_opencode_chat(turn);
    if (provider == "apple-foundation")
        return stream_on_device_chat(turn);
    return std::unexpected(chat_failure("Unknown provider: " + provider));
}

// Whatever a branch throws still ends the turn with its one final message.
ChatOutcome<> chat_run_branch_guarded(ChatTurn& turn)
{
    try {
        return chat_run_branch(turn);
    } catch (std::exception const& e) {
        log::warn(kChatLogTarget, "chat turn failed unexpectedly", { { "provider", turn.args.provider }, { "error", e.what() } });
        return std::unexpected(chat_failure(std::string("The chat turn failed: ") + e.what()));
    }
}

// Removes the turn's entry however the branch ended.
class ChatRegistration {
public:
    // A null table is allowed: the turn then runs, but nothing can look up its flag.
    ChatRegistration(ActiveChatStreams* streams, std::string const& stream_id, rt::CancellationToken const& flag)
        : m_streams(streams)
        , m_stream_id(stream_id)
        , m_flag(flag)
    {
        if (m_streams)
            m_streams->insert(m_stream_id, m_flag);
    }
    ChatRegistration(ChatRegistration const&) = delete;
    ChatRegistration& operator=(ChatRegistration const&) = delete;
    ~ChatRegistration()
    {
        if (m_streams)
            m_streams->remove(m_stream_id, m_flag);
    }

private:
    ActiveChatStreams* m_streams;
    // Only a reference: the id must outlive this object, as args.stream_id does in run_chat_turn.
    std::string const& m_stream_id;
    rt::CancellationToken m_flag;
};

// Request bodies are written with their keys in sorted order: the value is
// built as a sorted object and handed on in the program's JSON type.
Json chat_sorted_json(nlohmann::json const& value)
{
    return Json(value);
}

} // namespace

ChatFailure chat_failure(std::string message)
{
    return ChatFailure { .message = std::move(message), .body = std::nullopt, .status = std::nullopt };
}

ChatFailure cancelled_failure()
{
    return chat_failure("Cancelled");
}

void ActiveChatStreams::insert(std::string const& stream_id, rt::CancellationToken flag)
{
    bool closed = false;
    {
        std::lock_guard lock(m_mutex);
        // A repeated id takes over the lookup, but the older turn's flag stays in m_running, so an
        // exit still cancels and awaits it.
        m_entries.insert_or_assign(stream_id, Entry { flag });
        m_running.push_back(flag);
        closed = m_closed;
    }
    // A turn that starts while the program exits ends at once.
    if (closed)
        flag.cancel();
}

void ActiveChatStreams::remove(std::string const& stream_id, rt::CancellationToken const& flag)
{
    std::lock_guard lock(m_mutex);
    auto const it = m_entries.find(stream_id);
    // Stop tokens are equal when they share one stop state, which tells two turns with the same id
    // apart. Say A and then B start as "s1": when A ends, the entry holds B's flag and stays,
    // while A's flag leaves m_running below.
    if (it != m_entries.end() && it->second.flag.stop_token() == flag.stop_token())
        m_entries.erase(it);
    auto const running = std::ranges::find_if(
        m_running, [&](auto const& held) { return held.stop_token() == flag.stop_token(); });
    if (running != m_running.end())
        m_running.erase(running);
    if (m_running.empty())
        m_ended.notify_all();
}

bool ActiveChatStreams::cancel_all_and_wait(std::chrono::milliseconds limit)
{
    std::vector<rt::CancellationToken> flags;
    {
        std::lock_guard lock(m_mutex);
        // Closing and copying happen under one lock, so no turn slips between them: it is either
        // in the copy or finds m_closed set in insert() and is cancelled there.
        m_closed = true;
        flags = m_running;
    }
    // Outside the lock, as cancel(): each turn's callbacks run here.
    for (auto& flag : flags)
        flag.cancel();
    std::unique_lock lock(m_mutex);
    // The predicate is tested before waiting, so with nothing running this returns true at once;
    // on timeout the result is whatever it says then.
    return m_ended.wait_for(lock, limit, [this] { return m_running.empty(); });
}

bool ActiveChatStreams::cancel(std::string const& stream_id)
{
    std::optional<rt::CancellationToken> flag;
    {
        std::lock_guard lock(m_mutex);
        auto const it = m_entries.find(stream_id);
        if (it == m_entries.end())
            return false;
        // Copied out, because the turn may end and remove() its entry as soon as the lock is
        // released.
        flag = it->second.flag;
    }
    // Outside the lock: cancelling runs the turn's callbacks (waking its
    // HTTP transfer) on this thread.
    flag->cancel();
    // Means the flag was set, not that the turn has ended.
    return true;
}

void run_chat_turn(ChatStartArgs const& args, ChatEventSink const& sink, ChatEnvironment const& env)
{
    rt::CancellationToken const flag;
    ChatOutcome<> outcome;
    {
        // Lives only for this block, so the id is out of the table before the final event is sent:
        // a sink that answers "done" by starting a turn with the same id finds no stale entry.
        ChatRegistration const registered(env.state ? &env.state->active_chat_streams : nullptr, args.stream_id, flag);
        ChatTurn turn { .args = args, .sink = sink, .cancel = flag, .env = env };
        outcome = chat_run_branch_guarded(turn);
    }
    if (outcome) {
        emit_chat_event(sink, DoneEvent {});
        return;
    }
    auto& failure = outcome.error();
    emit_chat_event(sink,
        ErrorEvent { .message = std::move(failure.message), .status = failure.status, .body = std::move(failure.body) });
}

std::expected<net::HttpClient, std::string> build_chat_http_client(ChatEnvironment const& env)
{
    net::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(15);
    // An answer streams for as long as the server needs.
    options.timeout = net::kNoHttpTimeout;
    if (env.build_client)
        return env.build_client(std::move(options));
    return net::HttpClient::create(std::move(options));
}

void emit_usage_from_json(ChatEventSink const& sink, Json const& value)
{
    if (!value.is_object())
        return;
    UsageEvent usage { .input_tokens = json_count_at(value, "input_tokens"),
        .output_tokens = json_count_at(value, "output_tokens") };
    // One count is enough: {"output_tokens":12} sends an event whose input count stays unset.
    if (usage.input_tokens || usage.output_tokens)
        emit_chat_event(sink, usage);
}

std::optional<std::vector<std::string>> fallback_model_list(
    std::string_view model, std::vector<std::string> const& fallback_models)
{
    std::vector<std::string> list;
    auto const add = [&list](std::string_view candidate) {
        auto const trimmed = trim_unicode_white_space(candidate);
        // Compared after trimming, first appearance wins: model "a" with fallbacks " a ", "" and
        // "b" gives "a", "b".
        if (trimmed.empty() || std::ranges::find(list, trimmed) != list.end())
            return;
        list.emplace_back(trimmed);
    };
    add(model);
    for (auto const& fallback : fallback_models)
        add(fallback);
    // A single name leaves nothing to fall back to: "a" with only " a " ends here.
    if (list.size() < 2)
        return std::nullopt;
    return list;
}

Json anthropic_tool_list(std::vector<ChatTool> const& tools)
{
    // Made an array explicitly, so that an empty tool list gives [] and not null.
    auto out = nlohmann::json::array();
    for (auto const& tool : tools) {
        // The schema is converted too, so its nested keys are sorted as well; an entry comes out
        // as description, input_schema, name.
        out.push_back(nlohmann::json {
            { "name", tool.name },
            { "description", tool.description },
            { "input_schema", nlohmann::json(tool.input_schema) },
        });
    }
    return chat_sorted_json(out);
}

Json openai_tool_list(std::vector<ChatTool> const& tools)
{
    auto out = nlohmann::json::array();
    for (auto const& tool : tools) {
        // Sorted, "function" comes before "type", and inside it description, name, parameters.
        out.push_back(nlohmann::json {
            { "type", "function" },
            { "function",
                {
                    { "name", tool.name },
                    { "description", tool.description },
                    { "parameters", nlohmann::json(tool.input_schema) },
                } },
        });
    }
    return chat_sorted_json(out);
}

} // namespace quorval::ai
