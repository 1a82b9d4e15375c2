/*
 * Copies each tool record into its listing form, where the read-only flag moves into a nested
 * annotations object.
 */
#include "mcp/tool_info.h"

namespace quorval::mcp {

std::vector<McpToolDefinition> mcp_tool_definitions(std::vector<McpToolInfo> const& tools)
{
    std::vector<McpToolDefinition> definitions;
    definitions.reserve(tools.size());
    for (auto const& tool : tools)
        definitions.push_back({ tool.name, tool.description, tool.input_schema, { tool.read_only } });
    return definitions;
}

} // namespace quorval::mcp
