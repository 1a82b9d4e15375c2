/*
 * Turns the window's JSON into a typed chat request, and typed stream events back into JSON. The
 * Record specialisations pair JSON keys with struct members, and the shared json helpers use them
 * to decode message parts and encode events. Decoding runs inwards from read_chat_start_args
 * through lists, messages and parts, and a failure at any depth is returned in place of the whole
 * request. Encoding starts in emit_chat_event, which builds the message from the event's type word
 * and its members and hands it to the sink. Nothing here keeps state between calls.
 */
#include "ai/chat_types.h"

#include "base/json_record.h"

#include <array>
#include <type_traits>
#include <utility>

namespace quorval::json {

// turnContext may be left out and then stays false, the value the struct starts with. The tables
// for parts allow the array form, those for stream events refuse it.
template <>
struct Record<ai::TextPart> {
    using A = ai::TextPart;
    static constexpr auto description = describe<A>(struct_variant("ChatPart::Text"), ArrayForm::Allowed,
        field("text", &A::text), field("turnContext", &A::turn_context, WhenAbsent::KeepDefault));
};

template <>
struct Record<ai::ImagePart> {
    using A = ai::ImagePart;
    static constexpr auto description = describe<A>(struct_variant("ChatPart::Image"), ArrayForm::Allowed,
        field("mediaType", &A::media_type), field("url", &A::url));
};

template <>
struct Record<ai::ToolCallPart> {
    using A = ai::ToolCallPart;
    static constexpr auto description = describe<A>(struct_variant("ChatPart::ToolCall"), ArrayForm::Allowed,
        field("toolCallId", &A::tool_call_id), field("toolName", &A::tool_name), field("args", &A::args));
};

template <>
struct Record<ai::ToolResultPart> {
    using A = ai::ToolResultPart;
    static constexpr auto description = describe<A>(struct_variant("ChatPart::ToolResult"), ArrayForm::Allowed,
        field("toolCallId", &A::tool_call_id), field("content", &A::content),
        field("isError", &A::is_error, WhenAbsent::KeepDefault));
};

template <>
struct Record<ai::DeltaEvent> {
    static constexpr auto description = describe<ai::DeltaEvent>(struct_variant("ChatStreamEvent::Delta"),
        ArrayForm::Refused, field("text", &ai::DeltaEvent::text));
};

template <>
struct Record<ai::ReasoningEvent> {
    static constexpr auto description = describe<ai::ReasoningEvent>(struct_variant("ChatStreamEvent::Reasoning"),
        ArrayForm::Refused, field("text", &ai::ReasoningEvent::text));
};

/// A status or body the failure had none of is written as null.
template <>
struct Record<ai::ErrorEvent> {
    using E = ai::ErrorEvent;
    static constexpr auto description = describe<E>(struct_variant("ChatStreamEvent::Error"), ArrayForm::Refused,
        field("message", &E::message), field("status", &E::status), field("body", &E::body));
};

/// A count the provider gave none of is left out.
template <>
struct Record<ai::UsageEvent> {
    using E = ai::UsageEvent;
    static constexpr auto description = describe<E>(struct_variant("ChatStreamEvent::Usage"), ArrayForm::Refused,
        field("inputTokens", &E::input_tokens, Written::WhenSet),
        field("outputTokens", &E::output_tokens, Written::WhenSet));
};

template <>
struct Record<ai::ToolCallEvent> {
    using E = ai::ToolCallEvent;
    static constexpr auto description = describe<E>(struct_variant("ChatStreamEvent::ToolCall"), ArrayForm::Refused,
        field("toolCallId", &E::tool_call_id), field("toolName", &E::tool_name), field("args", &E::args));
};

// The same keys as ToolCallEvent; only the type word, "inline-tool-call" against "tool-call",
// tells a reader which of the two it got.
template <>
struct Record<ai::InlineToolCallEvent> {
    using E = ai::InlineToolCallEvent;
    static constexpr auto description = describe<E>(struct_variant("ChatStreamEvent::InlineToolCall"),
        ArrayForm::Refused, field("toolCallId", &E::tool_call_id), field("toolName", &E::tool_name),
        field("args", &E::args));
};

template <>
struct Record<ai::ModelEvent> {
    static constexpr auto description = describe<ai::ModelEvent>(struct_variant("ChatStreamEvent::Model"),
        ArrayForm::Refused, field("model", &ai::ModelEvent::model));
};

// No keys of its own, so the message is just {"type":"done"}.
template <>
struct Record<ai::DoneEvent> {
    static constexpr auto description
        = describe<ai::DoneEvent>(struct_variant("ChatStreamEvent::Done"), ArrayForm::Refused);
};

} // namespace quorval::json

