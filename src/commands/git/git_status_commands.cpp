#include "commands/git/git_panel.h"

namespace quorval {

void register_git_status_commands(Dispatcher&, AppServices const&)
{
}

} // namespace quorval
