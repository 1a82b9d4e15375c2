#include "git/git_subscriptions.h"

namespace quorval {

// There is no relay to start yet.
void start_git_push_relay() { }

} // namespace quorval
