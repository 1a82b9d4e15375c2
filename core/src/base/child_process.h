// Starting a helper program (a browser, the desktop's opener) by argument
// list: no shell, so no character of an argument is ever interpreted, and the
// child inherits nothing of this process it should not.
#pragma once

#include "base/unique_fd.h"

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>

#include <expected>
#include <filesystem>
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

/// Both ends of a pipe, closed on exec, so only the child a spawn hands an end
/// to gets it.
struct ChildPipe {
    files::UniqueFd read;
    files::UniqueFd write;
};

/// A new pipe; the error is the system's errno.
[[nodiscard]] std::expected<ChildPipe, int> make_child_pipe();

/// The descriptors a child's standard streams are joined to; a negative
/// `input` gives it the null device instead.
struct ChildStreams {
    int input = -1;
    int output = -1;
    int error = -1;
};

/// Starts `program` with `argv` and `environment` ("NAME=value" entries), its
/// standard streams on `streams`, no other descriptor of this process, in
/// `working_dir` when it is not empty, leading a process group of its own,
/// with an empty signal mask and default signal handling. A program written
/// a moment ago can still be open for writing in a child another thread is
/// just starting ("Text file busy" until that child's exec): that start is
/// tried again for a while. The error is the system's errno. The caller reaps
/// the child. With EndWithParent::Yes the kernel kills the child (SIGKILL)
/// when the thread that started it ends, which a crash or a SIGKILL of this
/// process does: for a program that would otherwise run on unattended.
enum class EndWithParent : bool { No, Yes };
[[nodiscard]] std::expected<pid_t, int> spawn_with_streams(std::string const& program, std::vector<std::string> argv,
    std::vector<std::string> environment, ChildStreams streams, std::filesystem::path const& working_dir,
    EndWithParent end = EndWithParent::No);

/// write(2) to a child's input without letting a closed pipe raise SIGPIPE,
/// which would end this whole program: EPIPE comes back as an error instead.
[[nodiscard]] ssize_t write_without_sigpipe(int fd, char const* data, std::size_t size);

/// Puts `fd` into non-blocking mode; a descriptor that refuses stays as it was.
void set_nonblocking(int fd);

/// Kills the whole process group `pid` leads and reaps its leader, so
/// nothing the child started outlives it.
void kill_group_and_reap(pid_t pid);

} // namespace quorval
