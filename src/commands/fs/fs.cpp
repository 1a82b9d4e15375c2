#include "commands/fs/fs.h"

#include "areas/area_setup.h"
#include "base/atomic_file.h"
#include "base/path_text.h"
#include "base/regular_file.h"
#include "base/text_encoding.h"
#include "base/unique_fd.h"
#include "commands/fs/fs_watch.h"
#include "dispatch/dispatcher.h"
#include "platform/app_dirs.h"
#include "platform/path_guard.h"
#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace quorval {

namespace fs = std::filesystem;
using platform::FollowFinalLink;

// The guard and the operations meet on one rule: a guarded command checks
// the path that resolve_path gives (links followed, "." and ".." gone) and
// then works on exactly that path, walking it from "/" one component at a
// time with O_NOFOLLOW. The resolved path holds no links, so the walk never
// needs one; a link swapped in after the check makes the walk fail instead
// of leading somewhere the guard never saw. The final step uses the *at
// calls on the folder the walk opened, again without following a link.

namespace {

enum class CreateMissing : bool { No, Yes };

} // namespace

static std::string os_text(int error_number)
{
    return os_error_text(std::error_code(error_number, std::system_category()));
}

// The dispatcher has checked each path against its row's scope (credential
// locations refused); the body works on the path its links lead to, so the
// walk below follows no link of its own.
static fs::path resolved_path_of(std::string const& path, FollowFinalLink follow)
{
    return platform::resolve_path(fs::path(path), follow);
}

// --------------------------------------------------------------------------
// Walking a resolved path

struct OpenedParent {
    files::UniqueFd folder;
    std::string name; // The final component; "." for the root itself.
};

// Opens the folder `folder` (absolute, without links) component by component,
// never following a link, creating missing folders when asked. The error is
// the errno of the step that failed.
static std::expected<files::UniqueFd, int> open_folder_walk(fs::path const& folder, CreateMissing create)
{
    files::UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        return std::unexpected(errno);
    for (auto const& part : folder.relative_path()) {
        if (part.empty())
            continue;
        if (create == CreateMissing::Yes && ::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(errno);
        files::UniqueFd next(::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return std::unexpected(errno);
        current = std::move(next);
    }
    return current;
}

static std::expected<OpenedParent, int> open_parent(fs::path const& resolved, CreateMissing create)
{
    bool const root = !resolved.has_relative_path();
    auto folder = open_folder_walk(root ? resolved : resolved.parent_path(), root ? CreateMissing::No : create);
    if (!folder)
        return std::unexpected(folder.error());
    return OpenedParent { std::move(*folder), root ? std::string(".") : resolved.filename().native() };
}

static Result<OpenedParent> open_parent_or_text(fs::path const& resolved, CreateMissing create)
{
    auto parent = open_parent(resolved, create);
    if (!parent)
        return std::unexpected(os_text(parent.error()));
    return std::move(*parent);
}

// --------------------------------------------------------------------------
// Reading and writing

static Result<std::string> read_whole_file(fs::path const& resolved)
{
    auto parent = QV_TRY(open_parent_or_text(resolved, CreateMissing::No));
    // Without blocking: a pipe swapped in after the dispatcher's check is
    // refused instead of holding the call for ever.
    auto opened = files::open_regular_file_at(parent.folder.get(), parent.name, O_NOFOLLOW);
    if (!opened)
        return std::unexpected(opened.error().text());
    auto const& file = opened->fd;
    auto const& info = opened->info;
    std::string bytes;
    if (info.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t const n = ::read(file.get(), buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return bytes;
        } else if (errno != EINTR) {
            return std::unexpected(os_text(errno));
        }
    }
}

// Replaces the file `name` in `folder` the way atomic_write does (temporary
// file beside it, flushed, renamed over it), keeping the permission bits of
// the file it replaces: a private file must not turn world-readable, nor a
// script lose its execute bit, because the program saved it.
static Result<void> replace_file_at(int folder, std::string const& name, std::string_view bytes)
{
    std::optional<mode_t> kept_mode;
    struct stat existing {};
    if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode))
        kept_mode = existing.st_mode & 0777;

    std::string temp;
    files::UniqueFd file;
    for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
        temp = files::temp_file_name(name, files::next_temp_sequence());
        // Private until the mode is set, so the new content never shows with wider rights.
        file = files::UniqueFd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
            kept_mode ? 0600 : 0666));
        if (!file.valid() && errno != EEXIST)
            return std::unexpected(os_text(errno));
    }
    if (!file.valid())
        return std::unexpected(os_text(EEXIST));
    auto fail = [&](int error) -> Result<void> {
        if (file.valid())
            file.close();
        ::unlinkat(folder, temp.c_str(), 0);
        return std::unexpected(os_text(error));
    };
    if (kept_mode && ::fchmod(file.get(), *kept_mode) != 0)
        return fail(errno);
    while (!bytes.empty()) {
        ssize_t const written = ::write(file.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return fail(written < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    while (::fsync(file.get()) != 0) {
        if (errno != EINTR)
            return fail(errno);
    }
    if (int const error = file.close())
        return fail(error);
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
        return fail(errno);
    // The rename is durable once the folder entry is on disk; some file
    // systems refuse to flush a folder, and the file is in place either way.
    files::UniqueFd flushable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (flushable.valid())
        (void)::fsync(flushable.get());
    return {};
}

static Result<void> write_file(FileWatches& watches, std::string const& path, std::string_view bytes)
{
    auto const target = resolved_path_of(path, FollowFinalLink::Yes);
    auto parent = QV_TRY(open_parent_or_text(target, CreateMissing::Yes));
    QV_TRY(replace_file_at(parent.folder.get(), parent.name, bytes));
    // The watches of the file must not report the program's own write back.
    watches.record_own_write(fs::path(path));
    return {};
}

// Creates a folder and its missing ancestors; an existing folder is success,
// anything else in its place fails with the error of the attempt to make it.
static Result<void> create_dir_all(fs::path const& folder)
{
    if (folder.empty())
        return {};
    if (::mkdir(folder.c_str(), 0777) == 0)
        return {};
    int error = errno;
    if (error == ENOENT && folder.has_relative_path() && folder.parent_path() != folder) {
        QV_TRY(create_dir_all(folder.parent_path()));
        if (::mkdir(folder.c_str(), 0777) == 0)
            return {};
        error = errno;
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return {};
    return std::unexpected(os_text(error));
}

static Result<void> create_parent_of(fs::path const& path)
{
    return create_dir_all(path.parent_path());
}

static bool path_exists(fs::path const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

static Reply already_exists(std::string const& path)
{
    return std::unexpected(Json("Already exists: " + path));
}

// --------------------------------------------------------------------------
// Commands

static Reply fs_read_text(CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("filePath"));
    auto const target = resolved_path_of(path, FollowFinalLink::Yes);
    auto const bytes = QV_TRY(read_whole_file(target));
    return Json(text::decode_text_file(bytes));
}

static Reply fs_read_binary(CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("filePath"));
    auto const target = resolved_path_of(path, FollowFinalLink::Yes);
    auto const bytes = QV_TRY(read_whole_file(target));
    // A binary value: the shell answers it as raw bytes, not as JSON.
    return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

static Reply fs_write_text(FileWatches& watches, CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("filePath"));
    auto const contents = QV_TRY(call.arg<std::string>("contents"));
    QV_TRY(write_file(watches, path, contents));
    return Json(nullptr);
}

static Reply fs_write_binary(FileWatches& watches, CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("filePath"));
    auto const data = QV_TRY(call.arg<std::vector<std::uint8_t>>("data"));
    QV_TRY(write_file(watches, path, std::string_view(reinterpret_cast<char const*>(data.data()), data.size())));
    return Json(nullptr);
}

static Reply fs_exists(CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("filePath"));
    return Json(path_exists(path));
}

