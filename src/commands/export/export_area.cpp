#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/export/citation_commands.h"
#include "commands/export/export_commands.h"
#include "commands/export/tool_commands.h"

namespace quorval {

void register_export_area(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    register_citation_commands(dispatcher, services);
    register_export_tool_commands(dispatcher, services);
    register_export_document_commands(dispatcher, services);
}

} // namespace quorval
