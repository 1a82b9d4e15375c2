// The resolution of DOIs to arXiv identifiers before an import: one tracked,
// cancellable task a call, its progress streamed on the call's channel.
#pragma once

namespace quorval {

class AreaSetup;

void register_doi_resolve_commands(AreaSetup& setup);

} // namespace quorval
