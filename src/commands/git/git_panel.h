// The git panel's commands, each group registered from its own source file:
// the commands that run git in folders the user picked (exec, pull, clone,
// init, commit, push and the rest), the status subscriptions, and the git
// credentials, SSH keys and trusted host keys.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_git_panel_commands(Dispatcher& dispatcher, AppServices const& services);
void register_git_status_commands(Dispatcher& dispatcher, AppServices const& services);
void register_git_credential_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
