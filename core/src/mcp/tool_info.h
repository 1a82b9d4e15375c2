// The description of one tool, as the program passes tools around: the
// window's chat tools, the MCP server's catalogue, outside MCP servers' tool
// lists. Each reader maps its own keys onto it ("readOnly" of a chat tool,
// "readOnlyHint" of an MCP listing); tool lists go back to the window as
// `tool_list_to_json` writes them.
#pragma once

#include "base/error.h"
#include "base/json.h"

// Records below hold JSON values, so the whole type is needed here.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorval::mcp {

struct McpToolInfo {
    std::string name;
    std::string description;
    Json input_schema; // Any JSON value, passed on unchanged.
    bool read_only = false;
};

/// [{"name","description","inputSchema","readOnlyHint"}, …] in list order,
/// every key always present.
[[nodiscard]] Json tool_list_to_json(std::vector<McpToolInfo> const& tools);

/// [{"name","description","inputSchema","annotations":{"readOnlyHint"}}, …]
/// in list order: the tools as the program's MCP endpoints list them.
[[nodiscard]] Json mcp_tool_definitions(std::vector<McpToolInfo> const& tools);

} // namespace quorval::mcp
