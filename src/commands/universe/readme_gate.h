// How the universe watcher reaches the README refresher of the root it watches.
#pragma once

#include <memory>
#include <string>

#include "commands/universe/universe_watcher.h"

namespace quorval::universe {

class ReadmeRefreshers;

/// The gate of the root's enabled refresher, judging paths against the
/// snapshot it last published; null when the root has none or it is off.
[[nodiscard]] std::unique_ptr<ReadmeBatchGate> readme_gate_for_root(ReadmeRefreshers const& refreshers,
    std::string const& root);

} // namespace quorval::universe
