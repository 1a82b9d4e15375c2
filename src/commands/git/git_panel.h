// The git panel's commands, each group registered from its own source file:
// the commands that run git in folders the user picked (exec, pull, clone,
// init, commit, push and the rest), the status subscriptions, and the git
// credentials, SSH keys and trusted host keys.
#pragma once

#include <memory>

namespace quorval {

class AreaSetup;
class GitStatusWatches;

/// The windows' git status subscriptions and the pollers serving them, which
/// the git area keeps.
using StatusWatches = std::shared_ptr<GitStatusWatches>;

void register_git_panel_commands(AreaSetup& setup, StatusWatches watches);
void register_git_status_commands(AreaSetup& setup, StatusWatches watches);
void register_git_credential_commands(AreaSetup& setup);

} // namespace quorval
