// Real input on the X display, through the XTest extension: the events take
// the path a user's keyboard and mouse give them (the server, GDK's input
// devices, the focused widget), which synthetic events sent to a window do not.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quorval::test {

/// Presses the keys of `keyvals` (GDK key values) in order, as held together,
/// then lets them go in reverse order.
Result<void> press_keys(std::vector<unsigned> const& keyvals);
/// Moves the pointer to (x, y) of the screen and clicks the first button there.
Result<void> click_at(int x, int y);

} // namespace quorval::test
