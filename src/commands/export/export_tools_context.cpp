#include "commands/export/export_tools_context.h"

#include "platform/app_dirs.h"
#include "services/app_services.h"

namespace quorval {

exporting::ExportToolsContext export_tools_context(AppServices const& services)
{
    return exporting::ExportToolsContext {
        .state = services.export_tools,
        // Read at each call, so the folder follows the environment the
        // program runs in rather than the one it started with.
        .app_data_dir = [] { return platform::AppDirs::current().shell_data_dir(platform::kShellIdentifier); },
        .env = platform::user_environment(),
    };
}

} // namespace quorval
