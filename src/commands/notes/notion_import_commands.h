// The Notion export import command: a tracked task around the import run,
// with the library's title and match indexes it consults.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_notion_import_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
