// A paper's attachments: the library commands' bodies.
#pragma once

namespace quorval {

class AreaSetup;

void register_attachment_commands(AreaSetup& setup);

} // namespace quorval
