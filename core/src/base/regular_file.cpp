#include "base/regular_file.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quorval::files {

static IoError open_error(int error_number)
{
    std::error_code code(error_number, std::generic_category());
    return IoError { IoError::Kind::Os, code, code.message() };
}

static std::string not_regular_sentence(std::filesystem::path const& path, mode_t mode)
{
    std::string const quoted = "\"" + path.string() + "\"";
    std::string const tail = " is not a regular file";
    if (S_ISFIFO(mode))
        return "the named pipe " + quoted + tail;
    if (S_ISSOCK(mode))
        return "the socket " + quoted + tail;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "the device " + quoted + tail;
    return quoted + tail;
}

IoResult<RegularFile> open_regular_file_at(int folder_fd, std::filesystem::path const& name, int extra_flags)
{
    // O_NONBLOCK makes open() return at once for a pipe without a writer and
    // for devices that would wait for a carrier; O_NOCTTY keeps a terminal
    // from becoming the process's controlling terminal.
    RegularFile file;
    file.fd = UniqueFd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags));
    if (!file.fd.valid()) {
        int const error = errno;
        // A socket, or a device without its driver, cannot be opened at all;
        // the user is told what the path is rather than the bare errno.
        struct stat info {};
        int const stat_flags = (extra_flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
        if (error == ENXIO && ::fstatat(folder_fd, name.c_str(), &info, stat_flags) == 0 && !S_ISREG(info.st_mode)
            && !S_ISDIR(info.st_mode))
            return std::unexpected(IoError { IoError::Kind::InvalidInput,
                std::make_error_code(std::errc::invalid_argument), not_regular_sentence(name, info.st_mode) });
        return std::unexpected(open_error(error));
    }
    if (::fstat(file.fd.get(), &file.info) != 0)
        return std::unexpected(open_error(errno));
    if (S_ISDIR(file.info.st_mode))
        return std::unexpected(open_error(EISDIR));
    if (!S_ISREG(file.info.st_mode))
        return std::unexpected(IoError { IoError::Kind::InvalidInput, std::make_error_code(std::errc::invalid_argument),
            not_regular_sentence(name, file.info.st_mode) });
    // Reads of a regular file never block, but a caller that hands the
    // descriptor on (to a library, to a child) must get ordinary semantics.
    int const flags = ::fcntl(file.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(open_error(errno));
    return file;
}

IoResult<RegularFile> open_regular_file(std::filesystem::path const& path)
{
    return open_regular_file_at(AT_FDCWD, path, 0);
}

} // namespace quorval::files
