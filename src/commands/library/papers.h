// Paper list, detail, search, connections and deletion: the library commands' bodies.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_paper_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
