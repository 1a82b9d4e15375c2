// The `obsidian_export_papers` command: papers written as notes into a
// folder of the user's Obsidian vault, refreshed in place on later runs.
#pragma once

namespace quorval {

class AreaSetup;

void register_obsidian_export_commands(AreaSetup& setup);

} // namespace quorval
