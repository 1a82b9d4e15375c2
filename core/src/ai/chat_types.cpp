#include "ai/chat_types.h"

#include "base/json_record.h"

#include <array>
#include <type_traits>
#include <utility>

namespace quorval::json {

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

} // namespace quorval::json

namespace quorval::ai {

namespace {

Result<ChatPart> chat_decode_part(Json const& value)
{
    using json::tagged;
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
    if (!value.is_array())
        return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<ChatPart> parts;
    parts.reserve(value.size());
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

template <class... Ts>
struct ChatEventVisitor : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
ChatEventVisitor(Ts...) -> ChatEventVisitor<Ts...>;

Json chat_tagged(std::string_view type)
{
    Json out = Json::object();
    out["type"] = type;
    return out;
}

Json chat_tool_call_json(std::string_view type, std::string const& id, std::string const& name, Json const& args)
{
    auto out = chat_tagged(type);
    out["toolCallId"] = id;
    out["toolName"] = name;
    out["args"] = args;
    return out;
}

} // namespace

Result<ChatStartArgs> read_chat_start_args(Json const& value)
{
    using json::field;
    using json::WhenAbsent;
    using A = ChatStartArgs;
    return json::decode_struct<A>(value, "ChatStartArgs", json::ArrayForm::Allowed,
        field("streamId", &A::stream_id), field("provider", &A::provider), field("baseUrl", &A::base_url),
        field("apiKey", &A::api_key), field("model", &A::model),
        field("fallbackModels", &A::fallback_models, WhenAbsent::KeepDefault), field("system", &A::system),
        field("temperature", &A::temperature),
        field("messages", &A::messages, WhenAbsent::Fail, chat_decode_list<ChatMessage, chat_decode_message>),
        field("tools", &A::tools, WhenAbsent::KeepDefault, chat_decode_list<ChatTool, chat_decode_tool>),
        field("rootPath", &A::root_path));
}

Json chat_event_json(ChatStreamEvent const& event)
{
    return std::visit(
        ChatEventVisitor {
            [](DeltaEvent const& e) {
                auto out = chat_tagged("delta");
                out["text"] = e.text;
                return out;
            },
            [](ReasoningEvent const& e) {
                auto out = chat_tagged("reasoning");
                out["text"] = e.text;
                return out;
            },
            [](ErrorEvent const& e) {
                auto out = chat_tagged("error");
                out["message"] = e.message;
                out["status"] = e.status ? Json(*e.status) : Json(nullptr);
                out["body"] = e.body ? Json(*e.body) : Json(nullptr);
                return out;
            },
            [](UsageEvent const& e) {
                auto out = chat_tagged("usage");
                if (e.input_tokens)
                    out["inputTokens"] = *e.input_tokens;
                if (e.output_tokens)
                    out["outputTokens"] = *e.output_tokens;
                return out;
            },
            [](ToolCallEvent const& e) {
                return chat_tool_call_json("tool-call", e.tool_call_id, e.tool_name, e.args);
            },
            [](InlineToolCallEvent const& e) {
                return chat_tool_call_json("inline-tool-call", e.tool_call_id, e.tool_name, e.args);
            },
            [](ModelEvent const& e) {
                auto out = chat_tagged("model");
                out["model"] = e.model;
                return out;
            },
            [](DoneEvent const&) { return chat_tagged("done"); },
        },
        event);
}

void emit_chat_event(ChatEventSink const& sink, ChatStreamEvent const& event)
{
    if (sink)
        sink(chat_event_json(event));
}

} // namespace quorval::ai
