#include "base/read_file.h"

#include "base/regular_file.h"

#include <cerrno>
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
    auto file = open_regular_file(path);
    if (!file) {
        if (file.error().kind == IoError::Kind::Os && file.error().code.value() == ENOENT)
            return std::optional<std::string> {};
        return std::unexpected(std::move(file).error());
    }
    auto text = read_all(file->fd.get());
    if (!text)
        return std::unexpected(read_error(text.error()));
    return std::optional<std::string>(std::move(*text));
}

} // namespace quorval::files
