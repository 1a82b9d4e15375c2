#include "commands/export/citation_commands.h"

#include "areas/area_setup.h"
#include "citations/styles.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

namespace quorval {

void register_citation_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    // Cheap once the built-in styles are parsed. Start-up parses them on a
    // worker (warm_citation_styles); a call that comes before that is done
    // waits for it, or parses them itself on the event loop.
    dispatcher.set_handler(CommandId::citation_styles_list, [](CommandCall&) -> Reply {
        return Json::parse(citations::citation_styles_list_json(), nullptr, false);
    });
}

void warm_citation_styles(rt::Runtime& runtime) { citations::warm_bundled_styles(runtime); }

} // namespace quorval
