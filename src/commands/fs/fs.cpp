#include "commands/fs/fs.h"

#include "base/atomic_file.h"
#include "base/path_text.h"
#include "base/text_encoding.h"
#include "base/unique_fd.h"
#include "commands/fs/fs_watch.h"
#include "dispatch/dispatcher.h"
#include "platform/app_dirs.h"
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

// The guard and the operations meet on one rule: a guarded command checks
// the path that resolve_path gives (links followed, "." and ".." gone) and
// then works on exactly that path, walking it from "/" one component at a
// time with O_NOFOLLOW. The resolved path holds no links, so the walk never
// needs one; a link swapped in after the check makes the walk fail instead
// of leading somewhere the guard never saw. The final step uses the *at
// calls on the folder the walk opened, again without following a link.

namespace {

/// One credential location: a folder or file, or with `tail` a pattern
/// below a folder in which "*" stands for any one name (a browser profile).
struct ProtectedLocation {
    fs::path base;
    std::vector<std::string_view> tail;
};

enum class CreateMissing : bool { No, Yes };

} // namespace

// Links followed in one resolution before it gives up, as the kernel does.
static constexpr int kMaxLinkHops = 40;

static std::string os_text(int error_number)
{
    return os_error_text(std::error_code(error_number, std::system_category()));
}

// --------------------------------------------------------------------------
// Resolution

static fs::path join_components(std::vector<std::string> const& components)
{
    fs::path out = "/";
    for (auto const& component : components)
        out /= component;
    return out;
}

fs::path resolve_path(fs::path const& path, FollowFinalLink follow)
{
    fs::path absolute = path;
    if (!absolute.is_absolute()) {
        std::error_code ignored;
        absolute = fs::current_path(ignored) / path;
    }
    std::deque<std::string> pending;
    for (auto const& part : absolute.relative_path())
        pending.push_back(part.native());

    std::vector<std::string> done;
    std::size_t existing = 0; // How many of `done` exist; the rest lie below a missing folder.
    int hops = 0;
    while (!pending.empty()) {
        std::string component = std::move(pending.front());
        pending.pop_front();
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            if (!done.empty())
                done.pop_back();
            existing = std::min(existing, done.size());
            continue;
        }
        if (done.size() > existing) {
            done.push_back(std::move(component));
            continue;
        }
        auto const candidate = join_components(done) / component;
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) != 0) {
            done.push_back(std::move(component));
            continue;
        }
        bool const last = pending.empty();
        if (S_ISLNK(info.st_mode) && (!last || follow == FollowFinalLink::Yes) && hops < kMaxLinkHops) {
            std::string target(PATH_MAX, '\0');
            ssize_t const length = ::readlink(candidate.c_str(), target.data(), target.size());
            if (length > 0) {
                ++hops;
                target.resize(static_cast<std::size_t>(length));
                fs::path const target_path = target;
                if (target_path.is_absolute()) {
                    done.clear();
                    existing = 0;
                }
                std::vector<std::string> parts;
                for (auto const& part : target_path.relative_path())
                    parts.push_back(part.native());
                pending.insert(pending.begin(), parts.begin(), parts.end());
                continue;
            }
        }
        done.push_back(std::move(component));
        // A link left unresolved (the final one, or past the hop limit) is not
        // a folder to walk through, so what follows it is lexical.
        if (!S_ISLNK(info.st_mode))
            existing = done.size();
    }
    return join_components(done);
}

// --------------------------------------------------------------------------
// The guard

static std::optional<fs::path> absolute_variable(EnvLookup const& env, std::string_view name)
{
    auto value = env(name);
    if (!value || value->empty() || !fs::path(*value).is_absolute())
        return std::nullopt;
    return fs::path(*value);
}

// The Chromium-family browsers, by the folder of their profiles under a
// configuration folder: each profile keeps its saved passwords in "Login Data".
static constexpr std::string_view kChromiumFolders[] = { "google-chrome", "google-chrome-beta",
    "google-chrome-unstable", "chromium", "BraveSoftware/Brave-Browser", "microsoft-edge", "microsoft-edge-beta",
    "vivaldi", "opera" };

static void add_chromium_profiles(std::vector<ProtectedLocation>& out, fs::path const& folder)
{
    out.push_back({ folder, { "*", "Login Data" } });
    out.push_back({ folder, { "*", "Login Data For Account" } });
}

