#include "mcp/tool_info.h"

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

} // namespace quorval::mcp
