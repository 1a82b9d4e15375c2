// Import requests from the browser extension and from import links, held
// until the front end says it is ready, and the extension's status.
#pragma once

#include <mutex>
#include <optional>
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

struct Url;
namespace rt {
class Runtime;
}
namespace shell {
class Shell;
}

/// Import links ("orvantis://import?url=…"): the address is handed to the
/// window, or buffered until the front end is ready. Other links are logged.
void handle_import_deep_link(shell::Shell& app, rt::Runtime& runtime, Url const& url);
/// Drawing-library links ("orvantis://excalidraw-lib#addLibrary=…").
void handle_excalidraw_library_link(shell::Shell& app, Url const& url);

/// The kind of paper source an address names: "arxiv", "openreview",
/// "neurips" or "pmlr"; nullopt when it names none.
std::optional<std::string> classify_import_url(std::string_view url);

/// Start-up of the loopback import server, the Word add-in and the managed
/// browser-extension copy.
void spawn_import_bridge(shell::Shell& app);
void spawn_word_addin_autostart(shell::Shell& app);
void refresh_managed_extension();

} // namespace quorval
