// The LaTeX project commands, bound in one place: references.cpp
// (`latex_collect_references`: the bibliography entries of a project folder
// for the editor's window), latex_compile.cpp (`latex_compile`: a build with
// latexmk) and latex_synctex.cpp (`latex_synctex_edit`, `latex_synctex_view`:
// between a source line and a place in the built PDF).
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

/// Bound by register_latex_area.
void register_latex_compile(Dispatcher& dispatcher, AppServices const& services);
void register_latex_synctex(Dispatcher& dispatcher);

} // namespace quorval
