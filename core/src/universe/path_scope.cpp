#include "universe/path_scope.h"

#include "base/path_text.h"
#include "platform/path_guard.h"
#include "universe/share_paths.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quorval::universe {

namespace fs = std::filesystem;
using platform::FollowFinalLink;
using platform::GuardedUse;

static std::unexpected<std::string> refusal(std::string_view key, std::string_view what, std::string_view path)
{
    return std::unexpected(fmt::format("access denied: `{}` {}: {}", key, what, path));
}

// The open root at or above `path`, as the lock table spells it (with or
// without a final "/"); nothing when no folder on the way up is open.
static std::optional<std::string> open_root_at_or_above(std::string_view path, PathScopeContext const& context)
{
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    auto candidate = path;
    for (;;) {
        if (!candidate.empty() && context.is_open_root(candidate))
            return std::string(candidate);
        if (context.is_open_root(std::string(candidate) + "/"))
            return std::string(candidate) + "/";
        auto const slash = candidate.find_last_of('/');
        if (slash == std::string_view::npos || candidate.empty())
            return std::nullopt;
        candidate = candidate.substr(0, slash);
    }
}

enum class RootItself : bool { Refused, Allowed };

// Whether `path` lies inside an open universe once every link on the way is
// followed: a link in the universe that leads out of it does not count.
static Result<void> check_in_open_universe(std::string_view key, std::string_view path, RootItself root_itself,
    PathScopeContext const& context)
{
    if (!path.starts_with('/'))
        return refusal(key, "is not inside an open universe", path);
    auto const root = open_root_at_or_above(path, context);
    if (!root)
        return refusal(key, "is not inside an open universe", path);
    auto const real_root = platform::resolve_path(fs::path(*root), FollowFinalLink::Yes);
    auto const real_path = platform::resolve_path(fs::path(std::string(path)), FollowFinalLink::Yes);
    auto root_part = real_root.begin();
    auto path_part = real_path.begin();
    for (; root_part != real_root.end(); ++root_part, ++path_part) {
        // resolve_path gives "/a/b" forms, so an empty part is only a final "/".
        if (root_part->empty())
            continue;
        if (path_part == real_path.end() || *path_part != *root_part)
            return refusal(key, "is not inside an open universe", path);
    }
    bool const is_root = path_part == real_path.end() || (std::next(path_part) == real_path.end() && path_part->empty());
    if (is_root && root_itself == RootItself::Refused)
        return refusal(key, "must lie below the universe's root", path);
    // The credential locations stay closed even to a universe that holds one.
    QV_TRY(platform::guard_protected_path(real_path, FollowFinalLink::Yes, GuardedUse::Open, context.env));
    return {};
}

static Result<void> check_open_root(std::string_view key, std::string_view path, PathScopeContext const& context)
{
    auto trimmed = path;
    while (trimmed.size() > 1 && trimmed.ends_with('/'))
        trimmed.remove_suffix(1);
    if (context.is_open_root(path) || context.is_open_root(trimmed) || context.is_open_root(std::string(trimmed) + "/"))
        return {};
    return refusal(key, "is not an open universe", path);
}

static Result<void> check_picked_file(std::string_view key, std::string_view path, PathScopeContext const& context)
{
    auto const resolved = QV_TRY(platform::guard_protected_path(fs::path(std::string(path)), FollowFinalLink::Yes,
        GuardedUse::Open, context.env));
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0)
        return {}; // Missing: the body says so in its own words.
    // A folder cannot block a read and its read fails with the system's own
    // sentence; pipes, sockets and devices are refused before anything opens them.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return refusal(key, "is not a regular file", path);
    // The kernel's pseudo files answer reads with the process's own secrets
    // (/proc/self/environ) or block; a user never picks them as a document.
    return platform::refuse_pseudo_file_system(resolved);
}

