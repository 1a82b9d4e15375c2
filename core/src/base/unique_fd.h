// A file descriptor closed when its owner goes, for code with many early returns.
#pragma once

#include <cerrno>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace quorval::files {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    /// Closes now and returns the error (0 for none): for a written file a
    /// failed close can be the first sign that the data never arrived.
    int close()
    {
        int const result = ::close(std::exchange(m_fd, -1));
        return result == 0 || errno == EINTR ? 0 : errno;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

/// Writes all of `bytes`, again after a partial write or an interruption.
/// Returns 0, or the errno of the failed write (EIO for one that took
/// nothing).
[[nodiscard]] inline int write_fully(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const done = ::write(fd, bytes.data(), bytes.size());
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return errno;
        if (done == 0)
            return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    return 0;
}

} // namespace quorval::files
