// The export tools' context for this program: the export area's resolution
// cache and download registry, the shell's application data folder and the
// process environment.
#pragma once

#include "export/export_tools.h"

namespace quorval {

/// Made afresh for each call, so the environment is the one the program runs
/// in at that moment.
[[nodiscard]] exporting::ExportToolsContext export_tools_context(std::shared_ptr<exporting::ExportToolState> state);

} // namespace quorval
