// Import requests that reach the window: the shape the window receives, the
// inbox that holds import links until the front end says it is ready, the
// kinds of paper source an address can name, and the deep links themselves.
#pragma once

#include "base/json_record_fields.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval {

class AreaSetup;
struct Url;
namespace rt {
class Runtime;
}
namespace shell {
class Shell;
}

/// One import request, as the window receives it with "import-bridge:request"
/// and from import_bridge_take_pending: {"url", "kind", "parentDir"}.
struct ImportBridgeRequest {
    std::string url;        ///< Exactly as received.
    std::string kind;       ///< "arxiv", "openreview", "neurips" or "pmlr".
    std::string parent_dir; ///< The folder to import into; never empty.
};

} // namespace quorval

namespace quorval::json {
template <>
struct Record<ImportBridgeRequest> {
    static constexpr auto description = describe<ImportBridgeRequest>("ImportBridgeRequest", ArrayForm::Allowed,
        field("url", &ImportBridgeRequest::url), field("kind", &ImportBridgeRequest::kind),
        field("parentDir", &ImportBridgeRequest::parent_dir));
};
} // namespace quorval::json

namespace quorval {

/// Import links that came before the front end was ready. Once ready, the
/// inbox never buffers again.
struct DeepLinkInbox {
    static constexpr std::string_view kStateName = "DeepLinkInbox";
    std::mutex mutex;
    bool ready = false;
    std::vector<ImportBridgeRequest> pending; ///< Oldest first.
};

/// import_bridge_take_pending, incoming_share_take_pending and the browser
/// extension's commands.
void register_import_bridge_commands(AreaSetup& setup);

/// The area's deep-link hook: drawing-library links, import links, and every
/// other link, which it logs, since links of the scheme exist for imports.
void add_import_deep_links(AreaSetup& setup);

/// Import links ("orvantis://import?url=…"): the request is handed to the
/// window, or buffered until the front end is ready. Other links are logged.
void handle_import_deep_link(shell::Shell& app, rt::Runtime& runtime, Url const& url);
/// Drawing-library links ("orvantis://excalidraw-lib#addLibrary=…").
void handle_excalidraw_library_link(shell::Shell& app, Url const& url);

/// The kind of paper source an address or identifier names: "arxiv",
/// "openreview", "neurips" or "pmlr"; nullopt when it names none. The site
/// names count in any letter case; the identifier readers see the text as is.
[[nodiscard]] std::optional<std::string> classify_import_url(std::string_view url);

} // namespace quorval
