// The document export commands: export_document, and export_stage_dir and
// export_stage_remove, which manage the staging folders the front end fills
// before an export.
#pragma once

#include "commands/export/tool_commands.h"

namespace quorval {

class AreaSetup;

void register_export_document_commands(AreaSetup& setup, ToolState state);

} // namespace quorval
