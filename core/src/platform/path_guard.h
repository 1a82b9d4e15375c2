// The guard of the file commands: where a path from outside leads, and whether
// it reaches the user's credential stores (SSH and GnuPG keys, cloud and
// container credentials, password stores, browser login databases, the GitHub
// command-line tool's tokens), which no command reads, writes, moves or
// trashes; and whether a file picked to read is a file of the kernel's.
#pragma once

#include "base/env.h"
#include "base/error.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace quorval::platform {

inline constexpr std::string_view kProtectedLocationRefusal = "access denied: path is a protected credential location";
inline constexpr std::string_view kStartupLocationRefusal
    = "access denied: path is a start-up location, whose files run when you log in";

enum class FollowFinalLink : bool { No, Yes };

/// Where `path` leads, as an absolute path without "." or "..": links in the
/// existing part are resolved (the final component's only with
/// FollowFinalLink::Yes); below the first missing component the rest is taken
/// lexically, as if the missing folders were plain folders. A relative path
/// starts at the current folder. Never fails: a component that cannot be
/// examined counts as missing.
[[nodiscard]] std::filesystem::path resolve_path(std::filesystem::path const& path, FollowFinalLink follow);

/// What a guarded command does with its path: reads or writes the file, or
/// moves (renames, trashes) the entry with everything below it.
enum class GuardedUse : bool { Open, Move };

/// The path the command must operate on (resolve_path with `follow`), or
/// kProtectedLocationRefusal when the path, followed to its end or not, lies
/// in a credential location of the home folder that `env` names (HOME,
/// XDG_CONFIG_HOME, XDG_DATA_HOME) or of the account's own home folder; for
/// GuardedUse::Move also when the entry holds such a location ("~",
/// "~/.config"). Names compare component by component after full Unicode
/// lower-casing, so "~/.SSH" is refused and "~/.sshkeys" is not. A path that
/// holds a NUL byte or is too long for the system is refused first, with the
/// reason check_path_text (base/path_text.h) gives. A regular file with more
/// than one name is refused too when one of its names lies in a credential
/// location (a hard link to "~/.ssh/id_rsa"): its device and inode are looked
/// for in those locations, a few levels deep and a bounded number of entries,
/// never through a link.
[[nodiscard]] Result<std::filesystem::path> guard_protected_path(std::filesystem::path const& path,
    FollowFinalLink follow, GuardedUse use, EnvLookup const& env);

/// For a file the user picked to read or attach, besides
/// guard_protected_path: refuses what is no user's file but the kernel's.
/// - A path named or resolving below /proc or /sys, or on one of the kernel's
///   own file systems (proc, sysfs, debugfs, tracefs, securityfs, cgroup,
///   efivarfs, pstore, bpf, by statfs with links followed):
///   `access denied: "<path>" is a file of the system's /proc file system, not a file of yours`.
/// - A device, wherever it is: `access denied: "<path>" is a device, not a file of yours`.
/// - Anything else in /dev that is neither a regular file nor a folder (the
///   pipes behind /dev/fd, sockets):
///   `access denied: "<path>" is a system entry, not a file of yours`.
/// A path that does not exist passes: the open that follows reports it. A path
/// with a NUL byte or too long is refused as check_path_text says.
[[nodiscard]] Result<void> refuse_pseudo_file_system(std::filesystem::path const& path);

/// How much a write may place: one entry, or a folder with whatever lands
/// below it (a clone, an export folder, a universe).
enum class WrittenExtent : bool { Entry, Tree };

/// For anything written or created: kStartupLocationRefusal when the path,
/// followed to its end or not, lies in one of the account's start-up
/// locations, whose files the shell or the desktop runs at the next log-in
/// (~/.profile, ~/.bash_profile, ~/.bashrc, ~/.zshrc, ~/.zprofile,
/// ~/.xprofile, ~/.xsessionrc, ~/.config/autostart, ~/.config/systemd/user,
/// ~/.config/environment.d, ~/.local/share/applications, and the same folders
/// under XDG_CONFIG_HOME and XDG_DATA_HOME); for WrittenExtent::Tree also when
/// such a location would lie below it ("~/.config" when it is made anew).
/// Names compare as guard_protected_path compares them.
[[nodiscard]] Result<void> refuse_startup_location(std::filesystem::path const& path, WrittenExtent extent,
    EnvLookup const& env);

/// What a file named by outside data (a database row, a link, a document, a
/// repository, a server answer) is opened for.
enum class DataUse : bool { Read, Write };

/// Where `path`, named by outside data, leads once every link is resolved,
/// when that lies strictly inside `folder` (its own links resolved too) and
/// may be opened for `use`: not in a credential location (guard_protected_path),
/// not a file of the kernel's nor a device (refuse_pseudo_file_system), not a
/// pipe or a socket when it exists, and for a write not in a start-up location.
/// Otherwise the sentence to report: `access denied: "<path>" leads out of
/// "<folder>"` or the guards' own. Only asks for status, so a named pipe is
/// never opened. A path that does not exist passes when its resolved form lies
/// inside the folder: the open that follows reports it.
[[nodiscard]] Result<std::filesystem::path> guard_path_from_data(std::filesystem::path const& path,
    std::filesystem::path const& folder, DataUse use, EnvLookup const& env);

/// guard_path_from_data for the many paths of one run (an export, an
/// import): the credential and start-up locations, and where their links
/// lead, are worked out once when the guard is made instead of for every
/// path, which is most of a check's cost. A location that becomes a link
/// while the guard lives is still compared as it was; the guard is meant to
/// live for one run, not for the program, and to be used by one thread.
class DataPathGuard {
public:
    explicit DataPathGuard(EnvLookup const& env);
    DataPathGuard(DataPathGuard&&) noexcept;
    DataPathGuard& operator=(DataPathGuard&&) noexcept;
    ~DataPathGuard();

    /// What guard_path_from_data(path, folder, use, env) answers.
    [[nodiscard]] Result<std::filesystem::path> check(std::filesystem::path const& path,
        std::filesystem::path const& folder, DataUse use) const;

private:
    [[nodiscard]] std::filesystem::path resolve(std::filesystem::path const& path) const;
    struct Locations;
    std::unique_ptr<Locations> m_locations;
};

} // namespace quorval::platform
