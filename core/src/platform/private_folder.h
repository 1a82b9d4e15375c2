// Folders only this user can enter, for files that other users must neither
// read nor swap (an export's staging files, an agent run's images and its
// MCP bearer): one private folder per purpose, made when missing, and fresh
// folders inside it, one per job.
#pragma once

#include "base/env.h"
#include "base/error.h"

#include <filesystem>
#include <string_view>

namespace quorval::platform {

/// Where the private folder called `name` lives, without making it:
/// "$XDG_RUNTIME_DIR/<name>" when that variable names an absolute, existing
/// folder of this user, else "<system temp>/<name>-<uid>" ($TMPDIR when
/// absolute, else /tmp).
[[nodiscard]] std::filesystem::path private_folder_location(std::string_view name, EnvLookup const& env);

/// That folder, made (mode 0700) when missing. Refused ("Couldn't create a
/// temporary folder: …") unless it is a real folder (not a link) of this user
/// that no one else may enter.
[[nodiscard]] Result<std::filesystem::path> private_folder_root(std::string_view name, EnvLookup const& env);

/// A new folder in `root`: a random version 4 UUID as its name, made
/// exclusively with mode 0700, so a folder someone prepared is never reused.
[[nodiscard]] Result<std::filesystem::path> make_private_subfolder(std::filesystem::path const& root);

/// Writes `bytes` to a new file `path` with mode 0600 whatever the umask:
/// an existing name, or a link someone put there, fails instead of being
/// written through. A failed write leaves no file. The error is the
/// system's text ("File exists (os error 17)").
[[nodiscard]] Result<void> create_private_file(std::filesystem::path const& path, std::string_view bytes);

/// Deletes `dir` with everything in it when `root` is still private and
/// `dir` names something strictly inside it once links are resolved, with no
/// ".." as given; anything else, and any failure, does nothing. Links met
/// inside are deleted themselves, never what they point to.
void remove_private_subfolder(std::filesystem::path const& root, std::filesystem::path const& dir);

} // namespace quorval::platform
