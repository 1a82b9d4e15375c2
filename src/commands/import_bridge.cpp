#include "commands/import_bridge.h"

#include "dispatcher.h"

namespace quorval {

static Reply import_bridge_take_pending(CommandCall& call)
{
    auto& inbox = call.state<DeepLinkInbox>();
    std::vector<ImportRequest> taken;
    {
        std::lock_guard lock(inbox.mutex);
        inbox.ready = true;
        taken.swap(inbox.pending);
    }
    Json answer = Json::array();
    for (auto& request : taken) {
        Json item = Json::object();
        item["url"] = std::move(request.url);
        item["kind"] = std::move(request.kind);
        item["parentDir"] = std::move(request.parent_dir);
        answer.push_back(std::move(item));
    }
    return answer;
}

// This build carries no browser extension yet: its version is the empty text,
// there is no managed folder and no copy has announced itself.
static Reply browser_extension_status(CommandCall&)
{
    Json status = Json::object();
    status["bundledVersion"] = "";
    status["folder"] = "";
    status["folderVersion"] = nullptr;
    status["seen"] = Json::array();
    return status;
}

void register_import_bridge_commands(Dispatcher& dispatcher)
{
    dispatcher.set_handler("import_bridge_take_pending", import_bridge_take_pending);
    dispatcher.set_handler("browser_extension_status", browser_extension_status);
}

} // namespace quorval
