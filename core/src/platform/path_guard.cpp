#include "platform/path_guard.h"

#include "base/text.h"
#include "base/path_text.h"
#include "base/text_encoding.h"
#include "platform/app_dirs.h"

#include <fmt/core.h>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <deque>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace quorval::platform {

namespace fs = std::filesystem;

namespace {

/// One credential location: a folder or file, or with `tail` a pattern
/// below a folder in which "*" stands for any one name (a browser profile).
struct ProtectedLocation {
    fs::path base;
    std::vector<std::string_view> tail;
};

} // namespace

// Links followed in one resolution before it gives up, as the kernel does.
static constexpr int kMaxLinkHops = 40;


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
    // The GitHub command-line tool keeps its tokens here in the clear when no
    // keyring takes them.
    out.push_back({ home / ".config/gh/hosts.yml", {} });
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

// The home HOME names and the account's own, when they differ: a HOME that
// is unset, relative or pointed elsewhere must not leave the real folders
// unguarded.
static std::vector<fs::path> guarded_homes(EnvLookup const& env)
{
    std::vector<fs::path> homes;
    if (auto home = absolute_variable(env, "HOME"))
        homes.push_back(*home);
    if (auto account = platform::account_home(); account && fs::path(*account).is_absolute()) {
        if (homes.empty() || fs::path(*account).lexically_normal() != homes.front().lexically_normal())
            homes.push_back(*account);
    }
    return homes;
}

static std::vector<ProtectedLocation> protected_locations(EnvLookup const& env)
{
    std::vector<ProtectedLocation> out;
    for (auto const& home : guarded_homes(env))
        add_home_locations(out, home);

    // The XDG folders, besides their defaults under the home: a program that
    // ignores the XDG variables still keeps its secrets in the defaults.
    if (auto config = absolute_variable(env, "XDG_CONFIG_HOME")) {
        out.push_back({ *config / "gcloud", {} });
        out.push_back({ *config / "gh/hosts.yml", {} });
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
            out.push_back(text::unicode_lower(text::decode_as(part.native(), "UTF-8")));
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
        if (tail[i] != "*" && path[base.size() + i] != text::unicode_lower(tail[i]))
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
        } else if (tail[i - base.size()] != "*" && path[i] != text::unicode_lower(tail[i - base.size()])) {
            return false;
        }
    }
    return true;
}

namespace {

// A location with its base folded for comparison twice: as written, and
// where it leads (a credential folder that is a link to elsewhere protects
// both ends).
struct FoldedLocation {
    std::array<std::vector<std::string>, 2> bases;
    std::vector<std::string_view> tail;
};

} // namespace

static std::vector<FoldedLocation> fold_locations(std::vector<ProtectedLocation> const& locations)
{
    // Several patterns share a base (one browser's folder); each is resolved once.
    std::map<fs::path, std::array<std::vector<std::string>, 2>> bases;
    std::vector<FoldedLocation> out;
    out.reserve(locations.size());
    for (auto const& location : locations) {
        auto [entry, added] = bases.try_emplace(location.base);
        if (added) {
            entry->second[0] = folded_components(location.base.lexically_normal());
            entry->second[1] = folded_components(resolve_path(location.base, FollowFinalLink::Yes));
        }
        out.push_back({ entry->second, location.tail });
    }
    return out;
}

