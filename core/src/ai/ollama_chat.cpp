#include "ai/ollama_chat.h"
#include "ai/json_count.h"

#include "base/log.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorval::ai {

namespace {


// A /api/show answer holds the model's template, licence and parameters
// besides "model_info"; anything past this is not an answer worth reading.
constexpr std::uint64_t kOllamaShowMaxBodyBytes = 16 * 1024 * 1024;

// The steps a long chat's context window grows by. There is deliberately no
// 524,288 step: past 262,144 the window goes straight to 1,048,576.
constexpr std::array<std::uint64_t, 7> kOllamaNumCtxSteps { 8'192, 16'384, 32'768, 65'536, 131'072, 262'144,
    1'048'576 };

// The text after the comma of a "data:" URL; nullopt for any other address.
std::optional<std::string_view> ollama_data_url_payload(std::string_view url)
{
    constexpr std::string_view prefix = "data:";
    if (!url.starts_with(prefix))
        return std::nullopt;
    auto const comma = url.find(',', prefix.size());
    if (comma == std::string_view::npos)
        return std::nullopt;
    return url.substr(comma + 1);
}

nlohmann::json ollama_message_json(ChatMessage const& message)
{
    std::string content;
    auto images = nlohmann::json::array();
    for (auto const& part : message.parts) {
        if (auto const* text = std::get_if<TextPart>(&part))
            content += text->text;
        else if (auto const* image = std::get_if<ImagePart>(&part)) {
            if (auto const payload = ollama_data_url_payload(image->url))
                images.push_back(std::string(*payload));
        }
        // Tool calls and results have no place in this API's transcript.
    }
    nlohmann::json object { { "role", message.role }, { "content", std::move(content) } };
    if (!images.empty())
        object["images"] = std::move(images);
    return object;
}

// The length under the first key of "model_info", in byte order, that names
// one; the family prefix ("llama.", "qwen2.") differs from model to model.
std::optional<std::uint64_t> ollama_reported_context_length(nlohmann::json const& answer)
{
    if (!answer.is_object())
        return std::nullopt;
    auto const info = answer.find("model_info");
    if (info == answer.end() || !info->is_object())
        return std::nullopt;
    constexpr std::string_view suffix = ".context_length";
    for (auto const& [key, value] : info->items()) {
        std::string_view const name = key;
        if (name != "context_length" && !(name.size() > 14 && name.ends_with(suffix)))
            continue;
        auto const length = json_count(value);
        // A length of 0 is a server that does not know, not a model with no
        // room: treat it as unknown so that a later lookup may find the length.
        if (length == 0u)
            return std::nullopt;
        return length;
    }
    return std::nullopt;
}

enum class OllamaLookup : bool { Answered, Stopped };

std::pair<OllamaLookup, std::optional<std::uint64_t>> ask_ollama_context_length(ChatEnvironment const& env,
    std::string_view trimmed_base, std::string_view model, rt::CancellationToken const& cancel)
{
    net::HttpClientOptions options;
    options.timeout = kOllamaLookupTimeout;
    options.connect_timeout = kOllamaLookupTimeout;
    auto const client = env.build_client ? env.build_client(options) : net::HttpClient::create(options);
    if (!client.has_value())
        return { OllamaLookup::Answered, std::nullopt };
    net::HttpRequest request;
    request.method = "POST";
    request.url = ollama_show_url(trimmed_base);
    request.headers.push_back({ "Content-Type", "application/json" });
    request.body = nlohmann::json { { "model", std::string(model) } }.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.timeout = kOllamaLookupTimeout;
    request.max_body_bytes = kOllamaShowMaxBodyBytes;
    request.cancel = cancel;
    auto const response = client->send(request);
    if (!response.has_value()) {
        if (response.error().kind == net::HttpErrorKind::Cancelled || cancel.is_cancelled())
            return { OllamaLookup::Stopped, std::nullopt };
        return { OllamaLookup::Answered, std::nullopt };
    }
    if (!response->is_success())
        return { OllamaLookup::Answered, std::nullopt };
    auto const answer = nlohmann::json::parse(response->body, nullptr, false);
    if (answer.is_discarded())
        return { OllamaLookup::Answered, std::nullopt };
    return { OllamaLookup::Answered, ollama_reported_context_length(answer) };
}

rt::SteadyTime ollama_now(ChatEnvironment const& env)
{
    return env.clock ? env.clock->now() : std::chrono::steady_clock::now();
}

} // namespace

