// The alphaXiv library's folders as commands: the folder tree, one paper's
// folders and notes, and saving papers to a folder or removing them.
#pragma once

#include <memory>

namespace quorval {

class AreaSetup;

namespace alphaxiv {
class AlphaxivContext;
}

void register_alphaxiv_folder_commands(AreaSetup& setup, std::shared_ptr<alphaxiv::AlphaxivContext> context);

} // namespace quorval