static void add_home_locations(std::vector<ProtectedLocation>& out, fs::path const& home)
{
    for (char const* name : { ".ssh", ".gnupg", ".aws", ".docker", ".kube", ".netrc", ".pgpass", ".git-credentials",
             ".password-store" })
        out.push_back({ home / name, {} });
    out.push_back({ home / ".config/gcloud", {} });
    for (auto browser : kChromiumFolders)
        add_chromium_profiles(out, home / ".config" / browser);
    out.push_back({ home / ".local/share/keyrings", {} });

    // Snap and Flatpak give each browser a home of its own, with the same
    // profile folders inside it.
    add_chromium_profiles(out, home / "snap/chromium/common/chromium");
    for (auto [app, browser] : { std::pair { "com.google.Chrome", "google-chrome" },
             std::pair { "org.chromium.Chromium", "chromium" },
             std::pair { "com.brave.Browser", "BraveSoftware/Brave-Browser" },
             std::pair { "com.microsoft.Edge", "microsoft-edge" }, std::pair { "com.vivaldi.Vivaldi", "vivaldi" },
             std::pair { "com.opera.Opera", "opera" } })
        add_chromium_profiles(out, home / ".var/app" / app / "config" / browser);

    // Firefox keeps its saved logins and their key beside everything else of
    // a profile, so its profiles are protected whole.
    for (char const* firefox : { ".mozilla/firefox", "snap/firefox/common/.mozilla/firefox",
             ".var/app/org.mozilla.firefox/.mozilla/firefox" })
        out.push_back({ home / firefox, {} });
    for (char const* thunderbird : { ".thunderbird", "snap/thunderbird/common/.thunderbird",
             ".var/app/org.mozilla.Thunderbird/.thunderbird" }) {
        for (char const* file : { "logins.json", "logins-backup.json", "key4.db", "key3.db", "signons.sqlite" })
            out.push_back({ home / thunderbird, { "*", file } });
    }
}

static std::vector<ProtectedLocation> protected_locations(EnvLookup const& env)
{
    std::vector<ProtectedLocation> out;
    // The home HOME names and the account's own, when they differ: a HOME that
    // is unset, relative or pointed elsewhere must not leave the real
    // credential folders unguarded.
    std::vector<fs::path> homes;
    if (auto home = absolute_variable(env, "HOME"))
        homes.push_back(*home);
    if (auto account = platform::account_home(); account && fs::path(*account).is_absolute()) {
        if (homes.empty() || fs::path(*account).lexically_normal() != homes.front().lexically_normal())
            homes.push_back(*account);
    }
    for (auto const& home : homes)
        add_home_locations(out, home);

    // The XDG folders, besides their defaults under the home: a program that
    // ignores the XDG variables still keeps its secrets in the defaults.
    if (auto config = absolute_variable(env, "XDG_CONFIG_HOME")) {
        out.push_back({ *config / "gcloud", {} });
        for (auto browser : kChromiumFolders)
            add_chromium_profiles(out, *config / browser);
    }
    if (auto data = absolute_variable(env, "XDG_DATA_HOME"))
        out.push_back({ *data / "keyrings", {} });
    return out;
}

static std::vector<std::string> folded_components(fs::path const& path)
{
    std::vector<std::string> out;
    for (auto const& part : path.relative_path()) {
        if (!part.empty())
            out.push_back(text::to_lower_full(text::decode_as(part.native(), "UTF-8")));
    }
    return out;
}

static bool starts_with_location(std::vector<std::string> const& path, std::vector<std::string> const& base,
    std::vector<std::string_view> const& tail)
{
    if (path.size() < base.size() + tail.size())
        return false;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (path[i] != base[i])
            return false;
    }
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (tail[i] != "*" && path[base.size() + i] != text::to_lower_full(tail[i]))
            return false;
    }
    return true;
}

// Whether `path` lies above a location (or at its "*" level): moving it
// would carry the location along.
static bool contains_location(std::vector<std::string> const& path, std::vector<std::string> const& base,
    std::vector<std::string_view> const& tail)
{
    if (path.size() >= base.size() + tail.size())
        return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i < base.size()) {
            if (path[i] != base[i])
                return false;
        } else if (tail[i - base.size()] != "*" && path[i] != text::to_lower_full(tail[i - base.size()])) {
            return false;
        }
    }
    return true;
}

static bool is_protected(std::vector<fs::path> const& candidates, std::vector<ProtectedLocation> const& locations,
    std::optional<fs::path> const& moved)
{
    std::vector<std::vector<std::string>> paths;
    for (auto const& candidate : candidates)
        paths.push_back(folded_components(candidate));
    std::optional<std::vector<std::string>> moved_path;
    if (moved)
        moved_path = folded_components(*moved);
    // Several patterns share a base (one browser's folder); each is resolved once per check.
    std::map<fs::path, std::array<std::vector<std::string>, 2>> bases;
    for (auto const& location : locations) {
        auto [entry, added] = bases.try_emplace(location.base);
        if (added) {
            // The location as written and where it leads: a credential folder
            // that is a link to elsewhere protects both ends.
            entry->second[0] = folded_components(location.base.lexically_normal());
            entry->second[1] = folded_components(resolve_path(location.base, FollowFinalLink::Yes));
        }
        for (auto const& folded_base : entry->second) {
            for (auto const& path : paths) {
                if (starts_with_location(path, folded_base, location.tail))
                    return true;
            }
            if (moved_path && contains_location(*moved_path, folded_base, location.tail))
                return true;
        }
    }
    return false;
}

