// The commands through which the window connects to its MCP servers, calls
// their tools and lets them go.
#pragma once

namespace quorval {

class AreaSetup;

/// Binds mcp_client_connect, mcp_client_call and mcp_client_disconnect, keeps
/// the open connections in the area's state and lets every one go at exit
/// (children stopped).
void register_mcp_client_commands(AreaSetup& setup);

} // namespace quorval
