#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/export/citation_commands.h"
#include "commands/export/export_commands.h"
#include "commands/export/tool_commands.h"
#include "export/export_tools.h"
#include "services/app_services.h"

namespace quorval {

void register_export_area(AreaSetup& setup)
{
    register_citation_commands(setup);
    // Which Pandoc and Typst the exports run (a cache for the process) and
    // the tool downloads under way.
    auto tools = setup.state<exporting::ExportToolState>();
    register_export_tool_commands(setup, tools);
    register_export_document_commands(setup, tools);
    // Parsing the built-in citation styles takes the event loop more than a
    // frame; done at start-up on a worker, the first style list finds them
    // ready.
    setup.on_warm_caches([&setup](shell::Shell&) { warm_citation_styles(*setup.services().runtime); });
}

} // namespace quorval
