/*
 * Describes a tray icon with three entries and hands it to the shell, passing back the result of
 * its creation.
 */
#include "menu/tray.h"

#include "state/app_state.h"
#include "shell/facilities.h"
#include "shell/shell.h"

namespace quorval {

static shell::MenuItem tray_entry(std::string id, std::string label)
{
    shell::MenuItem item;
    item.id = std::move(id);
    item.label = std::move(label);
    return item;
}

Result<void> build_tray(shell::Shell& app)
{
    // Registered before the icon is created, so the state stays managed even when creation fails.
    app.manage(std::make_shared<TrayState>());
    shell::TrayIcon icon;
    icon.id = "main";
    icon.tooltip = "Quorval";
    icon.menu = { tray_entry("tray:show", "Show Quorval"), tray_entry("tray:new-window", "New Window"),
        tray_entry("tray:quit", "Quit") };
    return app.tray().create(std::move(icon));
}

} // namespace quorval