static Reply fs_create_file(CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("filePath"));
    QV_TRY(create_parent_of(path));
    files::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file.valid())
        return std::unexpected(Json(os_text(errno)));
    return Json(nullptr);
}

static Reply fs_create_dir(CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("dirPath"));
    if (path_exists(path))
        return already_exists(path);
    QV_TRY(create_dir_all(path));
    return Json(nullptr);
}

static Reply fs_ensure_dir(CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("dirPath"));
    QV_TRY(create_dir_all(path));
    return Json(nullptr);
}

static Reply fs_rename(CommandCall& call)
{
    auto const old_path = QV_TRY(call.arg<std::string>("oldPath"));
    auto const new_path = QV_TRY(call.arg<std::string>("newPath"));
    auto const old_resolved = resolved_path_of(old_path, FollowFinalLink::No);
    auto const new_resolved = resolved_path_of(new_path, FollowFinalLink::No);
    if (path_exists(new_path))
        return already_exists(new_path);
    auto from = QV_TRY(open_parent_or_text(old_resolved, CreateMissing::No));
    auto to = QV_TRY(open_parent_or_text(new_resolved, CreateMissing::No));
    if (::renameat(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str()) != 0)
        return std::unexpected(Json(os_text(errno)));
    return Json(nullptr);
}

static Reply fs_trash(CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("targetPath"));
    auto const target = resolved_path_of(path, FollowFinalLink::No);
    auto parent = open_parent(target, CreateMissing::No);
    if (!parent) {
        // A folder that is not there holds nothing to trash.
        if (parent.error() == ENOENT)
            return Json(nullptr);
        return std::unexpected(Json("Error during a `trash` operation: could not move " + target.string()
            + " to the trash: " + os_text(parent.error())));
    }
    auto trashed = platform::move_to_trash_at(parent->folder.get(), parent->name, target,
        platform::TrashOptions::current());
    if (!trashed)
        return std::unexpected(Json("Error during a `trash` operation: " + trashed.error()));
    return Json(nullptr);
}

void register_fs_commands(AreaSetup& setup, std::shared_ptr<FileWatches> watches)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::fs_read_text, fs_read_text);
    dispatcher.set_handler(CommandId::fs_read_binary, fs_read_binary);
    dispatcher.set_handler(CommandId::fs_write_text, [watches](CommandCall& call) { return fs_write_text(*watches, call); });
    dispatcher.set_handler(
        CommandId::fs_write_binary, [watches](CommandCall& call) { return fs_write_binary(*watches, call); });
    dispatcher.set_handler(CommandId::fs_exists, fs_exists);
    dispatcher.set_handler(CommandId::fs_create_file, fs_create_file);
    dispatcher.set_handler(CommandId::fs_create_dir, fs_create_dir);
    dispatcher.set_handler(CommandId::fs_ensure_dir, fs_ensure_dir);
    dispatcher.set_handler(CommandId::fs_rename, fs_rename);
    dispatcher.set_handler(CommandId::fs_trash, fs_trash);
    register_fs_tree_commands(setup);
}

} // namespace quorval
