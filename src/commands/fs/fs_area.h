// The file commands, bound in one place.
#pragma once

namespace quorval {

class Dispatcher;
struct CommandServices;

void register_fs_area(Dispatcher& dispatcher, CommandServices const& services);

} // namespace quorval
