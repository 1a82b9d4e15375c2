// Import requests from the browser extension and from import links, held
// until the front end says it is ready, and the extension's status.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quorval {

class Dispatcher;

/// One buffered import request, as the front end receives it.
struct ImportRequest {
    std::string url;
    std::string kind;
    std::string parent_dir;
};

struct DeepLinkInbox {
    static constexpr std::string_view kStateName = "DeepLinkInbox";
    std::mutex mutex;
    bool ready = false;
    std::vector<ImportRequest> pending;
};

void register_import_bridge_commands(Dispatcher& dispatcher);

} // namespace quorval