// ---- The table of context lengths ------------------------------------------

std::optional<std::optional<std::uint64_t>> OllamaContextLengths::find(std::string const& key, rt::SteadyTime now)
{
    std::lock_guard lock(m_mutex);
    auto const it = m_entries.find(key);
    if (it == m_entries.end())
        return std::nullopt;
    if (it->second.length.has_value())
        return std::optional<std::optional<std::uint64_t>>(std::in_place, it->second.length);
    // A server that was down or did not know may have come up since: after a
    // while the model is asked again.
    if (now - it->second.stored_at >= kUnknownKeptFor) {
        m_entries.erase(it);
        return std::nullopt;
    }
    return std::optional<std::optional<std::uint64_t>>(std::in_place, std::nullopt);
}

void OllamaContextLengths::store(std::string const& key, std::optional<std::uint64_t> length, rt::SteadyTime now)
{
    std::lock_guard lock(m_mutex);
    m_entries.insert_or_assign(key, Entry { .length = length, .stored_at = now });
}

// ---- Addresses and body ----------------------------------------------------

std::string ollama_trimmed_base(std::string_view base_url)
{
    while (base_url.ends_with('/'))
        base_url.remove_suffix(1);
    return std::string(base_url);
}

std::string ollama_chat_url(std::string_view trimmed_base)
{
    // One "/api" only: a base that repeats it keeps both, as the user wrote it.
    if (trimmed_base.ends_with("/api"))
        return std::string(trimmed_base) + "/chat";
    return std::string(trimmed_base) + "/api/chat";
}

std::string ollama_show_url(std::string_view trimmed_base)
{
    while (trimmed_base.ends_with("/api"))
        trimmed_base.remove_suffix(4);
    return std::string(trimmed_base) + "/api/show";
}

std::string ollama_context_key(std::string_view trimmed_base, std::string_view model)
{
    std::string key(trimmed_base);
    key.push_back('\0');
    key += model;
    return key;
}

std::uint64_t ollama_size_estimate(ChatStartArgs const& args)
{
    std::uint64_t bytes = args.system ? args.system->size() : 0;
    for (auto const& message : args.messages) {
        for (auto const& part : message.parts) {
            if (auto const* text = std::get_if<TextPart>(&part))
                bytes += text->text.size();
        }
    }
    return bytes;
}

