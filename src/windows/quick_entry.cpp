#include "windows/quick_entry.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "shell/shell_config.h"
#include "state/app_state.h"
#include "base/log.h"
#include "shell/facilities.h"
#include "shell/shell.h"
#include "windows/app_windows.h"

namespace quorval {

static constexpr std::string_view kQuickEntryTarget = "orvantis_lib::commands::quick_entry";
static constexpr std::string_view kLabel = "quick-entry";

Result<void> build_quick_entry_window(shell::Shell& app)
{
    WindowConfig config;
    config.label = std::string(kLabel);
    config.url = "quick-entry.html";
    config.title = "Quorval";
    config.width = 640;
    config.height = 580;
    config.resizable = false;
    config.minimizable = false;
    config.maximizable = false;
    config.decorations = false;
    config.shadow = false;
    config.always_on_top = true;
    config.visible_on_all_workspaces = true;
    config.skip_taskbar = true;
    config.visible = false;
    config.transparent = true;
    config.accept_first_mouse = true;
    QV_TRY(build_app_window(app, config, std::nullopt));
    return {};
}

void setup_quick_entry_window(shell::Shell& app)
{
    shell::Capability capability;
    capability.identifier = std::string(kLabel);
    capability.local = true;
    capability.windows = { std::string(kLabel) };
    capability.permissions = { "core:event:default" };
    if (auto granted = app.capabilities().add_capability(std::move(capability)); !granted.has_value())
        log::warn(kQuickEntryTarget, "quick entry: failed to grant its capability: " + granted.error());
    if (auto built = build_quick_entry_window(app); !built.has_value())
        log::warn(kQuickEntryTarget, "quick entry: failed to build window: " + built.error());
}

std::optional<std::string> quick_entry_target(shell::Shell&) { return std::nullopt; }

void toggle_quick_entry(shell::Shell&, AppServices const&) { }

void dismiss_quick_entry(shell::Shell&, AppServices const&) { }

void hide_quick_entry(shell::Shell&, AppServices const&) { }

void raise_main_window(shell::Shell& app, std::string const& label)
{
    auto window = app.window(label);
    if (!window)
        return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

} // namespace quorval
