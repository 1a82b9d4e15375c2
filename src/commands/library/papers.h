// Paper list, detail, search, connections and deletion: the library commands' bodies.
#pragma once

namespace quorval {

class AreaSetup;

void register_paper_commands(AreaSetup& setup);

} // namespace quorval
