// The Zotero commands, bound in one place; their bodies are in
// zotero_commands.cpp. The import streams its progress on the call's channel
// and answers its summary; the checks and the status answer their records;
// none of them fails as a command once its arguments read.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

/// The pushes and the connector's ping (zotero_push_commands.cpp); called by
/// register_zotero_area.
void register_zotero_push_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
