// The workspace commands: `workspace_subscribe`, `workspace_unsubscribe`,
// `workspace_mutate` and `window_is_fullscreen`.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_workspace_area(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
