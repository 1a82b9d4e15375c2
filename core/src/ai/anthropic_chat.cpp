/*
 * Builds the streaming POST for the Anthropic Messages API from a chat transcript and turns the
 * events of the answer into stream events for the turn. On the way out, parts become JSON content
 * blocks, messages left without blocks are dropped, cache marks go on what remains, and the body
 * is written with sorted keys. On the way back, text, reasoning and token counts are passed on as
 * they arrive, while tool input is collected by block index in AnthropicStreamState until its
 * block stops. That state belongs to one answer, so its events must be handled in arrival order.
 */
#include "ai/anthropic_chat.h"

#include "ai/chat_turn.h"
#include "ai/json_count.h"
#include "ai/json_member.h"
#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace quorval::ai {

namespace {


Json anthropic_ephemeral_mark()
{
    return Json { { "type", "ephemeral" } };
}

// Gives a reference and never throws for a missing key or a non-object, so lookups can be nested.
// The reference points into `object` or at the static null, so the object must outlive it.
Json const& anthropic_member_or_null(Json const& object, char const* key)
{
    static Json const null_value = nullptr;
    if (!object.is_object())
        return null_value;
    auto const it = object.find(key);
    return it == object.end() ? null_value : *it;
}

Json anthropic_image_block(ImagePart const& image)
{
    constexpr std::string_view data_prefix = "data:";
    // The payload is what follows the first comma: "data:image/png;base64,AAAA" sends "AAAA". A
    // data URL without a comma falls through and is sent as a plain URL source.
    if (std::string_view(image.url).starts_with(data_prefix)) {
        // The media type inside the data URL is not trusted over the part's.
        auto const comma = image.url.find(',', data_prefix.size());
        if (comma != std::string::npos) {
            return Json { { "type", "image" },
                { "source",
                    { { "type", "base64" }, { "media_type", image.media_type },
                        { "data", image.url.substr(comma + 1) } } } };
        }
    }
    return Json { { "type", "image" }, { "source", { { "type", "url" }, { "url", image.url } } } };
}

// Null means the element has no block form, and the caller skips it. Missing fields do not reject
// a known type: an image without "mediaType" is sent as image/png, and absent data or text becomes
// an empty string.
Json anthropic_content_block_from_element(Json const& element)
{
    auto const* type = string_member(element, "type");
    if (type == nullptr)
        return nullptr;
    if (*type == "image") {
        auto const* media_type = string_member(element, "mediaType");
        auto const* data = string_member(element, "dataBase64");
        return Json { { "type", "image" },
            { "source",
                { { "type", "base64" }, { "media_type", media_type ? *media_type : std::string("image/png") },
                    { "data", data ? *data : std::string() } } } };
    }
    if (*type == "text") {
        auto const* text = string_member(element, "text");
        return Json { { "type", "text" }, { "text", text ? *text : std::string() } };
    }
    return nullptr;
}

bool anthropic_is_thinking_block(Json const& block)
{
    auto const* type = string_member(block, "type");
    return type != nullptr && (*type == "thinking" || *type == "redacted_thinking");
}

// Tool results also travel in messages with the user role, so the role alone does not tell a typed
// message from a tool's answer. The search for an earlier user message relies on this check.
bool anthropic_has_tool_result(PreparedMessage const& message)
{
    for (auto const& block : message.blocks) {
        auto const* type = string_member(block, "type");
        if (type != nullptr && *type == "tool_result")
            return true;
    }
    return false;
}

void anthropic_mark_whole_message(PreparedMessage& message)
{
    mark_cache_breakpoint(message.blocks, message.blocks.size());
}

// Up to two marks on the messages: one just before the turn-context texts of
// the latest message that has them (so the changing context stays outside
// the cached prefix), and one at the end of the conversation, or, when that
// message is the last, at the nearest earlier user message so the previous
// turn's prefix is still read from the cache.
void anthropic_place_message_marks(std::vector<PreparedMessage>& messages)
{
    if (messages.empty())
        return;
    std::optional<std::size_t> context_at;
    // Counts down with an unsigned index: the test reads `i` before the decrement, so index 0 is
    // visited and the loop ends without wrapping.
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].has_turn_context) {
            context_at = i;
            break;
        }
    }
    // Without turn context nothing changes between requests except what is appended, so one mark
    // at the very end is enough.
    if (!context_at) {
        anthropic_mark_whole_message(messages.back());
        return;
    }
    auto& with_context = messages[*context_at];
    // Stops at the ordinary blocks. With 2 ordinary blocks and 1 context block the limit is 2, so
    // the mark lands on index 1 at the latest. A message made of context alone has limit 0 and
    // gets no mark here.
    mark_cache_breakpoint(with_context.blocks, with_context.regular_block_count);
    if (*context_at + 1 < messages.size()) {
        anthropic_mark_whole_message(messages.back());
        return;
    }
    // With user, assistant, user-with-context as messages 0, 1 and 2, the context message is last,
    // so the search starts at 1, passes the assistant and marks message 0. If no message
    // qualifies, the first mark stands alone.
    for (std::size_t i = *context_at; i-- > 0;) {
        if (messages[i].role == "user" && !anthropic_has_tool_result(messages[i])) {
            anthropic_mark_whole_message(messages[i]);
            return;
        }
    }
}

