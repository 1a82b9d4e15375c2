#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/alphaxiv/account_commands.h"
#include "commands/alphaxiv/alphaxiv_state.h"
#include "commands/alphaxiv/feed_commands.h"
#include "commands/alphaxiv/folder_commands.h"
#include "commands/alphaxiv/sign_in_commands.h"
#include "commands/alphaxiv/tool_commands.h"
#include "commands/discovery/discover.h"
#include "services/app_services.h"

namespace quorval {

// The alphaXiv commands share one record of the account: its credential,
// the open MCP connection and the tool list. The area keeps it, so a test
// can provide one of its own before the areas register.
void register_alphaxiv_area(AreaSetup& setup)
{
    auto context = alphaxiv_area_context(setup);
    register_alphaxiv_tool_commands(setup, context);
    register_alphaxiv_account_commands(setup, context);
    register_alphaxiv_sign_in_commands(setup, context);
    register_alphaxiv_feed_commands(setup, context);
    register_alphaxiv_folder_commands(setup, context);
    // Discovery's alphaXiv source is this search.
    setup.state<DiscoverAlphaxivSearch>()->search
        = [services = setup.services(), context](std::string_view query, std::uint32_t limit) {
              return alphaxiv_search_hits(services, *context, query, limit);
          };
}

} // namespace quorval
