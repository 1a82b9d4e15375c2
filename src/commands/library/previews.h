// The page-preview cache and inline note assets: the library commands' bodies.
#pragma once

namespace quorval {

class AreaSetup;

void register_preview_commands(AreaSetup& setup);

} // namespace quorval
