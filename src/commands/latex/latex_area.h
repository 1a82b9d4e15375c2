// The LaTeX project commands: references.cpp (`latex_collect_references`:
// the bibliography entries of a project folder for the editor's window),
// latex_compile.cpp (`latex_compile`: a build with latexmk) and
// latex_synctex.cpp (`latex_synctex_edit`, `latex_synctex_view`: between a
// source line and a place in the built PDF), each bound by latex_area.cpp.
#pragma once

namespace quorval {

class AreaSetup;

void register_latex_references(AreaSetup& setup);
void register_latex_compile(AreaSetup& setup);
void register_latex_synctex(AreaSetup& setup);

} // namespace quorval
