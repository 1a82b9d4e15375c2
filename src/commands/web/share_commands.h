// Handing papers, text and links to the desktop: the share sheet, a new
// e-mail through a mailto link, opening a file to print it, showing it in the
// file manager, and saving a copy where the user chose. The shell's opener
// and share sheet do the handing over; these commands check what is handed.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "commands/web/share_readers.h"

namespace quorval {

class AreaSetup;

void register_share_commands(AreaSetup& setup);

/// The paths, in order, whose status (links followed) says regular file;
/// missing, unreadable and folders are dropped, duplicates kept.
[[nodiscard]] std::vector<std::string> keep_existing_files(std::vector<std::string> const& paths);

/// Copies the regular file `source` to `destination`: refused when both name
/// one file (by their text, or by device and inode through links or ".."),
/// written to a temporary file beside the destination and renamed into
/// place, so nothing half-written ever stands under the destination's name.
/// The failure is the command's sentence.
[[nodiscard]] Result<void> save_copy(std::string const& source, std::string const& destination);

} // namespace quorval
