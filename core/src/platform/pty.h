// Pseudo-terminals: a terminal pair whose controlling side this process keeps
// and a program started on the other side as the leader of a session of its
// own, with the terminal as its controlling terminal. The program is started
// with posix_spawn, never fork(): this process is threaded, and a forked copy
// of it could hang on a lock another thread held at the fork.
#pragma once

#include "base/error.h"
#include "base/unique_fd.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorval::platform {

/// A terminal's size in character cells.
struct PtySize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
};

/// The controlling side (close-on-exec, non-blocking) and the path of the
/// other side, which nothing of this process holds open.
struct PtyPair {
    files::UniqueFd master;
    std::string slave_path;
};

/// Opens a new pseudo-terminal of `size`. The error names the step that failed
/// and the system's reason.
[[nodiscard]] Result<PtyPair> open_pty(PtySize size);

/// What to start on a terminal.
struct PtyCommand {
    /// Looked up on PATH when it holds no "/".
    std::string program;
    /// The arguments after the program.
    std::vector<std::string> args;
    /// The working folder; empty: this process's own.
    std::string cwd;
    /// The whole environment, "NAME=value" entries.
    std::vector<std::string> environment;
};

/// Starts `command` on the other side of `pty`: its own session (so the
/// terminal becomes its controlling terminal and its foreground group is the
/// program's own), the terminal on descriptors 0-2 and no other descriptor,
/// an empty signal mask and default handling of every signal. A working
/// folder that cannot be entered fails the start itself. The error is
/// "Unable to spawn <program>: <reason>". The caller reaps the child.
[[nodiscard]] Result<pid_t> spawn_on_pty(PtyPair const& pty, PtyCommand const& command);

/// Changes the terminal's size; the foreground group is told by SIGWINCH.
[[nodiscard]] Result<void> resize_pty(int master, PtySize size);

/// The terminal's foreground process group, or -1 when there is none.
[[nodiscard]] pid_t pty_foreground_group(int master);

} // namespace quorval::platform