Result<fs::path> guard_protected_path(fs::path const& path, FollowFinalLink follow, GuardedUse use,
    EnvLookup const& env)
{
    // The dispatcher has refused these already; the guard does not rely on it.
    if (auto checked = check_path_text(path.native()); !checked)
        return std::unexpected(std::move(checked).error());
    auto const followed = resolve_path(path, FollowFinalLink::Yes);
    auto const unfollowed = resolve_path(path, FollowFinalLink::No);
    // Both ends of a final link are checked: where it leads decides for reads
    // and writes, where it sits for renames and trashing, and the guard
    // refuses when either lies in a credential location. What moves is the
    // entry itself, never the target of a final link.
    std::optional<fs::path> moved;
    if (use == GuardedUse::Move)
        moved = unfollowed;
    if (is_protected({ followed, unfollowed }, protected_locations(env), moved))
        return std::unexpected(std::string(kProtectedLocationRefusal));
    return follow == FollowFinalLink::Yes ? followed : unfollowed;
}

static Result<fs::path> guard(std::string const& path, FollowFinalLink follow, GuardedUse use = GuardedUse::Open)
{
    return guard_protected_path(fs::path(path), follow, use, platform::user_environment());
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
    files::UniqueFd file(::openat(parent.folder.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid())
        return std::unexpected(os_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(os_text(errno));
    if (S_ISDIR(info.st_mode))
        return std::unexpected(os_text(EISDIR));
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

static Result<void> write_file(std::string const& path, std::string_view bytes)
{
    auto const resolved = QV_TRY(guard(path, FollowFinalLink::Yes));
    auto parent = QV_TRY(open_parent_or_text(resolved, CreateMissing::Yes));
    QV_TRY(replace_file_at(parent.folder.get(), parent.name, bytes));
    record_own_write(fs::path(path));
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
    auto const resolved = QV_TRY(guard(path, FollowFinalLink::Yes));
    auto const bytes = QV_TRY(read_whole_file(resolved));
    return Json(text::decode_text_file(bytes));
}

static Reply fs_read_binary(CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("filePath"));
    auto const resolved = QV_TRY(guard(path, FollowFinalLink::Yes));
    auto const bytes = QV_TRY(read_whole_file(resolved));
    // A binary value: the shell answers it as raw bytes, not as JSON.
    return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

static Reply fs_write_text(CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("filePath"));
    auto const contents = QV_TRY(call.arg<std::string>("contents"));
    QV_TRY(write_file(path, contents));
    return Json(nullptr);
}

static Reply fs_write_binary(CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("filePath"));
    auto const data = QV_TRY(call.arg<std::vector<std::uint8_t>>("data"));
    QV_TRY(write_file(path, std::string_view(reinterpret_cast<char const*>(data.data()), data.size())));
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
    auto const old_resolved = QV_TRY(guard(old_path, FollowFinalLink::No, GuardedUse::Move));
    auto const new_resolved = QV_TRY(guard(new_path, FollowFinalLink::No));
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
    auto const resolved = QV_TRY(guard(path, FollowFinalLink::No, GuardedUse::Move));
    auto parent = open_parent(resolved, CreateMissing::No);
    if (!parent) {
        // A folder that is not there holds nothing to trash.
        if (parent.error() == ENOENT)
            return Json(nullptr);
        return std::unexpected(Json("Error during a `trash` operation: could not move " + resolved.string()
            + " to the trash: " + os_text(parent.error())));
    }
    auto trashed = platform::move_to_trash_at(parent->folder.get(), parent->name, resolved,
        platform::TrashOptions::current());
    if (!trashed)
        return std::unexpected(Json("Error during a `trash` operation: " + trashed.error()));
    return Json(nullptr);
}

void register_fs_commands(Dispatcher& dispatcher)
{
    dispatcher.set_handler(CommandId::fs_read_text, fs_read_text);
    dispatcher.set_handler(CommandId::fs_read_binary, fs_read_binary);
    dispatcher.set_handler(CommandId::fs_write_text, fs_write_text);
    dispatcher.set_handler(CommandId::fs_write_binary, fs_write_binary);
    dispatcher.set_handler(CommandId::fs_exists, fs_exists);
    dispatcher.set_handler(CommandId::fs_create_file, fs_create_file);
    dispatcher.set_handler(CommandId::fs_create_dir, fs_create_dir);
    dispatcher.set_handler(CommandId::fs_ensure_dir, fs_ensure_dir);
    dispatcher.set_handler(CommandId::fs_rename, fs_rename);
    dispatcher.set_handler(CommandId::fs_trash, fs_trash);
    register_fs_tree_commands(dispatcher);
}

} // namespace quorval
