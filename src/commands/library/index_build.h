// Building the index from the paper folders, reconciling it, and the one-shot migrations: the library commands' bodies.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_index_build_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
