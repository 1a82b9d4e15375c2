/*
 * Connects the autocommit loops to the application's services. A session participant boots a
 * universe's loop on join and stops it on leave, with the session's root as the key for both. The
 * cycle the loops run is built from hooks that look up the workspace owner by root each time they
 * are called. A service that is absent leaves its hook unset.
 */
#include "commands/git/autocommit_parts.h"

#include "git/autocommit_loops.h"
#include "git/repo_facts.h"
#include "platform/credential_store.h"
#include "services/app_services.h"
#include "universe/readme_refresher.h"
#include "workspace/actor_table.h"
#include "workspace/universe_session.h"

namespace quorval {

namespace {

// A universe's autocommit loop runs while its session is open, as its
// settings ask.
class AutocommitPart final : public workspace::SessionParticipant {
public:
    AutocommitPart(std::shared_ptr<AutocommitLoops> loops, std::shared_ptr<platform::CredentialStore> credentials)
        : m_loops(std::move(loops))
        , m_credentials(std::move(credentials))
    {
    }
    std::string_view name() const override { return "git autocommit loop"; }
    workspace::SessionStage stage() const override { return workspace::SessionStage::Loop; }
    void join(workspace::UniverseSession const& session) override
    {
        // `m_credentials` is dereferenced here, so the services must hold a credential store
        // before a session joins.
        m_loops->boot_from_settings(session.app(), *m_credentials, session.root());
    }
    void leave(workspace::UniverseSession const& session) override { m_loops->stop(session.root()); }

private:
    std::shared_ptr<AutocommitLoops> m_loops;
    std::shared_ptr<platform::CredentialStore> m_credentials;
};

} // namespace

std::shared_ptr<workspace::SessionParticipant> autocommit_session_part(AppServices const& services)
{
    return std::make_shared<AutocommitPart>(services.autocommit, services.credentials);
}

AutocommitCycleParts autocommit_cycle_parts(AppServices const& services)
{
    AutocommitCycleHooks hooks;
    // The owners' answers are not looked at: an owner that has gone away
    // has nothing left to write or read.
    if (auto actors = services.actors) {
        // Captures the actor table and not a queue: the owner of a root may come and go between
        // cycles, and a root without one is skipped.
        hooks.flush_workspace = [actors](std::string const& root) {
            if (auto queue = workspace::find_workspace_actor(*actors, root))
                (void)workspace::workspace_state_flush(*queue);
        };
        hooks.reload_workspace = [actors](std::string const& root) {
            if (auto queue = workspace::find_workspace_actor(*actors, root))
                (void)workspace::workspace_state_reload(*queue);
        };
    }
    if (auto refreshers = services.readme_refreshers)
        hooks.refresh_readme = [refreshers](std::string const& root) { refreshers->refresh_now(root); };
    // The hooks share ownership of the tables they use, so the returned parts do not depend on
    // `services` staying alive.
    return AutocommitCycleParts { .git = services.git,
        .clock = services.clock,
        .hooks = std::move(hooks),
        .facts = std::make_shared<git::RepoFactsTable>() };
}

void install_autocommit_cycle(AppServices const& services)
{
    // Without a registry there is nowhere to install the cycle, and without git nothing for it to
    // run on.
    if (!services.autocommit || !services.git)
        return;
    // The parts hold the git state, clock and tables, never the registry:
    // the registry holds the cycle.
    services.autocommit->set_cycle([parts = autocommit_cycle_parts(services)](shell::Shell& app,
                                       AutocommitLoops& loops, std::string const& root,
                                       universe::GitAutocommitSettings const& section) {
        // `parts` was built once, at installation, so successive cycles share one table of
        // repository facts.
        run_autocommit_cycle(parts, app, loops, root, section);
    });
}

} // namespace quorval
