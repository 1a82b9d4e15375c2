// One autocommit cycle brings a universe's repository up to date both ways:
// it writes the pending workspace state and README index, commits everything
// not ignored, keeps the .gitignore block and the remotes in shape, merges
// the upstream branch and pushes, as the universe's settings allow. What
// happened reaches the front end as "universe:autocommit" events and the
// root's sync record; the cycle itself never fails.
//
//     AutocommitCycleParts parts { .git = git, .clock = clock, .hooks = hooks };
//     run_autocommit_cycle(parts, app, loops, root, settings.git_autocommit);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "universe/universe_settings.h"

namespace quorval {

class AutocommitLoops;

namespace git {
class GitContext;
class RepoFactsTable;
}
namespace rt {
class Clock;
}
namespace shell {
class Shell;
}

/// The parts of the application a cycle reaches beyond git; each may be
/// empty, and each does nothing for a root without the part in question.
struct AutocommitCycleHooks {
    /// Has the root's workspace owner write its pending state to disk, and
    /// waits for it.
    std::function<void(std::string const& root)> flush_workspace;
    /// Has the root's workspace owner read the workspace file again after
    /// the branch moved, and waits for it.
    std::function<void(std::string const& root)> reload_workspace;
    /// Rebuilds the README index at once when the root's refresher runs and
    /// is switched on, and waits for it.
    std::function<void(std::string const& root)> refresh_readme;
};

struct AutocommitCycleParts {
    std::shared_ptr<git::GitContext> git;
    /// Dates the default commit message and ages a stale index.lock.
    std::shared_ptr<rt::Clock> clock;
    AutocommitCycleHooks hooks;
    /// What git said of each root in earlier cycles, asked again only once
    /// the files it comes from change; null asks everything each cycle.
    std::shared_ptr<git::RepoFactsTable> facts;
};

/// Runs one cycle for `root` under the root's sync lock, waiting for a cycle,
/// merge or reset of the same root that holds it. Blocking: run it on the
/// blocking pool. The caller must not hold the root's sync lock.
void run_autocommit_cycle(AutocommitCycleParts const& parts, shell::Shell& app, AutocommitLoops& loops,
    std::string const& root, universe::GitAutocommitSettings const& section);

} // namespace quorval