// Runs once the whole input has been collected. A tool called without arguments may stream no text
// at all, so blank input becomes {} and not a parse error. Text that is not JSON is kept under
// "_parse_error", so the call still reaches the turn.
Json anthropic_tool_call_arguments(std::string const& input_json)
{
    if (trim_unicode_white_space(input_json).empty())
        return Json::object();
    auto parsed = json::parse_strict(input_json, json::DuplicateKeys::LastWins);
    if (!parsed)
        return tool_input_parse_error(input_json);
    return std::move(*parsed);
}

// An event without a usable index counts as block 0. Start, delta and stop all go through here, so
// they agree on the key even then.
std::uint64_t anthropic_block_index(Json const& event)
{
    return json_count_at(event, "index").value_or(0);
}

// An exception while writing the value becomes an empty string, so one bad value does not abort
// the request or the event handling.
std::string anthropic_compact_or_empty(Json const& value)
{
    try {
        return json::to_compact(value, json::KeyOrder::Sorted);
    } catch (std::exception const&) {
        return {};
    }
}

EventBatch anthropic_single_event(ChatStreamEvent event)
{
    EventBatch batch;
    batch.events.push_back(std::move(event));
    return batch;
}

} // namespace

TurnContextSplit split_turn_context(std::vector<ChatPart> const& parts)
{
    TurnContextSplit split;
    for (auto const& part : parts) {
        auto const* text = std::get_if<TextPart>(&part);
        if (text != nullptr && text->turn_context)
            split.turn_context.push_back(part);
        else
            split.rest.push_back(part);
    }
    return split;
}

// Tries the block form first, then plain text, then compact JSON.
Json anthropic_tool_result_content(Json const& content)
{
    if (content.is_object()) {
        auto const it = content.find("_contentBlocks");
        if (it != content.end() && it->is_array()) {
            Json blocks = Json::array();
            for (auto const& element : *it) {
                auto block = anthropic_content_block_from_element(element);
                if (!block.is_null())
                    blocks.push_back(std::move(block));
            }
            // When no element could be converted, control falls through and the whole object is
            // sent as compact JSON. For example, {"_contentBlocks":[{"type":"audio"}]} arrives as
            // that text and not as an empty array.
            if (!blocks.empty())
                return blocks;
        }
    }
    if (content.is_string())
        return content;
    return anthropic_compact_or_empty(content);
}

// The part's variant type picks the block shape, and a part of a type not tested here gives no
// block. The result can therefore be shorter than `parts`, so indexes into the two do not match.
std::vector<Json> to_anthropic_blocks(std::span<ChatPart const> parts)
{
    std::vector<Json> blocks;
    for (auto const& part : parts) {
        if (auto const* text = std::get_if<TextPart>(&part)) {
            if (!text->text.empty())
                blocks.push_back(Json { { "type", "text" }, { "text", text->text } });
        } else if (auto const* image = std::get_if<ImagePart>(&part)) {
            blocks.push_back(anthropic_image_block(*image));
        } else if (auto const* call = std::get_if<ToolCallPart>(&part)) {
            blocks.push_back(Json {
                { "type", "tool_use" }, { "id", call->tool_call_id }, { "name", call->tool_name }, { "input", call->args } });
        } else if (auto const* result = std::get_if<ToolResultPart>(&part)) {
            Json block { { "type", "tool_result" }, { "tool_use_id", result->tool_call_id },
                { "content", anthropic_tool_result_content(result->content) } };
            // The flag is written only for failures; a successful result leaves the key out.
            if (result->is_error)
                block["is_error"] = true;
            blocks.push_back(std::move(block));
        }
    }
    return blocks;
}

// Walks back from the limit, which is clamped to the block count. For text, text, thinking with
// limit 3, index 2 is skipped and index 1 gets the mark. The API does not accept cache control on
// thinking blocks.
void mark_cache_breakpoint(std::vector<Json>& blocks, std::size_t limit)
{
    for (std::size_t i = std::min(limit, blocks.size()); i-- > 0;) {
        if (anthropic_is_thinking_block(blocks[i]))
            continue;
        if (blocks[i].is_object())
            blocks[i]["cache_control"] = anthropic_ephemeral_mark();
        // The first block that is not a thinking block ends the search, even when it is no object
        // and so was not marked.
        return;
    }
}

