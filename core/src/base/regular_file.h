// Opening a file that came from outside (one the user picked, one named in a
// command, one a sidecar points at) for reading. A plain open() of such a path
// can block for ever: a named pipe without a writer, a terminal or some
// devices wait in open() itself, before any check of what the path is. Every
// reader of an outside file opens it here.
#pragma once

#include "base/atomic_file.h"
#include "base/unique_fd.h"

#include <sys/stat.h>

#include <filesystem>

namespace quorval::files {

/// An open regular file and what fstat said of it when it was opened.
struct RegularFile {
    UniqueFd fd;
    struct stat info {};
};

/// Opens `path` for reading without blocking (O_NONBLOCK, O_NOCTTY,
/// O_CLOEXEC), checks the open file itself with fstat, so a path swapped
/// after the check cannot slip through, and hands it back with O_NONBLOCK
/// cleared. A final link is followed. Errors:
/// - the open's or fstat's own error (kind Os), ENOENT for a missing file;
/// - EISDIR (kind Os) for a folder, as a plain read of a folder reports;
/// - kind InvalidInput for anything else that is not a regular file, with the
///   sentence `the named pipe "<path>" is not a regular file` (or "socket",
///   "device"; `"<path>" is not a regular file` for other kinds).
[[nodiscard]] IoResult<RegularFile> open_regular_file(std::filesystem::path const& path);

/// The same for `name` relative to the open folder `folder_fd` (openat; a
/// walk that confines a path opens its last folder and then the file here).
/// `extra_flags` is or-ed into the open's flags: O_NOFOLLOW refuses a link in
/// the file's place (ELOOP). The sentences name `name` as given.
[[nodiscard]] IoResult<RegularFile> open_regular_file_at(int folder_fd, std::filesystem::path const& name,
    int extra_flags = 0);

} // namespace quorval::files
