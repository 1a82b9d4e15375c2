/*
 * Registers both halves of the MCP commands, the server's first and then the client's.
 */
#include "areas/area_list.h"
#include "areas/area_setup.h"
#include "commands/mcp/mcp_client.h"
#include "commands/mcp/mcp_server.h"

namespace quorval {

void register_mcp_area(AreaSetup& setup)
{
    register_mcp_server_commands(setup);
    register_mcp_client_commands(setup);
}

} // namespace quorval
