// The document export commands: export_document, and export_stage_dir and
// export_stage_remove, which manage the staging folders the front end fills
// before an export.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_export_document_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
