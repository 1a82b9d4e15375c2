#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/git/autocommit_parts.h"
#include "commands/git/git_panel.h"
#include "commands/git/panel_trust.h"
#include "commands/git/secret_store.h"
#include "commands/git/universe_git.h"
#include "git/autocommit_loops.h"
#include "git/git_push_relay.h"
#include "git/status_watches.h"
#include "services/app_services.h"

namespace quorval {

void register_git_area(AreaSetup& setup)
{
    auto const& services = setup.services();
    register_secret_store_commands(setup);
    register_universe_git_commands(setup);
    auto watches = setup.state<GitStatusWatches>([&services] {
        return std::make_shared<GitStatusWatches>(*services.runtime, services.git, GitStatusWatches::kPollPeriod,
            trust_inside_open_universes(services.lock_table));
    });
    register_git_panel_commands(setup, watches);
    register_git_status_commands(setup, watches);
    register_git_credential_commands(setup);
    // What one autocommit cycle of a universe does; the loops run it.
    install_autocommit_cycle(services);
    setup.add_session_participant(autocommit_session_part(services));
    // A universe's loop ends with its session; one switched on without a
    // session (its lock and the settings command) ends here, at exit, instead
    // of holding the exit until the runtime gives up waiting for it.
    setup.own("git autocommit loops", [loops = services.autocommit] {
        if (loops)
            loops->stop_all();
    });

    // A window's status subscriptions go with the window and with its page,
    // whose channels they wrote to.
    auto drop_subscriptions = [watches](shell::Shell&, std::string const& label) {
        drop_window_git_subscriptions(*watches, label);
    };
    setup.on_window_destroyed(drop_subscriptions);
    setup.on_page_load(drop_subscriptions);
    setup.on_shell_setup([&setup, git = services.git](shell::Shell&) {
        if (auto relay = start_git_push_relay(git))
            setup.own("git push relay", [owner = std::shared_ptr<GitPushRelay>(std::move(relay))] { owner->stop(); });
    });
}

} // namespace quorval
