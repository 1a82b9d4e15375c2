// The terminal sessions the front end opens.
#pragma once

namespace quorval {

/// Takes every terminal session out of the process-wide table and kills it.
void kill_all_terminals();

} // namespace quorval
