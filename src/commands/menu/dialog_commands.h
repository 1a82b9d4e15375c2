// The native file dialogs as the front end asks for them: pick one file,
// several files, images, a folder, or where to save. The shell's dialog
// facility shows them; these commands read the filters and turn the answers
// into path texts.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "shell/facilities.h"

namespace quorval {

class AreaSetup;

void register_dialog_commands(AreaSetup& setup);

/// A `filters` list: each element {"name", "extensions"} or [name, extensions];
/// other keys are ignored, a missing or mistyped key fails.
[[nodiscard]] Result<std::vector<shell::FileFilter>> read_file_filters(Json const& value);

/// The entries a file dialog answered as path texts: paths as they are,
/// "file:" addresses as the paths they name, anything that is not valid
/// UTF-8 with U+FFFD in its place. An address of another scheme cannot be
/// read as a file and fails the whole answer.
[[nodiscard]] Result<std::vector<std::string>> chosen_file_paths(std::vector<std::string> const& entries);

} // namespace quorval
