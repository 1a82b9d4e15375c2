// SIGINT and SIGTERM end the program through the same exit path as quitting.
#pragma once

namespace quorval {

namespace shell {
class Shell;
}

/// From now on SIGINT and SIGTERM ask `shell` to exit. The handler only
/// writes to a pipe (libraries may have started threads that receive the
/// signal); a thread of ours reads it and asks for the exit.
void exit_on_signals(shell::Shell& shell);

} // namespace quorval
