// A program with its application menu built, installed and refreshed as at
// start-up, on the in-memory shell, with windows a test opens and focuses.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "app_context.h"
#include "commands/menu/zoom_commands.h"
#include "menu/app_menu.h"
#include "shell/shell_config.h"
#include "state/app_state.h"
#include "support/temp_home.h"
#include "tests/support/command_fixture.h"
#include "windows/app_windows.h"

namespace quorval::test {

class MenuFixture : public CommandFixture {
protected:
    MenuFixture()
    {
        app.manage(std::make_shared<LastFocusedWindow>());
        app.manage(std::make_shared<AppMenuState>());
        app.manage(std::make_shared<TrayState>());
        app.manage(std::make_shared<FreshWindows>());
        app.manage(std::make_shared<AppZoom>());
        EXPECT_TRUE(app.build(make_app_context()).has_value());
        bind(make_test_services(runtime));
        app.adopt_loop_thread();
        auto menu = build_app_menu(app);
        EXPECT_TRUE(menu.has_value());
        EXPECT_TRUE(app.menus().set_app_menu(menu->menu).has_value());
        init_app_menu_state(app, std::move(menu->items), menu->open_recent_menu, menu->export_menu);
    }

    shell::MemoryWindow& open(std::string const& label)
    {
        WindowConfig config = *app.context().window("main");
        config.label = label;
        auto built = app.build_window(config, {});
        EXPECT_TRUE(built.has_value());
        return static_cast<shell::MemoryWindow&>(**built);
    }

    /// Gives `label` the focus alone, remembers it as the window events hear
    /// of, and refreshes as the focus hook does.
    void focus(std::string const& label)
    {
        for (auto const& other : app.window_labels())
            app.memory_window(other)->set_focused(other == label);
        {
            auto& last = app.state<LastFocusedWindow>();
            std::lock_guard lock(last.mutex);
            last.label = label;
        }
        refresh_app_menu(app);
    }

    /// Calls a command from the page of window `label`.
    std::pair<bool, Json> call_from(std::string const& label, std::string const& command, Json args)
    {
        auto result = app.invoke(label, command, std::move(args));
        EXPECT_TRUE(result.wait_for(std::chrono::seconds(20))) << command << " did not answer";
        return { result.ok(), result.value() };
    }

    /// The installed item `id`, as the native menu holds it now.
    shell::MenuItem installed(std::string const& id)
    {
        auto menu = app.menus().installed_menu();
        EXPECT_TRUE(menu.has_value());
        auto* item = shell::find_menu_item(*menu, id);
        EXPECT_NE(item, nullptr) << id;
        return item ? *item : shell::MenuItem {};
    }

    std::vector<std::string> menu_calls() { return app.facilities().menu_calls(); }

    TempHome home;
};

} // namespace quorval::test
