#include "commands/export/citation_commands.h"

#include "citations/styles.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

namespace quorval {

void register_citation_commands(Dispatcher& dispatcher, AppServices const&)
{
    // Cheap once the built-in styles are parsed; the first call parses them
    // on the event loop, which takes a few milliseconds.
    dispatcher.set_handler(CommandId::citation_styles_list, [](CommandCall&) -> Reply {
        return Json::parse(citations::citation_styles_list_json(), nullptr, false);
    });
}

} // namespace quorval
