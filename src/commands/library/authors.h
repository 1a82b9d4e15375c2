// Author profiles and the duplicate finder: the library commands' bodies.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_author_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
