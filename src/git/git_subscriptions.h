// What the set-up needs of the git panel: the loopback push relay. The
// windows' status subscriptions live in git/status_watches.h.
#pragma once

#include <string>

namespace quorval {

/// Starts the loopback push relay on the runtime and returns at once.
void start_git_push_relay();

} // namespace quorval
