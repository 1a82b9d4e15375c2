/*
 * Registers the integration area's shell states, commands and deep links, and a set-up hook that
 * starts its background work. The hook launches the import server when ports are to be opened,
 * then the Word add-in's autostart and the extension folder's update.
 */
#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "base/crash.h"
#include "commands/integration/browser_extension.h"
#include "commands/integration/import_bridge.h"
#include "commands/integration/import_server.h"
#include "commands/integration/word_addin_commands.h"
#include "commands/integration/word_addin_state.h"

#include <system_error>
#include <thread>

namespace quorval {

void register_integration_area(AreaSetup& setup)
{
    (void)setup.shell_state<DeepLinkInbox>();
    (void)setup.shell_state<ExtensionSightings>();
    auto folder_writes = setup.shell_state<ExtensionFolderWrites>();
    (void)setup.shell_state<WordAddin>();
    register_import_bridge_commands(setup);
    add_import_deep_links(setup);
    register_word_addin_commands(setup);
    setup.on_shell_setup([&setup, folder_writes](shell::Shell& app) {
        if (setup.fixed_ports() == FixedPorts::Open || import_server_port_asked()) {
            auto bridge = ImportBridge::spawn(app, setup.services());
            // The closure shares ownership, so the bridge lives at least until its stop can be
            // called.
            setup.own("import bridge", [bridge] { bridge->stop(); });
        }
        spawn_word_addin_autostart(app, setup.services());
        try {
            // A jthread cannot be copied, so the clean-up closure below reaches it through a
            // shared pointer.
            auto update = std::make_shared<std::jthread>([folder_writes] { update_managed_extension_folder(*folder_writes); });
            setup.own("browser extension update", [update] {
                if (update->joinable())
                    update->join();
            });
        } catch (std::system_error const&) {
            QV_PANIC("failed to spawn thread");
        }
    });
}

} // namespace quorval
