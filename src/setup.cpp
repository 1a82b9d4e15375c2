/*
 * Brings the application up in a fixed order: menu, the areas' servers, deep links, the areas'
 * pre-window work, then the windows and, if asked for, the caches. A failure in the menu, the
 * areas' pre-window step or the main window ends start-up with that error. Old data that cannot be
 * deleted and extra windows that cannot be rebuilt do not stop it.
 */
#include "setup.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <thread>

#include "app_context.h"
#include "areas/area_setup.h"
#include "state/app_state.h"
#include "base/crash.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/thread_name.h"
#include "command_areas.h"
#include "deep_links.h"
#include "services/app_services.h"
#include "windows/mica.h"
#include "menu/app_menu.h"
#include "platform/app_dirs.h"
#include "windows/quick_entry.h"
#include "shell/facilities.h"
#include "shell/shell.h"
#include "widgets/widget_routes.h"
#include "windows/app_windows.h"

namespace quorval {

static constexpr std::uint32_t kRestoreAll = shell::kStateSize | shell::kStatePosition | shell::kStateMaximized
    | shell::kStateVisible | shell::kStateFullscreen;
// Used for a hidden start: size, position and the rest come back, but the saved visibility must
// not bring the window up.
static constexpr std::uint32_t kRestoreHidden = kRestoreAll & ~shell::kStateVisible;

// Errors are dropped on purpose: a missing directory is the normal case, and a failed removal is
// tried again at the next start.
static void delete_legacy_embeddings_dir(std::filesystem::path const& data_dir)
{
    std::error_code ignored;
    std::filesystem::remove_all(data_dir / "embeddings", ignored);
}

static Result<void> open_main_window(shell::Shell& app)
{
    auto const* record = app.context().window("main");
    if (record == nullptr)
        return std::unexpected(std::string("main window config missing"));
    QV_TRY(build_app_window(app, *record, std::nullopt));
    (void)restore_window_state(app, "main", is_start_hidden(app) ? kRestoreHidden : kRestoreAll);
    return {};
}

// Must run after open_main_window(), which fails when the "main" record is missing; the record is
// used here without a further test.
static void reopen_remembered_windows(shell::Shell& app)
{
    auto const* record = app.context().window("main");
    for (auto const& label : read_window_labels(windows_json_path())) {
        // The main window is already open, and a label that already has a window is not built
        // again.
        if (label == "main" || app.window(label))
            continue;
        // Each remembered window is a copy of the main window's configuration under its own label.
        // One that fails is logged and skipped, so the others still open.
        WindowConfig config = *record;
        config.label = label;
        if (auto built = build_app_window(app, config, std::nullopt); !built.has_value()) {
            log::warn("orvantis_lib", fmt::format("failed to restore window {}: {}", label, built.error()));
            continue;
        }
        (void)restore_window_state(app, label, kRestoreAll);
    }
}

Result<void> app_setup(shell::Shell& app, AreaSetup const& areas, WarmCaches warm)
{
    auto const& services = areas.services();
    // Decided once, before the first window is built, for the whole run.
    (void)mica_active_flag(*services.platform);
    auto menu = QV_TRY(build_app_menu(app));
    QV_TRY(app.menus().set_app_menu(std::move(menu.menu)));
    init_app_menu_state(app, std::move(menu.items), std::move(menu.open_recent_menu), std::move(menu.export_menu));
    auto& runtime = *services.runtime;
    // The areas start their servers and background work once the menu
    // state they may update exists.
    areas.shell_set_up(app);
    // Removing a large tree can take long, so it runs as a blocking task off this thread, with its
    // own copy of the path.
    if (auto data_dir = platform::AppDirs::current().shell_data_dir(app.context().identifier); data_dir.has_value())
        runtime.spawn_blocking([dir = *data_dir] { delete_legacy_embeddings_dir(dir); });
    app.manage(make_widget_route_inbox(services));
    // The listener keeps references to app and areas, so both must outlive it.
    app.listen("deep-link://new-url", [&app, &areas](Json const& payload) { on_deep_link_urls(app, areas, payload); });
    (void)app.deep_links().register_schemes();
    // A link that started the program was taken by the facility before the
    // listener existed; route it once now rather than dropping it.
    if (auto launch_link = app.deep_links().current())
        on_deep_link_urls(app, areas, Json(*launch_link));
    // The tray, analytics and the routines' wake-up, each started by its area.
    QV_TRY(areas.set_up_before_windows(app));
    // The main window comes first and is required; the remembered ones follow from its
    // configuration.
    QV_TRY(open_main_window(app));
    reopen_remembered_windows(app);
    setup_quick_entry_window(app);
    if (warm == WarmCaches::Yes)
        areas.warm_caches(app);
    return {};
}

} // namespace quorval
