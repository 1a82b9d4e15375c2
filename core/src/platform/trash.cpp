#include "platform/trash.h"

#include "base/clock.h"
#include "base/unique_fd.h"
#include "platform/app_dirs.h"

#include <fcntl.h>
#include <stdio.h> // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <fmt/core.h>
#include <utility>

namespace quorval::platform {

namespace fs = std::filesystem;

// More clashes than this in one trash means something is wrong with it.
static constexpr unsigned kMaxNameAttempts = 10000;

namespace {

struct TrashFolder {
    files::UniqueFd files;
    files::UniqueFd info;
    /// The mount's top folder for a trash there, against which the record's
    /// path is relative; empty for the home trash, whose records hold absolute paths.
    fs::path top;
};

} // namespace

TrashOptions TrashOptions::current()
{
    TrashOptions options;
    options.data_home = AppDirs::current().local_data;
    return options;
}

static std::string os_reason(int error_number)
{
    return os_error_text(std::error_code(error_number, std::system_category()));
}

std::string trash_info_escape(std::string_view path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        auto const byte = static_cast<unsigned char>(c);
        bool const plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')
            || byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

static std::string deletion_date(std::chrono::system_clock::time_point when)
{
    return rt::format_local_time(when, "%Y-%m-%dT%H:%M:%S");
}

static files::UniqueFd open_folder_at(int at, char const* name)
{
    return files::UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens (creating it 0700 when missing) the folder `name` inside `at`. It must
// be a real folder, not a link, and belong to this user: a folder someone
// else prepared could hand them what is trashed into it.
static Result<files::UniqueFd> private_folder_at(int at, char const* name)
{
    if (::mkdirat(at, name, 0700) != 0 && errno != EEXIST)
        return std::unexpected(os_reason(errno));
    files::UniqueFd folder = open_folder_at(at, name);
    if (!folder.valid())
        return std::unexpected(os_reason(errno));
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0)
        return std::unexpected(os_reason(errno));
    if (info.st_uid != ::geteuid())
        return std::unexpected(fmt::format("the trash folder \"{}\" belongs to another user", name));
    return folder;
}

static Result<TrashFolder> trash_folder_in(int at, char const* name, fs::path top)
{
    auto trash = QV_TRY(private_folder_at(at, name));
    auto files = QV_TRY(private_folder_at(trash.get(), "files"));
    auto info = QV_TRY(private_folder_at(trash.get(), "info"));
    return TrashFolder { std::move(files), std::move(info), std::move(top) };
}

// The device of `path` or, when it does not exist yet, of its nearest
// existing ancestor: where the folder would be made.
static std::optional<dev_t> device_of_nearest(fs::path path)
{
    for (;;) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0)
            return info.st_dev;
        if (!path.has_relative_path())
            return std::nullopt;
        path = path.parent_path();
    }
}

static Result<TrashFolder> home_trash(fs::path const& data_home)
{
    std::error_code error;
    fs::create_directories(data_home, error);
    if (error)
        return std::unexpected(os_error_text(error));
    files::UniqueFd data(::open(data_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data.valid())
        return std::unexpected(os_reason(errno));
    return trash_folder_in(data.get(), "Trash", {});
}

// The mount point holding `folder`: the highest ancestor still on `device`.
static fs::path mount_top(fs::path folder, dev_t device)
{
    while (folder.has_relative_path()) {
        auto up = folder.parent_path();
        struct stat info {};
        if (::stat(up.c_str(), &info) != 0 || info.st_dev != device)
            break;
        folder = std::move(up);
    }
    return folder;
}

static Result<TrashFolder> top_trash(fs::path const& top)
{
    files::UniqueFd top_folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top_folder.valid())
        return std::unexpected(fmt::format("no trash folder can be made in {}: {}", top.string(), os_reason(errno)));
    std::string const uid = std::to_string(::geteuid());
    // A shared .Trash counts only when it is a real folder with the sticky
    // bit, so users cannot remove or swap each other's trash folders.
    struct stat shared {};
    if (::fstatat(top_folder.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode)
        && (shared.st_mode & S_ISVTX) != 0) {
        files::UniqueFd shared_folder = open_folder_at(top_folder.get(), ".Trash");
        if (shared_folder.valid()) {
            if (auto folder = trash_folder_in(shared_folder.get(), uid.c_str(), top))
                return folder;
        }
    }
    auto own = trash_folder_in(top_folder.get(), (".Trash-" + uid).c_str(), top);
    if (!own)
        return std::unexpected(fmt::format("no trash folder can be made in {}: {}", top.string(), own.error()));
    return own;
}