namespace quorval::ai {

namespace {

Result<ChatPart> chat_decode_part(Json const& value)
{
    using json::tagged;
    // One row for each ChatPart alternative; a new alternative needs a row here, or no "kind"
    // leads to it. These words use underscores, while the stream's type words use hyphens:
    // "tool_call" comes in, "tool-call" goes out.
    static constexpr std::array<json::TaggedVariant<ChatPart>, 4> kKinds = {
        tagged<ChatPart, TextPart>("text"),
        tagged<ChatPart, ImagePart>("image"),
        tagged<ChatPart, ToolCallPart>("tool_call"),
        tagged<ChatPart, ToolResultPart>("tool_result"),
    };
    return json::decode_internally_tagged(value, "ChatPart", "kind", kKinds);
}

Result<std::vector<ChatPart>> chat_decode_parts(Json const& value)
{
    // An empty array passes and gives a message without parts; null or an object is refused here.
    if (!value.is_array())
        return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<ChatPart> parts;
    parts.reserve(value.size());
    // QV_TRY returns the element's error at once, so one bad part fails the message and the parts
    // read so far are dropped.
    for (auto const& element : value)
        parts.push_back(QV_TRY(chat_decode_part(element)));
    return parts;
}

Result<ChatMessage> chat_decode_message(Json const& value)
{
    using json::field;
    using A = ChatMessage;
    return json::decode_struct<A>(value, "ChatMessage", json::ArrayForm::Allowed, field("role", &A::role),
        field("parts", &A::parts, json::WhenAbsent::Fail, chat_decode_parts));
}

// A chat tool is the program's one tool record, read under the window's key
// "readOnly" (an MCP listing calls the same flag "readOnlyHint").
Result<ChatTool> chat_decode_tool(Json const& value)
{
    using json::field;
    using A = ChatTool;
    return json::decode_struct<A>(value, "ChatTool", json::ArrayForm::Allowed, field("name", &A::name),
        field("description", &A::description), field("inputSchema", &A::input_schema),
        field("readOnly", &A::read_only, json::WhenAbsent::KeepDefault));
}

// Decode is a template argument, so each instantiation is a plain function taking only the value,
// the same form in which field() is given chat_decode_parts. Order is kept, and the first bad
// element fails the list.
template <class T, Result<T> (*Decode)(Json const&)>
Result<std::vector<T>> chat_decode_list(Json const& value)
{
    if (!value.is_array())
        return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (auto const& element : value)
        out.push_back(QV_TRY(Decode(element)));
    return out;
}

// The "type" each stream message opens with.
constexpr std::string_view chat_event_type(DeltaEvent const&) { return "delta"; }
constexpr std::string_view chat_event_type(ReasoningEvent const&) { return "reasoning"; }
constexpr std::string_view chat_event_type(ErrorEvent const&) { return "error"; }
constexpr std::string_view chat_event_type(UsageEvent const&) { return "usage"; }
constexpr std::string_view chat_event_type(ToolCallEvent const&) { return "tool-call"; }
constexpr std::string_view chat_event_type(InlineToolCallEvent const&) { return "inline-tool-call"; }
constexpr std::string_view chat_event_type(ModelEvent const&) { return "model"; }
constexpr std::string_view chat_event_type(DoneEvent const&) { return "done"; }

} // namespace

Result<ChatStartArgs> read_chat_start_args(Json const& value)
{
    using json::field;
    using json::WhenAbsent;
    using A = ChatStartArgs;
    // messages must be present but may be []; fallbackModels and tools may be missing and then
    // stay empty.
    return json::decode_struct<A>(value, "ChatStartArgs", json::ArrayForm::Allowed,
        field("streamId", &A::stream_id), field("provider", &A::provider), field("baseUrl", &A::base_url),
        field("apiKey", &A::api_key), field("model", &A::model),
        field("fallbackModels", &A::fallback_models, WhenAbsent::KeepDefault), field("system", &A::system),
        field("temperature", &A::temperature),
        field("messages", &A::messages, WhenAbsent::Fail, chat_decode_list<ChatMessage, chat_decode_message>),
        field("tools", &A::tools, WhenAbsent::KeepDefault, chat_decode_list<ChatTool, chat_decode_tool>),
        field("rootPath", &A::root_path));
}

namespace {

// Takes the message by value so that it can be emptied after the call. The sink may use it only
// until it returns: one that keeps the message must copy it.
void chat_send(ChatEventSink const& sink, Json message)
{
    sink(message);
    // Emptied before it goes: nlohmann's destructor first moves the members
    // of an object that has any to a stack it allocates, which for a message
    // of a few plain members costs about as much as building it.
    message.clear();
}

} // namespace

void emit_chat_event(ChatEventSink const& sink, ChatStreamEvent const& event)
{
    if (sink)
        chat_send(sink, json::encode(event));
}

// Also taken when a caller passes a plain event struct, even a named one such as the UsageEvent in
// emit_usage_from_json: the conversion to the variant makes a temporary, which binds here. With an
// empty sink the event is left unmoved.
void emit_chat_event(ChatEventSink const& sink, ChatStreamEvent&& event)
{
    if (sink)
        chat_send(sink, json::encode(std::move(event)));
}

} // namespace quorval::ai

namespace quorval::json {

Json Encoder<ai::ChatStreamEvent>::encode(ai::ChatStreamEvent const& event)
{
    // std::visit compiles the lambda for each alternative, so a new event type without a
    // chat_event_type overload does not build.
    return std::visit(
        [](auto const& kind) { return encode_internally_tagged("type", ai::chat_event_type(kind), kind); }, event);
}

Json Encoder<ai::ChatStreamEvent>::encode(ai::ChatStreamEvent&& event)
{
    // Moving the variant makes visit pass the alternative as an rvalue; without that, kind would
    // be an lvalue and its texts would be copied.
    return std::visit(
        [](auto&& kind) {
            // chat_event_type goes by the static type and reads no member, so it does not matter
            // that kind is given up in the same call.
            return encode_internally_tagged("type", ai::chat_event_type(kind), std::forward<decltype(kind)>(kind));
        },
        std::move(event));
}

} // namespace quorval::json
