// The research graph commands: `build_research_graph` answers the graph of a
// universe for one root, from a cache kept for the life of the program when
// nothing it was built from changed; `graph_fingerprint` answers the
// fingerprint that decides that. Both read the same `args` record.
#pragma once

namespace quorval {

class AreaSetup;

void register_graph_commands(AreaSetup& setup);

} // namespace quorval