// A folder holding a credential location may not be moved, nor become a
// universe: checked where the path is and where its links lead.
static Result<void> check_whole_folder(std::string_view path, PathScopeContext const& context)
{
    auto const where = QV_TRY(platform::guard_protected_path(fs::path(std::string(path)), FollowFinalLink::No,
        GuardedUse::Move, context.env));
    auto const leads_to = platform::resolve_path(where, FollowFinalLink::Yes);
    QV_TRY(platform::guard_protected_path(leads_to, FollowFinalLink::No, GuardedUse::Move, context.env));
    return {};
}

static Result<void> check_relative_inside(std::string_view key, std::string_view path)
{
    fs::path const relative { std::string(path) };
    bool ok = !path.empty() && relative.is_relative();
    for (auto const& part : relative) {
        if (part == "..")
            ok = false;
    }
    if (!ok)
        return std::unexpected(fmt::format("`{}` must be a relative path without \"..\": {}", key, path));
    return {};
}

static Result<void> check_file_name(std::string_view key, std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return std::unexpected(fmt::format("`{}` must be a plain file name: {}", key, name));
    return {};
}

// A staging folder is judged by its text first (the root it names must be
// open), then where its links lead, so a link planted in `.orvantis` cannot
// send the received files out of the universe.
static Result<void> check_share_staging(std::string_view key, std::string_view path, PathScopeContext const& context)
{
    auto const root = staging_root_of(path);
    if (root.empty() || !check_open_root(key, root, context))
        return std::unexpected(std::string("not a share staging folder"));
    return check_in_open_universe(key, path, RootItself::Refused, context);
}

Result<void> check_path_scope(std::string_view key, std::string_view path, PathScope scope,
    PathScopeContext const& context)
{
    // The dispatcher has refused these already; the scopes do not rely on it.
    if (auto checked = check_path_text(path); !checked)
        return std::unexpected(fmt::format("`{}`: {}", key, checked.error()));
    switch (scope) {
    case PathScope::None:
    case PathScope::Key:
    case PathScope::Probe:
    case PathScope::NotAPath:
        return {};
    case PathScope::OpenRoot:
        return check_open_root(key, path, context);
    case PathScope::OpenRootOrEmpty:
        if (path.empty())
            return {};
        return check_open_root(key, path, context);
    case PathScope::InOpenUniverse:
        return check_in_open_universe(key, path, RootItself::Allowed, context);
    case PathScope::BelowOpenRoot:
    case PathScope::EachBelowOpenRoot:
        return check_in_open_universe(key, path, RootItself::Refused, context);
    case PathScope::UniverseFolder:
        QV_TRY(check_whole_folder(path, context));
        // A pull or a clone fills a universe with whatever its repository holds.
        return platform::refuse_startup_location(fs::path(std::string(path)), platform::WrittenExtent::Tree,
            context.env);
    case PathScope::PickedEntry:
        return check_whole_folder(path, context);
    case PathScope::PickedFile:
        return check_picked_file(key, path, context);
    case PathScope::PickedFolder:
        QV_TRY(platform::guard_protected_path(fs::path(std::string(path)), FollowFinalLink::Yes, GuardedUse::Open,
            context.env));
        return {};
    case PathScope::PickedDestination:
        QV_TRY(platform::guard_protected_path(fs::path(std::string(path)), FollowFinalLink::Yes, GuardedUse::Open,
            context.env));
        return platform::refuse_startup_location(fs::path(std::string(path)), platform::WrittenExtent::Entry,
            context.env);
    case PathScope::RelativeInside:
        return check_relative_inside(key, path);
    case PathScope::FileName:
        return check_file_name(key, path);
    case PathScope::SharePath:
        if (!is_share_path(path))
            return std::unexpected(fmt::format("unsafe path in share: {}", path));
        return {};
    case PathScope::ShareStaging:
        return check_share_staging(key, path, context);
    }
    std::unreachable();
}

} // namespace quorval::universe