// Puts the turn-context blocks behind the ordinary ones whatever their place among the parts,
// because a cached prefix can only end before the text that changes.
std::vector<PreparedMessage> prepare_anthropic_messages(std::vector<ChatMessage> const& transcript)
{
    std::vector<PreparedMessage> prepared;
    for (auto const& message : transcript) {
        // The system text travels in the request's "system" field.
        if (message.role == "system")
            continue;
        auto split = split_turn_context(message.parts);
        PreparedMessage entry;
        entry.role = message.role;
        entry.blocks = to_anthropic_blocks(split.rest);
        // Must be taken before the context blocks are appended, since the mark placement uses it
        // as the border between the two groups.
        entry.regular_block_count = entry.blocks.size();
        for (auto& block : to_anthropic_blocks(split.turn_context))
            entry.blocks.push_back(std::move(block));
        // Taken from the parts and not from the blocks. A context text that is empty gives no
        // block but still sets the flag, and the message is then marked at the end of its ordinary
        // blocks.
        entry.has_turn_context = !split.turn_context.empty();
        // The server refuses a message without content; leaving it out here,
        // before the marks are placed, keeps every mark on a block that is sent.
        if (entry.blocks.empty())
            continue;
        prepared.push_back(std::move(entry));
    }
    anthropic_place_message_marks(prepared);
    return prepared;
}

// Content is written as an array even for a single text, because cache marks sit on blocks and a
// bare string has no place for one.
Json anthropic_message_object(PreparedMessage const& message)
{
    Json content = Json::array();
    for (auto const& block : message.blocks)
        content.push_back(block);
    return Json { { "role", message.role }, { "content", std::move(content) } };
}

Json to_anthropic_messages(std::vector<ChatMessage> const& transcript)
{
    Json messages = Json::array();
    for (auto const& message : prepare_anthropic_messages(transcript))
        messages.push_back(anthropic_message_object(message));
    return messages;
}

Json tool_input_parse_error(std::string_view text)
{
    return Json { { "_parse_error", std::string(text) } };
}

// Checks the key before any other work, then fills the body and the address. The trimmed key is
// what goes into the header, so blanks or a line break around a pasted key are not sent.
ChatOutcome<ChatHttpRequest> build_anthropic_request(ChatStartArgs const& args)
{
    auto const key = args.api_key ? trim_unicode_white_space(*args.api_key) : std::string_view();
    if (key.empty())
        return std::unexpected(chat_failure("API key required for anthropic"));

    Json body = Json::object();
    body["model"] = args.model;
    body["messages"] = to_anthropic_messages(args.messages);
    body["stream"] = true;
    body["max_tokens"] = kAnthropicMaxTokens;
    // An empty system text is left out altogether. The mark here, the one on the tools and up to
    // two on the messages make four, the most the API accepts in one request.
    if (args.system && !args.system->empty()) {
        body["system"] = Json::array(
            { Json { { "type", "text" }, { "text", *args.system }, { "cache_control", anthropic_ephemeral_mark() } } });
    }
    // JSON has no NaN or infinity, so such a temperature is sent as null.
    if (args.temperature) {
        auto const widened = static_cast<double>(*args.temperature);
        body["temperature"] = std::isfinite(widened) ? Json(widened) : Json(nullptr);
    }
    if (!args.tools.empty()) {
        auto tools = anthropic_tool_list(args.tools);
        // A mark covers everything before it, so marking the last tool caches the whole list. The
        // checks keep back() away from an empty or non-array value.
        if (tools.is_array() && !tools.empty() && tools.back().is_object())
            tools.back()["cache_control"] = anthropic_ephemeral_mark();
        body["tools"] = std::move(tools);
    }

    std::string_view base = args.base_url;
    // Drops all trailing slashes, so a base ending in "/v1//" still gives "/v1/messages".
    while (base.ends_with('/'))
        base.remove_suffix(1);

    ChatHttpRequest request;
    request.url = std::string(base) + std::string(kAnthropicMessagesPath);
    request.headers = {
        { "x-api-key", std::string(key) },
        { "anthropic-version", std::string(kAnthropicVersion) },
    };
    // Sorted keys give the same text for the same body, whatever order the members were added in.
    request.body = json::to_compact(body, json::KeyOrder::Sorted);
    // Makes send_and_stream check the destination before the key leaves.
    request.carries_secret = true;
    return request;
}

