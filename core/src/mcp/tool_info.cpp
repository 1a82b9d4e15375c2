#include "mcp/tool_info.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace quorval::mcp {

Json tool_list_to_json(std::vector<McpToolInfo> const& tools)
{
    Json out = Json::array();
    for (auto const& tool : tools) {
        Json entry = Json::object();
        entry["name"] = tool.name;
        entry["description"] = tool.description;
        entry["inputSchema"] = tool.input_schema;
        entry["readOnlyHint"] = tool.read_only;
        out.push_back(std::move(entry));
    }
    return out;
}

Json mcp_tool_definitions(std::vector<McpToolInfo> const& tools)
{
    Json definitions = Json::array();
    for (auto const& tool : tools) {
        Json annotations = Json::object();
        annotations["readOnlyHint"] = tool.read_only;
        Json definition = Json::object();
        definition["name"] = tool.name;
        definition["description"] = tool.description;
        definition["inputSchema"] = tool.input_schema;
        definition["annotations"] = std::move(annotations);
        definitions.push_back(std::move(definition));
    }
    return definitions;
}

} // namespace quorval::mcp
