#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/export/citation_commands.h"
#include "commands/export/export_commands.h"
#include "commands/export/tool_commands.h"
#include "export/export_tools.h"

namespace quorval {

void register_export_area(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    register_citation_commands(dispatcher, services);
    // Which Pandoc and Typst the exports run (a cache for the process) and
    // the tool downloads under way.
    auto tools = setup.state<exporting::ExportToolState>();
    register_export_tool_commands(dispatcher, services, tools);
    register_export_document_commands(dispatcher, tools);
}

} // namespace quorval
