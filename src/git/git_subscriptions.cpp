#include "git/git_subscriptions.h"

namespace quorval {

// The git panel is not built yet: no window holds a subscription and there
// is no relay to start.
void drop_window_git_subscriptions(std::string const&) { }

void start_git_push_relay() { }

} // namespace quorval
