// The file commands, bound in one place.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_fs_area(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