static Result<TrashFolder> trash_folder_for(fs::path const& folder, dev_t device, TrashOptions const& options)
{
    if (options.data_home) {
        auto const trash = *options.data_home / "Trash";
        if (device_of_nearest(trash) == device)
            return home_trash(*options.data_home);
    }
    return top_trash(mount_top(folder, device));
}

// Writes the record into a file made exclusively; returns 0 or the errno
// (EEXIST: the name is taken).
static int write_record(int info_fd, std::string const& file_name, std::string_view record)
{
    files::UniqueFd file(::openat(info_fd, file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
        return errno;
    while (!record.empty()) {
        ssize_t const written = ::write(file.get(), record.data(), record.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            int const error = written < 0 ? errno : EIO;
            ::unlinkat(info_fd, file_name.c_str(), 0);
            return error;
        }
        record.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Moves without replacing: a name taken in the meantime is reported as EEXIST.
static int rename_no_replace(int from_fd, char const* from, int to_fd, char const* to)
{
    if (::renameat2(from_fd, from, to_fd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without RENAME_NOREPLACE: check, then move.
    struct stat info {};
    if (::fstatat(to_fd, to, &info, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return ::renameat(from_fd, from, to_fd, to) == 0 ? 0 : errno;
}

static bool entry_missing(int folder_fd, std::string const& name)
{
    struct stat info {};
    return ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

Result<void> move_to_trash_at(int folder_fd, std::string const& name, fs::path const& path, TrashOptions const& options)
{
    auto fail = [&](std::string const& reason) -> Result<void> {
        return std::unexpected(fmt::format("could not move {} to the trash: {}", path.string(), reason));
    };
    struct stat item {};
    if (::fstatat(folder_fd, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Result<void> {} : fail(os_reason(errno));

    auto trash = trash_folder_for(path.parent_path(), item.st_dev, options);
    if (!trash)
        return fail(trash.error());
    auto const recorded = trash->top.empty() ? path : path.lexically_relative(trash->top);
    std::string const record = "[Trash Info]\nPath=" + trash_info_escape(recorded.native())
        + "\nDeletionDate=" + deletion_date(options.now()) + "\n";

    // The record claims the name first (created exclusively), so two programs
    // trashing items of the same name at once never share one record.
    for (unsigned attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
        std::string const trash_name = attempt == 1 ? name : name + "." + std::to_string(attempt);
        std::string const record_name = trash_name + ".trashinfo";
        if (int const error = write_record(trash->info.get(), record_name, record)) {
            if (error == EEXIST)
                continue;
            return fail(os_reason(error));
        }
        int const error = rename_no_replace(folder_fd, name.c_str(), trash->files.get(), trash_name.c_str());
        if (error == 0)
            return {};
        ::unlinkat(trash->info.get(), record_name.c_str(), 0);
        if (error == EEXIST || error == ENOTEMPTY)
            continue;
        if (entry_missing(folder_fd, name))
            return {};
        return fail(os_reason(error));
    }
    return fail("every name in the trash is taken");
}

Result<void> move_to_trash(fs::path const& path, TrashOptions const& options)
{
    std::error_code error;
    auto absolute = fs::absolute(path, error).lexically_normal();
    if (error)
        return std::unexpected(fmt::format("could not move {} to the trash: {}", path.string(), os_error_text(error)));
    if (!absolute.has_filename() && absolute.has_relative_path())
        absolute = absolute.parent_path();
    auto const name = absolute.filename().native();
    if (name.empty() || name == "..")
        return std::unexpected(fmt::format("could not move {} to the trash: it names no file", path.string()));
    // The item's record names it by its real folder, not by links on the way there.
    char resolved[PATH_MAX];
    if (::realpath(absolute.parent_path().c_str(), resolved) == nullptr)
        return errno == ENOENT ? Result<void> {}
                               : std::unexpected(fmt::format("could not move {} to the trash: {}", path.string(),
                                     os_reason(errno)));
    files::UniqueFd folder(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return std::unexpected(fmt::format("could not move {} to the trash: {}", path.string(), os_reason(errno)));
    return move_to_trash_at(folder.get(), name, fs::path(resolved) / name, options);
}

Result<void> move_to_trash(fs::path const& path)
{
    return move_to_trash(path, TrashOptions::current());
}

} // namespace quorval::platform
