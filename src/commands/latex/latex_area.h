// The LaTeX project commands, bound in one place; their bodies are in
// references.cpp (`latex_collect_references`: the bibliography entries of a
// project folder for the editor's window).
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_latex_area(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