static bool is_protected(std::vector<fs::path> const& candidates, std::vector<FoldedLocation> const& locations,
    std::optional<fs::path> const& moved)
{
    std::vector<std::vector<std::string>> paths;
    for (auto const& candidate : candidates)
        paths.push_back(folded_components(candidate));
    std::optional<std::vector<std::string>> moved_path;
    if (moved)
        moved_path = folded_components(*moved);
    for (auto const& location : locations) {
        for (auto const& folded_base : location.bases) {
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

// A hard link to a credential file is the file under another name, which no
// comparison of names can see; only the device and inode tell. The
// locations are walked for it only when the file has more than one name,
// within bounds, and never through a link.
static constexpr int kMaxHardLinkDepth = 4;
static constexpr std::size_t kMaxHardLinkEntries = 10'000;

namespace {

class HardLinkSearch {
public:
    explicit HardLinkSearch(struct stat const& file)
        : m_device(file.st_dev)
        , m_inode(file.st_ino)
    {
    }

    // Whether `location` holds the file, looked for below its base down to the
    // pattern's depth, or for a plain location to kMaxHardLinkDepth.
    bool found_in(ProtectedLocation const& location)
    {
        struct stat base {};
        // The base itself may be a link (a credential folder kept elsewhere):
        // it is followed, links below it are not.
        if (::stat(location.base.c_str(), &base) != 0 || base.st_dev != m_device)
            return false;
        if (location.tail.empty()) {
            if (S_ISREG(base.st_mode))
                return same_file(base);
            return S_ISDIR(base.st_mode) && walk(location.base, kMaxHardLinkDepth);
        }
        return S_ISDIR(base.st_mode) && match_tail(location.base, location.tail);
    }

private:
    bool same_file(struct stat const& info) const
    {
        return S_ISREG(info.st_mode) && info.st_dev == m_device && info.st_ino == m_inode;
    }

    bool spend_entry()
    {
        if (m_entries >= kMaxHardLinkEntries)
            return false;
        ++m_entries;
        return true;
    }

    bool walk(fs::path const& folder, int depth_left)
    {
        std::error_code error;
        for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            if (!spend_entry())
                return false;
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) != 0)
                continue;
            if (same_file(info))
                return true;
            if (S_ISDIR(info.st_mode) && depth_left > 1 && walk(it->path(), depth_left - 1))
                return true;
        }
        return false;
    }

    bool match_tail(fs::path const& folder, std::span<std::string_view const> tail)
    {
        if (tail.empty()) {
            struct stat info {};
            return ::lstat(folder.c_str(), &info) == 0 && same_file(info);
        }
        if (tail.front() != "*")
            return match_tail(folder / tail.front(), tail.subspan(1));
        std::error_code error;
        for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            if (!spend_entry())
                return false;
            if (it->is_directory(error) && !it->is_symlink(error) && match_tail(it->path(), tail.subspan(1)))
                return true;
        }
        return false;
    }

    dev_t m_device;
    ino_t m_inode;
    std::size_t m_entries = 0;
};

} // namespace

static bool is_hard_link_to_protected(struct stat const& info, std::vector<ProtectedLocation> const& locations)
{
    if (!S_ISREG(info.st_mode) || info.st_nlink <= 1)
        return false;
    HardLinkSearch search(info);
    for (auto const& location : locations) {
        if (search.found_in(location))
            return true;
    }
    return false;
}

static Result<fs::path> guard_protected_path_with(fs::path const& path, FollowFinalLink follow, GuardedUse use,
    std::vector<ProtectedLocation> const& locations, std::vector<FoldedLocation> const& folded)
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
    struct stat info {};
    if (is_protected({ followed, unfollowed }, folded, moved)
        || (::stat(followed.c_str(), &info) == 0 && is_hard_link_to_protected(info, locations)))
        return std::unexpected(std::string(kProtectedLocationRefusal));
    return follow == FollowFinalLink::Yes ? followed : unfollowed;
}

Result<fs::path> guard_protected_path(fs::path const& path, FollowFinalLink follow, GuardedUse use,
    EnvLookup const& env)
{
    if (auto checked = check_path_text(path.native()); !checked)
        return std::unexpected(std::move(checked).error());
    auto const locations = protected_locations(env);
    return guard_protected_path_with(path, follow, use, locations, fold_locations(locations));
}

// The files a log-in shell reads, and the folders whose entries the desktop
// session starts or offers to start.
static constexpr std::string_view kStartupFiles[] = { ".profile", ".bash_profile", ".bash_login", ".bashrc",
    ".zshrc", ".zprofile", ".zshenv", ".zlogin", ".xprofile", ".xsessionrc", ".xinitrc" };
static constexpr std::string_view kStartupConfigFolders[] = { "autostart", "systemd/user", "environment.d" };

static std::vector<ProtectedLocation> startup_locations(EnvLookup const& env)
{
    std::vector<ProtectedLocation> out;
    for (auto const& home : guarded_homes(env)) {
        for (auto name : kStartupFiles)
            out.push_back({ home / name, {} });
        for (auto folder : kStartupConfigFolders)
            out.push_back({ home / ".config" / folder, {} });
        out.push_back({ home / ".local/share/applications", {} });
    }
    if (auto config = absolute_variable(env, "XDG_CONFIG_HOME")) {
        for (auto folder : kStartupConfigFolders)
            out.push_back({ *config / folder, {} });
    }
    if (auto data = absolute_variable(env, "XDG_DATA_HOME"))
        out.push_back({ *data / "applications", {} });
    return out;
}

