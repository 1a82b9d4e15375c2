/*
 * Runs one chat turn over HTTP. stream_openai_chat turns the transcript into a JSON request, posts
 * it, and hands each server-sent event to handle_openai_chunk, which answers with a batch of chat
 * events. Text, reasoning, model and usage go out with the chunk that brought them, while tool
 * calls arrive in pieces and wait in OpenAiStreamState until a finish marker or the end of the
 * stream. That state lives for a single turn, and its tool_calls_emitted flag keeps the three
 * places that can release the calls from sending them twice.
 */
#include "ai/openai_chat.h"
#include "ai/json_count.h"
#include "ai/json_member.h"

#include "base/json_strict.h"
#include "base/log.h"
#include "base/utf8.h"
#include "net/http_client.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <utility>
#include <variant>

namespace quorval::ai {

namespace {


// The site address is the one the user agent already advertises, so the two
// cannot drift apart.
constexpr std::string_view openai_site_address()
{
    // The user agent carries the address as "(+address)". Adding 2 steps over the "(+" marker, and
    // the length stops just before the closing bracket, so neither bracket nor plus ends up in the
    // header.
    constexpr std::string_view agent = net::kDefaultUserAgent;
    constexpr auto start = agent.find("(+") + 2;
    return agent.substr(start, agent.find(')', start) - start);
}
// Checked at compile time, so a user agent whose extracted address does not start this way stops
// the build instead of producing a bad HTTP-Referer header.
static_assert(openai_site_address().starts_with("https://"));

constexpr std::string_view kOpenAiAppTitle = "Quorval";

// Free-form values go to the server with their keys sorted, whatever order
// the window or the model gave them in.
std::optional<std::string> openai_compact_text(Json const& value)
{
    try {
        return nlohmann::json(value).dump();
    } catch (nlohmann::json::exception const&) {
        // Only a string that is not UTF-8 gets here.
        return std::nullopt;
    }
}

// Pieces are joined with no separator, so "ab" and "cd" give "abcd". Other kinds of part are
// skipped, and a message without text gives "".
std::string openai_joined_text(std::vector<ChatPart> const& parts)
{
    std::string joined;
    for (auto const& part : parts) {
        if (auto const* text = std::get_if<TextPart>(&part))
            joined += text->text;
    }
    return joined;
}

template <class Part>
bool openai_has_part(std::vector<ChatPart> const& parts)
{
    for (auto const& part : parts) {
        if (std::holds_alternative<Part>(part))
            return true;
    }
    return false;
}

// The text blocks of a content-block result; nullopt when the value is not
// one or no block gives a piece, so that the value is sent as a whole.
std::optional<std::string> openai_content_block_text(Json const& content)
{
    if (!content.is_object())
        return std::nullopt;
    auto const blocks = content.find("_contentBlocks");
    if (blocks == content.end() || !blocks->is_array())
        return std::nullopt;
    // Stays empty until a block gives a piece, which keeps "no usable block" apart from "a block
    // with empty text": the first makes the caller send the whole value, the second is a real
    // answer of "". Blocks "a", an image and "b" give three lines with the omission notice in the
    // middle.
    std::optional<std::string> joined;
    auto const add = [&](std::string_view piece) {
        if (joined)
            *joined += '\n';
        else
            joined.emplace();
        *joined += piece;
    };
    for (auto const& block : *blocks) {
        if (!block.is_object())
            continue;
        auto const type = block.find("type");
        if (type == block.end() || !type->is_string())
            continue;
        if (*type == "image") {
            add(kOpenAiOmittedImageText);
        } else if (*type == "text") {
            auto const text = block.find("text");
            if (text != block.end() && text->is_string())
                add(text->get_ref<std::string const&>());
        }
    }
    return joined;
}

std::string_view openai_without_trailing_slashes(std::string_view url)
{
    while (url.ends_with('/'))
        url.remove_suffix(1);
    return url;
}

void openai_collect_tool_call(OpenAiStreamState& state, Json const& fragment)
{
    // A fragment without a usable index counts as index 0, so the pieces of a single unnumbered
    // call still meet in one entry.
    std::uint64_t index = 0;
    if (fragment.is_object())
        index = json_count_at(fragment, "index").value_or(0);
    auto& pending = state.pending_tool_calls[index];
    if (!fragment.is_object())
        return;
    // Later fragments carry an empty id or name or none at all; only a real
    // one replaces what the first fragment gave.
    if (auto const* id = nonempty_string_member(fragment, "id"))
        pending.id = *id;
    auto const function = fragment.find("function");
    if (function == fragment.end() || !function->is_object())
        return;
    if (auto const* name = nonempty_string_member(*function, "name"))
        pending.name = *name;
    // Arguments are a JSON text cut at arbitrary points, so they are appended, unlike the id and
    // name, which are replaced. The pieces {"q": and "x"} are not JSON one by one, which is why
    // parsing waits until the call is emitted.
    auto const arguments = function->find("arguments");
    if (arguments != function->end() && arguments->is_string())
        pending.arguments += arguments->get_ref<std::string const&>();
}

void openai_take_pending_tool_calls(OpenAiStreamState& state, std::vector<ChatStreamEvent>& events)
{
    // A "tool_calls" finish is normally followed by "[DONE]", and both come here. The calls stay
    // in the map after being sent, so the flag is what stops the second visit from repeating them.
    if (state.pending_tool_calls.empty() || state.tool_calls_emitted)
        return;
    state.tool_calls_emitted = true;
    for (auto& event : emit_pending_tool_calls(state))
        events.push_back(std::move(event));
}

void openai_read_choice(OpenAiStreamState& state, Json const& choice, std::vector<ChatStreamEvent>& events)
{
    auto const delta = choice.find("delta");
    if (delta != choice.end() && delta->is_object()) {
        if (auto const* content = nonempty_string_member(*delta, "content"))
            events.push_back(DeltaEvent { *content });
        // Servers name the reasoning text differently; one that sends both
        // gets both through.
        if (auto const* reasoning = nonempty_string_member(*delta, "reasoning"))
            events.push_back(ReasoningEvent { *reasoning });
        if (auto const* reasoning = nonempty_string_member(*delta, "reasoning_content"))
            events.push_back(ReasoningEvent { *reasoning });
        auto const tool_calls = delta->find("tool_calls");
        if (tool_calls != delta->end() && tool_calls->is_array()) {
            for (auto const& fragment : *tool_calls)
                openai_collect_tool_call(state, fragment);
        }
    }
    // Read after the delta, because one choice may carry both the last fragment and the finish
    // reason; the other way round, that fragment would miss the emitted call.
    auto const finish = choice.find("finish_reason");
    if (finish != choice.end() && finish->is_string() && *finish == "tool_calls")
        openai_take_pending_tool_calls(state, events);
}

} // namespace

void to_openai_messages(ChatMessage const& message, nlohmann::json& messages)
{
    // The order of these checks decides the shape: tool results win over tool calls, and tool
    // calls over images. One message with two results becomes two "tool" objects, each tied to its
    // call by tool_call_id.
    if (openai_has_part<ToolResultPart>(message.parts)) {
        for (auto const& part : message.parts) {
            if (auto const* result = std::get_if<ToolResultPart>(&part)) {
                messages.push_back({ { "role", "tool" }, { "tool_call_id", result->tool_call_id },
                    { "content", openai_tool_result_text(result->content) } });
            }
        }
        return;
    }
    if (openai_has_part<ToolCallPart>(message.parts)) {
        auto const text = openai_joined_text(message.parts);
        nlohmann::json object = { { "role", "assistant" }, { "tool_calls", to_openai_tool_calls(message.parts) } };
        // The content key is present even when the assistant only called tools; null then stands
        // for "no text".
        object["content"] = text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
        messages.push_back(std::move(object));
        return;
    }
    // Without images the content is a plain string; the array form below is used just for messages
    // that need it, and keeps text and images in part order.
    if (!openai_has_part<ImagePart>(message.parts)) {
        messages.push_back({ { "role", message.role }, { "content", openai_joined_text(message.parts) } });
        return;
    }
    auto content = nlohmann::json::array();
    for (auto const& part : message.parts) {
        if (auto const* text = std::get_if<TextPart>(&part))
            content.push_back({ { "type", "text" }, { "text", text->text } });
        else if (auto const* image = std::get_if<ImagePart>(&part))
            content.push_back({ { "type", "image_url" }, { "image_url", { { "url", image->url } } } });
    }
    messages.push_back({ { "role", message.role }, { "content", std::move(content) } });
}

nlohmann::json to_openai_tool_calls(std::vector<ChatPart> const& parts)
{
    auto calls = nlohmann::json::array();
    for (auto const& part : parts) {
        auto const* call = std::get_if<ToolCallPart>(&part);
        if (!call)
            continue;
        // The protocol wants arguments as a string holding JSON, not as a nested object, so
        // {"b":1,"a":2} goes out as the text {"a":2,"b":1}.
        calls.push_back({ { "id", call->tool_call_id }, { "type", "function" },
            { "function",
                { { "name", call->tool_name }, { "arguments", openai_compact_text(call->args).value_or("{}") } } } });
    }
    return calls;
}

std::string openai_tool_result_text(Json const& content)
{
    if (auto blocks = openai_content_block_text(content))
        return std::move(*blocks);
    // Returned before the JSON step, which would wrap the text in quotes and escape its line
    // breaks.
    if (content.is_string())
        return content.get<std::string>();
    return openai_compact_text(content).value_or(std::string());
}

ChatOutcome<OpenAiChatRequest> build_openai_request(ChatStartArgs const& args)
{
    // The trimmed key is also the one placed in the Authorization header, so white space around a
    // pasted key does no harm.
    auto const key = args.api_key ? trim_unicode_white_space(*args.api_key) : std::string_view();
    if (key.empty())
        return std::unexpected(chat_failure("API key required for " + args.provider));
    bool const openrouter = args.provider == "openrouter";

    auto messages = nlohmann::json::array();
    if (args.system && !args.system->empty())
        messages.push_back({ { "role", "system" }, { "content", *args.system } });
    for (auto const& message : args.messages)
        to_openai_messages(message, messages);

    OpenAiChatRequest request;
    // Taken before the array is moved into the body below. It counts message objects, not
    // transcript entries: a system prompt, one question and one message with two tool results make
    // 4.
    request.message_count = messages.size();

    nlohmann::json body = {
        { "model", args.model },
        { "messages", std::move(messages) },
        { "stream", true },
        { "stream_options", { { "include_usage", true } } },
    };
    if (args.temperature) {
        // Widened from the 32-bit value the request holds, so 0.7 goes out as
        // 0.699999988079071; JSON has no spelling for infinity or NaN.
        auto const temperature = static_cast<double>(*args.temperature);
        body["temperature"] = std::isfinite(temperature) ? nlohmann::json(temperature) : nlohmann::json(nullptr);
    }
    if (!args.tools.empty())
        body["tools"] = nlohmann::json(openai_tool_list(args.tools));
    if (openrouter) {
        body["usage"] = { { "include", true } };
        // OpenRouter tries the models in turn itself; the program never
        // retries with another model.
        if (auto models = fallback_model_list(args.model, args.fallback_models)) {
            // The first entry is the main model, so a list of 3 means 2 fallbacks. The list must
            // not be empty, or this unsigned subtraction would wrap.
            request.fallbacks = models->size() - 1;
            // The list takes the place of the single model, so the body carries one or the other.
            body.erase("model");
            body["models"] = std::move(*models);
        }
    }

    // A base ending in "/v1//" gives "/v1/chat/completions", with no doubled slash.
    request.http.url = std::string(openai_without_trailing_slashes(args.base_url)) + "/chat/completions";
    request.http.headers.push_back({ "Authorization", "Bearer " + std::string(key) });
    if (openrouter) {
        request.http.headers.push_back({ "HTTP-Referer", std::string(openai_site_address()) });
        request.http.headers.push_back({ "X-Title", std::string(kOpenAiAppTitle) });
    }
    request.http.carries_secret = true;
    // With the replace handler, bytes that are not UTF-8 become the replacement character; the
    // default handler would throw here and end the turn with an exception.
    request.http.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return request;
}

OpenAiStreamState openai_stream_state(std::string_view provider, std::uint16_t status)
{
    OpenAiStreamState state;
    state.status = status;
    // Starting as already reported is how the model event is switched off for other providers;
    // handle_openai_chunk needs no provider check of its own.
    state.model_reported = provider != "openrouter";
    return state;
}

ChatOutcome<EventBatch> handle_openai_chunk(OpenAiStreamState& state, std::string_view data)
{
    EventBatch batch;
    // Tested before parsing, since this end marker is not JSON and would otherwise fail the turn.
    if (data == "[DONE]") {
        batch.done = true;
        openai_take_pending_tool_calls(state, batch.events);
        return batch;
    }
    auto parsed = json::parse_strict(data, json::DuplicateKeys::LastWins);
    if (!parsed)
        return std::unexpected(chat_failure("Invalid SSE JSON: " + parsed.error()));
    Json const& chunk = *parsed;
    // Valid JSON of another kind, such as a number or null, is skipped without ending the turn.
    if (!chunk.is_object())
        return batch;

    // Comes before the choices are read, so a chunk that carries an error yields no text or tool
    // calls.
    if (auto const error = chunk.find("error"); error != chunk.end()) {
        auto const text = openai_compact_text(*error).value_or(std::string());
        return std::unexpected(provider_http_error(state.status, text));
    }
    // Reported at most once a turn. A chunk without a model name leaves the flag alone, so a later
    // chunk can still supply it.
    if (!state.model_reported) {
        if (auto const* model = nonempty_string_member(chunk, "model")) {
            state.model_reported = true;
            batch.events.push_back(ModelEvent { *model });
        }
    }
    if (auto const choices = chunk.find("choices"); choices != chunk.end() && choices->is_array()) {
        for (auto const& choice : *choices) {
            if (choice.is_object())
                openai_read_choice(state, choice, batch.events);
        }
    }
    // Read independently of the choices, because with include_usage the counts typically come in a
    // last chunk whose choices array is empty. One count without the other still gives an event.
    if (auto const usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
        UsageEvent counts { json_count_at(*usage, "prompt_tokens"), json_count_at(*usage, "completion_tokens") };
        if (counts.input_tokens || counts.output_tokens)
            batch.events.push_back(std::move(counts));
    }
    return batch;
}

std::vector<ChatStreamEvent> emit_pending_tool_calls(OpenAiStreamState const& state)
{
    std::vector<ChatStreamEvent> events;
    events.reserve(state.pending_tool_calls.size());
    // The map iterates by index, so calls whose fragments arrived as 1 then 0 are still emitted as
    // 0 then 1.
    for (auto const& [index, call] : state.pending_tool_calls)
        events.push_back(ToolCallEvent { call.id, call.name, parse_tool_arguments(call.arguments) });
    return events;
}

Json parse_tool_arguments(std::string_view text)
{
    // A tool that takes no arguments may be called with no text at all, which is not a parse
    // error.
    if (trim_unicode_white_space(text).empty())
        return Json::object();
    if (auto parsed = json::parse_strict(text, json::DuplicateKeys::LastWins))
        return std::move(*parsed);
    // Broken arguments do not fail the turn: the text {"q": becomes an object with that text under
    // "_parse_error", and the call still goes out with its id and name.
    return Json { { "_parse_error", std::string(text) } };
}

ChatOutcome<> stream_openai_chat(ChatTurn& turn)
{
    auto const request = QV_TRY(build_openai_request(turn.args));
    // A constant is enough for has_key, since a missing or blank key has already returned above;
    // the key itself is not among the logged fields.
    log::info(kChatLogTarget, "POST chat completion",
        { { "provider", turn.args.provider }, { "model", turn.args.model }, { "fallbacks", request.fallbacks },
            { "url", request.http.url }, { "has_key", true }, { "messages", request.message_count } });

    // The handler runs only for an answer in 200 to 299, whose status an
    // error inside the stream names.
    auto state = openai_stream_state(turn.args.provider, 200);
    // The handler holds state and turn by reference and updates them chunk by chunk, so what it
    // collected can be checked afterwards. A failed send or chunk returns from here, and calls
    // still pending are then not sent.
    QV_TRY(send_and_stream(turn, request.http, StreamFraming::ServerSentEvents, [&state, &turn](std::string_view data) {
        // Replaces the 200 given at the start with the status actually received, before the chunk
        // can produce an error that names it.
        state.status = turn.response_status;
        return handle_openai_chunk(state, data);
    }));

    // A server that ends the stream without "[DONE]" or a "tool_calls"
    // finish still asked for the calls it sent; dropping them would leave the
    // window waiting for an answer that never comes.
    if (!state.tool_calls_emitted && !state.pending_tool_calls.empty()) {
        state.tool_calls_emitted = true;
        for (auto const& event : emit_pending_tool_calls(state))
            emit_chat_event(turn.sink, event);
    }
    return {};
}

} // namespace quorval::ai
