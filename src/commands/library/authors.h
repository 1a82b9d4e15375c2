// Author profiles and the duplicate finder: the library commands' bodies.
#pragma once

namespace quorval {

class AreaSetup;

void register_author_commands(AreaSetup& setup);

} // namespace quorval
