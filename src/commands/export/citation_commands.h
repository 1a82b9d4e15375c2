// The citation commands of the front end: the list of built-in styles.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_citation_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
