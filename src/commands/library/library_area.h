// The library commands over a universe's index and paper folders, bound in
// one place.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_library_area(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