static Result<void> refuse_startup_location_with(fs::path const& path, WrittenExtent extent,
    std::vector<FoldedLocation> const& locations)
{
    if (auto checked = check_path_text(path.native()); !checked)
        return std::unexpected(std::move(checked).error());
    auto const followed = resolve_path(path, FollowFinalLink::Yes);
    auto const unfollowed = resolve_path(path, FollowFinalLink::No);
    bool refused = false;
    if (extent == WrittenExtent::Tree) {
        // What lands below a folder is the repository's or the document's
        // choice, so the folder may not hold a start-up location at either end.
        refused = is_protected({ followed, unfollowed }, locations, unfollowed)
            || is_protected({ followed }, locations, followed);
    } else {
        refused = is_protected({ followed, unfollowed }, locations, std::nullopt);
    }
    if (refused)
        return std::unexpected(std::string(kStartupLocationRefusal));
    return {};
}

Result<void> refuse_startup_location(fs::path const& path, WrittenExtent extent, EnvLookup const& env)
{
    if (auto checked = check_path_text(path.native()); !checked)
        return std::unexpected(std::move(checked).error());
    return refuse_startup_location_with(path, extent, fold_locations(startup_locations(env)));
}

// The kernel's own file systems: their files describe the system and the
// processes (a process's environment, its memory maps, device registers),
// and none is a document of the user's.
struct KernelFileSystem {
    decltype(statfs::f_type) magic;
    std::string_view name;
};
static constexpr KernelFileSystem kKernelFileSystems[] = {
    { PROC_SUPER_MAGIC, "/proc" },
    { SYSFS_MAGIC, "/sys" },
    { DEBUGFS_MAGIC, "debugfs" },
    { TRACEFS_MAGIC, "tracefs" },
    { SECURITYFS_MAGIC, "securityfs" },
    { CGROUP_SUPER_MAGIC, "cgroup" },
    { CGROUP2_SUPER_MAGIC, "cgroup2" },
    { EFIVARFS_MAGIC, "efivarfs" },
    { PSTOREFS_MAGIC, "pstore" },
    { BPF_FS_MAGIC, "bpf" },
};

static bool lies_under(fs::path const& path, std::string_view folder)
{
    auto const text = path.lexically_normal().native();
    return text.size() > folder.size() && text.starts_with(folder) && text[folder.size()] == '/';
}

// The pseudo-file-system refusal for `path`, which is named as `named` (made
// absolute) and sits at `sits` (resolved, its final link kept); `info` is
// the status of where it leads, when it has one.
static Result<void> refuse_pseudo_file_system_at(fs::path const& path, fs::path const& named, fs::path const& sits,
    struct stat const* info)
{
    auto const quoted = "\"" + path.string() + "\"";
    auto const refusal = [&](std::string_view what) {
        return std::unexpected(fmt::format("access denied: {} is {}, not a file of yours", quoted, what));
    };
    for (auto const& place : { named, sits }) {
        if (lies_under(place, "/proc"))
            return refusal("a file of the system's /proc file system");
        if (lies_under(place, "/sys"))
            return refusal("a file of the system's /sys file system");
    }
    // A path that leads nowhere is left to the open that follows, which
    // reports it in its own words.
    struct statfs system {};
    if (::statfs(path.c_str(), &system) == 0) {
        for (auto const& kernel : kKernelFileSystems) {
            if (system.f_type == kernel.magic)
                return refusal(fmt::format("a file of the system's {} file system", kernel.name));
        }
    }
    if (info != nullptr && !S_ISREG(info->st_mode) && !S_ISDIR(info->st_mode)) {
        if (S_ISCHR(info->st_mode) || S_ISBLK(info->st_mode))
            return refusal("a device");
        // Whatever else sits in /dev (the pipes behind /dev/fd, a system's
        // own sockets) is no user's file either.
        if (lies_under(named, "/dev") || lies_under(sits, "/dev"))
            return refusal("a system entry");
    }
    return {};
}

Result<void> refuse_pseudo_file_system(fs::path const& path)
{
    if (auto checked = check_path_text(path.native()); !checked)
        return std::unexpected(std::move(checked).error());
    // Where the entry is named and where it sits: "/dev/stdin" and
    // "/proc/self/fd/0" lead through the kernel's own links to a pipe or a
    // terminal, whose file system says nothing.
    fs::path named = path;
    if (!named.is_absolute()) {
        std::error_code ignored;
        named = fs::current_path(ignored) / path;
    }
    auto const sits = resolve_path(path, FollowFinalLink::No);
    struct stat info {};
    bool const exists = ::stat(path.c_str(), &info) == 0;
    return refuse_pseudo_file_system_at(path, named, sits, exists ? &info : nullptr);
}


