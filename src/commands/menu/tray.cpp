#include "commands/menu/tray.h"

#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "shell/facilities.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace quorval {

static shell::MenuItem tray_entry(std::string id, std::string label)
{
    shell::MenuItem item;
    item.id = std::move(id);
    item.label = std::move(label);
    return item;
}

Result<void> build_tray(shell::Shell& app, AppServices const&)
{
    app.manage(std::make_shared<TrayState>());
    shell::TrayIcon icon;
    icon.id = "main";
    icon.tooltip = "Quorval";
    icon.menu = { tray_entry("tray:show", "Show Quorval"), tray_entry("tray:quit", "Quit") };
    return app.tray().create(std::move(icon));
}

void on_tray_menu_event(shell::Shell&, AppServices const&, std::string const&) { }

void on_tray_icon_event(shell::Shell&, AppServices const&, TrayIconEvent const&) { }

void register_tray_commands(Dispatcher&, AppServices const&) { }

} // namespace quorval
