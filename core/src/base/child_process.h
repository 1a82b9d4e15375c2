// Starting a helper program (a browser, the desktop's opener) by argument
// list: no shell, so no character of an argument is ever interpreted, and the
// child inherits nothing of this process it should not.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace quorval {

enum class SearchPath : bool { No, Yes };
enum class OwnProcessGroup : bool { No, Yes };

/// Spawn attributes every child of ours starts with: an empty signal mask,
/// default handling of every signal and, with OwnProcessGroup::Yes, a
/// process group of its own. The caller destroys them.
void init_child_spawn_attributes(posix_spawnattr_t& attributes, OwnProcessGroup group);

/// Starts `argv` (the program first): standard streams on the null device,
/// no other descriptor of this process, an empty signal mask and default
/// signal handling. With SearchPath::Yes a program without a "/" is looked up
/// on PATH; with OwnProcessGroup::Yes the child leads a group of its own, so
/// the whole group can be stopped. The error is the system's errno (ENOENT
/// for a program that is not there). The caller reaps the child.
[[nodiscard]] std::expected<pid_t, int> spawn_quiet(std::vector<std::string> argv, SearchPath, OwnProcessGroup);

} // namespace quorval
