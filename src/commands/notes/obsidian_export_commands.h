// The `obsidian_export_papers` command: papers written as notes into a
// folder of the user's Obsidian vault, refreshed in place on later runs.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_obsidian_export_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
