// The terminal commands `pty_create`, `pty_attach`, `pty_write`, `pty_resize`,
// `pty_kill` and `pty_key_focus`, bound by the system area.
#pragma once

namespace quorval {

class AreaSetup;

/// Keeps the process's terminal sessions (stopped at exit) and binds the
/// commands on them.
void register_terminal_commands(AreaSetup& setup);

} // namespace quorval
