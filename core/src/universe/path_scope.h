// What a path handed in from outside may name. Each path key of a command
// declares one of these scopes, and the dispatcher checks the value against it
// before any body runs, so a body only ever sees a path it may use.
#pragma once

#include "base/env.h"
#include "base/error.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace quorval::universe {

enum class PathScope : std::uint8_t {
    /// Not a path: the key has no scope. A row may not leave a path key here.
    None,
    /// The root of a universe this process holds open.
    OpenRoot,
    /// As OpenRoot, or the empty text, by which the command is told to work
    /// without any universe.
    OpenRootOrEmpty,
    /// An open universe's root or anything below it, with links followed.
    InOpenUniverse,
    /// Strictly below an open universe's root (a paper folder, a note), with
    /// links followed.
    BelowOpenRoot,
    /// A list whose entries must each lie strictly below an open universe's
    /// root; an entry that does not is left out of the call (and logged)
    /// instead of refusing the whole list.
    EachBelowOpenRoot,
    /// A folder the user picked to keep or open a universe in: neither a
    /// credential location nor a folder that holds one (the home folder),
    /// neither in a start-up location nor holding one.
    UniverseFolder,
    /// A file the user picked to read: not in a credential location once
    /// links are followed, a regular file (or a folder, which the read then
    /// refuses itself) when it exists, and not a file of the kernel's pseudo
    /// file systems (/proc, /sys).
    PickedFile,
    /// A folder the user picked to read or list: not a credential location.
    PickedFolder,
    /// A destination the user picked to write or create: neither a
    /// credential location nor a start-up location (~/.profile,
    /// ~/.config/autostart), at either end of a final link.
    PickedDestination,
    /// Only tested for whether something is there, never opened: testing
    /// reveals no more than a listing of the folder above, so it is not
    /// guarded.
    Probe,
    /// An entry the user picked to rename or trash: neither a credential
    /// location nor a folder that holds one.
    PickedEntry,
    /// Only compared with the keys the program stored, never opened.
    Key,
    /// Relative to another argument of the call: no root, no "..".
    RelativeInside,
    /// One plain name inside a folder the program owns.
    FileName,
    /// A file inside a shared folder, named relative to it by the share (see
    /// is_share_path): refused with "unsafe path in share: <path>".
    SharePath,
    /// The folder one incoming share is received into: directly inside the
    /// incoming folder of an open universe's `.orvantis`, and inside the
    /// universe once links are followed; otherwise "not a share staging
    /// folder".
    ShareStaging,
    /// Named like a path but a mode or label ("local", "web"), never opened.
    NotAPath,
};

/// What the checks need of the running program.
struct PathScopeContext {
    /// Whether the text names a root this process holds open, spelled as it
    /// was opened.
    std::function<bool(std::string_view root)> is_open_root;
    /// The environment whose home and XDG folders hold the credential
    /// locations.
    EnvLookup env;
};

/// Nothing when `path`, the value of the argument `key`, may be used as
/// `scope` says. Otherwise the sentence to answer with: the credential
/// guard's own "access denied: path is a protected credential location", or
/// "access denied: `key` is not inside an open universe: <path>" and the like.
[[nodiscard]] Result<void> check_path_scope(std::string_view key, std::string_view path, PathScope scope,
    PathScopeContext const& context);

} // namespace quorval::universe
