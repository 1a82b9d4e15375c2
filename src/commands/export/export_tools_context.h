// The export tools' context for this program: the services' resolution cache
// and download registry, the shell's application data folder and the
// process environment.
#pragma once

#include "export/export_tools.h"

namespace quorval {

struct AppServices;

[[nodiscard]] exporting::ExportToolsContext export_tools_context(AppServices const& services);

} // namespace quorval
