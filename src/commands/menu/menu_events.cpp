#include "commands/menu/menu_events.h"

#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "shell/shell.h"
#include "windows/app_windows.h"

namespace quorval {

void on_menu_event(shell::Shell&, AppServices const&, std::string const&) { }

void emit_menu_action(shell::Shell&, std::string const&, std::optional<std::string>) { }

std::shared_ptr<shell::Window> target_window(shell::Shell& app)
{
    auto label = target_window_label(app);
    return label ? app.window(*label) : nullptr;
}

void register_menu_commands(Dispatcher&, AppServices const&) { }

} // namespace quorval
