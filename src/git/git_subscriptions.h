// What the windows need of the git panel: its status subscriptions per
// window, and the loopback push relay started at set-up.
#pragma once

#include <string>

namespace quorval {

/// Stops every git status subscription registered for the window `label`.
void drop_window_git_subscriptions(std::string const& label);

/// Starts the loopback push relay on the runtime and returns at once.
void start_git_push_relay();

} // namespace quorval
