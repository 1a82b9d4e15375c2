#include "terminal/terminals.h"

namespace quorval {

// Terminal sessions are not built yet, so the table is always empty.
void kill_all_terminals() { }

} // namespace quorval
