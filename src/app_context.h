// The program's own shell configuration: its name, version, window, facility
// settings and package information, all fixed when the program is built.
#pragma once

#include "shell/shell_config.h"

namespace quorval {

/// The shell configuration with the program's fixed values.
ShellConfig make_app_context();

} // namespace quorval
