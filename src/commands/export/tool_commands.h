// The export tool commands of the front end: the status of Pandoc and Typst,
// the download of the program's own copy (with progress on a channel), its
// cancel, and the removal of the own copy.
#pragma once

#include <memory>

namespace quorval::exporting {
class ExportToolState;
}

namespace quorval {

class AreaSetup;

/// The resolution cache and the downloads under way, which the export area keeps.
using ToolState = std::shared_ptr<exporting::ExportToolState>;

void register_export_tool_commands(AreaSetup& setup, ToolState state);

} // namespace quorval
