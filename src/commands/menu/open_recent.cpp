#include "commands/menu/open_recent.h"

#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "shell/shell.h"

namespace quorval {

std::vector<std::string> open_recent_labels(std::vector<std::string> const& roots)
{
    return roots;
}

Result<void> build_open_recent_menu(shell::Shell&, std::vector<std::string> const&)
{
    return {};
}

void open_recent_rebuild_task(shell::Shell&, AppServices const&) { }

void clear_recent_universes_task(shell::Shell&, AppServices const&) { }

void register_recent_commands(Dispatcher&, AppServices const&) { }

} // namespace quorval
