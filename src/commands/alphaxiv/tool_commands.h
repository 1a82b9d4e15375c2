// The two commands that reach alphaXiv's tools directly: the list of the
// tools (kept for an hour) and a call of any tool by name.
#pragma once

#include <memory>

namespace quorval {

class AreaSetup;

namespace alphaxiv {
class AlphaxivContext;
}

void register_alphaxiv_tool_commands(AreaSetup& setup, std::shared_ptr<alphaxiv::AlphaxivContext> context);

} // namespace quorval
