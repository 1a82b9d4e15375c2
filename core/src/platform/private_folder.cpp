/*
 * Makes, checks, fills and clears folders that only the current user may enter. A root comes from
 * private_folder_root, a job's folder inside it from make_private_subfolder, its files from
 * create_private_file, and remove_private_subfolder takes both folders back at the end. No state
 * is kept between calls, so the root is checked when it is handed out and again before anything is
 * deleted. make_private_subfolder does not check its root itself and relies on getting one that
 * private_folder_root returned.
 */
#include "platform/private_folder.h"

#include "base/unique_fd.h"
#include "base/uuid.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrivateFolderFailure = "Couldn't create a temporary folder: ";

// Empty when `root` is a folder itself (not a link to one), owned by this
// user and closed to group and others; else the reason.
std::string private_root_fault(fs::path const& root)
{
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0)
        return os_errno_text(errno);
    if (!S_ISDIR(info.st_mode))
        return root.string() + " is not a folder";
    if (info.st_uid != ::getuid())
        return root.string() + " belongs to another user";
    // Any single bit for group or others is enough: 0750 leaves 0050 and is refused, 0700 leaves
    // 0.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return root.string() + " is open to other users";
    return {};
}

} // namespace

fs::path private_folder_location(std::string_view name, EnvLookup const& env)
{
    // An unset, empty, relative, missing or foreign folder falls through to the temporary folder
    // instead of failing.
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        fs::path const dir(*runtime);
        struct stat info {};
        if (dir.is_absolute() && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
            && info.st_uid == ::getuid())
            return dir / name;
    }
    fs::path temp("/tmp");
    if (auto tmpdir = env("TMPDIR"); tmpdir && fs::path(*tmpdir).is_absolute())
        temp = *tmpdir;
    // The uid keeps users apart in a shared folder: "export" for uid 1000 gives /tmp/export-1000.
    return temp / (std::string(name) + "-" + std::to_string(::getuid()));
}

Result<fs::path> private_folder_root(std::string_view name, EnvLookup const& env)
{
    auto const root = private_folder_location(name, env);
    // EEXIST passes because the name may be left from an earlier run; what actually sits there is
    // judged by the check below. Only the last component is made, so a missing parent is an error.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(std::string(kPrivateFolderFailure) + os_errno_text(errno));
    if (auto fault = private_root_fault(root); !fault.empty())
        return std::unexpected(std::string(kPrivateFolderFailure) + fault);
    return root;
}

Result<fs::path> make_private_subfolder(fs::path const& root)
{
    auto const name = random_uuid_v4();
    if (!name)
        return std::unexpected(std::string(kPrivateFolderFailure) + "the system's random source could not be read");
    auto dir = root / *name;
    if (::mkdir(dir.c_str(), 0700) != 0)
        return std::unexpected(std::string(kPrivateFolderFailure) + os_errno_text(errno));
    return dir;
}

Result<void> create_private_file(fs::path const& path, std::string_view bytes)
{
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return std::unexpected(os_errno_text(errno));
    // The umask may have taken more than the group's and others' rights.
    int error = ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
    if (error == 0)
        error = files::write_fully(fd.get(), bytes);
    // Closing happens even after a failed write, but its error counts only when nothing failed
    // earlier, so the first cause is the one reported.
    if (int const closed = fd.close(); error == 0)
        error = closed;
    if (error != 0) {
        ::unlink(path.c_str());
        return std::unexpected(os_errno_text(error));
    }
    return {};
}

void remove_private_subfolder(fs::path const& root, fs::path const& dir)
{
    // This looks at the path as given, because canonical() below would resolve any ".." away.
    for (auto const& part : dir) {
        if (part == "..")
            return;
    }
    if (!private_root_fault(root).empty())
        return;
    std::error_code error;
    auto const real_root = fs::canonical(root, error);
    if (error)
        return;
    auto const real_dir = fs::canonical(dir, error);
    if (error)
        return;
    // Strictly inside: every component of the root, then at least one more.
    auto inside = real_dir.begin();
    // Comparing components, not text, keeps /tmp/export-10001 from counting as inside
    // /tmp/export-1000. A `dir` equal to the root uses up all its components here and is turned
    // away after the loop.
    for (auto const& part : real_root) {
        if (inside == real_dir.end() || *inside != part)
            return;
        ++inside;
    }
    if (inside == real_dir.end())
        return;
    fs::remove_all(real_dir, error);
}

} // namespace quorval::platform