std::optional<std::uint64_t> choose_num_ctx(std::uint64_t estimate, std::uint64_t context_length)
{
    if (context_length == 0)
        return std::nullopt;
    // About four bytes a token, and room for the answer.
    std::uint64_t const need = estimate / 4 + 2'048;
    if (need <= 4'096)
        return std::nullopt;
    std::uint64_t step = context_length;
    if (auto const it = std::ranges::find_if(kOllamaNumCtxSteps, [&](std::uint64_t s) { return s >= need; });
        it != kOllamaNumCtxSteps.end())
        step = *it;
    return std::min(step, context_length);
}

std::string ollama_chat_body(ChatStartArgs const& args, std::optional<std::uint64_t> num_ctx)
{
    auto messages = nlohmann::json::array();
    // A prompt of spaces is still the user's prompt, so only an empty one is left out.
    if (args.system && !args.system->empty())
        messages.push_back(nlohmann::json { { "role", "system" }, { "content", *args.system } });
    for (auto const& message : args.messages)
        messages.push_back(ollama_message_json(message));

    auto options = nlohmann::json::object();
    if (args.temperature) {
        auto const widened = static_cast<double>(*args.temperature);
        options["temperature"] = std::isfinite(widened) ? nlohmann::json(widened) : nlohmann::json(nullptr);
    }
    if (num_ctx)
        options["num_ctx"] = *num_ctx;

    nlohmann::json body { { "model", args.model }, { "messages", std::move(messages) }, { "stream", true } };
    if (!options.empty())
        body["options"] = std::move(options);
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- The lookup --------------------------------------------------------------

std::optional<std::uint64_t> lookup_ollama_context_length(ChatEnvironment const& env, std::string_view trimmed_base,
    std::string_view model, rt::CancellationToken const& cancel)
{
    auto const key = ollama_context_key(trimmed_base, model);
    if (env.state) {
        if (auto const known = env.state->ollama_context_lengths.find(key, ollama_now(env)))
            return *known;
    }
    // No lock is held while the server is asked: two turns that start together
    // both ask, and the later answer stays.
    auto const [outcome, length] = ask_ollama_context_length(env, trimmed_base, model, cancel);
    if (outcome == OllamaLookup::Stopped)
        return std::nullopt;
    if (env.state)
        env.state->ollama_context_lengths.store(key, length, ollama_now(env));
    return length;
}

// ---- One line of the answer ------------------------------------------------

ChatOutcome<EventBatch> parse_ollama_line(std::string_view line)
{
    EventBatch batch;
    line = trim_unicode_white_space(line);
    if (line.empty())
        return batch;
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(line);
    } catch (nlohmann::json::exception const& error) {
        return std::unexpected(chat_failure(std::string("Invalid NDJSON: ") + error.what()));
    }
    if (!value.is_object() || value.empty())
        return batch;

    if (auto const error = value.find("error"); error != value.end() && error->is_string()) {
        auto message = error->get<std::string>();
        if (message.empty())
            message = "The Ollama server reported an error without saying what went wrong.";
        return std::unexpected(chat_failure(std::move(message)));
    }

    if (auto const message = value.find("message"); message != value.end() && message->is_object()) {
        auto const content = message->find("content");
        if (content != message->end() && content->is_string() && !content->get_ref<std::string const&>().empty())
            batch.events.emplace_back(DeltaEvent { .text = content->get<std::string>() });
    }

    auto const done = value.find("done");
    if (done == value.end() || !done->is_boolean() || !done->get<bool>())
        return batch;
    batch.done = true;
    UsageEvent usage;
    if (auto const count = value.find("prompt_eval_count"); count != value.end())
        usage.input_tokens = json_count(*count);
    if (auto const count = value.find("eval_count"); count != value.end())
        usage.output_tokens = json_count(*count);
    if (usage.input_tokens || usage.output_tokens)
        batch.events.emplace_back(usage);
    return batch;
}

// ---- The turn ----------------------------------------------------------------

ChatOutcome<> stream_ollama_chat(ChatTurn& turn)
{
    auto const& args = turn.args;
    auto const base = ollama_trimmed_base(args.base_url);
    std::optional<std::uint64_t> num_ctx;
    if (auto const length = lookup_ollama_context_length(turn.env, base, args.model, turn.cancel))
        num_ctx = choose_num_ctx(ollama_size_estimate(args), *length);
    // The lookup wakes on a cancel, so a turn cancelled while it waited ends
    // here instead of sending a chat nobody will read.
    if (turn.cancel.is_cancelled())
        return std::unexpected(cancelled_failure());

    ChatHttpRequest request;
    request.url = ollama_chat_url(base);
    request.body = ollama_chat_body(args, num_ctx);
    log::info(kChatLogTarget, "POST chat completion",
        { { "provider", "ollama" }, { "model", args.model }, { "url", request.url },
            { "num_ctx", num_ctx ? std::to_string(*num_ctx) : std::string("none") } });
    return send_and_stream(turn, request, StreamFraming::NewlineDelimitedJson, parse_ollama_line);
}

} // namespace quorval::ai
