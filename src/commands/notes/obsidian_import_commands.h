// The Obsidian vault import command: reads its arguments, prepares the
// library's title and match look-ups, runs the import as a tracked task and
// streams its progress on the caller's channel.
#pragma once

#include <cstdint>

namespace quorval {

class AreaSetup;

void register_obsidian_import_commands(AreaSetup& setup);

} // namespace quorval
