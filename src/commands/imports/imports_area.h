// The import commands, bound in one place; their bodies are in imports.cpp
// (`arxiv_import`, `manual_import`, `paper_attach_arxiv`,
// `manual_import_local_pdf`). Each hands its arguments to the core's import
// routine and answers that routine's result record; none fails as a command
// once its arguments read.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_imports_area(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
