#include "command_areas.h"

#include "commands/app/app_area.h"
#include "commands/export/citation_commands.h"
#include "commands/export/export_commands.h"
#include "commands/export/tool_commands.h"
#include "commands/fs/fs_area.h"
#include "commands/git/git_panel.h"
#include "commands/git/secret_store.h"
#include "commands/git/universe_git.h"
#include "commands/imports/imports_area.h"
#include "commands/integration/import_bridge.h"
#include "commands/integration/word_addin_commands.h"
#include "commands/latex/latex_area.h"
#include "commands/library/library_area.h"
#include "commands/mcp/mcp_server.h"
#include "commands/menu/dialog_commands.h"
#include "commands/menu/menu_events.h"
#include "commands/menu/open_recent.h"
#include "commands/menu/opener_commands.h"
#include "commands/menu/quick_entry_commands.h"
#include "commands/menu/tray.h"
#include "commands/menu/widget_commands.h"
#include "commands/menu/zoom_commands.h"
#include "commands/notes/graph_commands.h"
#include "commands/notes/notes_search_commands.h"
#include "commands/notes/obsidian_import_commands.h"
#include "commands/notes/notion_import_commands.h"
#include "commands/notes/layout_commands.h"
#include "commands/openreview/openreview_area.h"
#include "commands/notes/obsidian_export_commands.h"
#include "commands/tasks/tasks.h"
#include "commands/universe/universe_area.h"
#include "commands/voice/voice_area.h"
#include "commands/workspace/workspace_area.h"
#include "commands/zotero/zotero_area.h"
#include "dispatch/dispatcher.h"
#include "platform/app_dirs.h"
#include "services/app_services.h"
#include "universe/lock_table.h"
#include "widgets/widget_routes.h"

namespace quorval {

universe::PathScopeContext path_scope_context(AppServices const& services)
{
    return universe::PathScopeContext {
        .is_open_root = [table = services.lock_table](std::string_view root) { return table && table->contains(root); },
        .env = platform::user_environment(),
    };
}

std::shared_ptr<WidgetRouteInbox> make_widget_route_inbox(AppServices const& services)
{
    auto inbox = std::make_shared<WidgetRouteInbox>();
    inbox->clock = services.clock;
    inbox->path_allowed = [scopes = path_scope_context(services)](std::string_view path) {
        return universe::check_path_scope("path", path, universe::PathScope::InOpenUniverse, scopes).has_value();
    };
    return inbox;
}

void register_all_commands(Dispatcher& dispatcher, AppServices const& services)
{
    dispatcher.set_path_scope_context(path_scope_context(services));
    register_app_area(dispatcher, services);
    register_universe_area(dispatcher, services);
    register_workspace_area(dispatcher, services);
    register_fs_area(dispatcher, services);
    register_library_area(dispatcher, services);
    register_latex_area(dispatcher, services);
    register_imports_area(dispatcher, services);
    register_zotero_area(dispatcher, services);
    register_openreview_import_commands(dispatcher, services);
    register_task_commands(dispatcher, services);
    register_secret_store_commands(dispatcher, services);
    register_universe_git_commands(dispatcher, services);
    register_git_panel_commands(dispatcher, services);
    register_git_status_commands(dispatcher, services);
    register_git_credential_commands(dispatcher, services);
    register_mcp_server_commands(dispatcher);
    register_import_bridge_commands(dispatcher);
    register_word_addin_commands(dispatcher, services);
    register_voice_area(dispatcher);
    register_opener_commands(dispatcher, services);
    register_dialog_commands(dispatcher, services);
    register_zoom_commands(dispatcher, services);
    register_widget_commands(dispatcher, services);
    register_menu_commands(dispatcher, services);
    register_recent_commands(dispatcher, services);
    register_quick_entry_commands(dispatcher, services);
    register_tray_commands(dispatcher, services);
    register_graph_commands(dispatcher, services);
    register_notes_search_commands(dispatcher, services);
    register_obsidian_import_commands(dispatcher, services);
    register_notion_import_commands(dispatcher, services);
    register_layout_commands(dispatcher, services);
    register_obsidian_export_commands(dispatcher, services);
    register_citation_commands(dispatcher, services);
    register_export_tool_commands(dispatcher, services);
    register_export_document_commands(dispatcher, services);
}

} // namespace quorval
