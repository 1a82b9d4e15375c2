#include "base/read_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorval::files {

static IoError read_error(int error_number)
{
    std::error_code code(error_number, std::generic_category());
    return IoError { IoError::Kind::Os, code, code.message() };
}

std::expected<std::string, int> read_all(int fd)
{
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            return text;
        else if (errno != EINTR)
            return std::unexpected(errno);
    }
}

IoResult<std::optional<std::string>> read_file(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<std::string> {};
        return std::unexpected(read_error(errno));
    }
    std::string text;
    struct stat info = {};
    int error = 0;
    if (::fstat(fd, &info) != 0) {
        error = errno;
    } else if (S_ISDIR(info.st_mode)) {
        error = EISDIR;
    } else if (auto read = read_all(fd); read.has_value()) {
        text = std::move(*read);
    } else {
        error = read.error();
    }
    ::close(fd);
    if (error != 0)
        return std::unexpected(read_error(error));
    return std::optional<std::string>(std::move(text));
}

} // namespace quorval::files
