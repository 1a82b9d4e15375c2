// The description of one tool, as the program passes tools around: the
// window's chat tools, the MCP server's catalogue, outside MCP servers' tool
// lists. Each reader maps its own keys onto it ("readOnly" of a chat tool,
// "readOnlyHint" of an MCP listing); tool lists go back to the window as the
// record below writes them, and to agents as the program's MCP endpoints
// list them, with what a tool call gives back.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"

// Records below hold JSON values, so the whole type is needed here.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorval::mcp {

struct McpToolInfo {
    std::string name;
    std::string description;
    Json input_schema; // Any JSON value, passed on unchanged.
    bool read_only = false;
};

struct McpToolAnnotations {
    bool read_only_hint = false;
};

/// A tool as the program's MCP endpoints list it.
struct McpToolDefinition {
    std::string name;
    std::string description;
    Json input_schema;
    McpToolAnnotations annotations;
};

/// The tools as the program's MCP endpoints list them, in list order.
[[nodiscard]] std::vector<McpToolDefinition> mcp_tool_definitions(std::vector<McpToolInfo> const& tools);

/// The result of a tools/list.
struct McpToolListResult {
    std::vector<McpToolDefinition> tools;
};

/// One block of a tool result: "text" with its `text`, or "image" with its
/// `data` and `mimeType`. The members are any JSON, copied as the window's
/// block held them.
struct McpContentBlock {
    std::string type;
    std::optional<Json> text;
    std::optional<Json> data;
    std::optional<Json> mime_type;
};

/// The result of a tools/call.
struct McpToolResult {
    std::vector<McpContentBlock> content;
    bool is_error = false;
};

} // namespace quorval::mcp

namespace quorval::json {

/// An entry of a tool list the window reads: every key always present.
template <>
struct Record<mcp::McpToolInfo> {
    using S = mcp::McpToolInfo;
    static constexpr auto description = describe<S>("McpToolInfo", ArrayForm::Refused, field("name", &S::name),
        field("description", &S::description), field("inputSchema", &S::input_schema),
        field("readOnlyHint", &S::read_only));
};

template <>
struct Record<mcp::McpToolAnnotations> {
    static constexpr auto description = describe<mcp::McpToolAnnotations>("McpToolAnnotations", ArrayForm::Refused,
        field("readOnlyHint", &mcp::McpToolAnnotations::read_only_hint));
};

template <>
struct Record<mcp::McpToolDefinition> {
    using S = mcp::McpToolDefinition;
    static constexpr auto description = describe<S>("McpToolDefinition", ArrayForm::Refused,
        field("name", &S::name), field("description", &S::description), field("inputSchema", &S::input_schema),
        field("annotations", &S::annotations));
};

template <>
struct Record<mcp::McpToolListResult> {
    static constexpr auto description = describe<mcp::McpToolListResult>("McpToolListResult", ArrayForm::Refused,
        field("tools", &mcp::McpToolListResult::tools));
};

/// A block writes the members of its type only.
template <>
struct Record<mcp::McpContentBlock> {
    using S = mcp::McpContentBlock;
    static constexpr auto description = describe<S>("McpContentBlock", ArrayForm::Refused, field("type", &S::type),
        field("text", &S::text, Written::WhenSet), field("data", &S::data, Written::WhenSet),
        field("mimeType", &S::mime_type, Written::WhenSet));
};

template <>
struct Record<mcp::McpToolResult> {
    static constexpr auto description = describe<mcp::McpToolResult>("McpToolResult", ArrayForm::Refused,
        field("content", &mcp::McpToolResult::content), field("isError", &mcp::McpToolResult::is_error));
};

} // namespace quorval::json
