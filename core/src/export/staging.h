// The export's staging folders: one fresh folder per export (and per
// export_stage_dir), inside a folder only this user can enter, so no other
// user can swap files in between Pandoc's two runs or read a note's images.
#pragma once

#include "base/env.h"
#include "base/error.h"

#include <filesystem>

namespace quorval::exporting {

/// The private folder the staging folders live in, made when missing:
/// "$XDG_RUNTIME_DIR/quorval-export" when that variable names an absolute,
/// existing folder of this user, else "<system temp>/quorval-export-<uid>".
/// Refused ("Couldn't create a temporary folder: …") unless it is a real
/// folder (not a link) of this user that no one else may enter.
[[nodiscard]] Result<std::filesystem::path> export_stage_root(EnvLookup const& env = process_environment());

/// A new staging folder in that private folder: a random version 4 UUID as
/// its name, made exclusively with mode 0700.
[[nodiscard]] Result<std::filesystem::path> export_temp_dir(EnvLookup const& env = process_environment());

/// Deletes `dir` with everything in it when it names something strictly
/// inside the private folder once links are resolved, and has no ".." as
/// given; anything else, and any failure, does nothing.
void remove_export_stage(std::filesystem::path const& dir, EnvLookup const& env = process_environment());

} // namespace quorval::exporting
