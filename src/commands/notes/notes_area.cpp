/*
 * Gathers the registration of the graph, search, import, layout and export commands into one call,
 * passing the same AreaSetup to each, so a new group of note commands becomes reachable by adding
 * its call here.
 */
#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/notes/graph_commands.h"
#include "commands/notes/layout_commands.h"
#include "commands/notes/notes_search_commands.h"
#include "commands/notes/notion_import_commands.h"
#include "commands/notes/obsidian_export_commands.h"
#include "commands/notes/obsidian_import_commands.h"

namespace quorval {

void register_notes_area(AreaSetup& setup)
{
    register_graph_commands(setup);
    register_notes_search_commands(setup);
    register_obsidian_import_commands(setup);
    register_notion_import_commands(setup);
    register_layout_commands(setup);
    register_obsidian_export_commands(setup);
}

} // namespace quorval