struct DataPathGuard::Locations {
    EnvLookup env;
    std::vector<ProtectedLocation> credentials;
    std::vector<FoldedLocation> folded_credentials;
    // Worked out at the first write: a guard that only reads never needs them.
    std::optional<std::vector<FoldedLocation>> folded_startup;
    // The last folder checked against and where it leads: a run checks all
    // its paths against one or two folders.
    std::optional<std::pair<fs::path, fs::path>> real_folder;
    // The folder of the last path checked and where it leads.
    std::optional<std::pair<fs::path, fs::path>> real_parent;
};

DataPathGuard::DataPathGuard(EnvLookup const& env)
    : m_locations(std::make_unique<Locations>())
{
    m_locations->env = env;
    m_locations->credentials = protected_locations(env);
    m_locations->folded_credentials = fold_locations(m_locations->credentials);
}

DataPathGuard::DataPathGuard(DataPathGuard&&) noexcept = default;
DataPathGuard& DataPathGuard::operator=(DataPathGuard&&) noexcept = default;
DataPathGuard::~DataPathGuard() = default;

// resolve_path(path, FollowFinalLink::Yes), with the folder holding the
// path resolved once for the files of one folder (a paper's sidecars): the
// file's own name is then looked at alone, and a link there, or a name that
// is no plain name, takes the whole resolution.
fs::path DataPathGuard::resolve(fs::path const& path) const
{
    auto const name = path.filename();
    if (!path.is_absolute() || name.empty() || name == "." || name == "..")
        return resolve_path(path, FollowFinalLink::Yes);
    auto& cached = m_locations->real_parent;
    auto parent = path.parent_path();
    if (!cached || cached->first != parent) {
        auto real_parent = resolve_path(parent, FollowFinalLink::Yes);
        cached.emplace(std::move(parent), std::move(real_parent));
    }
    auto candidate = cached->second / name;
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return resolve_path(path, FollowFinalLink::Yes);
    return candidate;
}

Result<fs::path> DataPathGuard::check(fs::path const& path, fs::path const& folder, DataUse use) const
{
    if (auto checked = check_path_text(path.native()); !checked)
        return std::unexpected(std::move(checked).error());
    if (auto checked = check_path_text(folder.native()); !checked)
        return std::unexpected(std::move(checked).error());
    auto& locations = *m_locations;
    if (!locations.real_folder || locations.real_folder->first != folder)
        locations.real_folder.emplace(folder, resolve_path(folder, FollowFinalLink::Yes));
    auto const& real_folder = locations.real_folder->second;
    auto const real = resolve(path);
    auto const inside = real.lexically_relative(real_folder);
    if (inside.empty() || inside == "." || *inside.begin() == "..")
        return std::unexpected(fmt::format("access denied: \"{}\" leads out of \"{}\"", path.string(), folder.string()));
    // `real` has every link resolved, so it is also where its own final link
    // sits and leads, and every check below takes it as it is rather than
    // resolving it again; its status is read once for all of them.
    if (auto checked = check_path_text(real.native()); !checked)
        return std::unexpected(std::move(checked).error());
    struct stat info {};
    bool const exists = ::stat(real.c_str(), &info) == 0;
    if (is_protected({ real }, locations.folded_credentials, std::nullopt)
        || (exists && is_hard_link_to_protected(info, locations.credentials)))
        return std::unexpected(std::string(kProtectedLocationRefusal));
    QV_TRY(refuse_pseudo_file_system_at(real, real, real, exists ? &info : nullptr));
    if (exists && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return std::unexpected(fmt::format("access denied: \"{}\" is not a regular file", path.string()));
    if (use == DataUse::Write) {
        if (!locations.folded_startup)
            locations.folded_startup = fold_locations(startup_locations(locations.env));
        if (is_protected({ real }, *locations.folded_startup, std::nullopt))
            return std::unexpected(std::string(kStartupLocationRefusal));
    }
    return real;
}

Result<fs::path> guard_path_from_data(fs::path const& path, fs::path const& folder, DataUse use, EnvLookup const& env)
{
    // The path's text is checked before anything is worked out for it.
    if (auto checked = check_path_text(path.native()); !checked)
        return std::unexpected(std::move(checked).error());
    if (auto checked = check_path_text(folder.native()); !checked)
        return std::unexpected(std::move(checked).error());
    return DataPathGuard(env).check(path, folder, use);
}

} // namespace quorval::platform
