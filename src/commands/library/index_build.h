// Building the index from the paper folders, reconciling it, and the one-shot migrations: the library commands' bodies.
#pragma once

namespace quorval {

class AreaSetup;

void register_index_build_commands(AreaSetup& setup);

} // namespace quorval
