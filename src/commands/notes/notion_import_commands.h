// The Notion export import command: a tracked task around the import run,
// with the library's title and match indexes it consults.
#pragma once

namespace quorval {

class AreaSetup;

void register_notion_import_commands(AreaSetup& setup);

} // namespace quorval
