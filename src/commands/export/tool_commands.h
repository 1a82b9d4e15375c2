// The export tool commands of the front end: the status of Pandoc and Typst,
// the download of the program's own copy (with progress on a channel), its
// cancel, and the removal of the own copy.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_export_tool_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
