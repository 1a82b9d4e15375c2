// The autocommit cycle as the application runs it: over the services' git
// state, with the workspace owners and README refreshers of the open
// universes. Start-up installs it in the autocommit registry; the commands
// that run a cycle themselves take it from there.
#pragma once

#include "git/autocommit_cycle.h"

#include <memory>

namespace quorval {

struct AppServices;
namespace workspace {
class SessionParticipant;
}

/// Each call keeps its own table of repository facts: the cycle installed
/// in the registry keeps one for as long as it runs, a command that runs one
/// cycle asks git afresh.
[[nodiscard]] AutocommitCycleParts autocommit_cycle_parts(AppServices const& services);

/// Installs the cycle in `services.autocommit`, so registered loops run it.
void install_autocommit_cycle(AppServices const& services);

/// The part of every universe session that boots the universe's autocommit
/// loop from its settings when the session starts and stops it at close.
[[nodiscard]] std::shared_ptr<workspace::SessionParticipant> autocommit_session_part(AppServices const& services);

} // namespace quorval
