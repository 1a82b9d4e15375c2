/*
 * Resolves a path below a folder one name at a time, each against an already open directory, and
 * then opens or deletes what the last name refers to. Both operations share one walk that stops at
 * the parent, so the last component is left to the call that acts on it. The lexical containment
 * test is separate: it compares names without touching the disk, and so says nothing about links.
 */
#include "library/confined_file.h"

#include <fmt/core.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval::library {

namespace fs = std::filesystem;

std::optional<fs::path> path_inside(fs::path const& file, fs::path const& folder)
{
    auto const normal_file = file.lexically_normal();
    auto const normal_folder = folder.lexically_normal();
    if (normal_file.is_absolute() != normal_folder.is_absolute())
        return std::nullopt;
    auto f = normal_file.begin();
    // Comparing whole components matters: "/u/p" against "/u/p/a.pdf" leaves "a.pdf", while
    // "/u/pq/a.pdf" fails at "pq", where a plain string prefix test would accept it.
    for (auto const& part : normal_folder) {
        if (part.empty())
            continue; // The empty last component of a folder path ending in "/".
        if (f == normal_file.end() || *f != part)
            return std::nullopt;
        ++f;
    }
    fs::path rest;
    for (; f != normal_file.end(); ++f) {
        if (!f->empty())
            rest /= *f;
    }
    // After normalisation ".." can remain only at the front of a relative path: folder ".." and
    // file "../../x" leave "../x", which climbs out.
    if (rest.empty() || *rest.begin() == "..")
        return std::nullopt;
    return rest;
}

namespace {

struct WalkedParent {
    files::UniqueFd folder;
    std::string name;
};

} // namespace

// Opens every folder on the way to the last component of `relative` without
// following a link, and hands back that folder with the last name.
static Result<WalkedParent> walk_to_parent(fs::path const& folder, fs::path const& relative)
{
    std::vector<std::string> parts;
    for (auto const& part : relative) {
        auto const text = part.native();
        if (text.empty() || text == ".")
            continue;
        // O_NOFOLLOW does not stop "..", so it is refused here. A NUL would end the name early in
        // c_str() and reach a different entry.
        if (text == ".." || text.find('\0') != std::string::npos || part.has_root_directory())
            return std::unexpected(os_errno_text(EINVAL));
        parts.push_back(text);
    }
    if (parts.empty() || relative.is_absolute() || folder.native().find('\0') != std::string::npos)
        return std::unexpected(os_errno_text(EINVAL));

    files::UniqueFd current(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        return std::unexpected(os_errno_text(errno));
    // Stops before the last name: "a/b/c.pdf" opens a, then b. A single name skips the loop and
    // the folder itself is the parent.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // O_NOFOLLOW guards only the last component of a path, hence one name per call.
        // O_DIRECTORY is needed too, since O_PATH with O_NOFOLLOW alone would open a link itself.
        files::UniqueFd next(::openat(current.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return std::unexpected(os_errno_text(errno));
        current = std::move(next);
    }
    return WalkedParent { std::move(current), std::move(parts.back()) };
}

Result<files::UniqueFd> open_confined_file(fs::path const& folder, fs::path const& relative)
{
    auto parent = QV_TRY(walk_to_parent(folder, relative));
    // O_NONBLOCK: a FIFO planted in the folder must not hold the thread.
    files::UniqueFd file(
        ::openat(parent.folder.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        return std::unexpected(os_errno_text(errno));
    // The type is read from the open descriptor, so it describes the very file returned even if
    // the name is replaced meanwhile.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(os_errno_text(errno));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(os_errno_text(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    return file;
}

Result<void> remove_confined_file(fs::path const& folder, fs::path const& relative)
{
    auto parent = QV_TRY(walk_to_parent(folder, relative));
    // Without AT_REMOVEDIR a folder is refused (EISDIR) and a link is removed
    // as the link.
    if (::unlinkat(parent.folder.get(), parent.name.c_str(), 0) != 0)
        return std::unexpected(os_errno_text(errno));
    return {};
}

Result<std::string> read_open_file(files::UniqueFd const& file, std::uint64_t max_bytes)
{
    // Reading starts at the descriptor's current offset, so a second call on the same one does not
    // start over.
    std::string bytes;
    struct stat info {};
    // The size is only an early refusal and a reservation hint; when fstat fails or reports zero,
    // the loop below still reads and enforces the limit.
    if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
        if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
            return std::unexpected(fmt::format("file is larger than {} bytes", max_bytes));
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[64 * 1024];
    for (;;) {
        ssize_t const n = ::read(file.get(), buffer, sizeof buffer);
        if (n > 0) {
            // The file may grow after fstat; the limit holds for what is read.
            if (bytes.size() + static_cast<std::size_t>(n) > max_bytes)
                return std::unexpected(fmt::format("file is larger than {} bytes", max_bytes));
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return bytes;
        } else if (errno != EINTR) {
            return std::unexpected(os_errno_text(errno));
        }
    }
}

} // namespace quorval::library
