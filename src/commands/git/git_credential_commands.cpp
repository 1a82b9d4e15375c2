#include "commands/git/git_panel.h"

namespace quorval {

void register_git_credential_commands(Dispatcher&, AppServices const&)
{
}

} // namespace quorval
