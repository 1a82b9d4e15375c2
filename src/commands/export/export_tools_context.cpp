#include "commands/export/export_tools_context.h"

#include "platform/app_dirs.h"

namespace quorval {

exporting::ExportToolsContext export_tools_context(std::shared_ptr<exporting::ExportToolState> state)
{
    return exporting::ExportToolsContext {
        .state = std::move(state),
        // Read at each call, so the folder follows the environment the
        // program runs in rather than the one it started with.
        .app_data_dir = [] { return platform::AppDirs::current().shell_data_dir(platform::kShellIdentifier); },
        .env = platform::user_environment(),
    };
}

} // namespace quorval