// Picks the action by the "type" inside the JSON. Failures end the turn, while known events with
// nothing to report give an empty batch, which lets the stream go on.
ChatOutcome<EventBatch> handle_anthropic_event(AnthropicStreamState& state, std::string_view data)
{
    auto parsed = json::parse_strict(data, json::DuplicateKeys::LastWins);
    if (!parsed)
        return std::unexpected(chat_failure("Invalid SSE JSON: " + parsed.error()));
    Json const& event = *parsed;
    auto const* type = string_member(event, "type");
    if (type == nullptr)
        return EventBatch {};

    if (*type == "error") {
        // The stream had begun with a success status; the failure inside it
        // is reported with the status 0, not that one.
        return std::unexpected(provider_http_error(0, anthropic_compact_or_empty(event)));
    }
    if (*type == "message_start") {
        auto const& usage = anthropic_member_or_null(anthropic_member_or_null(event, "message"), "usage");
        UsageEvent counts { .input_tokens = json_count_at(usage, "input_tokens"),
            .output_tokens = json_count_at(usage, "output_tokens") };
        if (!counts.input_tokens && !counts.output_tokens)
            return EventBatch {};
        return anthropic_single_event(counts);
    }
    if (*type == "message_delta") {
        auto const output = json_count_at(anthropic_member_or_null(event, "usage"), "output_tokens");
        if (!output)
            return EventBatch {};
        // The input count is left absent rather than 0, so this update does not claim that no
        // input was used.
        return anthropic_single_event(UsageEvent { .input_tokens = std::nullopt, .output_tokens = output });
    }
    if (*type == "message_stop")
        return EventBatch { .done = true, .events = {} };
    if (*type == "content_block_start") {
        auto const& block = anthropic_member_or_null(event, "content_block");
        auto const* block_type = string_member(block, "type");
        // Only tool blocks need memory between events; text and thinking are passed on from their
        // deltas.
        if (block_type != nullptr && *block_type == "tool_use") {
            auto const* id = string_member(block, "id");
            auto const* name = string_member(block, "name");
            // Assignment replaces what an earlier block with the same index may have left, so the
            // input starts empty.
            state.pending_tool_uses[anthropic_block_index(event)]
                = PendingToolUse { .id = id ? *id : std::string(), .name = name ? *name : std::string(), .input_json = {} };
        }
        return EventBatch {};
    }
    if (*type == "content_block_delta") {
        auto const index = anthropic_block_index(event);
        auto const& delta = anthropic_member_or_null(event, "delta");
        auto const* delta_type = string_member(delta, "type");
        if (delta_type != nullptr && *delta_type == "input_json_delta") {
            auto const pending = state.pending_tool_uses.find(index);
            auto const* piece = string_member(delta, "partial_json");
            // Pieces are joined as raw text because a cut can fall anywhere, as in {"pa followed
            // by th":1}. They are parsed only at the block's stop. A piece for an index that never
            // started is dropped.
            if (pending != state.pending_tool_uses.end() && piece != nullptr)
                pending->second.input_json += *piece;
            return EventBatch {};
        }
        // A delta that holds "text" is read by it alone, whatever its value.
        auto const& text = delta.is_object() && delta.contains("text") ? anthropic_member_or_null(delta, "text")
                                                                       : anthropic_member_or_null(delta, "thinking");
        // Also takes in deltas with neither member, such as a signature, which give no event.
        if (!text.is_string() || text.get_ref<std::string const&>().empty())
            return EventBatch {};
        auto piece = text.get<std::string>();
        // The delta's type decides between reasoning and answer text, not the member the piece was
        // read from.
        if (delta_type != nullptr && *delta_type == "thinking_delta")
            return anthropic_single_event(ReasoningEvent { .text = std::move(piece) });
        return anthropic_single_event(DeltaEvent { .text = std::move(piece) });
    }
    if (*type == "content_block_stop") {
        // Text and thinking blocks stop here too; they have no entry and give nothing.
        auto const pending = state.pending_tool_uses.find(anthropic_block_index(event));
        if (pending == state.pending_tool_uses.end())
            return EventBatch {};
        auto call = std::move(pending->second);
        // Erased as soon as the call is taken, so a second stop for the same index cannot send the
        // call twice.
        state.pending_tool_uses.erase(pending);
        return anthropic_single_event(ToolCallEvent { .tool_call_id = std::move(call.id),
            .tool_name = std::move(call.name), .args = anthropic_tool_call_arguments(call.input_json) });
    }
    return EventBatch {};
}

ChatOutcome<> stream_anthropic_chat(ChatTurn& turn)
{
    // A missing key returns from here, before anything is logged or sent. That is why the log line
    // can state `has_key` as true without showing the key.
    auto const request = QV_TRY(build_anthropic_request(turn.args));
    log::info(kChatLogTarget, "POST chat completion",
        { { "provider", "anthropic" }, { "model", turn.args.model }, { "url", request.url }, { "has_key", true } });
    // The handler holds this by reference. That works because send_and_stream uses the handler
    // only until it returns, while this frame is still alive.
    AnthropicStreamState state;
    return send_and_stream(turn, request, StreamFraming::ServerSentEvents,
        [&state](std::string_view data) { return handle_anthropic_event(state, data); });
}

} // namespace quorval::ai
