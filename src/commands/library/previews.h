// The page-preview cache and inline note assets: the library commands' bodies.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_preview_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
